#pragma once
// FIPS mode of the process's OpenSSL: loads the configuration file and the FIPS and base providers
// once at start-up and unloads what it loaded when destroyed. Built on one thread before any TLS
// object exists.
#include <memory>
#include <optional>
#include <string>

namespace vyr {

class SslFips {
public:
    struct Paths {
        std::string configFile;
        std::string providerDirectory;
    };
    struct ProviderNames {
        std::string fips = "fips";
        std::string base = "base";
    };

    // The service's form: the configuration file and provider folder at their Windows places,
    // mapped under the root directory (DefaultPaths).
    explicit SslFips(bool enable);
    // `paths` unset: no configuration is loaded, the providers are loaded from OpenSSL's own
    // module folder.
    SslFips(bool enable, std::optional<Paths> paths);
    // The same with other provider names in place of "fips" and "base".
    SslFips(bool enable, std::optional<Paths> paths, ProviderNames names);
    ~SslFips();
    SslFips(const SslFips&) = delete;
    SslFips& operator=(const SslFips&) = delete;

    // Nothing when `enable` is false or the FIPS provider is already available; otherwise loads
    // the configuration (when paths are set) and, when it did not make the FIPS provider
    // available, the two providers. Failures: RuntimeException "Failed to set provider search
    // path: <dir>", "Failed to load OpenSSL configuration: <file>", "Failed to load \"<name>\"
    // provider", with the OpenSSL codes nested.
    void Enable(bool enable);

    // Whether this object loaded providers itself (and will unload them).
    bool HoldsProviders() const;

    static Paths DefaultPaths();

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vyr
