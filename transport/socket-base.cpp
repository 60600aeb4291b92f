/*
 * Carries reads and writes of one TCP socket as chains of pieces. Start records the operation in
 * the caller's handler, marks its direction busy and picks a continuation. Perform or PerformPaced
 * starts a piece through StartNative, and the continuation starts the next one or ends in Finish.
 * The handler moves along this chain, and the operation's record goes with it. mFlagsLock guards
 * the busy and closed bits, mMutex the starting, cancelling and closing of native work; where both
 * are held, mMutex comes first. A close during an operation only cancels, and the last operation
 * to end closes the socket.
 */
#include "transport/socket-base.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/reactive_socket_send_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "threading/timer.h"

namespace vyr {
namespace {

// The completion of one piece. The network library frees the operation's memory (back into the
// slot) before it calls this, so the continuation may start the next piece in the same slot.
struct PieceHandler {
    using allocator_type = HandlerSlotAllocator<void>;
    // The network library takes the operation's memory from this allocator, which places it in the
    // handler's own slot. The size checks below depend on this.
    allocator_type get_allocator() const noexcept { return allocator_type(handle.get()); }

    void operator()(const boost::system::error_code& error, std::size_t bytes) {
        // Calling `next` gives the handle away, so a completion can run only once. `core` stays
        // here and keeps the socket alive during the call.
        VYR_ASSERT(handle.mPtr);
        next(*core, FromBoost(error), bytes, std::move(handle));
    }

    // A piece is started from its operation's own chain of work (the caller's request or the
    // previous piece's completion), so a piece the network library finishes at once completes on
    // the starting thread after the starting handler returns, instead of waking another thread.
    // Started from a thread outside the context, it is posted as usual.
    friend bool asio_handler_is_continuation(PieceHandler*) { return true; }

    AsyncStreamCompletionHandler handle;
    std::shared_ptr<SocketCore> core;
    SocketCore::Continuation next;
};

using IoExecutor = TcpStream::executor_type;
// A new field in PieceHandler enlarges both operation types, so outgrowing the slot stops the
// build here.
static_assert(sizeof(boost::asio::detail::reactive_socket_recv_op<boost::asio::mutable_buffer,
                                                                  PieceHandler, IoExecutor>) <=
                  AsyncStreamCompletionHandler::kSlotSize,
              "a receive operation must fit the completion handler's slot");
static_assert(sizeof(boost::asio::detail::reactive_socket_send_op<boost::asio::const_buffer,
                                                                  PieceHandler, IoExecutor>) <=
                  AsyncStreamCompletionHandler::kSlotSize,
              "a send operation must fit the completion handler's slot");

// Any value but kWrite, 0 included, gives "Read". Refuse therefore saves the kind before it clears
// op.kind.
const char* KindName(std::uint8_t kind) {
    return kind == SocketCore::kWrite ? "Write" : "Read";
}

// True when [offset, offset + size) lies inside a buffer of `capacity` bytes; cannot overflow.
bool InBounds(std::uint64_t offset, std::uint64_t size, std::uint64_t capacity) {
    return offset <= capacity && size <= capacity - offset;
}

}  // namespace

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    return address.is_v6() ? "[" + address.to_string() + "]:" + port
                           : address.to_string() + ":" + port;
}

// mNative reads `config` before it is moved into mConfig. Members are initialised in declaration
// order, so mNative must stay declared before mConfig.
SocketCore::SocketCore(std::shared_ptr<IAsyncSocketConfig> config, const char* prefix)
    : mNative(config->Service().io_context()), mConfig(std::move(config)), mPrefix(prefix) {
}

std::uint8_t SocketCore::FlagsNow() {
    std::lock_guard guard(mFlagsLock);
    return mFlags;
}

std::shared_ptr<IAsyncSocketState> SocketCore::State(Kind kind) {
    // Works on a copy because Configure may replace mStates. The result may be null, so callers
    // check it before use.
    const auto states = mStates;
    if (!states) {
        return nullptr;
    }
    return (*states)[kind == kRead ? 0 : 1];
}

std::shared_ptr<Throttling> SocketCore::ThrottlingOf(Kind kind) {
    std::lock_guard guard(mThrottlingLock);
    return kind == kRead ? mReadThrottling : mWriteThrottling;
}

// The swap leaves the old throttling in the parameter, which is destroyed after the guard, so its
// release happens outside the lock. A running operation keeps the throttling it took in Start.
void SocketCore::SetThrottling(Kind kind, std::shared_ptr<Throttling> throttling) {
    std::lock_guard guard(mThrottlingLock);
    (kind == kRead ? mReadThrottling : mWriteThrottling).swap(throttling);
}

// Test and mark happen under one lock, so two starts of the same kind cannot both succeed. A read
// and a write have separate bits and may overlap.
std::error_code SocketCore::TryBegin(Kind kind) {
    std::lock_guard guard(mFlagsLock);
    const auto busy = static_cast<std::uint8_t>(kind == kRead ? kReading : kWriting);
    if (mFlags & busy) {
        return make_error_code(GenericErrc::OperationInProgress);
    }
    if (mFlags & kClosed) {
        return make_error_code(GenericErrc::OperationCanceled);
    }
    mFlags |= busy;
    return {};
}

void SocketCore::LogFailure(std::uint8_t kind, const std::error_code& error) {
    Log(mConfig->LogLevel(), "[%sSocket::%s] local: %s, remote: %s   0x%x %s", mPrefix,
        KindName(kind), LocalEndpoint(), RemoteEndpoint(), error.value(), error.message());
}

void SocketCore::Start(Kind kind, std::shared_ptr<IBuffer> buffer, std::uint64_t offset,
                       std::uint64_t size, AsyncStreamCompletionHandler handler) {
    // An empty operation completes on the calling thread, even on a closed socket, without
    // touching flags or statistics.
    if (size == 0) {
        handler.Complete({}, 0);
        return;
    }
    OperationRecord& op = handler.Operation();
    // A missing buffer gets size 0, so the bounds check in Perform turns the operation into
    // NoBufferSpace and the null pointer is not used.
    op.bufferData = buffer ? buffer->Data() : nullptr;
    op.bufferSize = buffer ? buffer->Size() : 0;
    op.buffer = std::move(buffer);
    op.offset = offset;
    op.size = size;
    op.done = 0;
    op.cap = mConfig->MaxChunk();
    op.piece = 0;
    op.rest = 0;
    op.state = State(kind);
    op.throttling = ThrottlingOf(kind);
    op.kind = kind;
    // Begun before TryBegin because a refused operation also ends its statistics, in Refuse.
    if (op.state) {
        op.state->Begin(size);
    }
    if (const std::error_code refused = TryBegin(kind)) {
        Refuse(std::move(handler), refused);
        return;
    }
    const bool paced = op.throttling && op.throttling->Limit() != 0;
    const bool all = kind == kWrite || mConfig->ReadAll();
    // `all` counts 2 and `paced` counts 1. An unpaced single read gives 0, a paced write gives 3
    // and takes the default branch. Writes have `all` set whatever ReadAll says.
    switch (2 * static_cast<int>(all) + static_cast<int>(paced)) {
        case 0:
            Perform(std::move(handler), size, &SinglePiece);
            break;
        case 1:
            PerformPaced(std::move(handler), &SinglePiece);
            break;
        case 2:
            Perform(std::move(handler), size, &UnpacedPieces);
            break;
        default:
            PerformPaced(std::move(handler), &PacedPieces);
            break;
    }
}

// Leaves the busy bits alone: after a failed TryBegin, a set bit belongs to the other operation
// still running. On a closed socket it calls Close again, which closes the native socket once
// nothing is busy.
void SocketCore::Refuse(AsyncStreamCompletionHandler&& handler, std::error_code error) {
    OperationRecord& op = handler.Operation();
    const std::uint8_t kind = op.kind;
    if (op.state) {
        op.state->End(0);
    }
    op.kind = 0;
    if (FlagsNow() & kClosed) {
        Close();
    }
    LogFailure(kind, error);
    handler.Complete(error, op.done);
}

// The busy bit is cleared before Complete, so the handler may start the next operation of this
// kind. Suppose Close cancels a read and a write. When the read ends, Close still sees kWriting
// and cancels again; when the write ends, nothing is busy and the socket is really closed.
void SocketCore::Finish(AsyncStreamCompletionHandler&& handler, std::error_code error,
                        std::uint64_t x) {
    OperationRecord& op = handler.Operation();
    if (op.state) {
        op.state->End(x);
    }
    bool closed = false;
    {
        std::lock_guard guard(mFlagsLock);
        mFlags &= static_cast<std::uint8_t>(~(op.kind == kRead ? kReading : kWriting));
        closed = (mFlags & kClosed) != 0;
    }
    if (closed) {
        Close();
    }
    if (error) {
        LogFailure(op.kind, error);
    }
    handler.Complete(error, op.done);
}

void SocketCore::Perform(AsyncStreamCompletionHandler&& handler, std::uint64_t size,
                         Continuation next) {
    OperationRecord& op = handler.Operation();
    if (!InBounds(op.offset, size, op.bufferSize)) {
        next(*this, make_error_code(GenericErrc::NoBufferSpace), 0, std::move(handler));
        return;
    }
    // A cap of 0 means no limit. With op.size 100 and a cap of 30, the piece is 30 and rest is 70.
    op.piece = op.cap != 0 && size >= op.cap ? op.cap : size;
    op.rest = op.size - op.piece;
    StartNative(std::move(handler), next);
}

void SocketCore::StartNative(AsyncStreamCompletionHandler&& handler, Continuation next) {
    OperationRecord& op = handler.Operation();
    std::uint8_t* const at = op.bufferData + op.offset;
    const std::size_t piece = op.piece;
    const bool read = op.kind == kRead;
    PieceHandler completion{std::move(handler), shared_from_this(), next};
    // Held from the flag check to the native start. Close and Cancel set kClosed before they take
    // this mutex, so either the check sees the flag or their cancel finds the operation already
    // started. What is needed from `op` was copied before the handler moved.
    std::lock_guard lock(mMutex);
    if (FlagsNow() & kClosed) {
        // Closed or cancelled after the operation began (between two pieces, or during a pacing
        // pause): Close found nothing to cancel, so the next piece is not started and the operation
        // ends as a cancelled one does.
        boost::asio::post(mNative.socket.get_executor(),
                          [completion = std::move(completion)]() mutable {
                              // Posted rather than called, because the completion can lead through
                              // Finish to Close, which takes mMutex while this method still holds
                              // it.
                              completion(boost::asio::error::operation_aborted, 0);
                          });
        return;
    }
    if (read) {
        mNative.socket.async_receive(boost::asio::mutable_buffer(at, piece), std::move(completion));
    } else {
        mNative.socket.async_send(boost::asio::const_buffer(at, piece), std::move(completion));
    }
}

void SocketCore::PerformPaced(AsyncStreamCompletionHandler&& handler, Continuation next) {
    OperationRecord& op = handler.Operation();
    const Throttling::Grant grant = op.throttling->Acquire(op.size);
    if (grant.granted > 0) {
        Perform(std::move(handler), grant.granted, next);
        return;
    }
    // Nothing was granted, so the whole remainder is asked for again after the pause. No native
    // operation exists meanwhile; a close during the pause shows up in StartNative after it.
    op.timer = op.throttling->Timers().Create(mConfig->Service());
    std::shared_ptr<ITimer> timer = op.timer;
    timer->Wait(grant.waitMs, detail::MakeCallableHolder<std::error_code>(
                                  [core = shared_from_this(), handler = std::move(handler),
                                   next](std::error_code error) mutable {
                                      if (error) {
                                          core->FinishRefused(std::move(handler), error);
                                      } else {
                                          core->PerformPaced(std::move(handler), next);
                                      }
                                  }));
}

void SocketCore::SinglePiece(SocketCore& core, std::error_code error, std::uint64_t n,
                             AsyncStreamCompletionHandler&& handler) {
    handler.Operation().done = n;
    core.Finish(std::move(handler), error, n);
}

void SocketCore::UnpacedPieces(SocketCore& core, std::error_code error, std::uint64_t n,
                               AsyncStreamCompletionHandler&& handler) {
    OperationRecord& op = handler.Operation();
    op.done += n;
    // rest + piece is op.size as it was before this piece. With size 100 and a cap of 30, a
    // transfer of 20 leaves 70 + 30 - 20 = 80, which starts 20 bytes further on.
    const std::uint64_t remaining = op.rest + op.piece - n;
    if (!error && remaining > 0) {
        op.offset += n;
        op.size = remaining;
        core.Perform(std::move(handler), remaining, &UnpacedPieces);
        return;
    }
    core.Finish(std::move(handler), error, 0);
}

void SocketCore::PacedPieces(SocketCore& core, std::error_code error, std::uint64_t n,
                             AsyncStreamCompletionHandler&& handler) {
    OperationRecord& op = handler.Operation();
    op.done += n;
    // The old size shows whether this piece finished the operation. If 40 of 100 bytes moved, 60
    // remain, and the throttling is asked again for those 60.
    const std::uint64_t before = op.size;
    op.size -= n;
    if (error || n == before) {
        core.Finish(std::move(handler), error, 0);
        return;
    }
    op.offset += n;
    core.PerformPaced(std::move(handler), &PacedPieces);
}

void SocketCore::FinishRefused(AsyncStreamCompletionHandler&& handler, std::error_code error) {
    // A failed pause: the start had marked the kind busy, so clear it before the refusal path.
    {
        std::lock_guard guard(mFlagsLock);
        // Done before Refuse, which sets op.kind to 0 and clears no busy bit itself. Bytes from
        // earlier pieces are still reported through op.done.
        mFlags &=
            static_cast<std::uint8_t>(~(handler.Operation().kind == kRead ? kReading : kWriting));
    }
    Refuse(std::move(handler), error);
}

// The flags read while setting kClosed decide what happens. With an operation running, the socket
// is only cancelled, and Finish or Refuse calls back later to close it. Once it is closed, another
// call does nothing more.
void SocketCore::Close() {
    std::uint8_t previous = 0;
    {
        std::lock_guard guard(mFlagsLock);
        previous = mFlags;
        mFlags |= kClosed;
    }
    std::lock_guard lock(mMutex);
    const std::int32_t level = mConfig->LogLevel();
    boost::system::error_code ignored;
    if (previous & (kReading | kWriting)) {
        // The text is the one operators know; it stays as it is.
        Log(level,
            "[%sSocket::Close] There is an read/write operation on socket, cancelling it, local: "
            "%s, remote: %s",
            mPrefix, LocalEndpoint(), RemoteEndpoint());
        mNative.socket.cancel(ignored);
    } else if (mNative.socket.is_open()) {
        Log(level, "[%sSocket::Close] local: %s, remote: %s", mPrefix, LocalEndpoint(),
            RemoteEndpoint());
        mNative.socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        mNative.socket.close(ignored);
    }
}

// Sets kClosed as well, so no new operation can begin. The native socket stays open until an
// ending operation or a direct call reaches Close.
void SocketCore::Cancel() {
    Log(mConfig->LogLevel(), "[%sSocket::Cancel] local: %s, remote: %s", mPrefix, LocalEndpoint(),
        RemoteEndpoint());
    {
        std::lock_guard guard(mFlagsLock);
        mFlags |= kClosed;
    }
    std::lock_guard lock(mMutex);
    boost::system::error_code ignored;
    mNative.socket.cancel(ignored);
}

// Closes at once, even with operations pending and without a shutdown. The network library
// completes those operations as aborted.
void SocketCore::Abandon() {
    {
        std::lock_guard guard(mFlagsLock);
        mFlags |= kClosed;
    }
    std::lock_guard lock(mMutex);
    boost::system::error_code ignored;
    mNative.socket.close(ignored);
}

// The first call fixes the text for good, so it can still be logged after the socket has closed.
// If that call finds the socket not open, the text stays kUnknownEndpoint.
const std::string& SocketCore::LocalEndpoint() {
    std::call_once(mLocalOnce, [this] { mLocal = ReadEndpoint(true); });
    return mLocal;
}

const std::string& SocketCore::RemoteEndpoint() {
    std::call_once(mRemoteOnce, [this] { mRemote = ReadEndpoint(false); });
    return mRemote;
}

// Takes no lock itself, since Close and Configure reach it with mMutex already held.
std::string SocketCore::ReadEndpoint(bool local) {
    if (!mNative.socket.is_open()) {
        return kUnknownEndpoint;
    }
    boost::system::error_code error;
    const auto endpoint =
        local ? mNative.socket.local_endpoint(error) : mNative.socket.remote_endpoint(error);
    if (error) {
        Log(mConfig->LogLevel(), "[%sSocket::%s] 0x%x %s", mPrefix,
            local ? "LocalEndpoint" : "RemoteEndpoint", error.value(), error.message());
        return kUnknownEndpoint;
    }
    return EndpointText(endpoint);
}

std::error_code SocketCore::Configure(bool accepted, std::shared_ptr<IAsyncSocketConfig> config) {
    // Under the socket's lock, as Close and Cancel are: the owner may close the socket from
    // another thread (a connect time-out, a cancel) while its connect or accept completes here.
    std::lock_guard lock(mMutex);
    if (config) {
        mConfig = std::move(config);
    }
    IAsyncSocketConfig& cfg = *mConfig;
    const std::int32_t level = cfg.LogLevel();
    const char* name = accepted ? "Accept" : "Connect";
    auto& socket = mNative.socket;
    std::error_code error;
    // Sets the outer `error`, and each later option is tried only while that is clear, so the
    // first failure ends the setup.
    const auto fail = [&](string::ConstCharArrayView pattern,
                          const boost::system::error_code& cause) {
        error = FromBoost(cause);
        Log(level, pattern, mPrefix, name, LocalEndpoint(), RemoteEndpoint(), error.value(),
            error.message());
    };
    if (const auto keepAlive = cfg.KeepAlive()) {
        keepAlive->Enable(
            static_cast<std::uint64_t>(static_cast<std::int64_t>(socket.native_handle())), error);
        if (error) {
            Log(level, "[%sSocket::%s] Failed to enable keep alive, local: %s, remote: %s, 0x%x %s",
                mPrefix, name, LocalEndpoint(), RemoteEndpoint(), error.value(), error.message());
        }
    }
    boost::system::error_code cause;
    if (!error && cfg.NonBlocking()) {
        socket.non_blocking(true, cause);
        if (cause) {
            fail("[%sSocket::%s] Failed to enable non blocking, local: %s, remote: %s, 0x%x %s",
                 cause);
        }
    }
    if (!error && cfg.NoDelay()) {
        socket.set_option(boost::asio::ip::tcp::no_delay(true), cause);
        if (cause) {
            fail("[%sSocket::%s] Failed to disable Nagle algorithm, local: %s, remote: %s, 0x%x %s",
                 cause);
        }
    }
    // A size of 0 leaves the system's own buffer size in place.
    std::int32_t send = cfg.SendBufferSize();
    std::int32_t receive = cfg.ReceiveBufferSize();
    if (!error && send != 0) {
        socket.set_option(boost::asio::socket_base::send_buffer_size(send), cause);
        if (cause) {
            error = FromBoost(cause);
            Log(level,
                "[%sSocket::%s] Failed to set send buffer size %ld, local: %s, remote: %s, 0x%x %s",
                mPrefix, name, static_cast<long>(send), LocalEndpoint(), RemoteEndpoint(),
                error.value(), error.message());
        }
    }
    if (!error && receive != 0) {
        socket.set_option(boost::asio::socket_base::receive_buffer_size(receive), cause);
        if (cause) {
            error = FromBoost(cause);
            Log(level,
                "[%sSocket::%s] Failed to set receive buffer size %ld, local: %s, remote: %s, 0x%x "
                "%s",
                mPrefix, name, static_cast<long>(receive), LocalEndpoint(), RemoteEndpoint(),
                error.value(), error.message());
        }
    }
    // Returns before mStates is touched, so a failed setup makes no new statistics.
    if (error) {
        return error;
    }
    // Read back because the system may choose another size than requested; Linux, for one, reports
    // twice the value set. A size that cannot be read is passed on as 0.
    boost::asio::socket_base::send_buffer_size sendOption;
    socket.get_option(sendOption, cause);
    send = cause ? 0 : sendOption.value();
    boost::asio::socket_base::receive_buffer_size receiveOption;
    socket.get_option(receiveOption, cause);
    receive = cause ? 0 : receiveOption.value();
    mStates.reset();
    mStates = cfg.CreateState(accepted, LocalEndpoint(), RemoteEndpoint(), send, receive);
    return {};
}

}  // namespace vyr
