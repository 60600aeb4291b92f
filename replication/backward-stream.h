#pragma once
// The backward stream carries what comes back from the next node (confirmations, start and die
// commands, errors, hellos) to the replicator's local client. Each message written into it is
// dispatched by type: the forward stream hears of confirmations, start-sending and die through
// IConfirmations, the replication state records them, and what the client is to see goes,
// converted to the client's protocol version, into a queue from which the client's reads are
// served. An ERROR_CODE with a non-zero code drops that queue; until the next start message every
// read is answered with that error.
//
// The client queue is bounded without stopping the next node's small messages: a client that
// stops reading must not stop the transceiver from reading what the next node sends (its errors,
// FILTER_DIE, the transmitter's heartbeats and BYE handling all depend on those reads). A small
// message (at most kPromptBytes) completes its write as soon as it is queued, while fewer than
// kPromptMessages such messages wait; a larger one (hash lists, block maps) completes only when a
// reader has taken it. Delivery confirmations and speed notifications are states, not events: a
// new one replaces the one of its type waiting among the newest run of such messages (a
// confirmation keeps the higher number), so a steady flow of them never fills the queue.
//
// Threads: Read and Write may be called from any thread; every step runs on the stream's strand,
// including the queue's operations.
#include <cstdint>
#include <deque>
#include <memory>
#include <system_error>

#include "common/abstract.h"
#include "replication/forward-stream-state.h"
#include "replication/message-dispatcher.h"
#include "replication/replicator-config.h"
#include "replication/replicator-io-context.h"
#include "threading/shared-from-this.h"
#include "threading/strand.h"
#include "transport/message-bodies.h"
#include "transport/message-converter.h"
#include "transport/message-stream.h"
#include "transport/protocol-versions.h"

namespace vyr {

// Where a source proxy sends delivery confirmations and speed notifications.
class IBackwardStreamSink : public Abstract<IBackwardStreamSink> {
public:
    virtual void OnDeliveryConfirm(const ProtocolFilterDeliveryConfirm& body) = 0;
    virtual void OnSpeedNotification(const Message& message) = 0;
};

class IBackwardStreamTraits : public Abstract<IBackwardStreamTraits> {
public:
    virtual std::shared_ptr<IBackwardStreamSink> Sink() = 0;
    virtual std::shared_ptr<IMessageStream> CreateQueue() = 0;
    // What a write answers while no client queue exists.
    virtual std::error_code DisconnectedWriteResult() = 0;
    virtual bool RoutesToSink(std::uint16_t type) = 0;
};

// The in-process queue between the backward stream and the client's reads. Not thread-safe: the
// backward stream uses it from its strand only. Reads and writes complete inside the calls.
class TrafficBackwardStreamQueue final : public IMessageStream {
public:
    static constexpr std::uint64_t kPromptBytes = 4096;
    static constexpr std::size_t kPromptMessages = 256;

    // Waiting readers receive an ERROR_CODE message of operation_canceled. Queued messages are
    // dropped and their writers complete with success, as a write that finds no client queue
    // does: the queue ends because the client side ended, not the writer's connection.
    ~TrafficBackwardStreamQueue() override;

    void Read(ReadHandler handler) override;
    // Completes at once when a reader waits, when the message replaces a waiting one of its kind
    // (the replaced write completes with success too) or when it is small and the queue holds
    // fewer than kPromptMessages small messages; otherwise when a reader takes the message.
    void Write(Message message, WriteHandler handler) override;

    std::size_t Queued() const { return mMessages.size(); }
    std::size_t Readers() const { return mReaders.size(); }

private:
    struct Entry {
        Message message;
        WriteHandler writer;  // empty once completed
        bool prompt = false;  // completed when queued: counts against kPromptMessages
    };
    bool Coalesce(const Message& message, WriteHandler& handler);
    Entry TakeOldest();

    std::size_t mPrompt = 0;

    std::deque<Entry> mMessages;
    std::deque<ReadHandler> mReaders;
};

class TrafficBackwardStreamTraits final : public IBackwardStreamTraits {
public:
    explicit TrafficBackwardStreamTraits(std::shared_ptr<IReplicatorConfig> config,
                                         std::shared_ptr<IBackwardStreamSink> sink = nullptr)
        : mConfig(std::move(config)), mSink(std::move(sink)) {}

    std::shared_ptr<IBackwardStreamSink> Sink() override { return mSink; }
    std::shared_ptr<IMessageStream> CreateQueue() override {
        return std::make_shared<TrafficBackwardStreamQueue>();
    }
    std::error_code DisconnectedWriteResult() override { return {}; }
    bool RoutesToSink(std::uint16_t type) override;

private:
    std::shared_ptr<IReplicatorConfig> mConfig;
    std::shared_ptr<IBackwardStreamSink> mSink;
};

class BackwardStream final : public IMessageStream,
                             public SharedFromThis<BackwardStream>,
                             public StrandHolder {
public:
    // Throws when the configuration's name is not a replication id of two UUIDs.
    BackwardStream(const std::shared_ptr<IReplicatorIoContext>& ioContext,
                   std::shared_ptr<IReplicatorConfig> config,
                   std::shared_ptr<IConfirmations> confirmations,
                   std::shared_ptr<IStreamProtocolVersion> protocolVersion,
                   std::shared_ptr<IBackwardStreamTraits> traits);
    ~BackwardStream() override;

    void Read(ReadHandler handler) override;
    void Write(Message message, WriteHandler handler) override;

    using WriteDispatcher = Dispatcher<BackwardStream, WriteHandler>;

private:
    static const WriteDispatcher::Table& Table();

    void DoRead(ReadHandler handler);
    void WriteFilterStartSending(Message message, WriteHandler completion);
    void ContinueStartSending(std::error_code code, std::shared_ptr<ForwardStreamState> state,
                              WriteHandler handler);
    void CreateQueue(const char* step);

    void ErrorCode(Message&& message, WriteHandler&& handler);
    void FilterStartSending(Message&& message, WriteHandler&& handler);
    void FilterDeliveryConfirm(Message&& message, WriteHandler&& handler);
    void FilterDie(Message&& message, WriteHandler&& handler);
    void SpeedNotification(Message&& message, WriteHandler&& handler);
    void TargetHello(Message&& message, WriteHandler&& handler);
    void TargetStartTransfer(Message&& message, WriteHandler&& handler);
    void DefaultDispatch(const std::error_code& code, Message&& message, WriteHandler&& handler);
    void Malformed(const std::error_code& code, Message&& message, WriteHandler&& handler);

    WriteDispatcher mDispatcher;
    std::shared_ptr<IReplicatorConfig> mConfig;
    std::shared_ptr<IConfirmations> mConfirmations;
    std::shared_ptr<IStreamProtocolVersion> mProtocolVersion;
    std::shared_ptr<IBackwardStreamTraits> mTraits;
    std::shared_ptr<IMessageConverter> mConverter;
    std::shared_ptr<IMessageStream> mQueue;
    std::error_code mErrorCode;
};

}  // namespace vyr
