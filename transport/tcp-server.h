#pragma once
// TcpServer: listens on a fixed list of TCP endpoints, one acceptor each, and hands every accepted
// connection to its owner's handler as a new socket. An endpoint of an address family the machine
// lacks is skipped; the server exists while at least one endpoint listens. Destroying the server
// ends the accept loops.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "threading/asio-service.h"
#include "transport/async-socket.h"

namespace vyr {

// A listening address ("0.0.0.0", "::") and port.
struct TcpEndpoint {
    std::string address;
    std::uint16_t port = 0;
};

using AcceptHandler = std::function<void(std::unique_ptr<IAsyncSocket>)>;

// The accept loop shared by the server kinds.
class Acceptor : public IAcceptor, public std::enable_shared_from_this<Acceptor> {
public:
    // `prefix` names the server kind in log lines ("Tcp"); `description` outlives the acceptor.
    Acceptor(std::string_view prefix, std::string endpoint, std::string_view description);
    ~Acceptor() override;

    void Accept(NativeRawSocket& socket, SocketCallback callback) override;
    void Accept(NativeTlsStream& socket, SocketCallback callback) override;
    void Accept(NativeTcpSocket& socket, SocketCallback callback) override;
    std::string_view Description() override { return mDescription; }

    const std::string& Endpoint() const noexcept { return mEndpoint; }

    // Starts the endless accept loop: a new socket from `sockets` per accept, each accepted one
    // handed to `handler` on an I/O thread. Returns at once. `sockets` must outlive the loop;
    // `handler` may run on several threads over time.
    void StartAccept(ISockets* sockets, AcceptHandler handler);

    // Calls `handler` with `socket`; whatever it throws is logged and contained.
    static void SafeHandlerCall(const AcceptHandler& handler, std::unique_ptr<IAsyncSocket> socket);

protected:
    // Runs `step` after `milliseconds` unless the acceptor is gone by then.
    virtual void After(std::int64_t milliseconds, std::function<void()> step) = 0;

private:
    struct Loop;

    const std::string_view mPrefix;
    const std::string mEndpoint;
    const std::string_view mDescription;
    // The pause before the next accept after the system ran out of descriptors or memory; 0
    // otherwise.
    std::int64_t mBackoffMs = 0;
};

class TcpServer {
public:
    class Acceptor;

    // Opens one acceptor per endpoint, in order. Throws SystemException when an endpoint fails for
    // another reason than a missing address family, RuntimeException when no endpoint could be
    // opened.
    TcpServer(IAsioService& service, std::string_view name,
              const std::vector<TcpEndpoint>& endpoints);
    ~TcpServer();

    static std::vector<std::shared_ptr<TcpServer::Acceptor>> CreateAcceptor(
        IAsioService& service, std::string_view name, const std::vector<TcpEndpoint>& endpoints);

    const std::vector<std::shared_ptr<TcpServer::Acceptor>>& Acceptors() const noexcept {
        return mAcceptors;
    }

private:
    std::vector<std::shared_ptr<TcpServer::Acceptor>> mAcceptors;
};

class TcpServer::Acceptor final : public vyr::Acceptor {
public:
    struct Listener;

    Acceptor(std::unique_ptr<Listener> listener, std::string endpoint,
             std::string_view description);
    ~Acceptor() override;

    using vyr::Acceptor::Accept;
    void Accept(NativeTcpSocket& socket, SocketCallback callback) override;

    // The port the acceptor listens on (useful when it was bound to port 0).
    std::uint16_t Port() const;

protected:
    void After(std::int64_t milliseconds, std::function<void()> step) override;

private:
    std::unique_ptr<Listener> mListener;
};

}  // namespace vyr
