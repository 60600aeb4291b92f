/*
 * Assembles the agent's TLS components from the settings, the installer's registry value and the
 * machine's certificate stores. Load first collects the trusted remote certificates and builds the
 * verifier and the remote signature from them. It then picks one local certificate, proves that
 * its key can be exported and builds the own signature. Each step throws when it cannot deliver,
 * so a later step can use the earlier result without a check.
 */
#include "service/win/tls-backend.h"

#include <vector>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/windows/win-reg-key.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/ssl-signature.h"
#include "crypto/tls/tls-verifier.h"
#include "crypto/win/win-tls-private-key.h"
#include "crypto/win/win-x509-store.h"

namespace vyr {

namespace {

// The numbers WinX509StoreName takes: 4 is "My", 8 "Ferrowind Certificates" and 9 "Ferrowind
// Client Certificates".
constexpr int kStoreMy = 4;
constexpr int kStoreCertificates = 8;
constexpr int kStoreClientCertificates = 9;

struct RemoteComponents {
    std::shared_ptr<ITlsVerifier> verifier;
    std::shared_ptr<ISignature> signature;
};

struct LocalComponents {
    std::shared_ptr<ISignature> signature;
    std::shared_ptr<IPrivateKey> key;
    std::shared_ptr<Certificate> certificate;
};

// Gives the configured certificate first, then those of the client store in its order. A store
// that does not open adds nothing and is no error, so the result can be empty; the caller decides
// about that. A certificate present in both places is listed twice.
std::vector<std::shared_ptr<Certificate>> GetRemoteCertificates(const ITlsBackendConfig& config) {
    std::vector<std::shared_ptr<Certificate>> certificates;
    const std::string configured = config.CoordinatorCertificate();
    if (!configured.empty()) {
        certificates.push_back(std::make_shared<Certificate>(configured));
    }
    const WinX509StoreName name(kStoreClientCertificates);
    if (const auto store = WinX509Store::Open(name, kStoreOpenExisting)) {
        GetLoggerFrontend().LogFormat(3, "[Ssl::Load] Loading certificates from CertStore [%1%]",
                                      name.ToString());
        for (const auto& certificate : store->Certificates()) {
            certificates.push_back(std::make_shared<Certificate>(certificate->ExportPublic()));
        }
    }
    return certificates;
}

RemoteComponents GetRemoteComponents(const ITlsBackendConfig& config) {
    const auto certificates = GetRemoteCertificates(config);
    if (certificates.empty()) {
        VYR_THROW("Failed to find remote certificate");
    }
    auto& log = GetLoggerFrontend();
    log.LogFormat(3, "[Ssl::Load] Using remote certificates [%1%]", certificates.size());
    for (const auto& certificate : certificates) {
        log.LogFormat(3, "[Ssl::Load] > %s", certificate->ToString());
    }
    return {std::make_shared<TlsVerifier>(certificates),
            std::make_shared<SslSignature>(certificates)};
}

// A value the query delivers is returned even if it is empty. The configured thumbprint is then
// not consulted, and the caller goes on to search by friendly name.
std::string GetServerCertificateThumbprint(const ITlsBackendConfig& config) {
    const auto key = win_reg_key_t::TryOpenKey(HKEY_LOCAL_MACHINE, kInstallerKeyPath, KEY_READ);
    std::string thumbprint;
    if (key && key->TryQueryAStr("ServerCertificateThumbprint", thumbprint)) {
        return thumbprint;
    }
    return config.GuestCertificateThumbprint();
}

// Null means either that the store did not open or that it has no match; the caller goes on to the
// next store in both cases.
std::shared_ptr<WinX509Certificate> FindLocalCertificate(int storeNumber,
                                                         const std::string& thumbprint) {
    const auto store = WinX509Store::Open(WinX509StoreName(storeNumber), kStoreOpenExisting);
    return store ? store->FindByThumbprint(thumbprint) : nullptr;
}

std::shared_ptr<WinX509Certificate> GetLocalWindowsCertificate(const ITlsBackendConfig& config) {
    auto& log = GetLoggerFrontend();
    const std::string thumbprint = GetServerCertificateThumbprint(config);
    // Once a thumbprint is given, it decides alone: when neither store has it the load fails, and
    // no certificate is chosen by name instead.
    if (!thumbprint.empty()) {
        auto found = FindLocalCertificate(kStoreCertificates, thumbprint);
        if (!found) {
            found = FindLocalCertificate(kStoreMy, thumbprint);
        }
        if (!found) {
            VYR_THROW("Failed to find certificate with thumbprint: " + thumbprint);
        }
        return found;
    }
    log.LogFormat(2, "[Ssl::Load] Found no server certificate thumbprint");
    const std::string name = config.GuestCertificateFriendlyName();
    log.LogFormat(3, "[Ssl::Load] Looking for server certificate with name: '%1%'", name);
    std::vector<std::shared_ptr<WinX509Certificate>> found;
    if (const auto store = WinX509Store::Open(WinX509StoreName(kStoreMy), kStoreOpenExisting)) {
        found = store->FindByFriendlyName(name);
    }
    if (found.empty()) {
        VYR_THROW("Failed to find certificate with friendly name: '" + name + "'");
    }
    log.LogFormat(3, "[Ssl::Load] Found %d certificate(s) with friendly name '%s'", found.size(),
                  name);
    std::shared_ptr<WinX509Certificate> latest;
    std::int64_t latestNotAfter = 0;
    for (const auto& candidate : found) {
        const std::int64_t notAfter = Certificate(candidate->ExportPublic()).NotAfterSeconds();
        // The test for null takes the first candidate whatever its date, even one at or before 0.
        // The strict comparison keeps the earlier of equals: with expiries in 2030, 2031 and 2031
        // the second is returned.
        if (!latest || notAfter > latestNotAfter) {
            latest = candidate;
            latestNotAfter = notAfter;
        }
    }
    return latest;
}

// Builds the own side from the chosen certificate. The signature object and the returned
// components share one key object.
LocalComponents GetLocalComponents(const ITlsBackendConfig& config) {
    const auto windowsCertificate = GetLocalWindowsCertificate(config);
    auto certificate = std::make_shared<Certificate>(windowsCertificate->ExportPublic());
    GetLoggerFrontend().LogFormat(3, "[Ssl::Load] Using local certificate: %s",
                                  certificate->ToString());
    auto key = std::make_shared<WinTlsPrivateKey>(windowsCertificate);
    // A key that is missing or cannot be exported fails the load here, not in the first handshake.
    Blob pem = key->PEM();
    // The exported text served only as the check above; the components keep the key object
    // instead.
    CleanseBlob(pem);
    const std::string thumbprint =
        SslSignature::Encode(certificate->Fingerprint(Certificate::Sha1));
    // Identifies the signer by the base64 SHA-1 fingerprint. This copy of `key` has to be taken
    // before the return statement moves it away.
    auto signature = std::make_shared<SslSignature>(key, nullptr, thumbprint);
    return {std::move(signature), std::move(key), std::move(certificate)};
}

}  // namespace

TlsBackend::TlsBackend(std::shared_ptr<ITlsBackendConfig> config) : mConfig(std::move(config)) {
}

std::shared_ptr<ITls> TlsBackend::Load() {
    GetLoggerFrontend().LogFormat(3, "[Ssl::Load] Reloading");
    // The order decides which error is seen: with neither trust nor identity available, the
    // missing remote certificate is reported.
    const auto remote = GetRemoteComponents(*mConfig);
    const auto local = GetLocalComponents(*mConfig);
    return std::make_shared<TlsComponents>(remote.verifier, local.signature, remote.signature,
                                           local.certificate, local.key);
}

}  // namespace vyr
