#pragma once
// The coordinator client's settings as the guest service gives them: every getter reads the
// process-wide configuration's current record at the call, so a change reaches the client at its
// next use (the next connection, the next reconnect wait, the next idle check).
#include <cstdint>
#include <string>
#include <utility>

#include "transport/coordinator/http-client.h"

namespace vyr {

class GuestServiceCoordinatorConfig final : public IHttpClientCfg {
public:
    // CoordinatorName, and CoordinatorServicePort in decimal.
    std::pair<std::string, std::string> GetEndpoint() override;
    // CoordinatorReconnectTimeoutInMs.
    std::uint32_t GetReconnectTimeoutInMs() override;
    // CoordinatorKeepConnectionTimeoutInMs.
    std::uint32_t GetKeepConnectionTimeoutInMs() override;
    // TcpKeepAliveTimeInSecs.
    std::uint32_t GetTcpKeepAliveTimeInSecs() override;
    // TcpKeepAliveIntervalInSecs.
    std::uint32_t GetTcpKeepAliveIntervalInSecs() override;
};

}  // namespace vyr
