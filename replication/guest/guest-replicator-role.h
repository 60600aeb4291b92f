#pragma once
// The agent's replicator role: for each replication it builds, in a fixed order, every component of
// the source daemon side (coordinator client, authenticator, metrics, memory, microsnapshot
// builder, forward stream, protocol versions, backward stream, traffic stream, client, stream
// factories and connectors), wires them to one another, writes the role's microsnapshot defaults
// into the configuration and subscribes the forward stream to the memory limit. Afterwards it only
// hands the components out and keeps them alive while the replicator holds it.
//
// The data path of one guest replicator: the disk side writes into the traffic stream, which feeds
// the forward stream (builder and queue); the connectors open the connection to the next node
// through the stream factories; confirmations and commands come back through the backward stream
// to the client.
#include <memory>

#include "replication/replicator-role.h"

namespace vyr {

class BackwardStream;
class DaemonReplicatorClient;
class DaemonReplicatorStreams;
class DaemonTrafficStream;
class DaemonForwardStreamTraits;
class ForwardStream;
class GuestReplicatorMemory;
class GuestStreamProtocolVersion;
class IAllocatorSettings;
class IAsioService;
class IMessageStreams;
class IReplicatorIoContext;
class ISockets;
class MicrosnapshotBuilderImpl;
class ReplicatorMetrics;
class TrafficBackwardStreamTraits;
class TransmitterConnectors;
struct TlsCiphers;
namespace events {
class ICoordinator;
}

// Accepts every first message.
class DaemonAuthenticator final : public IAuthenticator {
public:
    std::error_code Authenticate(const Message&) override { return {}; }
};

class GuestReplicatorRoles final : public IReplicatorRoles {
public:
    // `coordinator` may be empty (the process's coordinator is used); `sockets` may be empty (the
    // connectors then never connect).
    GuestReplicatorRoles(std::shared_ptr<IReplicatorIoContext> ioContext,
                         std::shared_ptr<ISockets> sockets,
                         std::shared_ptr<events::ICoordinator> coordinator,
                         std::shared_ptr<IAllocatorSettings> allocatorSettings,
                         std::shared_ptr<TlsCiphers> tlsCiphers);

    Id RoleId() const override { return Id::Guest; }
    std::shared_ptr<IReplicatorRole> CreateRole(std::shared_ptr<IReplicatorConfig> config) override;

private:
    std::shared_ptr<IReplicatorIoContext> mIoContext;
    std::shared_ptr<ISockets> mSockets;
    std::shared_ptr<events::ICoordinator> mCoordinator;
    std::shared_ptr<IAllocatorSettings> mAllocatorSettings;
    std::shared_ptr<TlsCiphers> mTlsCiphers;
};

class GuestReplicatorRole final : public IReplicatorRole {
public:
    // Throws what building a component throws; what was built by then is released in reverse
    // order.
    GuestReplicatorRole(std::shared_ptr<IAsioService> service,
                        std::shared_ptr<IReplicatorIoContext> ioContext,
                        std::shared_ptr<IReplicatorConfig> configuration,
                        std::shared_ptr<events::ICoordinator> coordinator,
                        std::shared_ptr<ISockets> sockets,
                        std::shared_ptr<IAllocatorSettings> allocatorSettings,
                        std::shared_ptr<TlsCiphers> tlsCiphers);
    ~GuestReplicatorRole() override;

    bool IsDaemon() const override { return true; }
    std::shared_ptr<IAuthenticator> Authenticator() override;
    std::shared_ptr<IMessageStream> Backward() override;
    std::shared_ptr<IReplicatorConfig> Config() override { return mConfiguration; }
    std::shared_ptr<IConfirmations> Confirmations() override;
    std::shared_ptr<IConnectors> Connectors() override;
    std::shared_ptr<events::CoordinatorClient> GetCoordinatorClient() override {
        return mCoordinatorClient;
    }
    std::shared_ptr<ISourceFilter> SourceFilter() override { return nullptr; }
    std::shared_ptr<IReplicatorMetrics> Metrics() override;
    std::shared_ptr<IReplicatorStreams> Streams() override;
    std::shared_ptr<ITransmitterComponent> TransmitterComponent() override { return nullptr; }
    std::shared_ptr<IDisableComponent> DisableComponent() override { return nullptr; }
    // Element 0: a new allocator over the memory's traffic allocator at each call.
    Pair<IMicrosnapshotAllocator> MicrosnapshotAllocators() override;
    Pair<IMessageStream> ReceiverStreams() override;
    Pair<IReplicatorClient> Clients() override;

private:
    // Not part of the role's components: what they run on.
    std::shared_ptr<IAsioService> mService;
    std::shared_ptr<IReplicatorIoContext> mIoContext;

    std::shared_ptr<IReplicatorConfig> mConfiguration;
    std::shared_ptr<events::CoordinatorClient> mCoordinatorClient;
    std::shared_ptr<DaemonAuthenticator> mAuthenticator;
    std::shared_ptr<ReplicatorMetrics> mMetrics;
    std::shared_ptr<GuestReplicatorMemory> mMemory;
    std::shared_ptr<MicrosnapshotBuilderImpl> mBuilder;
    std::shared_ptr<DaemonForwardStreamTraits> mForwardTraits;
    std::shared_ptr<ForwardStream> mForwardStream;
    std::shared_ptr<GuestStreamProtocolVersion> mProtocolVersion;
    std::shared_ptr<TrafficBackwardStreamTraits> mBackwardTraits;
    std::shared_ptr<BackwardStream> mBackwardStream;
    std::shared_ptr<DaemonTrafficStream> mTrafficStream;
    std::shared_ptr<DaemonReplicatorClient> mClient;
    std::shared_ptr<DaemonReplicatorStreams> mStreams;
    std::shared_ptr<IMessageStreams> mOutgoingStreams;
    std::shared_ptr<TransmitterConnectors> mConnectors;
};

}  // namespace vyr
