/*
 * Makes a FIPS provider available in OpenSSL's default library context and keeps handles to the
 * providers it loads itself. The constructors end in Enable, which tries the configuration file
 * first and loads by name only if that was not enough. Impl holds the handles and gives them back
 * on destruction.
 */
#include "crypto/tls/ssl-fips.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include "crypto/tls/ssl-error.h"
#include "platform/path-map.h"

namespace vyr {

namespace {

constexpr const char* kWindowsConfigFile =
    "C:\\Program Files\\Common Files\\Kelvo\\OpenSSL3\\openssl.cnf";
constexpr const char* kWindowsProviderDirectory =
    "C:\\Program Files\\Common Files\\Kelvo\\OpenSSL3\\x64";

std::string Mapped(const char* windowsPath) {
    const auto path = platform::MapWindowsPath(std::string_view(windowsPath));
    // A path that cannot be mapped is used unchanged, so the later load error still names it.
    return path ? path->string() : std::string(windowsPath);
}

}  // namespace

struct SslFips::Impl {
    std::optional<Paths> paths;
    ProviderNames names;
    OSSL_PROVIDER* fips = nullptr;
    OSSL_PROVIDER* base = nullptr;

    void LoadConfig(const Paths& where) {
        // The search path comes first because reading the configuration may already activate
        // providers, whose modules are looked up there.
        if (OSSL_PROVIDER_set_default_search_path(nullptr, where.providerDirectory.c_str()) != 1) {
            VYR_THROW_SSL("Failed to set provider search path: " + where.providerDirectory);
        }
        if (OSSL_LIB_CTX_load_config(nullptr, where.configFile.c_str()) != 1) {
            VYR_THROW_SSL("Failed to load OpenSSL configuration: " + where.configFile);
        }
    }

    static void Load(OSSL_PROVIDER*& held, const std::string& name) {
        if (held != nullptr) {
            OSSL_PROVIDER_unload(held);
        }
        // Loading by name turns off OpenSSL's automatic fallback to its default provider. On
        // failure the handle becomes null, so a provider unloaded above is not unloaded again.
        held = OSSL_PROVIDER_load(nullptr, name.c_str());
        if (held == nullptr) {
            VYR_THROW_SSL("Failed to load \"" + name + "\" provider");
        }
    }

    void LoadProviders() {
        // If the base provider then fails to load, this handle stays set and ~Impl releases it,
        // even when the exception leaves the constructor.
        Load(fips, names.fips);
        Load(base, names.base);
    }

    ~Impl() {
        if (base != nullptr) {
            OSSL_PROVIDER_unload(base);
        }
        if (fips != nullptr) {
            OSSL_PROVIDER_unload(fips);
        }
    }
};

SslFips::SslFips(bool enable) : SslFips(enable, DefaultPaths()) {
}

SslFips::SslFips(bool enable, std::optional<Paths> paths)
    : SslFips(enable, std::move(paths), ProviderNames{}) {
}

SslFips::SslFips(bool enable, std::optional<Paths> paths, ProviderNames names)
    : mImpl(std::make_unique<Impl>()) {
    mImpl->paths = std::move(paths);
    mImpl->names = std::move(names);
    // Must come last, as Enable reads the stored paths and names.
    Enable(enable);
}

SslFips::~SslFips() = default;

void SslFips::Enable(bool enable) {
    if (!enable || OSSL_PROVIDER_available(nullptr, mImpl->names.fips.c_str()) == 1) {
        return;
    }
    if (mImpl->paths) {
        mImpl->LoadConfig(*mImpl->paths);
    }
    // Asked again because the configuration may have activated the provider itself; in that case
    // no handle is held and HoldsProviders stays false.
    if (OSSL_PROVIDER_available(nullptr, mImpl->names.fips.c_str()) != 1) {
        mImpl->LoadProviders();
    }
}

bool SslFips::HoldsProviders() const {
    return mImpl->fips != nullptr || mImpl->base != nullptr;
}

SslFips::Paths SslFips::DefaultPaths() {
    return {Mapped(kWindowsConfigFile), Mapped(kWindowsProviderDirectory)};
}

}  // namespace vyr
