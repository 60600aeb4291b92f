/*
 * Opens a TCP connection to one of several endpoints, runs the configured stages over it and hands
 * the result, socket and stream to a handler. The work is a chain of short steps posted through
 * mStrand: nodes are resolved one by one, then endpoints are tried one by one, then stages run one
 * by one. The handler travels along the chain, and mState tells a step whether the chain is still
 * wanted. Callbacks of the resolver, socket, stages and timer leave changes of the shared state to
 * the steps they post.
 */
#include "transport/connectors/connector.h"

#include <exception>
#include <utility>

#include "common/generic-errc.h"
#include "common/logging/log-singleton.h"
#include "threading/runtime-log.h"
#include "transport/tcp-resolver.h"

namespace vyr {

Message ConnectResult(std::error_code code) {
    return Message::FromErrorCode(code, 0);
}

// An error code of value 0 tests as false whatever its category, which is how StartStage and
// Complete recognise success.
Message ConnectSuccess() {
    return ConnectResult(std::error_code(0, std::system_category()));
}

// The pointer is moved out first, so the caller's variable is already empty when Cancel and Close
// run. An empty pointer is accepted and a second call does nothing.
void CloseTakenSocket(std::shared_ptr<IAsyncSocket>& socket) {
    if (std::shared_ptr<IAsyncSocket> taken = std::move(socket)) {
        taken->Cancel();
        taken->Close();
    }
}

// Splits a node into entries of one address each, which share its gate id and timeout. The address
// alone decides what is a duplicate, and the earlier entry wins: adding a node with addresses A,
// B, B to a list that holds A appends one entry, B, and leaves A with its old timeout.
void Connector::AddUniqueEndpoints(List<Node>& list, const Node& node) {
    for (const std::string& address : node.addresses) {
        bool known = false;
        for (const Node& entry : list.items) {
            known = known || (!entry.addresses.empty() && entry.addresses.front() == address);
        }
        if (!known) {
            list.items.push_back(Node{{address}, node.gateId, node.timeoutMs, 0});
        }
    }
}

// Members are initialised in the order of their declaration, not of this list. mService must
// therefore be declared before mSockets, which empties `sockets`, and before mStrand and mTimer,
// which are built from it.
Connector::Connector(const Node& node, std::shared_ptr<ISockets> sockets,
                     std::vector<std::shared_ptr<IConnectionStage>> stages,
                     std::shared_ptr<LoggerFrontendBase> logger,
                     std::shared_ptr<ITimerFactory> timers)
    : mService(sockets->Service()),
      mStrand(mService),
      mSockets(std::move(sockets)),
      mLogger(std::move(logger)),
      mTimer(timers->Create(mService)) {
    // Stages are compared by pointer: the same object given twice runs once, at its first place,
    // while two separate objects of the same kind both run.
    for (std::shared_ptr<IConnectionStage>& stage : stages) {
        bool known = false;
        for (const auto& kept : mStages.items) {
            known = known || kept == stage;
        }
        if (!known) {
            mStages.items.push_back(std::move(stage));
        }
    }
    AddUniqueEndpoints(mNodes, node);
}

// Without stages, a successful connect ends with the bare socket and a null stream.
Connector::Connector(std::string tag, const Node& node, std::shared_ptr<ISockets> sockets)
    : Connector(node, std::move(sockets), {},
                MakeTaggedLoggerFrontend(GetGlobalLoggerFrontend(), std::move(tag))) {
}

template <class F>
void Connector::Post(ConnectHandler handler, F step) {
    PostConnectStep(mStrand, WeakSelf(), std::move(handler), std::move(step));
}

template <class F>
void Connector::Post(F step) {
    PostStep(mStrand, std::move(step));
}

// Leaves mState as it is, so refusing a second Connect does not disturb the attempt in progress. A
// caller that wants another state sets it before calling this.
void Connector::Fail(std::error_code code, ConnectHandler handler) {
    handler(ConnectResult(code), nullptr, nullptr);
}

void Connector::Connect(const Node& node, ConnectHandler handler) {
    Post(std::move(handler), [node](Connector& self, ConnectHandler handler) {
        self.mNodes = {};
        AddUniqueEndpoints(self.mNodes, node);
        self.StartConnect(std::move(handler));
    });
}

void Connector::Connect(ConnectHandler handler) {
    Post(std::move(handler),
         [](Connector& self, ConnectHandler handler) { self.StartConnect(std::move(handler)); });
}

// Decides from mState where a call enters the chain: at resolving, at connecting, or not at all
// while another call is under way. It must run on the strand, since it reads and changes the
// shared state.
void Connector::StartConnect(ConnectHandler handler) {
    if (mNodes.items.empty()) {
        mLogger->LogFormat(kLogInfo,
                           "[Connector::Resolve] Skipping resolve of empty endpoint list");
        Fail(make_error_code(GenericErrc::InvalidArgument), std::move(handler));
        return;
    }
    switch (mState) {
        case kIdle:
            // DoResolve takes a null mEndpoints to mean that nothing has resolved, so a list left
            // from an earlier run has to go first.
            mEndpoints.reset();
            mLogger->LogFormat(kLogInfo, "[Connector::Connect] Starting resolve of %1% endpoint(s)",
                               mNodes.items.size());
            mState = kResolving;
            DoResolve(std::move(handler));
            return;
        case kFinished:
            // The resolved list keeps its position, so this call goes on after the endpoint used
            // last. With endpoints A, B and C and an earlier call that ended on A, this one starts
            // with B.
            mState = kConnecting;
            DoConnect(std::move(handler));
            return;
        case kResolving:
        case kConnecting:
            mLogger->LogFormat(kLogInfo, "[Connector::Connect] %1% is already in progress",
                               mState == kResolving ? "Resolve" : "Connect");
            Fail(make_error_code(GenericErrc::OperationInProgress), std::move(handler));
            return;
    }
}

// One round of the resolve loop: it takes a single node and posts ResolveOne, which comes back
// here whether the node resolved or not. Once the nodes run out, the loop passes to DoConnect or
// gives up.
void Connector::DoResolve(ConnectHandler handler) {
    if (mState != kResolving) {
        mLogger->LogFormat(kLogInfo,
                           "[Connector::Resolve] Canceled before selecting endpoint to resolve");
        Fail(make_error_code(GenericErrc::OperationCanceled), std::move(handler));
        return;
    }
    if (!mNodes.Exhausted()) {
        // Read before Take() moves the position on, so the log counts from 1: position 0 of three
        // nodes shows as "1 of 3".
        const std::uint64_t index = mNodes.position + 1;
        const Node entry = mNodes.Take();
        mLogger->LogFormat(kLogInfo,
                           "[Connector::Resolve] Trying to resolve endpoint '%1%' (%2% of %3%)",
                           entry.addresses.front(), index, mNodes.items.size());
        Post(std::move(handler), [entry](Connector& self, ConnectHandler handler) {
            self.ResolveOne(entry, std::move(handler));
        });
        return;
    }
    if (mEndpoints) {
        // One resolved node is enough: if two of three nodes failed, the connection is still tried
        // with the addresses of the third.
        mState = kConnecting;
        mLogger->LogFormat(kLogInfo,
                           "[Connector::Resolve] All endpoints were resolved, starting connection");
        DoConnect(std::move(handler));
        return;
    }
    mState = kIdle;
    mLogger->LogFormat(kLogInfo, "[Connector::Resolve] No endpoints were resolved");
    Fail(make_error_code(GenericErrc::AddressNotAvailable), std::move(handler));
}

void Connector::ResolveOne(Node entry, ConnectHandler handler) {
    if (mState != kResolving) {
        mLogger->LogFormat(kLogInfo, "[Connector::Resolve] Canceled before endpoint resolving");
        Fail(make_error_code(GenericErrc::OperationCanceled), std::move(handler));
        return;
    }
    // This refers into `entry`, so it must not be used once `entry` has been moved into the
    // callback below.
    const std::string& address = entry.addresses.front();
    std::shared_ptr<TcpResolver> resolver;
    try {
        resolver = std::make_shared<TcpResolver>(mService, address);
    } catch (const std::exception& e) {
        // An address that cannot be split into host and port counts as one that did not resolve.
        mLogger->LogFormat(kLogInfo, "[Connector::Resolve] Failed to resolve '%s': 0x%x %s",
                           address, static_cast<int>(GenericErrc::InvalidArgument), e.what());
        DoResolve(std::move(handler));
        return;
    }
    // The callback holds the resolver, which keeps it alive after this function returns.
    resolver->Resolve(ResolveHandler(
        [self = SharedSelf(), resolver, entry = std::move(entry), handler = std::move(handler)](
            std::error_code error, std::vector<std::string> texts) mutable {
            if (error || texts.empty()) {
                self->mLogger->LogFormat(kLogInfo,
                                         "[Connector::Resolve] Failed to resolve '%s': 0x%x %s",
                                         entry.addresses.front(), error.value(), error.message());
                self->Post(std::move(handler), [](Connector& connector, ConnectHandler handler) {
                    connector.DoResolve(std::move(handler));
                });
                return;
            }
            // One name can resolve to several addresses. They stay together here and are split by
            // AddUniqueEndpoints, each with the gate id and timeout of the node they came from.
            Node resolved{std::move(texts), entry.gateId, entry.timeoutMs, 0};
            self->Post(std::move(handler), [resolved = std::move(resolved)](
                                               Connector& connector, ConnectHandler handler) {
                // Cancel may have run while the resolver was working, so the state is checked
                // again before the result is stored.
                if (connector.mState != kResolving) {
                    connector.mLogger->LogFormat(
                        kLogInfo, "[Connector::Resolve] Canceled after endpoint resolving");
                    connector.Fail(make_error_code(GenericErrc::OperationCanceled),
                                   std::move(handler));
                    return;
                }
                // Created with the first result and not earlier, so that a non-null list means at
                // least one address was found.
                if (!connector.mEndpoints) {
                    connector.mEndpoints = std::make_shared<List<Node>>();
                }
                AddUniqueEndpoints(*connector.mEndpoints, resolved);
                connector.DoResolve(std::move(handler));
            });
        }));
}

// One round of the connect loop: a failed or timed-out connect returns here and moves on to the
// next endpoint. A failed stage does not; it ends the call through Complete.
void Connector::DoConnect(ConnectHandler handler) {
    if (mState != kConnecting) {
        mLogger->LogFormat(kLogInfo,
                           "[Connector::Connect] Canceled before selecting endpoint to connect");
        Fail(make_error_code(GenericErrc::OperationCanceled), std::move(handler));
        return;
    }
    // Drops the socket of the previous attempt before another is created. After a finished call
    // this is the socket that the earlier handler received, so a new Connect closes it.
    CloseSocket();
    if (mEndpoints && !mEndpoints->Exhausted()) {
        const std::uint64_t index = mEndpoints->position + 1;
        const Node endpoint = mEndpoints->Take();
        mLogger->LogFormat(kLogInfo,
                           "[Connector::Connect] Trying to connect to TCP/IP endpoint '%1%' (%2% "
                           "of %3%), timeout is %4% ms",
                           endpoint.addresses.front(), index, mEndpoints->items.size(),
                           endpoint.timeoutMs);
        Post(std::move(handler), [endpoint](Connector& self, ConnectHandler handler) {
            self.ConnectOne(endpoint, std::move(handler));
        });
        return;
    }
    mLogger->LogFormat(kLogInfo, "[Connector::Connect] No more endpoints to connect");
    Fail(make_error_code(GenericErrc::AddressNotAvailable), std::move(handler));
}

void Connector::ConnectOne(Node endpoint, ConnectHandler handler) {
    if (mState != kConnecting) {
        mLogger->LogFormat(kLogInfo, "[Connector::Connect] Canceled before connect");
        Fail(make_error_code(GenericErrc::OperationCanceled), std::move(handler));
        return;
    }
    // The callback below keeps its own reference, because a time-out or Cancel can empty mSocket
    // while the connect is still running.
    std::shared_ptr<IAsyncSocket> socket = mSockets->Create();
    mSocket = socket;
    // The wait starts before the connect, so that even an immediate completion finds a wait to
    // stop.
    RunTimer(endpoint.timeoutMs);
    socket->Connect(
        endpoint.addresses,
        SocketCallback([self = SharedSelf(), socket, endpoint,
                        handler = std::move(handler)](std::error_code error) mutable {
            // Posted ahead of the step that follows, so the wait is already void when DoConnect or
            // AfterConnect runs. An expiry queued even earlier still takes effect, and
            // AfterConnect detects it by the missing socket.
            self->StopTimer();
            if (error) {
                self->mLogger->LogFormat(kLogInfo,
                                         "[Connector::Connect] Failed to connect using TCP/IP: "
                                         "0x%x %s",
                                         error.value(), error.message());
                self->Post(std::move(handler), [](Connector& connector, ConnectHandler handler) {
                    connector.DoConnect(std::move(handler));
                });
                return;
            }
            self->mLogger->LogFormat(kLogInfo,
                                     "[Connector::Connect] Connected, local: %1%, remote: %2%",
                                     socket->LocalEndpoint(), socket->RemoteEndpoint());
            self->Post(std::move(handler), [endpoint = std::move(endpoint)](
                                               Connector& connector, ConnectHandler handler) {
                connector.AfterConnect(endpoint, std::move(handler));
            });
        }));
}

void Connector::AfterConnect(Node endpoint, ConnectHandler handler) {
    if (mState != kConnecting) {
        mLogger->LogFormat(kLogInfo, "[Connector::Connect] Canceled after connect");
        Fail(make_error_code(GenericErrc::OperationCanceled), std::move(handler));
        return;
    }
    if (!mSocket) {
        // The time-out expired as the connect completed and closed the socket: the attempt timed
        // out.
        const std::error_code error = make_error_code(GenericErrc::TimedOut);
        mLogger->LogFormat(kLogInfo, "[Connector::Connect] Failed to connect using TCP/IP: 0x%x %s",
                           error.value(), error.message());
        DoConnect(std::move(handler));
        return;
    }
    // The stages start from the first again for every new connection, since the position may be
    // left over from an earlier endpoint.
    mStages.position = 0;
    if (mStages.items.empty()) {
        Complete(ConnectSuccess(), nullptr, std::move(handler));
        return;
    }
    PerformStage(std::move(endpoint), ConnectSuccess(), nullptr, std::move(handler));
}

// Runs before the first stage and again after each stage that succeeds. `message` and `stream` are
// the results of the stage just finished; they are passed on only when no stage is left, so the
// handler receives those of the last stage.
void Connector::PerformStage(Node endpoint, Message message, std::shared_ptr<IMessageStream> stream,
                             ConnectHandler handler) {
    if (mState != kConnecting) {
        mLogger->LogFormat(kLogInfo, "[Connector::PerformStage] Canceled before stage performing");
        Fail(make_error_code(GenericErrc::OperationCanceled), std::move(handler));
        return;
    }
    mStageConnector.reset();
    if (!mSocket) {
        // The time-out expired as the stage succeeded and closed the socket: the stage timed out.
        const std::error_code error = make_error_code(GenericErrc::TimedOut);
        // The position is at least 1 here: AfterConnect calls in with a socket, so the socket can
        // only be missing after a stage was taken. Position - 1 is the stage that has just run.
        mLogger->LogFormat(
            kLogInfo, "[Connector::PerformStage] Failed to perform stage '%s': 0x%x %s",
            mStages.items[mStages.position - 1]->Name(), error.value(), error.message());
        Complete(ConnectResult(error), std::move(stream), std::move(handler));
        return;
    }
    if (mStages.Exhausted()) {
        Complete(std::move(message), std::move(stream), std::move(handler));
        return;
    }
    const std::uint64_t index = mStages.position + 1;
    std::shared_ptr<IConnectionStage> stage = mStages.Take();
    mLogger->LogFormat(kLogInfo,
                       "[Connector::PerformStage] Performing '%1%' stage (%2% of %3%), timeout is "
                       "%4% ms",
                       stage->Name(), index, mStages.items.size(), endpoint.timeoutMs);
    Post(std::move(handler), [endpoint = std::move(endpoint), stage = std::move(stage)](
                                 Connector& self, ConnectHandler handler) {
        self.StartStage(endpoint, stage, std::move(handler));
    });
}

void Connector::StartStage(Node endpoint, std::shared_ptr<IConnectionStage> stage,
                           ConnectHandler handler) {
    if (mState != kConnecting) {
        mLogger->LogFormat(kLogInfo,
                           "[Connector::PerformStage] Canceled before performing stage '%1%'",
                           stage->Name());
        Fail(make_error_code(GenericErrc::OperationCanceled), std::move(handler));
        return;
    }
    // Held in a member so that the stage's connector outlives this function; PerformStage,
    // Complete or Cancel lets it go.
    mStageConnector = stage->CreateConnector(mSocket);
    // The timeout starts afresh for each stage and is not shared with the connect. With 5000 ms
    // and two stages, one endpoint can take about 15000 ms: the connect and each stage up to 5000.
    RunTimer(endpoint.timeoutMs);
    mStageConnector->Connect(
        endpoint,
        ConnectHandler([self = SharedSelf(), endpoint, stage, handler = std::move(handler)](
                           Message message, std::shared_ptr<IAsyncSocket>,
                           std::shared_ptr<IMessageStream> stream) mutable {
            // The socket that the stage reports is ignored; the connector goes on with mSocket.
            self->StopTimer();
            const auto error = static_cast<std::error_code>(message);
            if (!error) {
                self->Post(std::move(handler),
                           [endpoint = std::move(endpoint), message = std::move(message),
                            stream = std::move(stream)](Connector& connector,
                                                        ConnectHandler handler) mutable {
                               connector.PerformStage(std::move(endpoint), std::move(message),
                                                      std::move(stream), std::move(handler));
                           });
                return;
            }
            self->Post(std::move(handler), [stage, message = std::move(message),
                                            stream = std::move(stream)](
                                               Connector& connector,
                                               ConnectHandler handler) mutable {
                if (connector.mTimerExpired) {
                    // The expiry closed the socket, so the stage's own error would merely describe
                    // the consequence. The flag is still that of this stage, because only RunTimer
                    // clears it.
                    message = ConnectResult(make_error_code(GenericErrc::TimedOut));
                }
                const auto failure = static_cast<std::error_code>(message);
                connector.mLogger->LogFormat(
                    kLogInfo, "[Connector::PerformStage] Failed to perform stage '%s': 0x%x %s",
                    stage->Name(), failure.value(), failure.message());
                connector.Complete(std::move(message), std::move(stream), std::move(handler));
            });
        }));
}

// Ends a call that got as far as a connection, with success or with the error of a stage. The
// state becomes kFinished in both cases, so the next Connect tries a further endpoint without
// resolving again.
void Connector::Complete(Message message, std::shared_ptr<IMessageStream> stream,
                         ConnectHandler handler) {
    mStageConnector.reset();
    if (mState != kConnecting) {
        mLogger->LogFormat(kLogInfo, "[Connector::PerformStage] Canceled after performing stages");
        Fail(make_error_code(GenericErrc::OperationCanceled), std::move(handler));
        return;
    }
    if (static_cast<std::error_code>(message)) {
        // This empties mSocket, so after a failure the handler receives a null socket. The stream
        // is passed on as the stage left it.
        CloseSocket();
    }
    mState = kFinished;
    // The connector keeps its own reference to the socket it hands out, so a later Connect or
    // Cancel on this object closes that socket too.
    handler(std::move(message), mSocket, std::move(stream));
}

// Limits the connect or stage that is about to start; 0 milliseconds means no limit. On expiry the
// socket is closed but the handler is not called: that is left to the callback of the running
// operation, so the call gets one answer.
void Connector::RunTimer(std::uint32_t milliseconds) {
    mTimerExpired = false;
    if (milliseconds == 0) {
        return;
    }
    // The number identifies this wait. If it is 5 and StopTimer raises the counter to 6, an expiry
    // already queued with 5 no longer matches and is dropped.
    const std::uint64_t wait = ++mTimerWait;
    mTimer->Wait(milliseconds,
                 detail::MakeCallableHolder<std::error_code>([self = SharedSelf(),
                                                              wait](std::error_code error) {
                     // A wait that ends with an error, such as a cancelled one, did not expire and
                     // must not close the socket.
                     if (error) {
                         return;
                     }
                     self->Post([wait](Connector& connector) {
                         // A wait that was stopped or replaced meanwhile expires for nothing.
                         if (connector.mState != kConnecting || wait != connector.mTimerWait) {
                             return;
                         }
                         connector.mLogger->LogFormat(
                             kLogInfo, "[Connector::Connect] Timer expired, canceling connection");
                         // Tells the failure step in StartStage that the error it sees comes from
                         // the time-out.
                         connector.mTimerExpired = true;
                         connector.CloseSocket();
                     });
                 }));
}

// Posted because it is called from callbacks, while the counter belongs to the strand. Cancelling
// the timer alone would not be enough: an expiry step may already be queued, and raising the
// counter makes it void.
void Connector::StopTimer() {
    Post([](Connector& self) {
        ++self.mTimerWait;
        self.mTimer->Cancel();
    });
}

void Connector::CloseSocket() {
    CloseTakenSocket(mSocket);
}

// Stops whatever is under way, but does not call the pending handler itself. The next step of the
// interrupted chain finds that mState has changed and answers with OperationCanceled. After a
// finished call it closes the socket that was handed out; in the idle state it does nothing.
void Connector::Cancel() {
    std::shared_ptr<Connector> self = SharedSelf();
    self->Post([](Connector& connector) {
        if (connector.mState == kIdle) {
            return;
        }
        connector.mLogger->LogFormat(kLogInfo, "[Connector::Cancel] Stopping active operations");
        connector.mState = kIdle;
        // The next Connect resolves again from the first node; StartConnect discards the old
        // endpoint list then.
        connector.mNodes.position = 0;
        ++connector.mTimerWait;
        connector.mTimer->Cancel();
        connector.CloseSocket();
        connector.mStageConnector.reset();
    });
}

}  // namespace vyr
