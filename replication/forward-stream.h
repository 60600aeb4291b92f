#pragma once
// The forward stream carries a replicator's traffic towards the next node. The source side writes
// stream messages into it; it queues them by type (cutting transactions into microsnapshots when
// the configuration asks for it) and hands them out, one Read at a time, to the sender. It keeps
// what the next node has not taken, so that after a reconnection it resumes just after the last
// packet number the next node holds; when that cannot be done without losing data it enters drop
// mode: it empties its queue and answers the next write with "replicator" code 13, which makes the
// source side send the lost data again.
//
// Threads: every step runs on the stream's strand, except the first steps of Write, SendCommand
// and FilterStartSending, which run on the caller's thread. The queue's mutex is held by the first
// step of each Write (the builder call and the post of the rest, so that writers' steps reach the
// strand in the order the builder saw them), by GetStreamState, by FilterStartSending and by the
// builder call of a memory-state change; everything else uses the queue on the strand only.
// Handlers of GetStreamState and FilterStartSending run while the queue's mutex is held and must
// not call back into the stream on that thread.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "buffers/buffer-limit.h"
#include "replication/forward-stream-links.h"
#include "replication/forward-stream-state.h"
#include "replication/forward-stream-traits.h"
#include "replication/traffic-queue.h"
#include "threading/asio-service.h"
#include "threading/shared-from-this.h"
#include "threading/strand.h"
#include "transport/message-stream.h"

namespace vyr {

class ForwardStream final : public IMessageStream,
                            public IBufferNotifications,
                            public IConfirmations,
                            public SharedFromThis<ForwardStream>,
                            public StrandHolder {
public:
    ForwardStream(const std::shared_ptr<IAsioService>& service,
                  std::shared_ptr<IForwardStreamConfig> config,
                  std::shared_ptr<IForwardMicrosnapshots> builder,
                  std::shared_ptr<IForwardStreamTraits> traits);
    // Completes every parked Read with operation_canceled.
    ~ForwardStream() override;

    // IMessageStream
    void Read(ReadHandler handler) override;
    void Write(Message message, WriteHandler handler) override;

    // IBufferNotifications
    void MemoryStateChanged(const Notification& notification) override;

    // IConfirmations
    void GetStreamState(StateHandler handler) override;
    bool DeliveryConfirm(std::uint64_t packetNumber) override;
    void FilterDie() override;
    void FilterStartSending(const Message& message, StateHandler handler) override;
    void SendCommand(Message message) override;

    // Switches microsnapshot creation (source daemon), separate meta and meta compression (source
    // proxy) to what the protocol versions on a newly received route can carry; logs each switch.
    static void ProtocolFeatures(IForwardStreamConfig& config,
                                 const std::shared_ptr<RouteInfo::Route>& route);

private:
    using Messages = IForwardMicrosnapshots::Messages;
    // The body of a write step run on the strand; gives the writer's code.
    using WriteStep = Function<std::error_code(ForwardStream&)>;

    // `order` is a resumed reader's place among the waiting ones (0: a new reader, parked last).
    void DoRead(ReadHandler handler, std::uint64_t order = 0);
    void WriteEc(Message message, WriteHandler handler);
    // The first step of Write, on the caller's thread under the queue's mutex: either posts the
    // rest with the handler, or leaves the handler to be completed with success (a message the
    // builder absorbed).
    void Dispatch(Message& message, WriteHandler& handler);
    // True, with a log line, when `message` is a transaction or a disk block numbered below the
    // last packet of the microsnapshot under construction.
    bool IsBehindMicrosnapshot(const Message& message);
    void PostWriteStep(WriteHandler handler, WriteStep step);
    void ResumeOneReader();
    // After the cursor moved without an entry being added (a resume, a rewind).
    void ResumeReaderIfSendable();
    std::uint64_t NotifyWaitingReaders(std::error_code code);

    std::error_code AddToQueue(Messages built, Message message, std::uint64_t packetNumber);
    void AddTransactionToQueue(Message message, WriteHandler handler);
    // Turns a disk block into a transaction in place and gives the last record's packet number
    // (0 without a record), logging each record when verbose.
    std::uint64_t PrepareTransaction(Message& message);
    std::error_code QueueBuiltMessages(Messages& built);
    // QueueBuiltMessages for what the builder returns: a refusal enters drop mode, since the
    // writes the builder absorbed were already answered with success.
    std::error_code QueueBuilderOutput(Messages& built);
    std::error_code QueueMicrosnapshot(Message message);
    std::error_code QueueMicrosnapshotMeta(Message message);
    std::error_code AppendPart(Message message);
    void Enqueue(Message message, std::uint64_t first, std::uint64_t last, std::uint32_t count);

    // Drop mode entered by the write side: the queue is emptied and counts again from its last
    // confirmed packet, while the connection that took the packets given before may stay.
    void EnterDropModeAtConfirmed();
    // True, with a log line, when a confirmation of `packetNumber` may be of a packet given before
    // such a drop mode rather than of the one given after it.
    bool IsStaleConfirmation(std::uint64_t packetNumber, bool log);

    std::error_code CheckRoute(std::shared_ptr<RouteInfo::Route> route);
    std::error_code CheckResumePosition(std::uint64_t packetNumber, std::uint32_t notTransferred);
    std::shared_ptr<ForwardStreamState> MakeState();

    std::shared_ptr<IForwardStreamConfig> mConfig;
    std::shared_ptr<IForwardMicrosnapshots> mBuilder;
    std::shared_ptr<IForwardStreamTraits> mTraits;
    std::shared_ptr<ITrafficQueue> mQueue;
    std::shared_ptr<IForwardSequenceValidator> mValidator;
    std::shared_ptr<RouteInfo::Route> mRoute;
    struct WaitingReader {
        std::uint64_t order;
        ReadHandler handler;
    };
    // Oldest first; a resumed reader that finds nothing goes back to its place.
    std::deque<WaitingReader> mWaitingReaders;
    std::uint64_t mLastReaderOrder = 0;
    std::error_code mError;
    // Set by EnterDropModeAtConfirmed to the reset's number and the highest number given before
    // it; confirmations in between on the connection of that time are not taken. Cleared when a
    // next node announces where it stands (a new connection). Read on the confirming thread.
    struct StaleConfirmations {
        std::uint64_t after = 0;
        std::uint64_t upTo = 0;
    };
    std::mutex mStaleMutex;
    std::optional<StaleConfirmations> mStaleConfirmations;
};

}  // namespace vyr
