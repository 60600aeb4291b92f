#pragma once
// SimpleMessageStream: whole messages over one IAsyncSocket, framed by an IStreamProtocol.
//
// Every step that touches the stream's state runs on its strand. The first failure of the
// connection (a socket error, a header the protocol refuses, a message that fails validation, or
// closing with an ERROR_CODE message) is kept: afterwards every Read yields an ERROR_CODE message
// with it and every Write completes with it, without touching the socket.
//
// Writing an ERROR_CODE message acts on its flags: kSendAndKeepOpen sends it like any message;
// kSendThenClose sends it, waits kCloseDelayMs on a timer and closes the socket; neither flag
// closes the socket without sending anything. The closing writes complete with end of stream.
//
// The stream must be owned by a shared pointer. Read and Write may be called from any thread; one
// Read at a time (all reads share the header view). Writes are queued and go to the socket whole,
// one message after another, in the order their steps reach the strand. A message's buffers must
// stay unchanged until its Write completes. When the stream is destroyed with reads or writes still
// pending, their handlers complete with operation aborted (on the thread that lets them go).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <system_error>

#include "threading/asio-service.h"
#include "threading/function.h"
#include "threading/shared-from-this.h"
#include "threading/strand.h"
#include "threading/timer.h"
#include "transport/async-socket.h"
#include "transport/message-stream.h"
#include "transport/stream-protocol.h"
#include "transport/timer-factory.h"

namespace vyr {

class SimpleMessageStream final : public IMessageStream,
                                  public SharedFromThis<SimpleMessageStream> {
public:
    // ERROR_CODE flag bits the stream acts on when such a message is written.
    static constexpr std::uint16_t kSendThenClose = 2;
    static constexpr std::uint16_t kSendAndKeepOpen = 4;
    // How long a sent closing ERROR_CODE gets before the socket is closed.
    static constexpr std::int64_t kCloseDelayMs = 100;
    // Runs of views shorter than kCopyBelow that follow one another (a microsnapshot's blocks,
    // each in its own buffer) are copied into one staging buffer of up to kStagingBytes and go to
    // the socket with one write; longer runs are written from their own buffers.
    static constexpr std::uint64_t kCopyBelow = 64 << 10;
    static constexpr std::uint64_t kStagingBytes = 256 << 10;

    // `timers` makes the timer of the closing delay (tests pass a fake clock).
    SimpleMessageStream(IAsioService& service, std::shared_ptr<IAsyncSocket> socket,
                        std::shared_ptr<IStreamProtocol> protocol,
                        std::shared_ptr<ITimerFactory> timers = DefaultTimerFactory());
    ~SimpleMessageStream() override;

    SimpleMessageStream(const SimpleMessageStream&) = delete;
    SimpleMessageStream& operator=(const SimpleMessageStream&) = delete;

    void Read(ReadHandler handler) override;
    // Completes with bad_message at once for a message without bytes, a view without a buffer, a
    // stream message of type INVALID_MESSAGE_ID and an ERROR_CODE message whose body cannot be
    // read. A message that does not begin with a stream header (another framing's bytes) is sent
    // as it stands.
    void Write(Message message, WriteHandler handler) override;

private:
    using Continuation = Function<void(std::error_code)>;

    enum class WriteKind { kSend, kSendThenClose, kClose };
    struct WriteJob {
        WriteKind kind;
        Message message;
        WriteHandler handler;
    };

    // Queues `step(*this)` on the strand.
    template <class F>
    void Post(F step);
    // The same from a completion that holds only `weak`; when the stream is gone, only logs that.
    template <class F>
    static void PostTo(const std::weak_ptr<SimpleMessageStream>& weak, F step);
    // Like PostTo, from the completion of a socket operation of the stream: the step continues the
    // completing thread's work (Strand::Defer).
    template <class F>
    static void ContinueOn(const std::weak_ptr<SimpleMessageStream>& weak, F step);

    // Strand steps of a read.
    void ReadHeaders(std::uint64_t bytesRead, ReadHandler handler);
    void OnMessageCreated(std::uint64_t bytesRead, std::error_code error, Message message,
                          ReadHandler handler);
    void ReadBodyAndValidate(std::uint64_t bytesRead, Message message, ReadHandler handler);
    void FailRead(std::error_code error, ReadHandler handler);
    // Fills `view` from the socket; `next` gets the outcome on the strand.
    void ReadFromSocket(IBuffer::Type view, Continuation next);
    void ReadRest(IBuffer::Type view, Continuation next);

    // Strand steps of a write.
    void QueueWrite(WriteJob job);
    void RunWrite(WriteJob job);
    void WriteDone();
    // Writes a whole message, marked as one on the socket's write statistics.
    void WriteMessage(Message message, Continuation next);
    // Writes the views from `index` on, each run of views lying back to back in one buffer with one
    // socket write, short runs gathered in the staging buffer.
    void WriteToSocket(std::size_t index, Message message, Continuation next);
    void CloseWith(std::error_code error);

    // Whether `error` (the outcome of a socket operation) is now the stream's error.
    std::error_code Latch(std::error_code error);

    IAsioService& mService;
    Strand mStrand;
    std::shared_ptr<IAsyncSocket> mSocket;
    std::shared_ptr<IStreamProtocol> mProtocol;
    std::shared_ptr<ITimerFactory> mTimers;
    std::shared_ptr<ITimer> mCloseTimer;
    IBuffer::Type mHeader;

    // Strand only.
    std::error_code mError;
    bool mWriting = false;
    std::deque<WriteJob> mWrites;
    std::shared_ptr<IBuffer> mStaging;  // made at its first use; one write at a time uses it
};

}  // namespace vyr
