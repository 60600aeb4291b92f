/*
 * Gives out one client stream at a time and decides when the next may exist. The client owns a
 * Handle, which owns a TrafficStream; a write still in progress can own the TrafficStream too, so
 * that stream may outlast the handle. Its destructor reports to StreamEnded, which makes the next
 * stream for a request parked by CreateStreamAsync. The ids, the live flag and the parked request
 * change under mMutex, while the create handlers run outside it. The client itself must be owned
 * by a shared_ptr, or weak_from_this gives the streams no owner to report to.
 */
#include "replication/daemon-replicator-client.h"

#include <utility>

#include "common/logging/logger-frontend.h"
#include "replication/daemon-traffic-stream.h"
#include "transport/stream-message-header.h"

namespace vyr {
namespace {

// Keys for PredefinedMessage. Disconnect compares its error code with those of messages 2 and 11;
// message 8 is the refusal.
constexpr int kReplicationStopped = 2;
constexpr int kAnotherClientConnected = 8;
constexpr int kReplicationReset = 11;

}  // namespace

// What the client holds: while it exists, the client counts as connected.
class DaemonReplicatorClient::Handle final : public IMessageStream {
public:
    // mClient watches this handle and not the stream, so it expires as soon as the client lets go,
    // even while a pending write keeps the stream alive.
    explicit Handle(std::shared_ptr<TrafficStream> stream) : mStream(std::move(stream)) {}
    void Read(ReadHandler handler) override { mStream->Read(std::move(handler)); }
    void Write(Message message, WriteHandler handler) override {
        mStream->Write(std::move(message), std::move(handler));
    }

private:
    std::shared_ptr<TrafficStream> mStream;
};

DaemonReplicatorClient::DaemonReplicatorClient(std::shared_ptr<IReplicatorConfig> config,
                                               std::shared_ptr<IMessageStream> backwardStream,
                                               std::shared_ptr<IMessageStream> trafficStream)
    : mConfig(std::move(config)),
      mBackwardStream(std::move(backwardStream)),
      mTrafficStream(std::move(trafficStream)) {
}

DaemonReplicatorClient::~DaemonReplicatorClient() {
    // No lock is needed: a stream reaches this object through a weak pointer, which can no longer
    // be locked once destruction has begun. For the same reason no stream could answer the parked
    // request any more.
    if (mWaiting) {
        mWaiting->handler(mConfig->PredefinedMessage(kAnotherClientConnected), nullptr);
    }
}

Message DaemonReplicatorClient::Refusal(const char* label) {
    mConfig->Logger()->LogFormat(
        kLogInfo, "[Replicator::%1%] Multiple connections are not allowed, dropping new connection",
        label);
    return mConfig->PredefinedMessage(kAnotherClientConnected);
}

std::shared_ptr<IMessageStream> DaemonReplicatorClient::MakeStream(OnDisconnected onDisconnected,
                                                                   const char* label) {
    // Ids start at 1, so the 0 that stands for no stream cannot match a real one.
    mCurrentId = ++mLastId;
    mCurrentLive = true;
    auto stream =
        std::make_shared<TrafficStream>(mConfig, mBackwardStream, mTrafficStream,
                                        std::move(onDisconnected), weak_from_this(), mCurrentId);
    auto handle = std::make_shared<Handle>(std::move(stream));
    mClient = handle;
    mConfig->Logger()->LogFormat(kLogInfo, "[Replicator::%1%] Client stream created", label);
    return handle;
}

IReplicatorClient::CreateResult DaemonReplicatorClient::CreateStream(
    OnDisconnected onDisconnected) {
    constexpr const char* kLabel = "CreateTrafficStream";
    std::lock_guard lock(mMutex);
    // The second test covers the gap in which the handle is gone but its stream is not: mClient
    // has expired, mCurrentLive is still true, and the request is refused.
    if (!mClient.expired() || mCurrentLive) {
        return {Refusal(kLabel), nullptr};
    }
    return {Message::FromErrorCode({}, 0), MakeStream(std::move(onDisconnected), kLabel)};
}

void DaemonReplicatorClient::CreateStreamAsync(OnDisconnected onDisconnected,
                                               CreateHandler handler) {
    constexpr const char* kLabel = "CreateTrafficStream";
    Message reply;
    std::shared_ptr<IMessageStream> stream;
    {
        std::lock_guard lock(mMutex);
        // There is room for one parked request; a further one is refused even though no client
        // holds a stream.
        if (!mClient.expired() || (mCurrentLive && mWaiting)) {
            reply = Refusal(kLabel);
        } else if (mCurrentLive) {
            mConfig->Logger()->LogFormat(
                kLogInfo, "[Replicator::%1%] Waiting for the previous client stream to end",
                kLabel);
            mWaiting =
                std::make_unique<Waiting>(Waiting{std::move(onDisconnected), std::move(handler)});
            return;
        } else {
            reply = Message::FromErrorCode({}, 0);
            stream = MakeStream(std::move(onDisconnected), kLabel);
        }
    }
    // Called without the lock: a handler that drops its stream at once runs the stream's
    // destructor, which takes mMutex again in StreamEnded.
    handler(std::move(reply), std::move(stream));
}

void DaemonReplicatorClient::StreamEnded(std::uint64_t id) {
    std::unique_ptr<Waiting> waiting;
    std::shared_ptr<IMessageStream> stream;
    {
        std::lock_guard lock(mMutex);
        // A stream forgotten by Disconnect ends late. If stream 1 was forgotten and stream 2 is
        // current, the end of stream 1 stops here and stream 2 stays marked live.
        if (id != mCurrentId) {
            return;
        }
        mCurrentLive = false;
        mCurrentId = 0;
        if (!mWaiting) {
            return;
        }
        // The request is taken out and its stream made under the same lock that cleared
        // mCurrentLive, so no other request can claim the slot in between.
        waiting = std::move(mWaiting);
        stream = MakeStream(std::move(waiting->onDisconnected), "CreateTrafficStream");
    }
    waiting->handler(Message::FromErrorCode({}, 0), std::move(stream));
}

void DaemonReplicatorClient::Disconnect(Message message, IMessageStream::WriteHandler handler) {
    constexpr const char* kLabel = "DisconnectTrafficClient";
    LoggerFrontendBase& log = *mConfig->Logger();
    // Read here because the message is moved into the write at the end.
    const std::error_code code = static_cast<std::error_code>(message);
    {
        std::lock_guard lock(mMutex);
        if (mClient.expired()) {
            log.LogFormat(kLogInfo, "[Replicator::%1%] No connected client", kLabel);
            handler(std::error_code());
            return;
        }
        const bool ends =
            code == static_cast<std::error_code>(mConfig->PredefinedMessage(kReplicationStopped)) ||
            code == static_cast<std::error_code>(mConfig->PredefinedMessage(kReplicationReset));
        if (!ends) {
            log.LogFormat(kLogInfo, "[Replicator::%1%] Ignoring ec: %2%", kLabel, code);
            mConfig->ReplicatorState()->TargetStartTransferPassed();
            handler(std::error_code());
            return;
        }
        log.LogFormat(kLogInfo, "[Replicator::%1%] Disconnecting client with ec: %2%", kLabel,
                      code);
        // The stream is forgotten: a new client may connect while the old one winds down.
        mClient.reset();
        // With id 0 the old stream's later StreamEnded is ignored. No request can be parked at
        // this point, since one is parked only while mClient has expired.
        mCurrentId = 0;
        mCurrentLive = false;
    }
    mBackwardStream->Write(std::move(message), std::move(handler));
}

// ---- client stream --------------------------------------------------------------------------

DaemonReplicatorClient::TrafficStream::TrafficStream(std::shared_ptr<IReplicatorConfig> config,
                                                     std::shared_ptr<IMessageStream> backwardStream,
                                                     std::shared_ptr<IMessageStream> trafficStream,
                                                     OnDisconnected onDisconnected,
                                                     std::weak_ptr<DaemonReplicatorClient> owner,
                                                     std::uint64_t id)
    : mConfig(std::move(config)),
      mPair(std::move(backwardStream), std::move(trafficStream)),
      mOnDisconnected(std::move(onDisconnected)),
      mOwner(std::move(owner)),
      mId(id) {
    mConfig->ReplicatorState()->ClientConnected();
}

DaemonReplicatorClient::TrafficStream::~TrafficStream() {
    // The order matters: the state records the disconnect and the callback runs before
    // StreamEnded, which may make the next stream and so report ClientConnected from within this
    // destructor.
    mConfig->ReplicatorState()->ClientDisconnected(true);
    if (OnDisconnected onDisconnected = std::move(mOnDisconnected)) {
        onDisconnected();
    }
    if (std::shared_ptr<DaemonReplicatorClient> owner = mOwner.lock()) {
        owner->StreamEnded(mId);
    }
}

void DaemonReplicatorClient::TrafficStream::Read(ReadHandler handler) {
    mPair.Read(std::move(handler));
}

void DaemonReplicatorClient::TrafficStream::Write(Message message, WriteHandler handler) {
    if (MessageHeader::Type(message) != protocol::ERROR_CODE) {
        mPair.Write(std::move(message), std::move(handler));
        return;
    }
    mConfig->Logger()->LogFormat(
        kLogInfo,
        "[ReplicatorClient::Write] Queueing INTERNAL_END_MICROSNAPSHOT request before ec");
    // The lambda keeps the stream alive until the error code has been handed on, even if the
    // client has dropped its handle. It ignores the result of the first write, so the error code
    // follows a failed request as well. It moves its captures out and can therefore run only once.
    mPair.Write(BuildHeaderOnlyMessage(protocol::INTERNAL_END_MICROSNAPSHOT),
                WriteHandler([self = shared_from_this(), message = std::move(message),
                              handler = std::move(handler)](std::error_code) mutable {
                    self->mPair.Write(std::move(message), std::move(handler));
                }));
}

}  // namespace vyr
