#pragma once
// What a replicator is built from. A replicator does not make its streams itself: a role object
// builds every component of one replication (streams, memory, metrics, connectors), wires them
// together and hands them out; the replicator only couples and drives them. The roles factory
// makes one role per replicator. The owner hears when the replicator should be removed.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "common/abstract.h"
#include "threading/completion-handler.h"
#include "transport/message-stream.h"
#include "transport/message.h"

namespace vyr {

class IConfirmations;
class IConnectors;
class IMicrosnapshotAllocator;
class IReplicatorClient;
class IReplicatorConfig;
class IReplicatorMetrics;
class IReplicatorStreams;
class ITransmitterComponent;
namespace events {
class CoordinatorClient;
}

// Decides whether a client's first message may open a stream.
class IAuthenticator : public Abstract<IAuthenticator> {
public:
    // Success when the message is accepted.
    virtual std::error_code Authenticate(const Message& first) = 0;
};

// The previous node's filter, which a replicator tells of a changed configuration.
class ISourceFilter : public Abstract<ISourceFilter> {
public:
    using Handler = CompletionHandler<std::error_code>;
    virtual void WriteStopSending(Message message, Handler handler) = 0;
    virtual void WriteSetConfig(Message message, Handler handler) = 0;
};

// Told when disabling a replicator has completed.
class IDisableComponent : public Abstract<IDisableComponent> {
public:
    virtual void DisableCompleted() = 0;
};

class IReplicatorRole : public Abstract<IReplicatorRole> {
public:
    template <class T>
    using Pair = std::array<std::shared_ptr<T>, 2>;

    // Whether the role is the source daemon (the disk side of this agent).
    virtual bool IsDaemon() const = 0;
    virtual std::shared_ptr<IAuthenticator> Authenticator() = 0;
    virtual std::shared_ptr<IMessageStream> Backward() = 0;
    virtual std::shared_ptr<IReplicatorConfig> Config() = 0;
    virtual std::shared_ptr<IConfirmations> Confirmations() = 0;
    virtual std::shared_ptr<IConnectors> Connectors() = 0;
    virtual std::shared_ptr<events::CoordinatorClient> GetCoordinatorClient() = 0;
    // Empty when the role has none.
    virtual std::shared_ptr<ISourceFilter> SourceFilter() = 0;
    virtual std::shared_ptr<IReplicatorMetrics> Metrics() = 0;
    virtual std::shared_ptr<IReplicatorStreams> Streams() = 0;
    // Empty when the role has none.
    virtual std::shared_ptr<ITransmitterComponent> TransmitterComponent() = 0;
    // Empty when the role has none.
    virtual std::shared_ptr<IDisableComponent> DisableComponent() = 0;
    // Indexed by stream index (0: target proxy or source daemon, 1: source proxy).
    virtual Pair<IMicrosnapshotAllocator> MicrosnapshotAllocators() = 0;
    virtual Pair<IMessageStream> ReceiverStreams() = 0;
    virtual Pair<IReplicatorClient> Clients() = 0;
};

class IReplicatorRoles : public Abstract<IReplicatorRoles> {
public:
    enum class Id : std::uint32_t { SourceProxy = 0, TargetProxy = 1, Guest = 2, Local = 3 };

    virtual Id RoleId() const = 0;
    // Throws what building a component throws.
    virtual std::shared_ptr<IReplicatorRole> CreateRole(
        std::shared_ptr<IReplicatorConfig> config) = 0;
};

class IReplicatorOwner : public Abstract<IReplicatorOwner> {
public:
    enum Reason : int { ClientDisconnected = 0, QueueDropped = 1, NodeConfigured = 2 };
    virtual void QueueRemoval(const std::string& name, int reason) = 0;
};

}  // namespace vyr
