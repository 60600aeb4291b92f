#pragma once
// The message stream through which a replicator talks to the next node. It wraps the connection's
// message stream and, on the way through:
// - converts what it sends to the next node's protocol version and what it receives to the
//   current one;
// - reports markers, microsnapshots, interval ends, sync progress, confirmations and the BYE time
//   to the replication state;
// - turns "replicator" commands written into it into actions: Disable closes the socket, Stop and
//   Reconnect end the session with a TARGET_BYE (mode 4 or 5) padded to the size of the last
//   microsnapshot's hint;
// - locks itself once a TARGET_BYE has passed: the BYE's write completes only when the session
//   ends, later writes wait until then;
// - resets itself on a failed read or write, on FILTER_DIE and when the next node does not answer
//   a BYE within the configured wait: it drops the connection, closes the socket and from then on
//   answers every read and write with its exit code.
//
// Defensive rules of its own: a confirmation above the highest packet number the next node can
// hold (what it said it held when the connection started, or what was handed to this connection
// since) is clamped to it and one that does not advance is dropped; a message whose body cannot
// be read resets the stream with protocol_error; a message the next node's version cannot carry
// fails its write unless it is advisory (HEARTBEAT, SPEED_NOTIFICATION); no handler is ever dropped
// uncalled (what the stream gives up completes with operation_canceled).
//
// Threads: Read and Write may be called from any thread; everything else runs on the strand. At
// most one non-command write and one read at a time.
#include <cstdint>
#include <memory>
#include <system_error>

#include "common/abstract.h"
#include "replication/message-dispatcher.h"
#include "replication/replicator-config.h"
#include "threading/asio-service.h"
#include "threading/shared-from-this.h"
#include "threading/strand.h"
#include "transport/async-socket.h"
#include "transport/message-converter.h"
#include "transport/message-stream.h"
#include "transport/timer-factory.h"

namespace vyr {

// Told of each microsnapshot message written successfully to the next node.
class ITransmitterComponent : public Abstract<ITransmitterComponent> {
public:
    virtual void OnMicrosnapshot(bool sourceProxy, std::uint32_t side, const Message& message) = 0;
};

// The end of a session: holds the socket (to close it under the message stream) and the parked
// write handler of a TARGET_BYE (the "sync call"). Used from the transmitter stream's strand only.
class ITransmitterShutdown : public Abstract<ITransmitterShutdown> {
public:
    virtual void PerformSyncCall(IMessageStream::WriteHandler handler) = 0;
    virtual void ReadStopped(std::error_code code) = 0;
    virtual void ResetStream(std::error_code code) = 0;
    // True when no BYE is to be sent: the socket was closed because a BYE is pending or `disable`.
    virtual bool CloseSocket(bool disable) = 0;
};

class TransmitterShutdown final : public ITransmitterShutdown {
public:
    TransmitterShutdown(std::shared_ptr<IReplicatorConfig> config,
                        std::shared_ptr<IAsyncSocket> socket);
    // A parked handler completes with operation_canceled.
    ~TransmitterShutdown() override;

    // A handler parked before completes with operation_canceled.
    void PerformSyncCall(IMessageStream::WriteHandler handler) override;
    void ReadStopped(std::error_code code) override;
    void ResetStream(std::error_code code) override;
    bool CloseSocket(bool disable) override;

    bool Locked() const { return static_cast<bool>(mSyncCall); }

private:
    void CompleteSyncCall(std::error_code code, const char* caller);

    std::shared_ptr<IReplicatorConfig> mConfig;
    std::shared_ptr<IAsyncSocket> mSocket;
    IMessageStream::WriteHandler mSyncCall;
};

class TransmitterStream final : public IMessageStream,
                                public SharedFromThis<TransmitterStream>,
                                public StrandHolder {
public:
    // `component` may be empty. `timers` makes the timer of the BYE wait.
    TransmitterStream(std::shared_ptr<IAsioService> service,
                      std::shared_ptr<IReplicatorConfig> config,
                      std::shared_ptr<IAsyncSocket> socket,
                      std::shared_ptr<IMessageStream> connection,
                      std::shared_ptr<IMessageConverter> outConverter,
                      std::shared_ptr<ITransmitterComponent> component = nullptr,
                      std::shared_ptr<ITimerFactory> timers = DefaultTimerFactory());
    ~TransmitterStream() override;

    void Read(ReadHandler handler) override;
    void Write(Message message, WriteHandler handler) override;

    // The advisory types that are dropped (not failed) when the next node's version cannot carry
    // them.
    static bool IsAdvisory(std::uint16_t type);

    using ReadDispatcher = Dispatcher<TransmitterStream, ReadHandler>;
    using WriteDispatcher = Dispatcher<TransmitterStream, WriteHandler>;

private:
    using WriteState = void (TransmitterStream::*)(Message, WriteHandler);

    static const ReadDispatcher::Table& ReadTable();
    static const WriteDispatcher::Table& WriteTable();

    void PostRead(ReadHandler handler);
    void ReadFromStream(ReadHandler handler);
    void OnReadFromStream(std::uint64_t sequence, Message message);
    void CompletePendingRead(Message message);

    void WriteRequest(Message message, WriteHandler handler);
    void WriteLocked(Message message, WriteHandler handler);
    void WriteExpired(Message message, WriteHandler handler);
    void WriteToStream(WriteHandler handler);
    void WriteCompleted(std::error_code code, WriteHandler handler);
    void WriteCommand(std::error_code code, WriteHandler handler);
    void WriteEc(std::error_code code, bool disable, bool stop);
    void ResetStream(std::error_code code);
    void StartByeTimer();
    void CancelByeTimer();
    Message BuildBye(bool reconnect) const;
    std::error_code ExitCodeOr(std::error_code fallback) const;

    // Read side.
    void ErrorCode(Message&& message, ReadHandler&& handler);
    void FilterDie(Message&& message, ReadHandler&& handler);
    void FilterDeliveryConfirm(Message&& message, ReadHandler&& handler);
    void FilterPutAllocatedBlocks(Message&& message, ReadHandler&& handler);
    void FilterPutHashes(Message&& message, ReadHandler&& handler);
    void Heartbeat(Message&& message, ReadHandler&& handler);
    void DefaultDispatch(const std::error_code& code, Message&& message, ReadHandler&& handler);
    void MalformedRead(const std::error_code& code, Message&& message, ReadHandler&& handler);

    // Write side.
    void TargetTakeMicrosnapshot(Message&& message, WriteHandler&& handler);
    void TargetTakeMicrosnapshotMeta(Message&& message, WriteHandler&& handler);
    void TargetEndShortTermInterval(Message&& message, WriteHandler&& handler);
    void TargetSetMarker(Message&& message, WriteHandler&& handler);
    void TargetBye(Message&& message, WriteHandler&& handler);
    void TargetStartCalcHashes(Message&& message, WriteHandler&& handler);
    void TargetStopCalcHashes(Message&& message, WriteHandler&& handler);
    void TargetCalcHashes(Message&& message, WriteHandler&& handler);
    void TargetCreateRestorePoint(Message&& message, WriteHandler&& handler);
    void TargetFirstSyncProgress(Message&& message, WriteHandler&& handler);
    void DefaultDispatch(const std::error_code& code, Message&& message, WriteHandler&& handler);
    void MalformedWrite(const std::error_code& code, Message&& message, WriteHandler&& handler);

    ReadDispatcher mReadDispatcher;
    WriteDispatcher mWriteDispatcher;
    std::shared_ptr<IAsioService> mService;
    std::shared_ptr<IReplicatorConfig> mConfig;
    std::shared_ptr<IReplicatorState> mState;
    std::shared_ptr<IMessageStream> mConnection;
    std::shared_ptr<IMessageConverter> mInConverter;
    std::shared_ptr<IMessageConverter> mOutConverter;
    std::shared_ptr<ITransmitterComponent> mComponent;
    std::shared_ptr<ITimerFactory> mTimers;
    std::shared_ptr<TransmitterShutdown> mShutdown;
    Message mCurrentMessage;
    std::weak_ptr<ITimer> mByeTimer;
    std::error_code mSessionCompletedCode;
    WriteState mWriteState;
    WriteHandler mDelayedWrite;
    std::error_code mExitCode;
    std::uint32_t mByeSizeHint = 0;
    // The read handed to the connection; completed by a reset when the connection drops it.
    ReadHandler mPendingRead;
    std::uint64_t mReadSequence = 0;
    // The highest packet number the next node can hold, the highest confirmation passed.
    std::uint64_t mHighestSent = 0;
    std::uint64_t mPendingHighest = 0;
    std::uint64_t mLastConfirmed = 0;
};

}  // namespace vyr
