/*
 * Implements the TCP form of IAsyncSocket as a thin shell over a shared SocketCore, and adds
 * connecting by trying candidates one after another. A connect runs down a chain: a list of hosts,
 * then one host, then a lookup, then each endpoint found, and a failure at one level moves on to
 * the next candidate. Success ends the chain at once; otherwise the caller gets the error of the
 * last candidate tried. Each step captures the core rather than the socket object, and the steps
 * check the core's closed flag so that a dropped socket stops connecting.
 */
#include "transport/tcp-socket.h"

#include <boost/asio/ip/address.hpp>
#include <deque>
#include <stdexcept>

#include "transport/socket-base.h"
#include "transport/tcp-resolver.h"

namespace vyr {
namespace {

using boost::asio::ip::tcp;
using EndpointList = std::deque<tcp::endpoint>;

// Callbacks must capture mCore and never `this`: the object may be destroyed while a lookup or
// connect is pending, and the copy of the shared pointer is what keeps the native socket, the
// configuration and the flags valid until then.
class TcpSocket final : public IAsyncSocket {
public:
    explicit TcpSocket(std::shared_ptr<IAsyncSocketConfig> config)
        : mCore(std::make_shared<SocketCore>(std::move(config), "Tcp")) {}

    ~TcpSocket() override {
        mCore->Log(mCore->Config().LogLevel(), "[%sSocket::~%sSocket] local: %s, remote: %s",
                   mCore->Prefix(), mCore->Prefix(), mCore->LocalEndpoint(),
                   mCore->RemoteEndpoint());
        // Operations still in flight keep the core alive; closing ends them with "operation
        // aborted".
        mCore->Abandon();
    }

    // Read and Write share one routine in the core; the direction constant is the only difference
    // between them.
    void Read(std::shared_ptr<IBuffer> buffer, std::uint64_t offset, std::uint64_t size,
              AsyncStreamCompletionHandler handler) override {
        mCore->Start(SocketCore::kRead, std::move(buffer), offset, size, std::move(handler));
    }

    void Write(std::shared_ptr<IBuffer> buffer, std::uint64_t offset, std::uint64_t size,
               AsyncStreamCompletionHandler handler) override {
        mCore->Start(SocketCore::kWrite, std::move(buffer), offset, size, std::move(handler));
    }

    // Scattered buffers are not implemented. A null list counts as nothing to do and completes
    // with success and 0 bytes; a non-null one completes with NotSupported, also with 0 bytes.
    // Either way the handler is completed before this call returns.
    void ReadBuffers(std::shared_ptr<std::vector<IBuffer::Type>> buffers, std::uint64_t,
                     AsyncStreamCompletionHandler handler) override {
        handler.Complete(buffers ? make_error_code(GenericErrc::NotSupported) : std::error_code(),
                         0);
    }

    void WriteBuffers(std::shared_ptr<std::vector<IBuffer::Type>> buffers, std::uint64_t,
                      AsyncStreamCompletionHandler handler) override {
        handler.Complete(buffers ? make_error_code(GenericErrc::NotSupported) : std::error_code(),
                         0);
    }

    void Close() override { mCore->Close(); }
    void Cancel() override { mCore->Cancel(); }

    // Gives the socket a local address ahead of a connect. An unparsable address throws, but
    // failures to open or bind are only logged, so the caller gets no sign of them.
    void Bind(const std::string& address) override {
        const auto parsed = boost::asio::ip::make_address(address);  // throws on an invalid text
        std::lock_guard lock(mCore->Mutex());
        auto& socket = mCore->Socket();
        boost::system::error_code error;
        // The protocol family is fixed when the socket is opened, so it follows the address. A
        // socket that is already open is bound as it is.
        if (!socket.is_open()) {
            socket.open(parsed.is_v4() ? tcp::v4() : tcp::v6(), error);
            if (error) {
                mCore->Log(kLogInfo, "[TcpSocket::Bind] Cannot open socket: 0x%x %s", error.value(),
                           error.message());
                return;
            }
        }
        // Port 0 lets the system pick a free local port.
        socket.bind(tcp::endpoint(parsed, 0), error);
        if (error) {
            mCore->Log(kLogInfo, "[TcpSocket::Bind] Cannot bind socket: 0x%x %s", error.value(),
                       error.message());
        }
    }

    // The handle is widened through a signed type, so an invalid handle of -1 held in 32 bits
    // becomes 64 one bits and not 0x00000000FFFFFFFF.
    std::uint64_t NativeHandle() override {
        return static_cast<std::uint64_t>(
            static_cast<std::int64_t>(mCore->Socket().native_handle()));
    }

    // Each entry carries its own port. An empty list is not an exception: the callback gets
    // BadAddress, the initial value of the last error, before Connect returns.
    void Connect(std::vector<std::string> hostPorts, SocketCallback callback) override {
        auto list = std::make_shared<std::deque<std::string>>(hostPorts.begin(), hostPorts.end());
        if (!list->empty()) {
            ParseHostPort(list->front());  // a malformed first entry throws to the caller
        }
        ConnectHostPorts(mCore, std::move(list), make_error_code(GenericErrc::BadAddress),
                         std::move(callback));
    }

    // All hosts share one port, so there is nothing to parse here and nothing is checked up front;
    // an empty host fails later, in its turn.
    void Connect(std::vector<std::string> hosts, std::uint16_t port,
                 SocketCallback callback) override {
        auto list = std::make_shared<std::deque<std::string>>(hosts.begin(), hosts.end());
        ConnectHosts(mCore, std::move(list), port, make_error_code(GenericErrc::BadAddress),
                     std::move(callback));
    }

    void Connect(const std::string& host, std::uint16_t port, SocketCallback callback) override {
        ConnectHost(mCore, host, port, std::move(callback));
    }

    // A successful accept still has to pass Configure, whose result is what the callback receives,
    // so the callback may get an error although a peer was accepted.
    void Accept(IAcceptor& acceptor, SocketCallback callback) override {
        // This is a view, not a copy: the text behind it has to stay alive until the accept
        // completes, since the log lines there use it.
        const std::string_view name = acceptor.Description();
        acceptor.Accept(
            mCore->Native(), SocketCallback([core = mCore, name, callback = std::move(callback)](
                                                std::error_code error) mutable {
                const std::int32_t level = core->Config().LogLevel();
                if (error) {
                    core->Log(level, "[%sServer::Accept] [%s] error occured: 0x%x %s",
                              core->Prefix(), name, error.value(), error.message());
                    callback(error);
                    return;
                }
                core->Log(level, "[%sServer::Accept] [%s] local: %s, remote: %s", core->Prefix(),
                          name, core->LocalEndpoint(), core->RemoteEndpoint());
                callback(core->Configure(true, nullptr));
            }));
    }

    std::error_code Configure(bool accepted, std::shared_ptr<IAsyncSocketConfig> config) override {
        return mCore->Configure(accepted, std::move(config));
    }

    const std::string& LocalEndpoint() override { return mCore->LocalEndpoint(); }
    const std::string& RemoteEndpoint() override { return mCore->RemoteEndpoint(); }
    std::shared_ptr<IAsyncSocketState> ReadState() override {
        return mCore->State(SocketCore::kRead);
    }
    std::shared_ptr<IAsyncSocketState> WriteState() override {
        return mCore->State(SocketCore::kWrite);
    }
    void SetReadThrottling(std::shared_ptr<Throttling> throttling) override {
        mCore->SetThrottling(SocketCore::kRead, std::move(throttling));
    }
    void SetWriteThrottling(std::shared_ptr<Throttling> throttling) override {
        mCore->SetThrottling(SocketCore::kWrite, std::move(throttling));
    }

private:
    using Core = std::shared_ptr<SocketCore>;

    // "host:port" split at its last colon; the port in decimal, taken as 16 bits. std::stoi's
    // errors escape.
    static std::pair<std::string, std::uint16_t> ParseHostPort(const std::string& text) {
        auto [host, port] = SplitHostPort(text);
        return {std::move(host), static_cast<std::uint16_t>(std::stoi(port))};
    }

    // Takes one entry off the list and comes back here with that entry's error if it fails. With
    // two hosts that both fail, the third call finds the list empty and reports the second host's
    // error.
    static void ConnectHostPorts(Core core, std::shared_ptr<std::deque<std::string>> list,
                                 std::error_code last, SocketCallback callback) {
        if (list->empty()) {
            callback(last);
            return;
        }
        const std::string entry = std::move(list->front());
        list->pop_front();
        // Declared outside the try block so that only the parsing is guarded; exceptions from the
        // connect itself are not turned into InvalidArgument.
        std::pair<std::string, std::uint16_t> hostPort;
        try {
            hostPort = ParseHostPort(entry);
        } catch (const std::exception&) {
            // Only the first entry is checked before the connect starts; a later one ends it here.
            callback(make_error_code(GenericErrc::InvalidArgument));
            return;
        }
        ConnectHost(
            core, hostPort.first, hostPort.second,
            SocketCallback(
                [core, list, callback = std::move(callback)](std::error_code error) mutable {
                    // Success leaves the remaining entries untried.
                    if (!error) {
                        callback(error);
                        return;
                    }
                    ConnectHostPorts(std::move(core), std::move(list), error, std::move(callback));
                }));
    }

    // The same walk as ConnectHostPorts with a fixed port. There is no parsing step, so no entry
    // can end the walk early except by connecting.
    static void ConnectHosts(Core core, std::shared_ptr<std::deque<std::string>> list,
                             std::uint16_t port, std::error_code last, SocketCallback callback) {
        if (list->empty()) {
            callback(last);
            return;
        }
        const std::string host = std::move(list->front());
        list->pop_front();
        ConnectHost(core, host, port,
                    SocketCallback([core, list, port,
                                    callback = std::move(callback)](std::error_code error) mutable {
                        if (!error) {
                            callback(error);
                            return;
                        }
                        ConnectHosts(std::move(core), std::move(list), port, error,
                                     std::move(callback));
                    }));
    }

    // Resolves one host and hands its endpoints on. The callback may run before this returns, as
    // it does for an empty host or a closed socket, so callers must not rely on it coming later.
    static void ConnectHost(const Core& core, const std::string& host, std::uint16_t port,
                            SocketCallback callback) {
        if (host.empty()) {
            callback(make_error_code(GenericErrc::BadAddress));
            return;
        }
        // Within a list, each remaining non-empty host also ends here, so the list drains without
        // a single lookup.
        if (core->FlagsNow() & SocketCore::kClosed) {
            // Closed, cancelled or dropped by its owner: no further host is tried.
            callback(make_error_code(GenericErrc::OperationCanceled));
            return;
        }
        core->Log(core->Config().LogLevel(), "[%sSocket::Connect] Trying %s", core->Prefix(), host);
        auto resolver = std::make_shared<TcpResolver>(core->Config().Service(), host, port);
        resolver->Resolve(
            ResolveHandler([core, callback = std::move(callback)](
                               std::error_code error, std::vector<std::string> texts) mutable {
                if (error) {
                    callback(error);
                    return;
                }
                auto endpoints = std::make_shared<EndpointList>();
                // The order of the lookup's results is kept, and it is the order in which the
                // endpoints are tried.
                for (const auto& text : texts) {
                    try {
                        const auto [address, port] = SplitHostPort(text);
                        endpoints->emplace_back(boost::asio::ip::make_address(address),
                                                static_cast<std::uint16_t>(std::stoi(port)));
                    } catch (const std::exception&) {
                        // The resolver's texts always parse; an odd one is no endpoint.
                    }
                }
                // ConnectEndpoints reads the front of the list without a check, so an empty list
                // must not get past this point.
                if (endpoints->empty()) {
                    callback(make_error_code(GenericErrc::AddressNotAvailable));
                    return;
                }
                ConnectEndpoints(std::move(core), std::move(endpoints), std::move(callback));
            }));
    }

    // Tries the front endpoint and calls itself for the next one after a failure. The list must
    // not be empty on entry.
    static void ConnectEndpoints(Core core, std::shared_ptr<EndpointList> endpoints,
                                 SocketCallback callback) {
        // Copied, because the attempt's completion removes the front element.
        const tcp::endpoint endpoint = endpoints->front();
        const std::string text = EndpointText(endpoint);
        core->Log(core->Config().LogLevel(), "[%sSocket::Connect] Trying endpoint %s",
                  core->Prefix(), text);
        // Finishes one attempt, whether it ended in the network or failed before it began. It
        // locks the core's mutex itself, so it must be called with that mutex released.
        auto attempt = [core, endpoints, text,
                        callback = std::move(callback)](std::error_code error) mutable {
            if (!error) {
                // A connection that cannot be configured counts as a failed attempt: it falls
                // through to the close below, and the next endpoint is tried with the
                // configuration's error as the latest one.
                error = core->Configure(false, nullptr);
                if (!error) {
                    core->Log(core->Config().LogLevel(),
                              "[%sSocket::Connect] Connected, local: %s, remote: %s",
                              core->Prefix(), core->LocalEndpoint(), core->RemoteEndpoint());
                    callback(error);
                    return;
                }
            }
            core->Log(kLogWarning, "[%sSocket::Connect] Failed to connect to %s: 0x%x %s",
                      core->Prefix(), text, error.value(), error.message());
            {
                // A socket whose connect failed cannot connect again: the next attempt opens a new
                // one.
                std::lock_guard lock(core->Mutex());
                boost::system::error_code ignored;
                core->Socket().close(ignored);
            }
            endpoints->pop_front();
            // The flag is looked at again because the owner may have closed the socket while the
            // attempt was running; the callback then gets this attempt's error and the other
            // endpoints are skipped.
            if (endpoints->empty() || (core->FlagsNow() & SocketCore::kClosed) != 0) {
                callback(error);
                return;
            }
            ConnectEndpoints(std::move(core), std::move(endpoints), std::move(callback));
        };
        // The closed check, the open and the start of the connect happen under one hold of the
        // mutex. A unique_lock is used because the two failure paths have to release it before
        // calling attempt, which would otherwise wait for a lock its own thread holds.
        std::unique_lock lock(core->Mutex());
        auto& socket = core->Socket();
        if (core->FlagsNow() & SocketCore::kClosed) {
            // Closed meanwhile (the owner may have dropped the socket during the lookup): a new
            // native socket would connect for nobody.
            lock.unlock();
            attempt(make_error_code(GenericErrc::OperationCanceled));
            return;
        }
        boost::system::error_code openError;
        // A socket opened by Bind is used as it is, since opening a new one would lose its local
        // address.
        if (!socket.is_open()) {
            socket.open(endpoint.protocol(), openError);
        }
        if (openError) {
            lock.unlock();
            attempt(FromBoost(openError));
            return;
        }
        // Starting the connect with the mutex held is possible because Asio never runs the
        // completion inside this call. If another thread runs it at once, it waits at attempt's
        // lock until this function has returned.
        socket.async_connect(endpoint, [attempt = std::move(attempt)](
                                           const boost::system::error_code& error) mutable {
            attempt(FromBoost(error));
        });
    }

    std::shared_ptr<SocketCore> mCore;
};

}  // namespace

// Every socket gets a shared pointer to the same configuration, so creating one copies no
// settings.
std::unique_ptr<IAsyncSocket> TcpSockets::Create() {
    return std::make_unique<TcpSocket>(mConfig);
}

}  // namespace vyr
