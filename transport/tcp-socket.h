#pragma once
// TCP sockets: TcpSockets makes unopened TcpSocket objects over one shared configuration. The
// socket itself is only reachable through IAsyncSocket, which keeps the network library out of this
// header.
#include <memory>

#include "transport/async-socket-config.h"
#include "transport/async-socket.h"

namespace vyr {

class TcpSockets final : public ISockets {
public:
    explicit TcpSockets(std::shared_ptr<IAsyncSocketConfig> config) : mConfig(std::move(config)) {}

    // A new, unopened TCP socket on the configuration's service.
    std::unique_ptr<IAsyncSocket> Create() override;
    IAsioService& Service() override { return mConfig->Service(); }

private:
    std::shared_ptr<IAsyncSocketConfig> mConfig;
};

}  // namespace vyr
