#pragma once
// The transport-independent part of every socket: reads and writes in pieces (capped, paced or
// not), close and cancel, configuration after an accept or a connect, endpoint texts and metrics
// states. Internal to the sockets' own source files: it includes the network library.
//
// The socket object its owner holds is a thin front; the state lives in a shared SocketCore that
// every pending operation keeps alive, so an owner may destroy its socket while an operation is in
// flight (the destructor closes the native socket and the operation ends with "operation aborted").
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "common/error-category.h"
#include "common/generic-errc.h"
#include "common/logging/log-singleton.h"
#include "threading/spin-lock.h"
#include "transport/async-socket-config.h"
#include "transport/async-socket.h"
#include "transport/async-stream.h"
#include "transport/throttling.h"
#include "transport/timer-factory.h"

namespace vyr {

// The endpoint text until the endpoint can be read. The backslash is deliberate: peers and log
// readers know this text.
inline constexpr const char* kUnknownEndpoint = "n\\a";

// On the context's own executor type: an operation on it is small enough for a completion handler's
// slot, which the type-erased executor's is not.
using TcpStream =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

struct NativeTcpSocket {
    explicit NativeTcpSocket(boost::asio::io_context& context) : socket(context.get_executor()) {}
    TcpStream socket;
};

// Success stays the empty error of the system category; anything else keeps its value under the
// "boost." category of its library.
inline std::error_code FromBoost(const boost::system::error_code& error) {
    return error ? ConvertBoostErrorCode(error) : std::error_code();
}

// "address:port", IPv6 addresses in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

class SocketCore : public std::enable_shared_from_this<SocketCore> {
public:
    enum Flags : std::uint8_t { kReading = 1, kWriting = 2, kClosed = 4 };
    enum Kind : std::uint8_t { kRead = 1, kWrite = 2 };

    using Continuation = void (*)(SocketCore&, std::error_code, std::uint64_t,
                                  AsyncStreamCompletionHandler&&);

    SocketCore(std::shared_ptr<IAsyncSocketConfig> config, const char* prefix);

    NativeTcpSocket& Native() noexcept { return mNative; }
    TcpStream& Socket() noexcept { return mNative.socket; }
    IAsyncSocketConfig& Config() noexcept { return *mConfig; }
    const char* Prefix() const noexcept { return mPrefix; }
    std::mutex& Mutex() noexcept { return mMutex; }

    void Start(Kind kind, std::shared_ptr<IBuffer> buffer, std::uint64_t offset, std::uint64_t size,
               AsyncStreamCompletionHandler handler);
    void Close();
    void Cancel();
    // Closes the native socket without the close protocol's log lines: the owner is going away.
    void Abandon();
    std::error_code Configure(bool accepted, std::shared_ptr<IAsyncSocketConfig> config);

    const std::string& LocalEndpoint();
    const std::string& RemoteEndpoint();
    std::shared_ptr<IAsyncSocketState> State(Kind kind);
    void SetThrottling(Kind kind, std::shared_ptr<Throttling> throttling);
    std::uint8_t FlagsNow();

    template <class... Args>
    void Log(std::int32_t level, string::ConstCharArrayView pattern, const Args&... args) {
        GetLoggerFrontend().LogFormat(level, pattern, args...);
    }

private:
    std::shared_ptr<Throttling> ThrottlingOf(Kind kind);
    // The endpoint's text, or the unknown text when the socket is closed or the system cannot tell.
    std::string ReadEndpoint(bool local);
    // Fails the start when the kind is busy or the socket closed; otherwise marks the kind busy.
    std::error_code TryBegin(Kind kind);
    void Refuse(AsyncStreamCompletionHandler&& handler, std::error_code error);
    // The refusal path of a started operation whose pacing pause failed: clears the busy bit first.
    void FinishRefused(AsyncStreamCompletionHandler&& handler, std::error_code error);
    void Finish(AsyncStreamCompletionHandler&& handler, std::error_code error, std::uint64_t x);
    void LogFailure(std::uint8_t kind, const std::error_code& error);

    // One piece without pacing; `size` is what this piece may move.
    void Perform(AsyncStreamCompletionHandler&& handler, std::uint64_t size, Continuation next);
    void PerformPaced(AsyncStreamCompletionHandler&& handler, Continuation next);
    void StartNative(AsyncStreamCompletionHandler&& handler, Continuation next);

    static void SinglePiece(SocketCore& core, std::error_code error, std::uint64_t n,
                            AsyncStreamCompletionHandler&& handler);
    static void UnpacedPieces(SocketCore& core, std::error_code error, std::uint64_t n,
                              AsyncStreamCompletionHandler&& handler);
    static void PacedPieces(SocketCore& core, std::error_code error, std::uint64_t n,
                            AsyncStreamCompletionHandler&& handler);

    NativeTcpSocket mNative;
    std::shared_ptr<IAsyncSocketConfig> mConfig;
    std::shared_ptr<SocketStatePair> mStates;
    const char* const mPrefix;
    std::once_flag mLocalOnce;
    std::once_flag mRemoteOnce;
    std::string mLocal;
    std::string mRemote;
    SpinLock mThrottlingLock;  // guards the two throttlings
    std::shared_ptr<Throttling> mReadThrottling;
    std::shared_ptr<Throttling> mWriteThrottling;
    SpinLock mFlagsLock;  // guards mFlags; never held across a call
    std::uint8_t mFlags = 0;
    // Serialises Close and Cancel with each other and with the start of native operations, which
    // the network library does not allow to overlap on one socket.
    std::mutex mMutex;
};

}  // namespace vyr
