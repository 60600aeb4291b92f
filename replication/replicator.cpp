/*
 * Joins the client streams of one replicator to a connection with the next hop, and applies
 * configuration and stop requests to it. Requests are posted to one strand, whose steps share the
 * delayed handlers, the chosen receiver stream and weak references to the current connector and
 * transmitter. A stream request that yields a stream starts the chain from Connect through
 * ConnectionDecision and Connected to StartTransceiver. The end of a transceiver leads to
 * TransceiverStopped, which reconnects, finishes a disable or continues a stop. Requests that
 * cannot go on yet wait in slots until a configuration change, a disconnect or a stop runs them.
 */
#include "replication/replicator.h"

#include <array>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "async/interrupt.h"
#include "common/generic-errc.h"
#include "common/logging/log-exception.h"
#include "common/logging/logger-frontend.h"
#include "replication/daemon-replicator-client.h"
#include "replication/forward-stream-state.h"
#include "replication/replicator-metrics.h"
#include "replication/replicator-streams.h"
#include "replication/traffic-allocator.h"
#include "replication/transceiver.h"
#include "replication/transmitter-stream.h"
#include "threading/shared-from-this.h"
#include "threading/strand.h"
#include "transport/connectors/connector.h"
#include "transport/message-bodies.h"
#include "transport/message-builders.h"
#include "transport/message-converter.h"
#include "transport/route-info.h"

namespace vyr {
namespace {

// "Replicator" codes used as prebuilt messages.
constexpr int kReplicationStopped = 2;
constexpr int kReconnectInProgress = 3;
constexpr int kReplicationDisabled = 4;
constexpr int kClientUnauthorized = 6;
// A client's reply with this code is not a failure: ClientStreamCreated parks the request until
// the previous client has disconnected.
constexpr int kConnectionIdChanged = 7;

// Elements of the delayed handlers: the two stream indices, then the pending Disable.
constexpr std::size_t kDisableSlot = 2;

std::error_code CancelCode() {
    return make_error_code(GenericErrc::OperationCanceled);
}
// The answer for handlers whose replicator can no longer be locked from its weak pointer.
std::error_code GoneCode() {
    return make_error_code(GenericErrc::OwnerDead);
}
// Cancellation can arrive as the project's own code or as the standard condition, so both are
// tested. ThrowOnError relies on this to tell an interrupt from a failure.
bool IsCancelCode(const std::error_code& code) {
    return code == CancelCode() || code == std::errc::operation_canceled;
}

// An empty error code makes a message that reports success. Connect, ConnectionDecision and Enable
// write it into a stream to unlock its queue.
Message Success() {
    return Message::FromErrorCode({}, 0);
}

std::uint64_t Tag() {
    std::uint64_t tag = 0;
    // The literal has eight characters, so the copy fills the integer exactly and leaves out the
    // terminating null. The numeric value depends on the byte order of the host.
    std::memcpy(&tag, "PRX_REPL", sizeof(tag));
    return tag;
}

void NotifyOwner(const std::string& name, const std::weak_ptr<IReplicatorOwner>& owner,
                 int reason) {
    // Locking keeps the owner alive during the call. An owner that has already gone is skipped
    // silently.
    if (std::shared_ptr<IReplicatorOwner> target = owner.lock()) {
        target->QueueRemoval(name, reason);
    }
}

}  // namespace

// A message whose header version is zero passes through without its code being looked at. The
// message is moved out after the check, so a throw leaves it with the caller.
Message ThrowIfErrorMessage(Message& message) {
    if (MessageHeader::Version(message) != 0) {
        ThrowOnError(static_cast<std::error_code>(message));
    }
    return std::move(message);
}

// Returns false for success and otherwise does not return. Cancellation becomes an Interrupt so
// that callers can catch it apart from a system_error, which carries the original code.
bool ThrowOnError(const std::error_code& code) {
    if (!code) {
        return false;
    }
    if (IsCancelCode(code)) {
        throw Interrupt();
    }
    throw std::system_error(code);
}

// Lifetime is shared with pending callbacks. Those of the connector, the transceiver and the
// client's disconnect hold a strong reference, so the object outlives the handle while they exist.
// Those of stream creation and configuration hold a weak one and answer OwnerDead when it has
// expired.
class Replicator::Impl final : public SharedFromThis<Replicator::Impl>,
                               public StrandHolder,
                               public IProxyReplicatorManagement,
                               public IDaemonReplicatorManagement {
public:
    using Handler = CompletionHandler<std::error_code>;

    Impl(std::shared_ptr<IAsioService> service, std::shared_ptr<IReplicatorRole> role,
         std::weak_ptr<IReplicatorOwner> owner);
    ~Impl() override;

    const std::string& Name() const { return mName; }
    const std::shared_ptr<IMicrosnapshotAllocator>& StreamAllocator(std::size_t index) const {
        return mMicrosnapshotAllocators.at(index);
    }

    void CreateStream(Message first, ReplicatorRequestId id, CreateHandler handler);
    void Stop();

    // IProxyReplicatorManagement
    std::shared_ptr<const SourceProxyConfig> SourceProxyConfiguration() const override {
        return mConfig->SourceProxyConfiguration();
    }
    // Setters do their work on the strand, while the getters read the config directly on the
    // calling thread. A getter called right after a setter may therefore still return the previous
    // configuration.
    void SourceProxy(std::shared_ptr<const SourceProxyConfig> config, Handler handler) override;
    std::shared_ptr<const TargetProxyConfig> TargetProxyConfiguration() const override {
        return mConfig->TargetProxyConfiguration();
    }
    void TargetProxy(std::shared_ptr<const TargetProxyConfig> config, Handler handler) override;
    std::shared_ptr<IDisableComponent> DisableComponent() const override {
        return mRole ? mRole->DisableComponent() : nullptr;
    }

    // IDaemonReplicatorManagement
    std::shared_ptr<const SourceDaemonConfig> SourceDaemonConfiguration() const override {
        return mConfig->SourceDaemonConfiguration();
    }
    void SourceDaemon(std::shared_ptr<const SourceDaemonConfig> config, Handler handler) override;

private:
    class Transceiver;
    // The creation handler of one request, shared by the direct path and its delayed handler:
    // whichever runs first answers.
    using SharedCreateHandler = std::shared_ptr<CreateHandler>;

    template <class F>
    void Post(F step) {
        PostStep(*GetStrand(), std::move(step));
    }
    LoggerFrontendBase& Log() const { return *mLogger; }
    // Turns a prebuilt message into its code, either to compare it with a client's reply or to
    // hand it to a delayed handler.
    std::error_code Predefined(int key) const {
        return static_cast<std::error_code>(mConfig->PredefinedMessage(key));
    }

    // Stream creation.
    void CreateStreamStep(Message first, ReplicatorRequestId id, SharedCreateHandler handler);
    // Settles which receiver stream feeds the connection. It has to run before Connect, because
    // ConnectionDecision does nothing further while no stream is chosen.
    void ChooseReceiverStream(std::uint64_t index);
    Handler DelayReplicatorStreamCreation(const Message& first, const ReplicatorRequestId& id,
                                          const SharedCreateHandler& handler);
    void CreateReplicatorStream(Message first, ReplicatorRequestId id, Handler delayed,
                                SharedCreateHandler handler);
    void ClientStreamCreated(Message first, ReplicatorRequestId id, Handler delayed,
                             SharedCreateHandler handler, Message reply,
                             std::shared_ptr<IMessageStream> stream);
    // Empties one slot and runs its handler. A zero code lets the waiting operation go on, any
    // other code cancels it.
    void RunDelayedHandler(std::size_t element, const char* name, std::error_code code);
    void RunCreationHandlers(const char* name, std::error_code code);
    void DisconnectClients(const Message& message);
    void ClientDisconnected();

    // Connection and transceiver.
    void Connect();
    void ConnectionDecision(std::shared_ptr<ForwardStreamState> state);
    void Connected(Message first, std::shared_ptr<IAsyncSocket> socket,
                   std::shared_ptr<IMessageStream> stream);
    void StartTransceiver(Message first, std::shared_ptr<IAsyncSocket> socket,
                          std::shared_ptr<IMessageStream> stream);
    void TransceiverStopped();
    void StopStep();
    // Returns true when a message was written to a live transmitter. The caller may then expect
    // TransceiverStopped to follow once the transceiver has ended.
    bool StopTransmitter(Message message, const char* name);
    void StartSwitch(const char* name);
    void ApplyReplicationState(Handler handler);
    void Disable(Handler handler);
    void Enable(Handler handler);
    void FinishDisable();

    // Node configuration.
    std::weak_ptr<IReplicatorOwner> Owner() const {
        // The lock covers just the copying of the weak pointer, so the owner is never called with
        // the mutex held.
        std::lock_guard lock(mOwnerMutex);
        return mOwner;
    }
    // Wraps a setter's handler so that the owner is told about the configured node before the
    // caller gets its answer.
    Handler CreateSetConfigHandler(Handler handler);
    void OwnerCheck(std::error_code code, Handler handler);
    void FinishNodeChange(const char* name, Handler handler, std::error_code result,
                          bool stateChange);
    void SourceDaemonStep(std::shared_ptr<const SourceDaemonConfig> config, Handler handler);
    void DisableFilter(bool stateChange, std::shared_ptr<const SourceDaemonConfig> config,
                       Handler handler);
    void ConfigureFilter(bool stateChange, std::shared_ptr<const SourceDaemonConfig> config,
                         Handler handler);
    void CompleteSourceDaemon(bool stateChange, std::error_code result, Handler handler);

    const std::uint64_t mTag;
    const void* const mSelf;
    const std::string mName;
    const std::shared_ptr<IAsioService> mService;
    const std::shared_ptr<IReplicatorConfig> mConfig;
    const std::shared_ptr<LoggerFrontendBase> mLogger;
    // Declaration order matters here: the members above read the constructor's role before it is
    // moved into this one, and those below are filled through it. The destructor is what releases
    // it.
    std::shared_ptr<IReplicatorRole> mRole;
    // Released on the strand by ClientDisconnected, copied by the setters on their callers'
    // threads: both under mOwnerMutex.
    std::weak_ptr<IReplicatorOwner> mOwner;
    mutable std::mutex mOwnerMutex;
    const std::shared_ptr<IConfirmations> mConfirmations;
    const std::shared_ptr<IReplicatorStreams> mStreams;
    // The two elements of each pair are addressed by the connection type of a request, 0 or 1,
    // except that a daemon takes its receiver stream from element 0 for both.
    const IReplicatorRole::Pair<IMicrosnapshotAllocator> mMicrosnapshotAllocators;
    const IReplicatorRole::Pair<IMessageStream> mReceiverStreams;
    const IReplicatorRole::Pair<IReplicatorClient> mClients;
    const std::shared_ptr<IMessageStream> mBackwardStream;
    // Null until the first valid stream request, then kept for the rest of the replicator's life.
    std::shared_ptr<IMessageStream> mReceiverStream;
    // Weak, because the transceiver owns the stream: an expired pointer means there is no
    // connection to send a stop message to.
    std::weak_ptr<TransmitterStream> mTransmitter;
    // Doubles as the flag for a stop in progress. StopStep sets it once and it stays set until the
    // destructor, so no reconnect can follow a stop.
    std::shared_ptr<AsioServiceWork> mStopGuard;
    // Weak, because the connect handler holds the connector. It can be locked while a connection
    // attempt is pending, which is when Stop and Disable need to cancel it.
    std::weak_ptr<IConnector> mConnector;
    // Used on the strand. An empty slot means nobody waits there, and a slot holds one handler, so
    // an older one has to be cancelled before it is overwritten.
    std::array<Handler, 3> mDelayedHandlers;
};

// The transceiver of one connection; its end reaches the replicator through `onDestroyed`.
class Replicator::Impl::Transceiver final : public vyr::Transceiver {
public:
    Transceiver(IAsioService& service, std::shared_ptr<IMessageStream> source,
                std::shared_ptr<IMessageStream> target, const std::string& name,
                std::function<void()> onDestroyed)
        : vyr::Transceiver(service, std::move(source), std::move(target),
                           "replicator receiver stream: " + name,
                           "replicator transmitter stream: " + name),
          mOnDestroyed(std::move(onDestroyed)) {}

    ~Transceiver() override {
        // A transceiver dropped before it ran (drop mode at the start) still holds the transmitter
        // stream. It must be gone, and the transmitter offline, before the replicator hears of the
        // end: the reconnect decision reads that state on another thread at once, while the base
        // destructor would release the stream only later.
        ReleaseStreams();
        if (std::function<void()> onDestroyed = std::move(mOnDestroyed)) {
            onDestroyed();
        }
    }

private:
    // Holds a strong reference to the replicator, which therefore cannot be destroyed before its
    // transceiver.
    std::function<void()> mOnDestroyed;
};

// ---- construction ---------------------------------------------------------------------------

Replicator::Impl::Impl(std::shared_ptr<IAsioService> service, std::shared_ptr<IReplicatorRole> role,
                       std::weak_ptr<IReplicatorOwner> owner)
    : StrandHolder(*service),
      mTag(Tag()),
      mSelf(this),
      mName(role->Config()->Name()),
      mService(std::move(service)),
      mConfig(role->Config()),
      mLogger(mConfig->Logger()),
      mRole(std::move(role)),
      mOwner(std::move(owner)),
      mConfirmations(mRole->Confirmations()),
      mStreams(mRole->Streams()),
      mMicrosnapshotAllocators(mRole->MicrosnapshotAllocators()),
      mReceiverStreams(mRole->ReceiverStreams()),
      mClients(mRole->Clients()),
      mBackwardStream(mRole->Backward()) {
    Log().LogFormat(kLogInfo, "[Replicator::Replicator]");
}

// The callbacks that needed a strong reference are gone by now. A waiting stream request can no
// longer lock its weak pointer either, so it answers its client with OwnerDead and does not try to
// post a new step.
Replicator::Impl::~Impl() {
    Log().LogFormat(kLogInfo, "[Replicator::~Replicator]");
    mStopGuard.reset();
    mRole.reset();
    // Whoever still waits learns that the replicator is gone instead of waiting for ever.
    for (Handler& handler : mDelayedHandlers) {
        // Moved out first, so that the slot no longer holds the handler while it runs.
        Handler waiting = std::move(handler);
        waiting(GoneCode());
    }
}

// The handler is put behind a shared pointer because two paths may need it: the direct one and the
// delayed one built in DelayReplicatorStreamCreation. If the replicator dies before the step runs,
// the client gets OwnerDead and no stream.
void Replicator::Impl::CreateStream(Message first, ReplicatorRequestId id, CreateHandler handler) {
    auto shared = std::make_shared<CreateHandler>(std::move(handler));
    GetStrand()->Post(
        [weak = WeakSelf(), first = std::move(first), id = std::move(id), shared]() mutable {
            if (std::shared_ptr<Impl> self = weak.lock()) {
                self->CreateStreamStep(std::move(first), std::move(id), std::move(shared));
            } else {
                (*shared)(Message::FromErrorCode(GoneCode(), 0), nullptr);
            }
        });
}

// ---- stream creation ------------------------------------------------------------------------

void Replicator::Impl::ChooseReceiverStream(std::uint64_t index) {
    std::size_t element = 0;
    const char* name = nullptr;
    // A daemon uses element 0 whatever the index. A daemon request with index 1 therefore still
    // selects receiver stream 0, while a proxy request with index 1 selects stream 1.
    if (mRole->IsDaemon()) {
        name = "source daemon";
    } else if (index == 1) {
        element = 1;
        name = "source proxy";
    } else if (index == 0) {
        name = "target proxy";
    } else {
        return;
    }
    // The first choice stands. A later request with the other index leaves the stream as it is,
    // since a running transceiver may already be reading from it.
    if (mReceiverStream) {
        return;
    }
    mReceiverStream = mReceiverStreams[element];
    Log().LogFormat(kLogInfo, "[Replicator::CreateStream] Receiver stream is set to %1% stream",
                    name);
}

// Also the re-entry point for delayed requests: a restarted one passes through all checks again,
// because state and credentials may have changed while it waited. An enabled replicator and an
// authenticated request lead to creation. A disabled daemon parks the request, and the remaining
// cases are refused at once.
void Replicator::Impl::CreateStreamStep(Message first, ReplicatorRequestId id,
                                        SharedCreateHandler handler) {
    // The type is used as an index into arrays of two elements and into the delayed handlers. A
    // value of 2 would otherwise land in the slot of the pending Disable.
    if (id.connectionType > 1) {
        Log().LogFormat(kLogError, "[Replicator::CreateStream] Invalid stream index %1%",
                        id.connectionType);
        (*handler)(Message::FromErrorCode(std::make_error_code(std::errc::invalid_argument), 0),
                   nullptr);
        return;
    }
    ChooseReceiverStream(id.connectionType);
    // Built before the checks because it also cancels an older request waiting under the same
    // index. That happens even when the new request is then refused.
    Handler delayed = DelayReplicatorStreamCreation(first, id, handler);
    const ReplicationState state = mConfig->ReplicationState();
    // Authenticate returns something that is false on success, hence the negation.
    const bool authenticated = !mRole->Authenticator()->Authenticate(first);
    if (state == ReplicationState::ENABLED && authenticated) {
        CreateReplicatorStream(std::move(first), std::move(id), std::move(delayed),
                               std::move(handler));
        return;
    }
    if (!mRole->IsDaemon() || state == ReplicationState::ENABLED) {
        // The enabled and authenticated case has already returned, so enabled here can only mean
        // that authentication failed. That picks code 6, and a disabled proxy gets code 4.
        const bool enabled = state == ReplicationState::ENABLED;
        Log().LogFormat(kLogInfo, "[Replicator::CreateStream] Failed to create client stream: %1%",
                        enabled ? "unauthenticated" : "replicator is disabled");
        (*handler)(mConfig->PredefinedMessage(enabled ? kClientUnauthorized : kReplicationDisabled),
                   nullptr);
        return;
    }
    Log().LogFormat(kLogInfo,
                    "[Replicator::CreateStream] Replicator is disabled, waiting for new config");
    // The client is not answered yet. FinishNodeChange or Enable runs this slot once a new
    // configuration has been applied, and Stop cancels it.
    mDelayedHandlers[id.connectionType] = std::move(delayed);
}

Replicator::Handler Replicator::Impl::DelayReplicatorStreamCreation(
    const Message& first, const ReplicatorRequestId& id, const SharedCreateHandler& handler) {
    // One request per index can wait, so the older one is answered with a cancellation before its
    // successor exists.
    RunDelayedHandler(id.connectionType, "DelayReplicatorStreamCreation", CancelCode());
    Log().LogFormat(kLogInfo, "[Replicator::DelayReplicatorStreamCreation]");
    // The returned handler is not stored here: the caller decides whether the request has to wait.
    // It keeps its own copies of the message and the request id, since the direct path moves the
    // originals away. It also holds the logger, which must work after the replicator is gone.
    return Handler([weak = WeakSelf(), id, first, handler,
                    logger = mLogger](std::error_code code) mutable {
        std::shared_ptr<Impl> self = weak.lock();
        logger->LogFormat(kLogInfo, "[Replicator::ExecuteDelayedHandler] CreateReplicatorStream%s",
                          self ? "" : ": Owner dead");
        // A dead replicator takes precedence over the given code, so the client learns OwnerDead
        // even if the handler was run with success.
        if (!self || code) {
            (*handler)(Message::FromErrorCode(self ? code : GoneCode(), 0), nullptr);
            return;
        }
        // Posted, not called: delayed handlers are run from the middle of other steps, such as
        // ClientStreamCreated, and the restarted request must see the state those steps leave
        // behind.
        self->GetStrand()->Post([weak, first = std::move(first), id = std::move(id),
                                 handler = std::move(handler)]() mutable {
            if (std::shared_ptr<Impl> self = weak.lock()) {
                self->CreateStreamStep(std::move(first), std::move(id), std::move(handler));
            } else {
                (*handler)(Message::FromErrorCode(GoneCode(), 0), nullptr);
            }
        });
    });
}

// Asks the client of this index for a stream and continues in ClientStreamCreated. The delayed
// handler travels along unused, in case the client replies that its previous connection has to end
// first.
void Replicator::Impl::CreateReplicatorStream(Message first, ReplicatorRequestId id,
                                              Handler delayed, SharedCreateHandler handler) {
    const std::shared_ptr<IReplicatorClient>& client = mClients[id.connectionType];
    // A role may leave one of its two clients unset. A request for that index is answered as not
    // supported.
    if (!client) {
        Log().LogFormat(kLogError, "[Replicator::CreateStream] No client for stream index %1%",
                        id.connectionType);
        (*handler)(
            Message::FromErrorCode(std::make_error_code(std::errc::function_not_supported), 0),
            nullptr);
        return;
    }
    // The notification can come from another thread, so it is turned into a step on the strand.
    std::function<void()> onDisconnected = [self = SharedSelf()] {
        self->Post([](Impl& impl) { impl.ClientDisconnected(); });
    };
    // The client may answer later, on the thread that ends its previous stream: the rest runs on
    // the strand.
    client->CreateStreamAsync(
        std::move(onDisconnected),
        IReplicatorClient::CreateHandler([weak = WeakSelf(), first = std::move(first),
                                          id = std::move(id), delayed = std::move(delayed),
                                          handler](Message reply,
                                                   std::shared_ptr<IMessageStream> stream) mutable {
            // The replicator can vanish twice on this path, before the client answers and again
            // before the posted step runs. Both places check, so the request is answered in either
            // case.
            std::shared_ptr<Impl> self = weak.lock();
            if (!self) {
                (*handler)(Message::FromErrorCode(GoneCode(), 0), nullptr);
                return;
            }
            self->GetStrand()->Post(
                [weak, first = std::move(first), id = std::move(id), delayed = std::move(delayed),
                 handler, reply = std::move(reply), stream = std::move(stream)]() mutable {
                    if (std::shared_ptr<Impl> self = weak.lock()) {
                        self->ClientStreamCreated(std::move(first), std::move(id),
                                                  std::move(delayed), std::move(handler),
                                                  std::move(reply), std::move(stream));
                    } else {
                        (*handler)(Message::FromErrorCode(GoneCode(), 0), nullptr);
                    }
                });
        }));
}

// Sorts the client's reply into three outcomes: wait for the old client to leave, fail, or go on
// with a usable stream. Only the last one starts a connection.
void Replicator::Impl::ClientStreamCreated(Message first, ReplicatorRequestId id, Handler delayed,
                                           SharedCreateHandler handler, Message reply,
                                           std::shared_ptr<IMessageStream> stream) {
    const std::error_code code = static_cast<std::error_code>(reply);
    if (code && code == Predefined(kConnectionIdChanged)) {
        Log().LogFormat(kLogInfo,
                        "[Replicator::CreateStream] Waiting for previous client disconnects");
        // An older request of this index may wait there already: it is cancelled, not dropped.
        RunDelayedHandler(id.connectionType, "CreateStream", CancelCode());
        // Parked before the clients are told to disconnect. Their disconnect comes back as
        // ClientDisconnected, which runs this slot and so repeats the whole request.
        mDelayedHandlers[id.connectionType] = std::move(delayed);
        DisconnectClients(reply);
        return;
    }
    // A reply without an error but also without a stream counts as a failure and is reported as
    // bad_message.
    if (code || !stream) {
        Log().LogFormat(kLogInfo, "[Replicator::CreateStream] Stream creation failed");
        (*handler)(code ? std::move(reply)
                        : Message::FromErrorCode(std::make_error_code(std::errc::bad_message), 0),
                   nullptr);
        return;
    }
    Connect();
    // Wakes requests that wait under either index. The current request is not among them, because
    // its delayed handler was never put into a slot.
    RunCreationHandlers("CreateStream", {});
    // A nonzero code means the protocol version was refused. The client then gets that code and no
    // stream, although Connect has already begun.
    if (const std::error_code accepted = mStreams->AcceptProtocolVersion(id, first)) {
        (*handler)(Message::FromErrorCode(accepted, 0), nullptr);
        return;
    }
    Log().LogFormat(kLogInfo, "[Replicator::CreateStream] Stream creation succeeded");
    // The client's first message goes into the new stream before the stream is handed over, so it
    // precedes anything the receiver writes later. The result of this write is ignored.
    stream->Write(std::move(first), IMessageStream::WriteHandler([](std::error_code) {}));
    (*handler)(std::move(reply), std::move(stream));
}

void Replicator::Impl::RunDelayedHandler(std::size_t element, const char* name,
                                         std::error_code code) {
    // Taken out of the slot before the call, so the handler runs once and the slot is free if the
    // call leads to a new waiting request.
    Handler handler = std::move(mDelayedHandlers.at(element));
    if (!handler) {
        return;
    }
    Log().LogFormat(kLogInfo, "[Replicator::%1%] Found delayed handler, %2% it", name,
                    code ? "canceling" : "executing");
    handler(code);
}

// Covers the two stream slots. A pending Disable is left alone, because it completes when its
// transceiver ends and not with a configuration change.
void Replicator::Impl::RunCreationHandlers(const char* name, std::error_code code) {
    RunDelayedHandler(0, name, code);
    RunDelayedHandler(1, name, code);
}

// Both clients get the same message, and an unset client is skipped.
void Replicator::Impl::DisconnectClients(const Message& message) {
    for (const auto& client : mClients) {
        if (client) {
            client->Disconnect(message);
        }
    }
}

// The node message decides what a lost client means. Without an error code, waiting requests are
// run again, including one parked until its predecessor left. With a code, the owner is asked to
// remove the replicator.
void Replicator::Impl::ClientDisconnected() {
    Log().LogFormat(kLogInfo, "[Replicator::ClientDisconnected]");
    const std::error_code code = static_cast<std::error_code>(mConfig->NodeMessage(1));
    if (!code) {
        RunCreationHandlers("CreateStream", {});
        return;
    }
    Log().LogFormat(kLogInfo, "[Replicator::ClientDisconnected] Notifying owner");
    // Called before the lock below is taken, because Owner locks the same non-recursive mutex.
    NotifyOwner(mName, Owner(), IReplicatorOwner::ClientDisconnected);
    std::lock_guard lock(mOwnerMutex);
    // After this, notifications that fetch the owner anew find none. A configuration handler
    // created earlier still carries its own weak copy.
    mOwner.reset();
}

// ---- connection -----------------------------------------------------------------------------

void Replicator::Impl::Connect() {
    Log().LogFormat(kLogInfo,
                    "[Replicator::Connect] Unlocking queue by writing SUCCESS to backward stream");
    mBackwardStream->Write(Success(), IMessageStream::WriteHandler([](std::error_code) {}));
    // The state arrives asynchronously and the decision is made in a later step, so a stop or a
    // configuration change can slip in between.
    mConfirmations->GetStreamState(IConfirmations::StateHandler(
        [self = SharedSelf()](std::error_code, std::shared_ptr<ForwardStreamState> state) {
            // Posted: the stream holds its queue's mutex while it answers.
            self->Post([state = std::move(state)](Impl& impl) mutable {
                impl.ConnectionDecision(std::move(state));
            });
        }));
}

// Decides with the current queue state whether to open a connection, drop the clients or stay
// idle.
void Replicator::Impl::ConnectionDecision(std::shared_ptr<ForwardStreamState> state) {
    Log().LogFormat(kLogInfo, "[Replicator::Connect] Checking transceiver state");
    // Data is pending if any one of the signs says so. With an empty queue, last confirmed 7 and
    // last incoming 9, the comparison 7 < 9 yields true. With both at 9 and a microsnapshot range
    // of 0 to 0 it yields false. A missing state counts as empty.
    const bool queueNotEmpty =
        state && (state->queueSize != 0 ||
                  state->lastConfirmedPacketNumber < state->lastIncomingPacketNumber ||
                  state->microsnapshotRange.first != 0 || state->microsnapshotRange.second != 0);
    const ReconnectDecision decision = mConfig->ReplicatorState()->StartTransceiver(queueNotEmpty);
    // Tested here and not in Connect, because the stop may have begun while the stream state was
    // being fetched.
    if (mStopGuard) {
        Log().LogFormat(
            kLogInfo,
            "[Replicator::Connect] Replicator is stopping, no reconnect will be performed");
        return;
    }
    switch (decision) {
        case ReconnectDecision::ReconnectNow: {
            // Happens when a configuration change reaches this point before a valid stream
            // request. The next successful request calls Connect again.
            if (!mReceiverStream) {
                Log().LogFormat(kLogInfo, "[Replicator::Connect] No receiver stream, skipping");
                return;
            }
            Log().LogFormat(
                kLogInfo,
                "[Replicator::Connect] Unlocking queue by writing SUCCESS to receiver stream");
            mReceiverStream->Write(Success(), IMessageStream::WriteHandler([](std::error_code) {}));
            Log().LogFormat(kLogInfo, "[Replicator::Connect] Creating connector");
            // Marked before the attempt begins. Each failure path in Connected and
            // StartTransceiver undoes it with TransmitterOffline.
            mConfig->ReplicatorState()->TransmitterConnecting();
            std::shared_ptr<IConnector> connector = mRole->Connectors()->Create();
            // The weak member serves for cancelling, while the handler below holds the reference
            // that keeps the connector alive.
            mConnector = connector;
            connector->Connect(
                ConnectHandler([self = SharedSelf(), connector](
                                   Message first, std::shared_ptr<IAsyncSocket> socket,
                                   std::shared_ptr<IMessageStream> stream) mutable {
                    self->Log().LogFormat(kLogInfo, "[Replicator::Connect] Resetting connector");
                    // Drops the handler's reference as soon as the attempt has ended, so that a
                    // later Stop or Disable does not find a connector with nothing left to cancel.
                    connector.reset();
                    self->Connected(std::move(first), std::move(socket), std::move(stream));
                }));
            return;
        }
        case ReconnectDecision::DisconnectClient:
            DisconnectClients(mConfig->NodeMessage(0));
            return;
        default:
            return;
    }
}

// On the connector's thread.
void Replicator::Impl::Connected(Message first, std::shared_ptr<IAsyncSocket> socket,
                                 std::shared_ptr<IMessageStream> stream) {
    // Any other message type means the connection attempt failed. A good result moves to the
    // strand, because StartTransceiver works on the shared fields.
    if (MessageHeader::Type(first) == protocol::FILTER_START_SENDING) {
        Post([first = std::move(first), socket = std::move(socket),
              stream = std::move(stream)](Impl& impl) mutable {
            impl.StartTransceiver(std::move(first), std::move(socket), std::move(stream));
        });
        return;
    }
    // Marked offline before the step is posted, so that the decision made on the strand already
    // sees the failed connection. If replication is still enabled, TransceiverStopped then tries
    // again through Connect.
    mConfig->ReplicatorState()->TransmitterOffline(false);
    Post([](Impl& impl) { impl.TransceiverStopped(); });
}

// Builds the transmitter from the peer's first message, couples it with the local streams and
// starts the exchange. The transceiver is held by its callbacks alone, so releasing the last of
// them ends the connection.
void Replicator::Impl::StartTransceiver(Message first, std::shared_ptr<IAsyncSocket> socket,
                                        std::shared_ptr<IMessageStream> stream) {
    // Declared outside the try block so that parsing failures are handled there, while the objects
    // built afterwards can still use the converter.
    std::shared_ptr<IMessageConverter> converter;
    try {
        const auto body = ReadBody<ProtocolFilterStartSending>(first);
        mConfig->ReplicatorState()->FilterStartSendingPassed(StateSide::In, body.lastPacketNumber);
        auto route = std::make_shared<RouteInfo::Route>();
        ParseRouteEntries(first, *route);
        std::shared_ptr<protocol::IVersion> version = RouteInfo::NextHopVersion(route);
        // A route that names no next hop version falls back to a version object that stands for
        // any.
        if (!version) {
            version = std::make_shared<protocol::AnyVersion>();
        }
        converter =
            std::make_shared<MessageConverter>(version, ReplicationIdToUuid(mConfig->Name()));
    } catch (const std::exception& error) {
        // The connector checked the message; one that still cannot be read ends the connection
        // like a failed one.
        Log().LogFormat(kLogError, "[Replicator::StartTransceiver] %1%", error.what());
        // A connection may come without a socket, so both uses of it in this function test for
        // null.
        if (socket) {
            socket->Close();
        }
        mConfig->ReplicatorState()->TransmitterOffline(false);
        // Called directly because this code already runs on the strand. Closing the socket and
        // marking the transmitter offline come first, as the reconnect decision depends on that
        // state.
        TransceiverStopped();
        return;
    }
    if (socket) {
        // Has to happen before the socket is moved into the transmitter stream below.
        mRole->Metrics()->RegisterSocket(0, socket->LocalEndpoint(), socket->RemoteEndpoint());
    }
    auto transmitter =
        std::make_shared<TransmitterStream>(mService, mConfig, std::move(socket), std::move(stream),
                                            std::move(converter), mRole->TransmitterComponent());
    // Remembered before the stop check, since StopTransmitter finds the stream through this
    // member.
    mTransmitter = transmitter;
    auto source = std::make_shared<MessageStreamPair>(mReceiverStream, mBackwardStream);
    auto transceiver = std::make_shared<Transceiver>(
        *mService, std::move(source), std::move(transmitter), mName,
        [self = SharedSelf()] { self->Post([](Impl& impl) { impl.TransceiverStopped(); }); });
    // The stop arrived while the connection was being made, when StopStep had no transmitter to
    // write to. The transceiver is started all the same so that the stop message can go out and
    // its end is reported in the usual way.
    if (mStopGuard) {
        Log().LogFormat(
            kLogInfo, "[Replicator::StartTransceiver] Starting transceiver to perform disconnect");
        transceiver->ReadFromSource();
        transceiver->ReadFromTarget();
        StopTransmitter(mConfig->PredefinedMessage(kReplicationStopped), "Stop");
        return;
    }
    // The peer's first message must reach the backward stream before the transceiver begins to
    // copy, so reading starts in the completion handler. The handler's reference keeps the
    // transceiver alive until then.
    mBackwardStream->Write(
        std::move(first), IMessageStream::WriteHandler([self = SharedSelf(),
                                                        transceiver](std::error_code code) mutable {
            if (!code) {
                self->Log().LogFormat(kLogInfo,
                                      "[Replicator::StartTransceiver] Starting transceiver");
                transceiver->ReadFromSource();
                transceiver->ReadFromTarget();
                return;
            }
            // If the message could not be delivered, its error is written to the same stream. The
            // roles then differ: a daemon lets go of the transceiver, while a proxy starts it
            // anyway.
            self->mBackwardStream->Write(
                Message::FromBuffer(BuildErrorCodeBuffer(code, 2)),
                IMessageStream::WriteHandler([self, transceiver](std::error_code) mutable {
                    if (self->mRole && self->mRole->IsDaemon()) {
                        self->Log().LogFormat(
                            kLogInfo, "[Replicator::StartTransceiver] Resetting transceiver");
                        // Once the last reference is gone, the destructor posts
                        // TransceiverStopped, so even a transceiver that never ran leads to the
                        // next decision.
                        transceiver.reset();
                        return;
                    }
                    self->Log().LogFormat(kLogInfo,
                                          "[Replicator::StartTransceiver] Starting transceiver");
                    transceiver->ReadFromSource();
                    transceiver->ReadFromTarget();
                }));
        }));
}

// Reached after each ended or failed connection. The replication state read now, not the one at
// the start of the connection, decides what follows. States other than ENABLED and DISABLING need
// no action.
void Replicator::Impl::TransceiverStopped() {
    switch (mConfig->ReplicationState()) {
        case ReplicationState::ENABLED:
            if (mStopGuard) {
                Log().LogFormat(
                    kLogInfo,
                    "[Replicator::TransceiverStopped] Transceiver destroyed, stop is in progress");
                // Runs the stop step once more to catch a connector, transmitter or client that
                // appeared since. The guard is already set, so waiting requests are not cancelled
                // a second time.
                StopStep();
            } else {
                Log().LogFormat(kLogInfo, "[Replicator::TransceiverStopped] Transceiver destroyed");
                Connect();
            }
            return;
        case ReplicationState::DISABLING:
            // The state becomes DISABLED before clients are disconnected and the Disable handler
            // runs, so whoever is notified already sees the final state.
            FinishDisable();
            Log().LogFormat(
                kLogInfo,
                "[Replicator::TransceiverStopped] Transceiver destroyed, replication is disabled");
            DisconnectClients(mConfig->PredefinedMessage(kReplicationDisabled));
            RunDelayedHandler(kDisableSlot, "Disable", {});
            return;
        default:
            return;
    }
}

// Metrics are unregistered at once on the calling thread, and the rest of the stop follows on the
// strand.
void Replicator::Impl::Stop() {
    if (mRole) {
        mRole->Metrics()->Unregister();
    }
    Post([](Impl& impl) { impl.StopStep(); });
}

void Replicator::Impl::StopStep() {
    // This block runs on the first call alone, whereas everything after it is repeated on each
    // call. The guard is set before the waiting requests are cancelled.
    if (!mStopGuard) {
        Log().LogFormat(kLogInfo, "[Replicator::Stop] Stop initiated");
        mStopGuard = mService->MakeWork();
        RunCreationHandlers("Stop", Predefined(kReplicationStopped));
    }
    if (std::shared_ptr<IConnector> connector = mConnector.lock()) {
        Log().LogFormat(kLogInfo, "[Replicator::Stop] Found transmitter connector, cancelling");
        connector->Cancel();
    }
    mConnector.reset();
    StopTransmitter(mConfig->PredefinedMessage(kReplicationStopped), "Stop");
    // Clients go last, after the connector and the transmitter have been told to end.
    DisconnectClients(mConfig->NodeMessage(0));
}

bool Replicator::Impl::StopTransmitter(Message message, const char* name) {
    std::shared_ptr<TransmitterStream> transmitter = mTransmitter.lock();
    // Forgotten immediately, so one transmitter gets at most one stop message. A second call finds
    // nothing and returns false.
    mTransmitter.reset();
    if (!transmitter) {
        Log().LogFormat(kLogInfo, "[Replicator::%1%] Transmitter stream does not exist, ignoring",
                        name);
        return false;
    }
    Log().LogFormat(kLogInfo, "[Replicator::%1%] Found transmitter stream, sending message: %2%",
                    name, static_cast<std::error_code>(message));
    // The completion handler keeps the bare name pointer, so callers must pass a string that
    // outlives the write. The present ones pass literals.
    transmitter->Write(
        std::move(message), IMessageStream::WriteHandler([logger = mLogger, name](std::error_code) {
            logger->LogFormat(
                kLogInfo, "[Replicator::%1%] Message has been sent to transmitter stream", name);
        }));
    return true;
}

void Replicator::Impl::StartSwitch(const char* name) {
    // Ending the connection is enough to switch: its transceiver stops, and TransceiverStopped
    // connects again with the configuration now in force. Without a live transmitter there is
    // nothing to replace.
    if (StopTransmitter(mConfig->PredefinedMessage(kReconnectInProgress), name)) {
        Log().LogFormat(kLogInfo, "[Replicator::%1%] Starting switch", name);
    }
}

// Carries out the transition that a stored configuration has asked for. The Disable or Enable step
// takes over the handler and answers when the transition is complete.
void Replicator::Impl::ApplyReplicationState(Handler handler) {
    switch (mConfig->ReplicationState()) {
        case ReplicationState::DISABLING:
            PostStep(*GetStrand(), std::move(handler),
                     [](Impl& impl, Handler h) { impl.Disable(std::move(h)); });
            return;
        case ReplicationState::ENABLING:
            PostStep(*GetStrand(), std::move(handler),
                     [](Impl& impl, Handler h) { impl.Enable(std::move(h)); });
            return;
        default:
            // Another change has already settled the state: nothing is left to do.
            handler({});
            return;
    }
}

// Takes one of two ways. With a live transmitter the change completes later in TransceiverStopped,
// otherwise it completes here.
void Replicator::Impl::Disable(Handler handler) {
    if (std::shared_ptr<IConnector> connector = mConnector.lock()) {
        Log().LogFormat(kLogInfo, "[Replicator::Disable] Connector exists, cancelling it");
        connector->Cancel();
    }
    mConnector.reset();
    DisconnectClients(mConfig->PredefinedMessage(kReplicationDisabled));
    if (StopTransmitter(mConfig->PredefinedMessage(kReplicationDisabled), "Disable")) {
        // An earlier Disable still waiting is cancelled before its slot is reused.
        // TransceiverStopped also runs on the strand, so it cannot look into the slot before this
        // step has filled it.
        RunDelayedHandler(kDisableSlot, "Disable", CancelCode());
        mDelayedHandlers[kDisableSlot] = std::move(handler);
        return;
    }
    FinishDisable();
    handler({});
}

// The component is told before the state changes, so a reader who sees DISABLED knows that the
// component has been notified.
void Replicator::Impl::FinishDisable() {
    if (std::shared_ptr<IDisableComponent> component = mRole->DisableComponent()) {
        component->DisableCompleted();
    }
    mConfig->SetReplicationState(ReplicationState::DISABLED);
}

void Replicator::Impl::Enable(Handler handler) {
    Log().LogFormat(kLogInfo, "[Replicator::Enable] Receiver stream %1%",
                    mReceiverStream ? "exists, unlocking it" : "does not exist, ignoring");
    // No stream request has picked a receiver stream yet, so there is no queue to unlock and no
    // connection to start. The state can change at once.
    if (!mReceiverStream) {
        mConfig->SetReplicationState(ReplicationState::ENABLED);
        handler({});
        return;
    }
    // The write handler's captures are const, so the handler sits behind a shared pointer from
    // which it can still be moved.
    auto shared = std::make_shared<Handler>(std::move(handler));
    mReceiverStream->Write(
        Success(), IMessageStream::WriteHandler([weak = WeakSelf(), shared](std::error_code) {
            std::shared_ptr<Impl> self = weak.lock();
            if (!self) {
                (*shared)(GoneCode());
                return;
            }
            // The state changes after the write has finished, whatever its result. The order
            // inside matters: restarted requests and Connect need to find the state ENABLED, or
            // the requests would be parked again.
            self->PostStep(*self->GetStrand(), std::move(*shared), [](Impl& impl, Handler h) {
                impl.mConfig->SetReplicationState(ReplicationState::ENABLED);
                h({});
                // CreateStreamStep parks requests for a disabled replicator in the daemon role
                // alone, so only a daemon has such requests to restart here.
                if (impl.mRole->IsDaemon()) {
                    impl.RunCreationHandlers("SourceDaemon", {});
                }
                impl.Connect();
            });
        }));
}

// ---- node configuration ---------------------------------------------------------------------

Replicator::Handler Replicator::Impl::CreateSetConfigHandler(Handler handler) {
    // The owner and the name are copied now, on the caller's thread, so the owner can be notified
    // even if the replicator is gone when the handler runs. A living replicator goes through
    // OwnerCheck on the strand instead.
    return Handler([weak = WeakSelf(), owner = Owner(), name = mName,
                    handler = std::move(handler)](std::error_code code) mutable {
        if (std::shared_ptr<Impl> self = weak.lock()) {
            self->PostStep(*self->GetStrand(), std::move(handler),
                           [code](Impl& impl, Handler h) { impl.OwnerCheck(code, std::move(h)); });
            return;
        }
        NotifyOwner(name, owner, IReplicatorOwner::NodeConfigured);
        handler(code);
    });
}

// A replicator that plays both proxies needs both configurations. If the source one is set, the
// role includes the target proxy and the target one is missing, the owner is not notified yet. The
// caller still receives its code.
void Replicator::Impl::OwnerCheck(std::error_code code, Handler handler) {
    if (mConfig->SourceProxyConfiguration() && !mConfig->TargetProxyConfiguration() &&
        (mConfig->Role() & ReplicatorRole::TargetProxy) != 0) {
        Log().LogFormat(
            kLogInfo,
            "[ReplicatorConfig::SourceProxy] Target proxy config for local mode is not set");
    } else {
        NotifyOwner(mName, Owner(), IReplicatorOwner::NodeConfigured);
    }
    handler(code);
}

// Common end of the three setters. A state change takes over completely, and its steps answer the
// handler. Otherwise the connection is switched if the new configuration requires it, waiting
// requests are run again and the caller gets the result.
void Replicator::Impl::FinishNodeChange(const char* name, Handler handler, std::error_code result,
                                        bool stateChange) {
    if (stateChange) {
        ApplyReplicationState(std::move(handler));
        return;
    }
    if (mConfig->SwitchRequired()) {
        StartSwitch(name);
    }
    // A restarted request checks the state afresh, so one that still cannot proceed simply goes
    // back into its slot.
    RunCreationHandlers(name, {});
    handler(result);
}

namespace {

// The code of a configuration the replicator could not store.
std::error_code StoreFailure(const char* step, LoggerFrontendBase& log) {
    // Must be called from inside a catch block, because the bare throw rethrows the exception
    // being handled and would terminate the program without one. The system_error clause comes
    // first since that type also derives from std::exception. An exception of an unrelated type
    // passes on to the caller.
    try {
        throw;
    } catch (const std::system_error& error) {
        log.LogFormat(kLogError, "[Replicator::%1%] %2%", step, error.what());
        return error.code();
    } catch (const std::exception& error) {
        log.LogFormat(kLogError, "[Replicator::%1%] %2%", step, error.what());
        return std::make_error_code(std::errc::invalid_argument);
    }
}

}  // namespace

void Replicator::Impl::SourceProxy(std::shared_ptr<const SourceProxyConfig> config,
                                   Handler handler) {
    PostStep(*GetStrand(), CreateSetConfigHandler(std::move(handler)),
             [config = std::move(config)](Impl& impl, Handler h) mutable {
                 impl.Log().LogFormat(kLogInfo,
                                      "[Replicator::SourceProxy] Setting source proxy config");
                 try {
                     // Storing may throw. The setter then stops here, and the existing connection
                     // and replication state are not touched by the steps below.
                     impl.mConfig->SourceProxy(std::move(config));
                 } catch (...) {
                     h(StoreFailure("SourceProxy", impl.Log()));
                     return;
                 }
                 // Asked after storing, so the answer reflects the new configuration.
                 impl.FinishNodeChange("SourceProxy", std::move(h), {},
                                       impl.mConfig->StateChangeRequired());
             });
}

void Replicator::Impl::TargetProxy(std::shared_ptr<const TargetProxyConfig> config,
                                   Handler handler) {
    PostStep(*GetStrand(), CreateSetConfigHandler(std::move(handler)),
             [config = std::move(config)](Impl& impl, Handler h) mutable {
                 impl.Log().LogFormat(kLogInfo,
                                      "[Replicator::TargetProxy] Setting target proxy config");
                 try {
                     impl.mConfig->TargetProxy(std::move(config));
                 } catch (...) {
                     h(StoreFailure("TargetProxy", impl.Log()));
                     return;
                 }
                 // With the target side stored, OwnerCheck no longer holds back the notification
                 // for a replicator that plays both proxies.
                 impl.FinishNodeChange("TargetProxy", std::move(h), {},
                                       impl.mConfig->StateChangeRequired());
             });
}

void Replicator::Impl::SourceDaemon(std::shared_ptr<const SourceDaemonConfig> config,
                                    Handler handler) {
    // Unlike the proxy setters, this one may go through several asynchronous filter steps before
    // it answers, so the work is split into methods that pass the handler along.
    PostStep(*GetStrand(), CreateSetConfigHandler(std::move(handler)),
             [config = std::move(config)](Impl& impl, Handler h) mutable {
                 impl.SourceDaemonStep(std::move(config), std::move(h));
             });
}

void Replicator::Impl::SourceDaemonStep(std::shared_ptr<const SourceDaemonConfig> config,
                                        Handler handler) {
    Log().LogFormat(kLogInfo, "[Replicator::SourceDaemon] Setting source daemon config");
    try {
        // The config is copied and not moved, because the filter steps need it afterwards.
        mConfig->SourceDaemon(config);
    } catch (...) {
        handler(StoreFailure("SourceDaemon", Log()));
        return;
    }
    const ReplicationState state = mConfig->ReplicationState();
    // Read once and carried through the filter callbacks, so the last step acts on this change
    // even if another setter runs in between.
    const bool stateChange = mConfig->StateChangeRequired();
    // Without a source filter the change completes directly. A change to DISABLING stops the
    // filter, then configures it. A change to ENABLING leaves the filter alone, and the remaining
    // cases configure it. Each way ends in CompleteSourceDaemon.
    if (!mRole->SourceFilter()) {
        CompleteSourceDaemon(stateChange, {}, std::move(handler));
    } else if (stateChange && state == ReplicationState::DISABLING) {
        DisableFilter(stateChange, std::move(config), std::move(handler));
    } else if (state != ReplicationState::ENABLING) {
        ConfigureFilter(stateChange, std::move(config), std::move(handler));
    } else {
        CompleteSourceDaemon(stateChange, {}, std::move(handler));
    }
}

void Replicator::Impl::DisableFilter(bool stateChange,
                                     std::shared_ptr<const SourceDaemonConfig> config,
                                     Handler handler) {
    Log().LogFormat(kLogInfo, "[Replicator::SourceDaemon] Disabling source filter");
    constexpr std::uint32_t kBodySize = 4;
    // The buffer has room for the header and a body of one 32-bit value, which matches the body
    // size written into the header.
    std::shared_ptr<IBuffer> buffer =
        GetDefaultBuffers()->Create(StreamMessageHeader::kSize + kBodySize);
    StreamMessageHeader header;
    header.type = protocol::FILTER_STOP_SENDING;
    header.bodySize = kBodySize;
    header.Write(buffer->Data());
    const std::uint32_t mode = 2;
    std::memcpy(buffer->Data() + StreamMessageHeader::kSize, &mode, sizeof(mode));
    // Computed last, because it is given the whole message and a later write to header or body
    // would make it stale.
    StoreMessageChecksum(buffer->Data(), StreamMessageHeader::kSize + kBodySize);
    // The filter's result is ignored: configuring follows even if stopping failed. ConfigureFilter
    // is reached through the strand, since the filter may answer on another thread.
    mRole->SourceFilter()->WriteStopSending(
        Message::FromBuffer(std::move(buffer)),
        ISourceFilter::Handler([weak = WeakSelf(), stateChange, config = std::move(config),
                                handler = std::move(handler)](std::error_code) mutable {
            std::shared_ptr<Impl> self = weak.lock();
            if (!self) {
                handler(GoneCode());
                return;
            }
            self->PostStep(
                *self->GetStrand(), std::move(handler),
                [stateChange, config = std::move(config)](Impl& impl, Handler h) mutable {
                    impl.ConfigureFilter(stateChange, std::move(config), std::move(h));
                });
        }));
}

void Replicator::Impl::ConfigureFilter(bool stateChange,
                                       std::shared_ptr<const SourceDaemonConfig> config,
                                       Handler handler) {
    Log().LogFormat(kLogInfo, "[Replicator::SourceDaemon] Setting source filter config");
    // Reads the config through its pointer, so the pointer must not be null when this method is
    // reached.
    Message message = BuildFilterSetConfig(
        *GetDefaultBuffers(),
        FilterSetConfigRecord{config->rpo, config->throttling,
                              static_cast<std::uint32_t>(config->vmotion), config->properties});
    mRole->SourceFilter()->WriteSetConfig(
        std::move(message),
        ISourceFilter::Handler([weak = WeakSelf(), stateChange,
                                handler = std::move(handler)](std::error_code code) mutable {
            std::shared_ptr<Impl> self = weak.lock();
            if (!self) {
                handler(GoneCode());
                return;
            }
            // The filter's code travels on as the result of the change. FinishNodeChange gives it
            // to the caller unless a state change takes over the answer.
            self->PostStep(*self->GetStrand(), std::move(handler),
                           [stateChange, code](Impl& impl, Handler h) {
                               impl.CompleteSourceDaemon(stateChange, code, std::move(h));
                           });
        }));
}

void Replicator::Impl::CompleteSourceDaemon(bool stateChange, std::error_code result,
                                            Handler handler) {
    Log().LogFormat(kLogInfo, "[Replicator::SourceDaemon] Completing source daemon config");
    FinishNodeChange("SourceDaemon", std::move(handler), result, stateChange);
}

// ---- handle ---------------------------------------------------------------------------------

Replicator::Replicator(std::shared_ptr<IReplicatorConfig> config,
                       std::shared_ptr<IAsioService> service,
                       const std::shared_ptr<IReplicatorRoles>& roles,
                       std::shared_ptr<IReplicatorOwner> owner)
    : mImpl(std::make_shared<Impl>(std::move(service), roles->CreateRole(std::move(config)),
                                   std::move(owner))) {
}

Replicator::~Replicator() {
    // Copied, because the second handler below needs the name after the implementation may already
    // be gone.
    const std::string name = mImpl->Name();
    // A destructor must not let exceptions out. Stop and release are guarded separately, so the
    // release is attempted even if stopping throws.
    try {
        mImpl->Stop();
    } catch (...) {
        LogExceptionWithPrefix(std::current_exception(),
                               "An exception was thrown while stopping replicator ", name);
    }
    try {
        // Gives up the handle's reference. Pending callbacks with a strong one can keep the
        // implementation alive until the connection has ended.
        mImpl.reset();
    } catch (...) {
        LogExceptionWithPrefix(std::current_exception(),
                               "An exception was thrown while stopping replicator ", name);
    }
}

const std::string& Replicator::Name() const {
    return mImpl->Name();
}

void Replicator::CreateStream(Message first, ReplicatorRequestId id, CreateHandler handler) {
    mImpl->CreateStream(std::move(first), std::move(id), std::move(handler));
}

// The reference does not extend the lifetime of the implementation, so callers must keep this
// Replicator alive while they use it. The same holds for the daemon interface.
IProxyReplicatorManagement& Replicator::ProxyManagement() {
    return *mImpl;
}

IDaemonReplicatorManagement& Replicator::DaemonManagement() {
    return *mImpl;
}

std::shared_ptr<IAsyncTrafficAllocator> Replicator::TrafficAllocator() const {
    // Exposes the first of the two allocators, whatever the role.
    return mImpl->StreamAllocator(0);
}

// May be called before destruction, although the destructor stops again. StopStep tolerates the
// repetition, because its one-time part depends on the guard.
void Replicator::Stop() {
    mImpl->Stop();
}

}  // namespace vyr
