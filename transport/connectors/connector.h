#pragma once
// Outgoing connections: Connector resolves a node's addresses, connects the endpoints one after
// another with a time-out per attempt, and runs connection stages (each under the same time-out)
// over the connected socket. IConnectionStage is one such stage; IConnectors makes connectors.
//
// Every connector completes each Connect exactly once with a message, a socket and a stream: on
// failure an ERROR_CODE message with the error and no socket; on success the message of the last
// stage (or the success code when there are none), the connected socket and the last stage's
// stream. Connectors are always owned by shared pointers; their steps run on a strand of their own
// and only the handlers' calls leave it.
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/abstract.h"
#include "common/generic-errc.h"
#include "common/logging/logger-frontend.h"
#include "threading/completion-handler.h"
#include "threading/shared-from-this.h"
#include "threading/strand.h"
#include "threading/timer.h"
#include "transport/async-socket.h"
#include "transport/connectors/node.h"
#include "transport/message-stream.h"
#include "transport/message.h"
#include "transport/timer-factory.h"

namespace vyr {

using ConnectHandler =
    CompletionHandler<Message, std::shared_ptr<IAsyncSocket>, std::shared_ptr<IMessageStream>>;

class IConnector : public Abstract<IConnector> {
public:
    // Replaces the node list with the entries of `node`, then connects.
    virtual void Connect(const Node& node, ConnectHandler handler) = 0;
    // Connects with the node list already held; after a completed attempt, with the next
    // endpoint.
    virtual void Connect(ConnectHandler handler) = 0;
    // Stops whatever runs; its handler then receives operation_canceled.
    virtual void Cancel() = 0;
};

class IConnectors : public Abstract<IConnectors> {
public:
    virtual std::shared_ptr<IConnector> Create() = 0;
};

class IConnectionStage : public Abstract<IConnectionStage> {
public:
    // Display name for log lines.
    virtual const char* Name() const = 0;
    // A connector that runs this stage over `socket`.
    virtual std::shared_ptr<IConnector> CreateConnector(std::shared_ptr<IAsyncSocket> socket) = 0;
};

// The message of a connector's outcome: `code` as an ERROR_CODE message, success for a zero code.
Message ConnectResult(std::error_code code);
Message ConnectSuccess();

// Takes the socket out of `socket` and, when there was one, cancels and closes it.
void CloseTakenSocket(std::shared_ptr<IAsyncSocket>& socket);

// Queues `step(object, handler)` on `strand` holding only `weak`; when the object is gone by then,
// the handler receives owner_dead with no socket and no stream.
template <class T, class F>
void PostConnectStep(Strand& strand, std::weak_ptr<T> weak, ConnectHandler handler, F step) {
    strand.Post(
        [weak = std::move(weak), handler = std::move(handler), step = std::move(step)]() mutable {
            if (std::shared_ptr<T> self = weak.lock()) {
                step(*self, std::move(handler));
            } else {
                handler(ConnectResult(make_error_code(GenericErrc::OwnerDead)), nullptr, nullptr);
            }
        });
}

class Connector final : public IConnector, public SharedFromThis<Connector> {
public:
    // A cursor over items: Take returns the item at the position and moves on.
    template <class T>
    struct List {
        std::uint64_t position = 0;
        std::vector<T> items;

        bool Exhausted() const { return position >= items.size(); }
        const T& Take() { return items[position++]; }
    };

    // Appends one single-address entry per address of `node` not yet present (by first address,
    // compared exactly), with the node's gate id and time-out.
    static void AddUniqueEndpoints(List<Node>& list, const Node& node);

    Connector(const Node& node, std::shared_ptr<ISockets> sockets,
              std::vector<std::shared_ptr<IConnectionStage>> stages,
              std::shared_ptr<LoggerFrontendBase> logger,
              std::shared_ptr<ITimerFactory> timers = DefaultTimerFactory());
    // No stages; log lines carry `tag`.
    Connector(std::string tag, const Node& node, std::shared_ptr<ISockets> sockets);

    void Connect(const Node& node, ConnectHandler handler) override;
    void Connect(ConnectHandler handler) override;
    // std::bad_weak_ptr when the connector is no longer owned.
    void Cancel() override;

private:
    enum State : std::uint32_t { kIdle = 0, kResolving = 1, kConnecting = 2, kFinished = 3 };

    template <class F>
    void Post(ConnectHandler handler, F step);
    template <class F>
    void Post(F step);
    void Fail(std::error_code code, ConnectHandler handler);

    void StartConnect(ConnectHandler handler);
    void DoResolve(ConnectHandler handler);
    void ResolveOne(Node entry, ConnectHandler handler);
    void DoConnect(ConnectHandler handler);
    void ConnectOne(Node endpoint, ConnectHandler handler);
    void AfterConnect(Node endpoint, ConnectHandler handler);
    void PerformStage(Node endpoint, Message message, std::shared_ptr<IMessageStream> stream,
                      ConnectHandler handler);
    void StartStage(Node endpoint, std::shared_ptr<IConnectionStage> stage, ConnectHandler handler);
    void Complete(Message message, std::shared_ptr<IMessageStream> stream, ConnectHandler handler);
    void RunTimer(std::uint32_t milliseconds);
    void StopTimer();
    void CloseSocket();

    IAsioService& mService;
    Strand mStrand;
    List<std::shared_ptr<IConnectionStage>> mStages;
    List<Node> mNodes;
    std::shared_ptr<List<Node>> mEndpoints;
    std::shared_ptr<IAsyncSocket> mSocket;
    // The running stage's connector: its own steps hold it only weakly.
    std::shared_ptr<IConnector> mStageConnector;
    std::shared_ptr<ISockets> mSockets;
    std::shared_ptr<LoggerFrontendBase> mLogger;
    std::shared_ptr<ITimer> mTimer;
    State mState = kIdle;
    // Counts timer waits, so that an expiry that crossed its own stop is ignored.
    std::uint64_t mTimerWait = 0;
    // The current wait expired and closed the socket: the failure that follows is a time-out,
    // whatever error the closed socket gave the stage.
    bool mTimerExpired = false;
};

}  // namespace vyr
