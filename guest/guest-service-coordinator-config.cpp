#include "guest/guest-service-coordinator-config.h"

#include "service/config-impl.h"

namespace vyr {

namespace {

using Record = VyrGuestContracts::Config;

// One value of the current record; an unset value throws std::bad_optional_access.
template <auto Member>
auto Current() {
    return service::config::ServiceConfig::Instance()->Value<Member>();
}

}  // namespace

std::pair<std::string, std::string> GuestServiceCoordinatorConfig::GetEndpoint() {
    std::string host = Current<&Record::CoordinatorName>();
    // The value as configured: a port the resolver cannot use fails the connect, which is logged
    // and retried, instead of throwing on the client's strand.
    std::string port = std::to_string(Current<&Record::CoordinatorServicePort>());
    return {std::move(host), std::move(port)};
}

std::uint32_t GuestServiceCoordinatorConfig::GetReconnectTimeoutInMs() {
    return Current<&Record::CoordinatorReconnectTimeoutInMs>();
}

std::uint32_t GuestServiceCoordinatorConfig::GetKeepConnectionTimeoutInMs() {
    return Current<&Record::CoordinatorKeepConnectionTimeoutInMs>();
}

std::uint32_t GuestServiceCoordinatorConfig::GetTcpKeepAliveTimeInSecs() {
    return Current<&Record::TcpKeepAliveTimeInSecs>();
}

std::uint32_t GuestServiceCoordinatorConfig::GetTcpKeepAliveIntervalInSecs() {
    return Current<&Record::TcpKeepAliveIntervalInSecs>();
}

}  // namespace vyr
