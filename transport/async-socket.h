#pragma once
// IAsyncSocket: an asynchronous, callback-driven stream socket (TCP, or TLS over TCP). A socket is
// owned exclusively by whoever holds it; its completions run on the threads of its configuration's
// I/O service. ISockets makes unopened sockets; IAcceptor is a listening endpoint that accepts into
// a given socket. The native socket types are only declared here, so this header stays free of the
// network library.
//
// An operation started from a handler running on one of the service's threads completes at the
// earliest after that handler has returned (an operation the system finishes at once completes on
// the same thread next): a handler must never block waiting for the result of an operation it
// started itself.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "buffers/buffer.h"
#include "threading/asio-service.h"
#include "threading/completion-handler.h"
#include "transport/async-stream.h"

namespace vyr {

class IAcceptor;
class IAsyncSocketConfig;
class IAsyncSocketState;
class Throttling;

// The native sockets an acceptor can accept into, one per kind of socket (defined with the
// sockets).
struct NativeRawSocket;
struct NativeTlsStream;
struct NativeTcpSocket;

using SocketCallback = CompletionHandler<std::error_code>;

class IAsyncSocket {
public:
    virtual ~IAsyncSocket() = default;

    // Reads into bytes [offset, offset + size) of `buffer`; `handler` is completed once with the
    // error and the bytes read. With the configuration's read-all it completes when all `size`
    // bytes have arrived or on an error, otherwise after the first piece.
    virtual void Read(std::shared_ptr<IBuffer> buffer, std::uint64_t offset, std::uint64_t size,
                      AsyncStreamCompletionHandler handler) = 0;
    // Not supported: completes at once, with "not supported" when `buffers` is set, with success
    // when empty.
    virtual void ReadBuffers(std::shared_ptr<std::vector<IBuffer::Type>> buffers,
                             std::uint64_t unused, AsyncStreamCompletionHandler handler) = 0;
    // Writes bytes [offset, offset + size) of `buffer`; completes when all are sent or on an error.
    virtual void Write(std::shared_ptr<IBuffer> buffer, std::uint64_t offset, std::uint64_t size,
                       AsyncStreamCompletionHandler handler) = 0;
    virtual void WriteBuffers(std::shared_ptr<std::vector<IBuffer::Type>> buffers,
                              std::uint64_t unused, AsyncStreamCompletionHandler handler) = 0;
    // Closes the socket; an operation in progress is cancelled first and the socket closes when it
    // ends.
    virtual void Close() = 0;
    // Opens the socket if needed and binds it to `address` with port 0. An invalid address throws;
    // other failures are only logged.
    virtual void Bind(const std::string& address) = 0;
    // The native handle; the invalid handle when not open.
    virtual std::uint64_t NativeHandle() = 0;
    // Connects to the first of "host:port" texts that answers. A malformed first entry throws.
    virtual void Connect(std::vector<std::string> hostPorts, SocketCallback callback) = 0;
    // Connects to the first of `hosts` that answers on `port`.
    virtual void Connect(std::vector<std::string> hosts, std::uint16_t port,
                         SocketCallback callback) = 0;
    // Resolves `host` and connects to the first of its addresses that answers.
    virtual void Connect(const std::string& host, std::uint16_t port, SocketCallback callback) = 0;
    // Accepts the acceptor's next connection into this socket.
    virtual void Accept(IAcceptor& acceptor, SocketCallback callback) = 0;
    // Cancels what is in progress; every later start is refused and the socket closes once idle.
    virtual void Cancel() = 0;
    // Applies the socket options after an accept (`accepted`) or a connect and makes the metrics
    // states. `config`, when set, replaces the socket's configuration.
    virtual std::error_code Configure(bool accepted,
                                      std::shared_ptr<IAsyncSocketConfig> config) = 0;
    // "address:port" (IPv6 addresses in brackets), or "n\a" when unknown; fixed at the first call.
    virtual const std::string& LocalEndpoint() = 0;
    virtual const std::string& RemoteEndpoint() = 0;
    virtual std::shared_ptr<IAsyncSocketState> ReadState() = 0;
    virtual std::shared_ptr<IAsyncSocketState> WriteState() = 0;
    // Replaces the pacing of one direction; empty for none.
    virtual void SetReadThrottling(std::shared_ptr<Throttling> throttling) = 0;
    virtual void SetWriteThrottling(std::shared_ptr<Throttling> throttling) = 0;
};

class ISockets {
public:
    virtual ~ISockets() = default;
    // A new, unopened socket.
    virtual std::unique_ptr<IAsyncSocket> Create() = 0;
    virtual IAsioService& Service() = 0;
};

class IAcceptor {
public:
    virtual ~IAcceptor() = default;
    // Accepts the next connection into `socket`; `callback` receives the outcome once. An acceptor
    // that cannot accept into that kind of socket completes at once with "function not supported".
    virtual void Accept(NativeRawSocket& socket, SocketCallback callback) = 0;
    virtual void Accept(NativeTlsStream& socket, SocketCallback callback) = 0;
    virtual void Accept(NativeTcpSocket& socket, SocketCallback callback) = 0;
    // What the acceptor serves (outlives the acceptor).
    virtual std::string_view Description() = 0;
};

}  // namespace vyr
