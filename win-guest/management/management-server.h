#pragma once
// ManagementServer: the agent's listening end of the management protocol. It listens on the
// management port, over TLS on every IPv4 and IPv6 address, or, when the configuration turns TLS
// off, over plain TCP on the loopback addresses only. Every accepted connection gets a session of
// its own (one request, one reply). Start installs the session components and starts accepting;
// Stop withdraws them, interrupts the running handlers, closes the connections that have not sent
// their request and waits a bounded time for the rest; what is still alive at the deadline is
// closed and ends on its own.
//
// Start and Stop are called by one thread (the service's); accepted connections are served on the
// threads of the given I/O service.
#include <cstdint>
#include <memory>

#include "threading/asio-service.h"
#include "transport/management/management-session.h"
#include "win-guest/management/management-session-components.h"

namespace vyr {
class ISockets;
class ITls;
class TcpServer;
}  // namespace vyr

namespace vyr::win_guest {

struct ManagementServerOptions {
    // Deadlines and timers of every session; the signer is always the server's TLS identity.
    ManagementSessionSettings session;
    // How long the destructor waits for sessions that Stop did not see end.
    std::int64_t destructorWaitMs = 30000;
    // The methods served; empty: the process-wide table.
    std::shared_ptr<const ManagementMethodTable> methods;
};

class ManagementServer {
public:
    // Opens the listening sockets (nothing is accepted before Start). `tls` is the agent's identity:
    // it signs every reply and, with TLS on, serves the handshake and checks client certificates.
    // Throws when no endpoint can be opened or the TLS settings lack what they need.
    ManagementServer(std::shared_ptr<IAsioService> ioService, std::uint16_t port,
                     std::shared_ptr<const ManagementSessionComponents> components,
                     std::shared_ptr<ITls> tls, ManagementServerOptions options = {});
    ~ManagementServer();

    ManagementServer(const ManagementServer&) = delete;
    ManagementServer& operator=(const ManagementServer&) = delete;

    void Start();
    // Waits at most `timeoutMs` (0 or less: not at all) for the live sessions to end.
    void Stop(std::int64_t timeoutMs);

    // The port the first endpoint listens on (the configured one unless that was 0); 0 once
    // stopped.
    std::uint16_t Port() const;
    // Sessions alive now.
    std::size_t LiveSessions() const;

    struct State;

private:
    void Withdraw();

    std::shared_ptr<IAsioService> mService;
    std::shared_ptr<const ManagementSessionComponents> mComponents;
    std::shared_ptr<ISockets> mSockets;
    std::shared_ptr<State> mState;
    std::unique_ptr<TcpServer> mServer;
    const std::int64_t mDestructorWaitMs;
};

// The process-wide table of the management methods, built on first use.
std::shared_ptr<const ManagementMethodTable> GetManagementMethods();

}  // namespace vyr::win_guest
