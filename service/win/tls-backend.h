#pragma once
// The agent's own TLS identity for management and coordinator traffic, assembled from the
// configuration, the installer's registry value and the machine's certificate stores.
#include <memory>
#include <string>

#include "crypto/tls/tls-components.h"

namespace vyr {

class ITlsBackendConfig {
public:
    virtual ~ITlsBackendConfig() = default;
    virtual std::string CoordinatorCertificate() const = 0;
    virtual std::string CoordinatorCertificatePath() const = 0;
    virtual std::string GuestCertificateFriendlyName() const = 0;
    virtual std::string GuestCertificatePath() const = 0;
    virtual std::string GuestCertificateThumbprint() const = 0;
};

// Each Load reads the configuration, the registry and the stores again; nothing is cached. The
// trust comes first (the configured coordinator certificate, then every certificate of
// "Ferrowind Client Certificates"); then the own certificate: by the installer's
// "ServerCertificateThumbprint", else by GuestCertificateThumbprint, in "Ferrowind Certificates"
// and then "My"; only without any thumbprint by GuestCertificateFriendlyName in "My", where the
// latest NotAfter wins (the earliest in enumeration order among equals).
class TlsBackend final : public ITlsBackend {
public:
    explicit TlsBackend(std::shared_ptr<ITlsBackendConfig> config);

    // Never empty; throws when the trust or the identity cannot be assembled.
    std::shared_ptr<ITls> Load() override;

private:
    std::shared_ptr<ITlsBackendConfig> mConfig;
};

// The installer's key, opened for reading only.
inline constexpr const char16_t* kInstallerKeyPath = u"SOFTWARE\\Kelvo\\Ferrowind Installer";

}  // namespace vyr
