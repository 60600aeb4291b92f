#pragma once
// Hands the disk side its in-process connection to the replicator, the client stream, and takes it
// away again. One client at a time: a request while a client holds its stream is refused with
// "Another client connected". The client stream reads from the backward stream and writes to the
// daemon traffic stream; an ERROR_CODE the client writes goes to the backward stream after an
// INTERNAL_END_MICROSNAPSHOT request has been queued in front of it.
//
// A client that has let go of its stream may leave it alive for a moment (its last write still
// passing on its error code). A new request in that moment waits for the old stream to end instead
// of being refused (CreateStreamAsync), so a reconnect right after a disconnect succeeds.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/abstract.h"
#include "replication/replicator-config.h"
#include "threading/completion-handler.h"
#include "transport/message-stream.h"

namespace vyr {

class IReplicatorClient : public Abstract<IReplicatorClient> {
public:
    using OnDisconnected = std::function<void()>;
    // The reply (SUCCESS or the refusal) and the stream (empty when refused).
    using CreateResult = std::pair<Message, std::shared_ptr<IMessageStream>>;
    using CreateHandler = CompletionHandler<Message, std::shared_ptr<IMessageStream>>;

    // Refuses while a previous client stream exists, even one that is only ending.
    virtual CreateResult CreateStream(OnDisconnected onDisconnected) = 0;
    // Waits for a previous client stream that is ending; refuses while one is held. The handler
    // may run on the thread that destroys the previous stream.
    virtual void CreateStreamAsync(OnDisconnected onDisconnected, CreateHandler handler) = 0;
    virtual void Disconnect(Message message, IMessageStream::WriteHandler handler) = 0;
    void Disconnect(const Message& message) {
        Disconnect(message, IMessageStream::WriteHandler([](std::error_code) {}));
    }
};

class DaemonReplicatorClient final : public IReplicatorClient,
                                     public std::enable_shared_from_this<DaemonReplicatorClient> {
public:
    DaemonReplicatorClient(std::shared_ptr<IReplicatorConfig> config,
                           std::shared_ptr<IMessageStream> backwardStream,
                           std::shared_ptr<IMessageStream> trafficStream);
    // A request still waiting is refused with "Another client connected".
    ~DaemonReplicatorClient() override;

    CreateResult CreateStream(OnDisconnected onDisconnected) override;
    void CreateStreamAsync(OnDisconnected onDisconnected, CreateHandler handler) override;
    void Disconnect(Message message, IMessageStream::WriteHandler handler) override;
    using IReplicatorClient::Disconnect;

    class TrafficStream;

private:
    class Handle;
    struct Waiting {
        OnDisconnected onDisconnected;
        CreateHandler handler;
    };

    // Under the mutex.
    std::shared_ptr<IMessageStream> MakeStream(OnDisconnected onDisconnected, const char* label);
    Message Refusal(const char* label);
    // Told by stream `id` at the end of its destruction.
    void StreamEnded(std::uint64_t id);

    std::shared_ptr<IReplicatorConfig> mConfig;
    std::shared_ptr<IMessageStream> mBackwardStream;
    std::shared_ptr<IMessageStream> mTrafficStream;
    std::mutex mMutex;
    std::weak_ptr<Handle> mClient;  // what the client holds
    // The current stream: its id and whether it still exists (it may outlive the client's
    // handle while its last write is passed on). Id 0: none; Disconnect forgets the stream.
    std::uint64_t mCurrentId = 0;
    std::uint64_t mLastId = 0;
    bool mCurrentLive = false;
    std::unique_ptr<Waiting> mWaiting;  // a request waiting for the current stream to end
};

// The client stream: reads from the backward stream, writes to the traffic stream (ERROR_CODE to
// the backward stream, behind an INTERNAL_END_MICROSNAPSHOT request).
class DaemonReplicatorClient::TrafficStream final
    : public IMessageStream,
      public std::enable_shared_from_this<DaemonReplicatorClient::TrafficStream> {
public:
    TrafficStream(std::shared_ptr<IReplicatorConfig> config,
                  std::shared_ptr<IMessageStream> backwardStream,
                  std::shared_ptr<IMessageStream> trafficStream, OnDisconnected onDisconnected,
                  std::weak_ptr<DaemonReplicatorClient> owner, std::uint64_t id);
    ~TrafficStream() override;

    void Read(ReadHandler handler) override;
    void Write(Message message, WriteHandler handler) override;

private:
    std::shared_ptr<IReplicatorConfig> mConfig;
    MessageStreamPair mPair;
    OnDisconnected mOnDisconnected;
    std::weak_ptr<DaemonReplicatorClient> mOwner;
    std::uint64_t mId;
};

}  // namespace vyr
