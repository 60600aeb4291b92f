/*
 * Forwards TLS loads to the held back end and answers that back end's questions about settings
 * from the process-wide configuration. The getters share one template and keep no copy, so two
 * loads can see different values.
 */
#include "service/win/service-tls-backend.h"

#include <utility>

#include "service/config-impl.h"

namespace vyr::win_daemon {
namespace {

using Record = VyrGuestContracts::Config;

// The member pointer selects the field at compile time. The text is returned by value, so the
// caller's copy is unaffected by a later Set.
template <auto Member>
std::string Current() {
    return service::config::ServiceConfig::Instance()->Value<Member>();
}

}  // namespace

std::string ServiceTlsBackend::TlsBackendConfig::CoordinatorCertificate() const {
    return Current<&Record::CoordinatorCertificate>();
}

std::string ServiceTlsBackend::TlsBackendConfig::CoordinatorCertificatePath() const {
    return Current<&Record::CoordinatorCertificatePath>();
}

std::string ServiceTlsBackend::TlsBackendConfig::GuestCertificateFriendlyName() const {
    return Current<&Record::GuestCertificateFriendlyName>();
}

std::string ServiceTlsBackend::TlsBackendConfig::GuestCertificatePath() const {
    return Current<&Record::GuestCertificatePath>();
}

std::string ServiceTlsBackend::TlsBackendConfig::GuestCertificateThumbprint() const {
    return Current<&Record::GuestCertificateThumbprint>();
}

ServiceTlsBackend::ServiceTlsBackend(std::shared_ptr<TlsBackend> backend)
    : mBackend(std::move(backend)) {
}

std::shared_ptr<ITls> ServiceTlsBackend::Load() {
    return mBackend->Load();
}

}  // namespace vyr::win_daemon
