#pragma once
// The connectors of a replicator's transmitting side. Each connector brings one replication
// connection to the point where data may flow: it dials the replicator's next node through the
// protocol connectors (resolve, connect, gate, protocol check), turns the checked connection into
// the replication stream, writes the hello and waits for the next node's FILTER_START_SENDING,
// which it hands on with this node added to the route. Until then it retries on its own: after
// the node's time-out following a failure (the coordinator is told), after 100 ms when the
// connection was broken on purpose (a change of the next node's addresses or gate id, or an
// operation that ran past 40 times the node's time-out). A 100 ms tick watches the configuration
// for those changes.
//
// Connectors are owned by shared pointers; every step runs on the connector's own strand and holds
// only a weak reference to it, so dropping the connector ends its work (a pending handler is then
// released without being called).
#include <memory>

#include "transport/connectors/connector.h"
#include "transport/timer-factory.h"

namespace vyr {

class IAsioService;
class IMessageStreams;
class ITransmitterConfig;
namespace events {
class ICoordinatorClient;
}

class TransmitterConnectors final : public IConnectors {
public:
    // The connectors run on `service` (the replicator's default service). Without `sockets` the
    // underlying connectors finish at once without a connection (EmptyConnectors).
    // `notificationTarget` may be empty: nothing is reported then.
    TransmitterConnectors(std::shared_ptr<IAsioService> service,
                          std::shared_ptr<ITransmitterConfig> config,
                          std::shared_ptr<events::ICoordinatorClient> notificationTarget,
                          std::shared_ptr<ISockets> sockets,
                          std::shared_ptr<IMessageStreams> streams,
                          std::shared_ptr<ITimerFactory> timers = DefaultTimerFactory());
    // The same over other underlying connectors (for tests).
    TransmitterConnectors(std::shared_ptr<IAsioService> service,
                          std::shared_ptr<ITransmitterConfig> config,
                          std::shared_ptr<events::ICoordinatorClient> notificationTarget,
                          std::shared_ptr<IConnectors> connectors,
                          std::shared_ptr<IMessageStreams> streams,
                          std::shared_ptr<ITimerFactory> timers = DefaultTimerFactory());

    // A new connector. Its Connect without a node dials the configuration's next node; with a node
    // it starts from that one (the tick still follows the configuration). The handler gets the
    // FILTER_START_SENDING to pass on, the socket and the replication stream (handed over: the
    // connector keeps none of them), or an ERROR_CODE message on failure. NO_RECONNECT (bit 0 of
    // the node's reserved field) ends the Connect at the first failure. Cancel ends a pending
    // Connect with operation_canceled and closes what is open. A Connect made while another is
    // pending takes over its attempt; the earlier handler completes at once with operation
    // aborted. All three throw std::bad_weak_ptr
    // when the connector is not owned by a shared pointer.
    std::shared_ptr<IConnector> Create() override;

    struct Impl;
    class Connector;

private:
    std::shared_ptr<Impl> mImpl;
};

}  // namespace vyr
