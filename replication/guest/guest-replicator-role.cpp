/*
 * Builds one guest replicator's object graph and hands out its parts. The factory keeps what all
 * its roles share and passes it, with a configuration of its own, to each new role. In the role's
 * constructor a component is created after those it takes as arguments, so the order of the
 * statements follows the dependencies. The forward stream is the hub: the backward stream and the
 * traffic stream both receive it, and the memory limit notifies it.
 */
#include "replication/guest/guest-replicator-role.h"

#include <utility>

#include "events/coordinator-client.h"
#include "replication/backward-stream.h"
#include "replication/daemon-replicator-client.h"
#include "replication/daemon-traffic-stream.h"
#include "replication/forward-stream-traits.h"
#include "replication/forward-stream-wiring.h"
#include "replication/forward-stream.h"
#include "replication/guest/guest-replicator-memory.h"
#include "replication/microsnapshot-builder.h"
#include "replication/microsnapshot-settings.h"
#include "replication/replicator-config.h"
#include "replication/replicator-io-context.h"
#include "replication/replicator-metrics.h"
#include "replication/replicator-streams.h"
#include "transport/connectors/transmitter-connectors.h"
#include "transport/protocol-versions.h"

namespace vyr {
namespace {

// What the protocol version objects read of the replicator's configuration.
class StreamVersionConfig final : public IStreamVersionConfig {
public:
    // Narrows the replicator's configuration to the two values the version objects read. They are
    // fetched at each call, so a later change in the configuration is seen.
    explicit StreamVersionConfig(std::shared_ptr<IReplicatorConfig> config)
        : mConfig(std::move(config)) {}
    std::uint8_t GetWorkingMode() override { return mConfig->Role(); }
    std::shared_ptr<LoggerFrontendBase> GetLogger() override { return mConfig->Logger(); }

private:
    std::shared_ptr<IReplicatorConfig> mConfig;
};

}  // namespace

GuestReplicatorRoles::GuestReplicatorRoles(std::shared_ptr<IReplicatorIoContext> ioContext,
                                           std::shared_ptr<ISockets> sockets,
                                           std::shared_ptr<events::ICoordinator> coordinator,
                                           std::shared_ptr<IAllocatorSettings> allocatorSettings,
                                           std::shared_ptr<TlsCiphers> tlsCiphers)
    : mIoContext(std::move(ioContext)),
      mSockets(std::move(sockets)),
      mCoordinator(std::move(coordinator)),
      mAllocatorSettings(std::move(allocatorSettings)),
      mTlsCiphers(std::move(tlsCiphers)) {
}

std::shared_ptr<IReplicatorRole> GuestReplicatorRoles::CreateRole(
    std::shared_ptr<IReplicatorConfig> config) {
    // The configuration is moved since it belongs to this role; the other members are copied
    // because the factory needs them for its next role.
    return std::make_shared<GuestReplicatorRole>(mIoContext->Service(), mIoContext,
                                                 std::move(config), mCoordinator, mSockets,
                                                 mAllocatorSettings, mTlsCiphers);
}

GuestReplicatorRole::GuestReplicatorRole(std::shared_ptr<IAsioService> service,
                                         std::shared_ptr<IReplicatorIoContext> ioContext,
                                         std::shared_ptr<IReplicatorConfig> configuration,
                                         std::shared_ptr<events::ICoordinator> coordinator,
                                         std::shared_ptr<ISockets> sockets,
                                         std::shared_ptr<IAllocatorSettings> allocatorSettings,
                                         std::shared_ptr<TlsCiphers> tlsCiphers)
    : mService(std::move(service)), mIoContext(std::move(ioContext)) {
    // The parameter is empty after this move, so everything below has to use mConfiguration.
    mConfiguration = std::move(configuration);
    mCoordinatorClient = mConfiguration->CreateCoordinatorClient(std::move(coordinator));
    mAuthenticator = std::make_shared<DaemonAuthenticator>();
    // Metrics come before the memory because they own the counter in which the memory's reserve
    // buffer is counted as soon as it is built.
    mMetrics =
        std::make_shared<ReplicatorMetrics>(mIoContext, mConfiguration,
                                            std::vector<std::shared_ptr<IVisibleInMetrics>>{
                                                mConfiguration->ReplicatorState()->MetricsView()});
    // The memory holds the service by reference. mService is declared before mMemory and is
    // therefore released after it.
    mMemory = std::make_shared<GuestReplicatorMemory>(
        *mService, allocatorSettings, mMetrics->GetAllocatedMemory(), mMetrics->GetBufferState());
    // The builder allocates from the unlimited source, so the memory limit does not refuse it room
    // in the middle of a microsnapshot.
    mBuilder = std::make_shared<DaemonMicrosnapshotBuilder>(mConfiguration,
                                                            mMemory->GetUnlimitedBuffers());
    // The traits and the stream share this one object, so a setting switched in it reaches both.
    auto forwardConfig = std::make_shared<ForwardStreamConfig>(mConfiguration);
    mForwardTraits = std::make_shared<DaemonForwardStreamTraits>(forwardConfig);
    mForwardStream = std::make_shared<ForwardStream>(
        mService, forwardConfig, std::make_shared<ForwardMicrosnapshots>(mBuilder), mForwardTraits);
    mProtocolVersion = std::make_shared<GuestStreamProtocolVersion>(
        std::make_shared<StreamVersionConfig>(mConfiguration));
    mBackwardTraits = std::make_shared<TrafficBackwardStreamTraits>(mConfiguration);
    mBackwardStream = std::make_shared<BackwardStream>(mIoContext, mConfiguration, mForwardStream,
                                                       mProtocolVersion, mBackwardTraits);
    mTrafficStream = std::make_shared<DaemonTrafficStream>(mIoContext, mConfiguration,
                                                           mForwardStream, mBackwardStream);
    mClient =
        std::make_shared<DaemonReplicatorClient>(mConfiguration, mBackwardStream, mTrafficStream);
    mStreams = std::make_shared<DaemonReplicatorStreams>(mIoContext, mConfiguration, mMemory,
                                                         mProtocolVersion, std::move(tlsCiphers));
    mOutgoingStreams = std::make_shared<OutgoingReplicatorStreams>(mConfiguration, mStreams);
    mConnectors = std::make_shared<TransmitterConnectors>(
        mIoContext->Service(), mConfiguration, mCoordinatorClient, std::move(sockets),
        mOutgoingStreams);
    // This overwrites what the configuration held, for example 128 as the packet maximum. It runs
    // after the components are built, so one that copied these values in its constructor would
    // miss them.
    WriteMicrosnapshotSettings(
        MicrosnapshotSettings::GetDefault(static_cast<std::uint32_t>(IReplicatorRoles::Id::Guest)),
        *mConfiguration);
    // Subscribing comes last, when the role is fully wired and nothing after it can throw. The
    // limited source is the one that follows the memory limit; when that is exceeded, the forward
    // stream ends and queues the open microsnapshot.
    mMemory->GetLimitedBuffers()->Subscribe(mForwardStream);
}

// The role's references go in reverse order of declaration, connectors first and the service last;
// a component that someone else still holds lives on.
GuestReplicatorRole::~GuestReplicatorRole() = default;

std::shared_ptr<IAuthenticator> GuestReplicatorRole::Authenticator() {
    return mAuthenticator;
}

std::shared_ptr<IMessageStream> GuestReplicatorRole::Backward() {
    return mBackwardStream;
}

std::shared_ptr<IConfirmations> GuestReplicatorRole::Confirmations() {
    // This is the same object the traffic stream feeds, so confirmations act directly on the queue
    // of that traffic.
    return mForwardStream;
}

std::shared_ptr<IConnectors> GuestReplicatorRole::Connectors() {
    return mConnectors;
}

std::shared_ptr<IReplicatorMetrics> GuestReplicatorRole::Metrics() {
    return mMetrics;
}

std::shared_ptr<IReplicatorStreams> GuestReplicatorRole::Streams() {
    return mStreams;
}

IReplicatorRole::Pair<IMicrosnapshotAllocator> GuestReplicatorRole::MicrosnapshotAllocators() {
    // Element 1 is null because the memory throws for connection type 1; callers must check before
    // using it.
    return {mMemory->MicrosnapshotAllocator(0), nullptr};
}

IReplicatorRole::Pair<IMessageStream> GuestReplicatorRole::ReceiverStreams() {
    return {mTrafficStream, nullptr};
}

IReplicatorRole::Pair<IReplicatorClient> GuestReplicatorRole::Clients() {
    return {mClient, nullptr};
}

}  // namespace vyr
