#pragma once
// The agent's TLS back end as the guest service uses it: its settings come from the process-wide
// configuration, read at the moment the back end asks for them, so a change takes effect at the
// next load.
#include <memory>
#include <string>

#include "service/win/tls-backend.h"

namespace vyr::win_daemon {

class ServiceTlsBackend final : public ITlsBackend {
public:
    // Reads ServiceConfig::Instance() on every call; an unset field throws
    // std::bad_optional_access.
    class TlsBackendConfig final : public ITlsBackendConfig {
    public:
        std::string CoordinatorCertificate() const override;
        std::string CoordinatorCertificatePath() const override;
        std::string GuestCertificateFriendlyName() const override;
        std::string GuestCertificatePath() const override;
        std::string GuestCertificateThumbprint() const override;
    };

    explicit ServiceTlsBackend(std::shared_ptr<TlsBackend> backend);

    // The held back end's result, unchanged; its exceptions pass through.
    std::shared_ptr<ITls> Load() override;

private:
    std::shared_ptr<TlsBackend> mBackend;
};

}  // namespace vyr::win_daemon
