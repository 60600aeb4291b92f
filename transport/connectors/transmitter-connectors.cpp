/*
 * Dials the next node and hands the caller a connection whose handshake is done, retrying after
 * failures until it succeeds, is cancelled or the node forbids retries. An attempt is a chain of
 * steps on one strand: underlying connector, stream creation, hello, then reads until
 * FILTER_START_SENDING arrives. Failed steps meet in Restart, which closes what is open and arms a
 * delay; Complete delivers a result and CancelStep ends the work on request. A 100 ms timer polls
 * the configuration for a changed node and drives the stage time-out and the restart delay. The
 * outer class holds the collaborators that each new connector copies.
 */
#include "transport/connectors/transmitter-connectors.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <utility>

#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "common/operation-aborted.h"
#include "common/text.h"
#include "threading/shared-from-this.h"
#include "threading/strand.h"
#include "transport/connectors/connector-notifications.h"
#include "transport/connectors/protocol-connectors.h"
#include "transport/connectors/transmitter-config.h"
#include "transport/message-bodies.h"
#include "transport/message-streams.h"
#include "transport/message-text.h"
#include "transport/route-info.h"
#include "transport/stream-message-header.h"

namespace vyr {

namespace {

// Timer period and the step of both countdowns, so a delay is rounded up to whole ticks: 250 ms
// goes to 150, 50 and 0, and ends at the third tick.
constexpr std::uint64_t kTickMs = 100;
// Multiplies the node's time-out for the handshake stages: the default 15000 ms gives each stage
// 600000 ms.
constexpr std::uint64_t kOperationTimeoutFactor = 40;
constexpr std::uint32_t kDefaultTimeoutMs = 15000;
// A bit of Node::reserved. With it set, Restart ends the Connect at the first error instead of
// arming another attempt.
constexpr std::uint32_t kNoReconnectFlag = 0x1;
// Values of mState. Reconnect marks a teardown this connector began itself, so the next Restart
// waits a single tick; Normal makes it wait the node's whole time-out.
constexpr std::uint32_t kStateReconnect = 1;
constexpr std::uint32_t kStateNormal = 2;
constexpr std::uint32_t kConnectionEstablished = 2;  // RequireConfigReason

// A failed stream creation: TLS failures stand for mismatching keys, and a peer that asks for
// encryption this node has not enabled is reported from this node's side.
std::error_code MapStreamError(const std::error_code& error) {
    // Matched on part of the category name, so every category with "ssl" in it counts, asio.ssl
    // for instance.
    if (std::string_view(error.category().name()).find("ssl") != std::string_view::npos) {
        return errc::EncryptionErrc::CannotDecrypt;
    }
    if (error == errc::EncryptionErrc::NotEnabledOnCurrentNode) {
        return errc::EncryptionErrc::NotRequestedByAnotherNode;
    }
    return error;
}

// What the next node answered instead of FILTER_START_SENDING, from this node's side.
std::error_code MapReadError(const std::error_code& error) {
    // The two encryption errors change places here, as each was worded from the other node's side.
    // A zero code matches none of these tests and comes back as zero, so the caller can take the
    // result as its success check.
    if (error == errc::EncryptionErrc::NotEnabledOnCurrentNode) {
        return errc::EncryptionErrc::NotRequestedByAnotherNode;
    }
    if (error == errc::EncryptionErrc::NotRequestedByAnotherNode) {
        return errc::EncryptionErrc::NotEnabledOnCurrentNode;
    }
    if (error == std::errc::connection_already_in_progress) {
        return make_error_code(GenericErrc::ConnectionAborted);
    }
    return error;
}

}  // namespace

// Connectors copy these pointers when they are made, so one that drops its connector set on Cancel
// leaves the set in place for the others.
struct TransmitterConnectors::Impl {
    std::shared_ptr<IAsioService> service;
    std::shared_ptr<ITransmitterConfig> config;
    std::shared_ptr<events::ICoordinatorClient> notificationTarget;
    std::shared_ptr<IConnectors> connectors;
    std::shared_ptr<IMessageStreams> streams;
    std::shared_ptr<ITimerFactory> timers;
};

// Its state is changed on mStrand only; the public calls post a step there, and so do the
// completions and timer expiries. Those callbacks hold the connector weakly, so an attempt in
// progress does not keep it alive.
class TransmitterConnectors::Connector final
    : public IConnector,
      public SharedFromThis<TransmitterConnectors::Connector> {
    // A countdown in milliseconds that may be stopped.
    struct Countdown {
        std::uint64_t remaining = 0;
        // Stays true once remaining reaches 0. That tells an expired countdown (counting, 0 left)
        // from one switched off, and Restart relies on it to recognise a time-out.
        bool counting = false;

        void Start(std::uint64_t milliseconds) {
            remaining = milliseconds;
            counting = true;
        }
        // Takes one tick off; true when that ended the countdown.
        bool Tick() {
            // A countdown started with 0 never reports an end, which is how Reconnect disarms a
            // pending restart delay.
            if (!counting || remaining == 0) {
                return false;
            }
            remaining -= std::min(remaining, kTickMs);
            return remaining == 0;
        }
        bool Running() const { return counting && remaining > 0; }
    };

public:
    // The service, the configuration and the timer factory are dereferenced here, so they must not
    // be null. A null connector set is accepted and makes Connect end as cancelled.
    explicit Connector(const TransmitterConnectors::Impl& impl)
        : mService(impl.service),
          mStrand(*mService),
          mConfig(impl.config),
          mNotifications(
              std::make_shared<ConnectorNotifications>(impl.config, impl.notificationTarget)),
          mConnectors(impl.connectors),
          mStreams(impl.streams),
          mLogger(impl.config->Logger()),
          mTimer(impl.timers->Create(*mService)) {
        mNode.timeoutMs = kDefaultTimeoutMs;
    }

    void Connect(const Node& node, ConnectHandler handler) override {
        SharedSelf();
        // The step runs after this call may have returned, so it needs its own copy of the
        // caller's node.
        auto given = std::make_shared<const Node>(node);
        PostConnectStep(mStrand, WeakSelf(), std::move(handler),
                        [given](Connector& self, ConnectHandler handler) {
                            self.ConnectStep(given, std::move(handler));
                        });
    }

    void Connect(ConnectHandler handler) override {
        SharedSelf();
        // Read on the caller's thread, not on the strand, so an exception from the configuration
        // reaches the caller. A null node is passed on and leaves mNode unchanged.
        std::shared_ptr<const Node> next = mConfig->NextNode();
        PostConnectStep(mStrand, WeakSelf(), std::move(handler),
                        [next](Connector& self, ConnectHandler handler) {
                            self.ConnectStep(next, std::move(handler));
                        });
    }

    void Cancel() override {
        SharedSelf();
        Post([](Connector& self) { self.CancelStep(); });
    }

private:
    template <class F>
    void Post(F step) {
        PostStep(mStrand, std::move(step));
    }

    // A completion of the underlying connector or the stream factory that brings its outcome back
    // onto the strand, to `step`.
    ConnectHandler Back(void (Connector::*step)(Message, std::shared_ptr<IAsyncSocket>,
                                                std::shared_ptr<IMessageStream>)) {
        return ConnectHandler([weak = WeakSelf(), step](Message message,
                                                        std::shared_ptr<IAsyncSocket> socket,
                                                        std::shared_ptr<IMessageStream> stream) {
            if (auto self = weak.lock()) {
                self->Post([step, message = std::move(message), socket = std::move(socket),
                            stream = std::move(stream)](Connector& self) mutable {
                    (self.*step)(std::move(message), std::move(socket), std::move(stream));
                });
            }
        });
    }

    static Message Result(std::error_code error) { return Message::FromErrorCode(error, 0); }

    void ConnectStep(const std::shared_ptr<const Node>& node, ConnectHandler handler) {
        // One Connect at a time: a new one takes over the pending attempt, and the caller of the
        // replaced one learns that its call ended rather than waiting for ever.
        if (ConnectHandler replaced = std::exchange(mHandler, std::move(handler))) {
            replaced(Result(OperationAbortedErrorCode()), nullptr, nullptr);
        }
        // If an attempt is already running it is not restarted for the new node; the node stored
        // here counts from the next attempt. A node given by the caller also gives way as soon as
        // a tick finds a different one in the configuration.
        UpdateNode(node);
        if (mAttemptsRunning) {
            // One attempt at a time: the running one now reports to the new handler.
            return;
        }
        mAttemptsRunning = true;
        StartAttempt();
    }

    void StartAttempt() { ConnectAttempt(); }

    void CompleteCancelled() {
        mLogger->LogFormat(
            kLogInfo,
            "[TransmitterConnector::Connect] No underlied connectors, connection cancelled");
        Complete(Result(make_error_code(GenericErrc::OperationCanceled)));
    }

    void SkipClosedStream() {
        mLogger->LogFormat(
            kLogInfo,
            "[TransmitterConnector::Handshake] Stream already closed, skipping start sending");
        Restart(Result(make_error_code(GenericErrc::OperationCanceled)));
    }

    void ConnectAttempt() {
        // The set is gone after Cancel, so a Connect that comes later is answered with
        // OperationCanceled from here.
        if (!mConnectors) {
            CompleteCancelled();
            return;
        }
        // Started before dialling, so that configuration changes are noticed even while the
        // underlying connector is still working.
        RunTimer();
        if (mNode.addresses.empty() || mNodeUnusable) {
            // The first wait for a configuration passes silently. If a whole time-out goes by and
            // the node still cannot be used, the next pass reports TimedOut, and so does each one
            // after it.
            const std::uint32_t before = mAttempts++;
            mLogger->LogFormat(
                kLogInfo,
                "[TransmitterConnector::Connect] Remote node is not configured, waiting for new "
                "config for %1% ms, attempt: %2%",
                TimeoutMs(), mAttempts);
            if (before != 0) {
                mNotifications->OnConnectError(make_error_code(GenericErrc::TimedOut));
            }
            // Nothing is open during this wait, so its expiry leads through Reconnect straight
            // into another ConnectAttempt. A changed node found by the tick ends the wait earlier.
            mOperationTimeout.Start(TimeoutMs());
            return;
        }
        // Dialling is not bounded by this countdown. Switching it off also clears one left at 0 by
        // the wait above, which Restart would otherwise take for a time-out of this attempt.
        mOperationTimeout.counting = false;
        mConnector = mConnectors->Create();
        mConnector->Connect(mNode, Back(&Connector::Connected));
    }

    void Connected(Message message, std::shared_ptr<IAsyncSocket> socket,
                   std::shared_ptr<IMessageStream> stream) {
        mLogger->LogFormat(kLogInfo,
                           "[TransmitterConnector::Connect] Freeing allocation queue space");
        if (const auto error = static_cast<std::error_code>(message)) {
            // The gate does not know this target, so dialling again with the same data is
            // pointless. The flag makes the following attempts wait until UpdateNode takes over a
            // different node.
            if (error == errc::GateErrc::TargetNotRecognized) {
                mLogger->LogFormat(
                    kLogInfo,
                    "[TransmitterConnector::Connect] Cannot pass through gate, waiting for new "
                    "config");
                mNodeUnusable = true;
            }
            CloseTakenSocket(socket);
            Restart(std::move(message));
            return;
        }
        // Taken from the connector's reply before the message is moved on; WriteHello needs it to
        // build the opening message for that version.
        mVersion = MessageHeader::Version(message);
        CreateStream(std::move(message), std::move(socket), std::move(stream));
    }

    void CreateStream(Message message, std::shared_ptr<IAsyncSocket> socket,
                      std::shared_ptr<IMessageStream> stream) {
        // CloseConnection empties mConnector, so a null here means the attempt was torn down while
        // this outcome was on its way to the strand. The socket that just arrived is in no member
        // yet and has to be closed here.
        if (!mConnector) {
            mLogger->LogFormat(
                kLogInfo,
                "[TransmitterConnector::Connect] No underlied connectors, connection cancelled");
            CloseTakenSocket(socket);
            Restart(Result(make_error_code(GenericErrc::OperationCanceled)));
            return;
        }
        // Kept in the members while the factory works, so that a time-out, a node change or Cancel
        // can close them through CloseConnection.
        mSocket = socket;
        mStream = std::move(stream);
        SetTimeout("[TransmitterConnector::Handshake] Creating stream");
        mStreams->Create(std::move(message), std::move(socket), Back(&Connector::StreamCreated));
    }

    void StreamCreated(Message result, std::shared_ptr<IAsyncSocket> socket,
                       std::shared_ptr<IMessageStream> stream) {
        if (const auto error = static_cast<std::error_code>(result)) {
            mLogger->LogFormat(kLogInfo,
                               "[TransmitterConnector::Handshake] Failed to create stream: %1%",
                               ErrorCodeText(error));
            CloseTakenSocket(socket);
            Restart(Result(MapStreamError(error)));
            return;
        }
        WriteHello(std::move(socket), std::move(stream));
    }

    void WriteHello(std::shared_ptr<IAsyncSocket> socket, std::shared_ptr<IMessageStream> stream) {
        // The same teardown test as in CreateStream: the attempt may have been given up while the
        // stream was being created.
        if (!mConnector) {
            mLogger->LogFormat(
                kLogInfo,
                "[TransmitterConnector::Handshake] No underlied connectors, connection cancelled");
            CloseTakenSocket(socket);
            Restart(Result(make_error_code(GenericErrc::OperationCanceled)));
            return;
        }
        mSocket = std::move(socket);
        mStream = std::move(stream);
        SetTimeout("[TransmitterConnector::Handshake] Sending hello");
        // The completion keeps the stream alive until the write has ended.
        mStream->Write(mConfig->StartTransfer(mVersion),
                       IMessageStream::WriteHandler([weak = WeakSelf(),
                                                     stream = mStream](std::error_code error) {
                           if (auto self = weak.lock()) {
                               self->Post([error](Connector& self) { self.HelloWritten(error); });
                           }
                       }));
    }

    void HelloWritten(std::error_code error) {
        if (error) {
            mLogger->LogFormat(kLogInfo,
                               "[TransmitterConnector::Handshake] Failed to send hello: %1%",
                               ErrorCodeText(error));
            Restart(Result(error));
            return;
        }
        ReadStartSending();
    }

    void ReadStartSending() {
        // The stream was released while the hello was being written. The write's completion still
        // arrives, and it is the one that has to bring the attempt to Restart.
        if (!mStream) {
            SkipClosedStream();
            return;
        }
        SetTimeout("[TransmitterConnector::Handshake] Hello sent, waiting for FilterStartSending");
        mStream->Read(
            IMessageStream::ReadHandler([weak = WeakSelf(), stream = mStream](Message message) {
                if (auto self = weak.lock()) {
                    self->Post([message = std::move(message)](Connector& self) mutable {
                        self.StartSendingRead(std::move(message));
                    });
                }
            }));
    }

    void StartSendingRead(Message message) {
        // Tested before the message is looked at: once the stream was released on this side, the
        // error in the message is only a consequence of that and is replaced by OperationCanceled,
        // which Restart does not notify.
        if (!mStream) {
            SkipClosedStream();
            return;
        }
        if (const auto error = MapReadError(static_cast<std::error_code>(message))) {
            mLogger->LogFormat(
                kLogInfo,
                "[TransmitterConnector::Handshake] Failed to read FilterStartSending: %1%",
                ErrorCodeText(error));
            Restart(Result(error));
            return;
        }
        // A message without a header is caught first, since its type could not be read.
        if (message.Header() == nullptr ||
            MessageHeader::Type(message) != protocol::FILTER_START_SENDING) {
            mLogger->LogFormat(kLogWarning, "[TransmitterConnector::Handshake] %1% is unexpected",
                               MessageTypeAndVersionToString(message));
            // An unexpected message is skipped, not treated as a failure. The new read also starts
            // the stage countdown afresh.
            ReadStartSending();
            return;
        }
        HandshakeCompleted(message);
    }

    void HandshakeCompleted(const Message& received) {
        mLogger->LogFormat(kLogInfo, "[TransmitterConnector::Handshake] Handshake completed. %1%",
                           MessageTypeAndVersionToString(received));
        Message passed;
        try {
            // The caller receives this extended message, not the one read from the stream. Parsing
            // the route and the body below serves the log, but it also makes a malformed body
            // throw before success is announced.
            passed = AddLocalNodeToRoute(received, mConfig->Role(), mConfig->ValueA());
            RouteInfo::Route route;
            ParseRouteEntries(passed, route);
            mLogger->LogFormat(kLogInfo, "[TransmitterConnector::Handshake] Route: %1%",
                               RouteText(route));
            std::ostringstream server;
            server << ReadBody<ProtocolFilterStartSending>(passed);
            mLogger->LogFormat(kLogInfo, "[TransmitterConnector::Handshake] Server %1%",
                               server.str());
        } catch (const std::exception& e) {
            // A body the next node got wrong ends this attempt now, not at the operation time-out.
            mLogger->LogFormat(
                kLogError, "[TransmitterConnector::Handshake] Malformed FilterStartSending: %1%",
                e.what());
            Restart(Result(make_error_code(GenericErrc::ProtocolError)));
            return;
        }
        // Kept outside the try block, so that an exception from the caller's handler is not
        // mistaken for a malformed body.
        Complete(std::move(passed));
    }

    void Restart(Message message) {
        const auto error = static_cast<std::error_code>(message);
        if (error && (mNode.reserved & kNoReconnectFlag) != 0) {
            mLogger->LogFormat(
                kLogInfo,
                "[TransmitterConnector::Connect] NO_RECONNECT_FLAG is set, connection stopped");
            Complete(std::move(message));
            return;
        }
        if (!mConnectors) {
            CompleteCancelled();
            return;
        }
        // Reading the state also resets it, so one deliberate reconnect shortens one delay only.
        // With the default time-out an ordinary failure waits 15000 ms, or 150 ticks, while a
        // reconnect waits 100 ms, or one.
        const std::uint32_t previous = std::exchange(mState, kStateNormal);
        const std::uint64_t delay = previous == kStateReconnect ? kTickMs : TimeoutMs();
        mRestartDelay.Start(delay);
        // Must be read before the countdown is switched off on the next line. The switching off is
        // needed too, as OnTimer counts the restart delay only while no operation countdown is
        // running.
        const bool reached = mOperationTimeout.counting && mOperationTimeout.remaining == 0;
        mOperationTimeout.counting = false;
        mLogger->LogFormat(
            kLogInfo,
            "[TransmitterConnector::Connect] Operation timeout is reset, timeout reached: %1%",
            reached ? "yes" : "no");
        // Dropped first, so that CloseConnection does not cancel a connector whose work is already
        // over.
        mConnector.reset();
        CloseConnection("Connect");
        mLogger->LogFormat(kLogInfo, "[TransmitterConnector::Connect] Restarting after %1% ms",
                           delay);
        // A teardown made on purpose is not reported, unless the countdown had run out.
        // OperationCanceled is not reported in either case. A CannotDecrypt in the normal state,
        // for example, goes to both notifications, while the same error after a node change goes
        // to none.
        if ((previous != kStateReconnect || reached) &&
            error != make_error_code(GenericErrc::OperationCanceled)) {
            const std::error_code reported =
                reached ? make_error_code(GenericErrc::TimedOut) : error;
            mNotifications->OnError(reached ? Result(reported) : message);
            mNotifications->OnConnectError(reported);
        }
    }

    void Complete(Message message) {
        const auto error = static_cast<std::error_code>(message);
        // After Cancel the connector set is gone, and the error that ends the attempt then is not
        // announced.
        if (error && mConnectors) {
            mNotifications->OnError(message);
        }
        if (!error) {
            mNotifications->OnConnectState(kConnectionEstablished);
        }
        CancelTimer("Complete");
        // Cleared before the handler runs, so that a Connect issued from it starts a new attempt
        // rather than joining this finished one.
        mAttemptsRunning = false;
        // Moved out before the call, so a handler runs once. After Cancel or an earlier end there
        // is none, and socket and stream are simply released below.
        if (ConnectHandler handler = std::move(mHandler)) {
            handler(std::move(message), std::move(mSocket), std::move(mStream));
        }
        mSocket.reset();
        mStream.reset();
    }

    void RunTimer() {
        if (!mTimer) {
            return;
        }
        // Each wait gets its own number, and a step posted by an older one is dropped. If wait 7
        // has expired but CancelTimer has since raised the count to 8, its step finds 7 against 8
        // and does nothing.
        const std::uint64_t wait = ++mTimerWait;
        mTimer->Wait(static_cast<std::int64_t>(kTickMs),
                     detail::MakeCallableHolder<std::error_code>(
                         [weak = WeakSelf(), wait](std::error_code error) {
                             if (error) {
                                 return;
                             }
                             if (auto self = weak.lock()) {
                                 self->Post([wait](Connector& self) {
                                     // A wait replaced or stopped meanwhile expires for nothing.
                                     if (wait == self.mTimerWait && self.mTimer) {
                                         self.OnTimer();
                                     }
                                 });
                             }
                         }));
    }

    void CancelStep() {
        mLogger->LogFormat(kLogInfo,
                           "[TransmitterConnector::Cancel] Detaching underlied connectors");
        // Comes first because completions still under way end in Restart, which without a
        // connector set can no longer arm another attempt.
        mConnectors.reset();
        // A later Connect finds no connector set and ends at once.
        mAttemptsRunning = false;
        CancelTimer("Cancel");
        CloseConnection("Cancel");
        // Called last, when timer and connection are already gone. Taking it out of the member
        // keeps the late completions from calling it again.
        if (ConnectHandler handler = std::move(mHandler)) {
            mLogger->LogFormat(kLogInfo, "[TransmitterConnector::Cancel] Cancelling handler");
            handler(Result(make_error_code(GenericErrc::OperationCanceled)), nullptr, nullptr);
        }
    }

    // Runs on each tick. A node change comes before the countdowns, since it makes the current
    // attempt obsolete. Branches that return leave the next wait to Reconnect or ConnectAttempt;
    // the others must arm it at the end, or the ticks would stop.
    void OnTimer() {
        // Result 3, a changed time-out alone, does not disturb the connection: the new value
        // applies to countdowns started later, while a running one keeps its length.
        switch (UpdateNode(mConfig->NextNode())) {
            case 1:
                mLogger->LogFormat(kLogInfo,
                                   "[TransmitterConnector::NodeChanged] Node changes detected");
                Reconnect("NodeChanged");
                return;
            case 2:
                mLogger->LogFormat(kLogInfo,
                                   "[TransmitterConnector::GateId] Gate id changes detected");
                Reconnect("GateIdChanged");
                return;
            default:
                break;
        }
        if (mOperationTimeout.Running()) {
            if (mOperationTimeout.Tick()) {
                // The countdown stays on at 0, so the restart that follows reports the time-out.
                mLogger->LogFormat(kLogInfo,
                                   "[TransmitterConnector::Timeout] Timer expired, restarting");
                Reconnect("Timeout");
                return;
            }
        } else if (mRestartDelay.Running()) {
            if (mRestartDelay.Tick()) {
                mLogger->LogFormat(kLogInfo,
                                   "[TransmitterConnector::Connect] Timer expired, restarting");
                StartAttempt();
                return;
            }
        }
        RunTimer();
    }

    // Replaces the current attempt for a reason found by the timer, not by a failed step.
    void Reconnect(const char* name) {
        mRestartDelay.Start(0);
        mState = kStateReconnect;
        // If something was open, its completion is still due and will reach Restart, which retries
        // after one tick; starting now would put two attempts on the same members. With nothing
        // open, as during a restart delay, no completion will come and the attempt starts here.
        if (CloseConnection(name)) {
            mLogger->LogFormat(
                kLogInfo, "[TransmitterConnector::%1%] Waiting for completion of old connection",
                name);
            RunTimer();
        } else {
            mLogger->LogFormat(kLogInfo, "[TransmitterConnector::%1%] Reconnecting now", name);
            StartAttempt();
        }
    }

    // 0: nothing taken over; 1: other addresses; 2: other gate id; 3: other time-out only.
    int UpdateNode(const std::shared_ptr<const Node>& node) {
        if (!node) {
            return 0;
        }
        int result = 3;
        // Addresses win over the gate id when both differ. A difference in reserved alone counts
        // as no change, so that field is taken over only together with another one.
        if (node->addresses != mNode.addresses) {
            result = 1;
        } else if (node->gateId != mNode.gateId) {
            result = 2;
        } else if (node->timeoutMs == mNode.timeoutMs) {
            return 0;
        }
        mNode = *node;
        // Also lifts the mark set when the gate refused the previous node, so that the new one is
        // tried.
        mNodeUnusable = mNode.addresses.empty();
        return result;
    }

    // The node's time-out. A node that gives none (0) waits the default, so that its retries and
    // operation time-outs still come.
    std::uint64_t TimeoutMs() const {
        return mNode.timeoutMs != 0 ? mNode.timeoutMs : kDefaultTimeoutMs;
    }

    void SetTimeout(const char* text) {
        // Called at the start of each handshake stage, so every stage has the full time and does
        // not share one budget with the others.
        const std::uint64_t timeout = kOperationTimeoutFactor * TimeoutMs();
        mOperationTimeout.Start(timeout);
        mLogger->LogFormat(kLogInfo, "%1%, timeout is set to %2% ms", text, timeout);
    }

    void CancelTimer(const char* name) {
        // Raising the count makes an expiry already posted to the strand stale, which cancelling
        // the timer alone could not do. The timer is given up as well, and RunTimer does nothing
        // from then on.
        ++mTimerWait;
        if (std::shared_ptr<ITimer> timer = std::move(mTimer)) {
            mLogger->LogFormat(kLogInfo, "[TransmitterConnector::%1%] Cancelling timer", name);
            timer->Cancel();
        }
    }

    // Returns whether anything was open, which Reconnect reads as a completion still being due.
    bool CloseConnection(const char* name) {
        bool open = false;
        // The member is emptied before Cancel is called, so steps that arrive later see at once
        // that their attempt was given up.
        if (std::shared_ptr<IConnector> connector = std::move(mConnector)) {
            open = true;
            mLogger->LogFormat(kLogInfo,
                               "[TransmitterConnector::%1%] Cancelling underlied connector", name);
            connector->Cancel();
        }
        // Only this reference is dropped. A pending read or write holds its own, so the stream
        // lives until that operation has completed.
        if (std::shared_ptr<IMessageStream> stream = std::move(mStream)) {
            open = true;
            mLogger->LogFormat(kLogInfo, "[TransmitterConnector::%1%] Deleting stream", name);
        }
        if (mSocket) {
            open = true;
            mLogger->LogFormat(kLogInfo, "[TransmitterConnector::%1%] Closing socket", name);
            CloseTakenSocket(mSocket);
        }
        return open;
    }

    // Must stay declared before mStrand and mTimer, whose initialisers dereference it.
    std::shared_ptr<IAsioService> mService;
    Strand mStrand;
    std::shared_ptr<ITransmitterConfig> mConfig;
    std::shared_ptr<IConnectorNotifications> mNotifications;
    std::shared_ptr<IConnectors> mConnectors;
    std::shared_ptr<IMessageStreams> mStreams;
    std::shared_ptr<LoggerFrontendBase> mLogger;
    Countdown mRestartDelay;
    Countdown mOperationTimeout;
    // Counts the waits for a usable node, not the dials, and is not reset in between.
    std::uint32_t mAttempts = 0;
    std::uint32_t mState = kStateNormal;
    // Null once CancelTimer has run, after which no further ticks come.
    std::shared_ptr<ITimer> mTimer;
    // Counts timer waits, so that an expiry that crossed its own replacement is ignored.
    std::uint64_t mTimerWait = 0;
    bool mNodeUnusable = false;
    // Also true during restart delays and waits for a configuration, not just while a connection
    // is being made.
    bool mAttemptsRunning = false;
    std::uint16_t mVersion = 0;
    ConnectHandler mHandler;
    Node mNode;
    // Doubles as the sign that the current attempt is still wanted: CreateStream and WriteHello
    // give up when it is null.
    std::shared_ptr<IConnector> mConnector;
    std::shared_ptr<IMessageStream> mStream;
    std::shared_ptr<IAsyncSocket> mSocket;
};

// Without sockets the connectors succeed at once with no connection, and the stream factory is
// then given a null socket.
TransmitterConnectors::TransmitterConnectors(
    std::shared_ptr<IAsioService> service, std::shared_ptr<ITransmitterConfig> config,
    std::shared_ptr<events::ICoordinatorClient> notificationTarget,
    std::shared_ptr<ISockets> sockets, std::shared_ptr<IMessageStreams> streams,
    std::shared_ptr<ITimerFactory> timers)
    : mImpl(std::make_shared<Impl>()) {
    mImpl->service = std::move(service);
    if (sockets) {
        // The node here is a placeholder without addresses; ConnectAttempt passes the real one
        // with each call. The logger has to be fetched before config is moved away below.
        mImpl->connectors = std::make_shared<VyrProtocolConnectors>(
            Node{{}, "", kDefaultTimeoutMs, 0}, mImpl->service, std::move(sockets),
            config->Logger());
    } else {
        mImpl->connectors = std::make_shared<EmptyConnectors>();
    }
    mImpl->config = std::move(config);
    mImpl->notificationTarget = std::move(notificationTarget);
    mImpl->streams = std::move(streams);
    mImpl->timers = std::move(timers);
}

// Takes a ready connector set. The braces fill Impl by position, so their order has to follow its
// member declarations.
TransmitterConnectors::TransmitterConnectors(
    std::shared_ptr<IAsioService> service, std::shared_ptr<ITransmitterConfig> config,
    std::shared_ptr<events::ICoordinatorClient> notificationTarget,
    std::shared_ptr<IConnectors> connectors, std::shared_ptr<IMessageStreams> streams,
    std::shared_ptr<ITimerFactory> timers)
    : mImpl(std::make_shared<Impl>(Impl{std::move(service), std::move(config),
                                        std::move(notificationTarget), std::move(connectors),
                                        std::move(streams), std::move(timers)})) {
}

std::shared_ptr<IConnector> TransmitterConnectors::Create() {
    // Each connector has its own strand, timer and countdowns, so several can run side by side
    // without sharing attempt state.
    return std::make_shared<Connector>(*mImpl);
}

}  // namespace vyr
