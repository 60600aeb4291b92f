/*
 * Builds the parts that replications have in common once, then creates replicators on top of them.
 * The constructor works in a chain: the services go into the I/O context, the context's service
 * and the configuration give the socket settings, and sockets, coordinator, allocator settings and
 * ciphers end up in the roles. CreateReplicator adds only a configuration and an owner per
 * replication. It reads members that are set during construction and not changed afterwards.
 */
#include "guest/disk/transport-replicators.h"

#include <utility>

#include "crypto/tls/tls-context.h"
#include "metrics/sockets.h"
#include "replication/guest/guest-replicator-memory.h"
#include "replication/guest/guest-replicator-role.h"
#include "replication/replicator-config.h"
#include "replication/replicator-io-context.h"
#include "replication/replicator.h"
#include "transport/async-socket-config.h"
#include "transport/socket-metrics.h"
#include "transport/tcp-socket.h"

namespace vyr::guest {
namespace {

using Record = VyrGuestContracts::Config;

// Log level of the replicators' socket lines: 3 (INFO).
constexpr std::int32_t kSocketLogLevel = 3;

}  // namespace

std::shared_ptr<AsyncSocketConfig> MakeReplicatorSocketConfig(
    const service::config::ServiceConfig& config, IAsioService& service) {
    const std::uint32_t idle = config.Value<&Record::TcpKeepAliveTimeInSecs>();
    const std::uint32_t interval = config.Value<&Record::TcpKeepAliveIntervalInSecs>();
    // Built in either case and dropped below unless both times are non-zero: 60 and 5 keep it, 60
    // and 0 pass a null pointer.
    auto keepAlive = std::make_shared<KeepAlive>(static_cast<std::int32_t>(idle),
                                                 static_cast<std::int32_t>(interval));
    const std::uint32_t sendBuffer = config.Value<&Record::TcpOutgoingSendBuffer>();
    const std::uint32_t receiveBuffer = config.Value<&Record::TcpOutgoingRecvBuffer>();
    const bool noDelay = config.Value<&Record::TcpOutgoingNoDelay>();
    // The arguments are positional: the literal 0 after the keep-alive is the chunk cap (none),
    // and the literal `true` is non-blocking mode.
    return std::make_shared<AsyncSocketConfig>(
        service, std::make_shared<SocketMetrics>(&metrics::Sockets::Instance()),
        idle != 0 && interval != 0 ? std::move(keepAlive) : nullptr, 0,
        static_cast<std::int32_t>(sendBuffer), static_cast<std::int32_t>(receiveBuffer),
        kSocketLogLevel, true, noDelay);
}

TransportReplicators::TransportReplicators(const service::config::ServiceConfig& config,
                                           std::shared_ptr<IAsioService> mainService,
                                           std::shared_ptr<IAsioService> secondService,
                                           std::shared_ptr<events::ICoordinator> coordinator,
                                           std::shared_ptr<IBufferLimit> memoryLimit,
                                           std::shared_ptr<TlsCiphers> tlsCiphers)
    : mIoContext(std::make_shared<ReplicatorIoContext>(std::move(mainService),
                                                       std::move(secondService))) {
    // `mainService` was moved into the context by the initializer list and is empty by now, so the
    // service has to be fetched back from there.
    std::shared_ptr<IAsioService> socketService = mIoContext->Service();
    // The configuration is read here once and not kept, so later changes to it do not reach these
    // sockets.
    auto sockets =
        std::make_shared<TcpSockets>(MakeReplicatorSocketConfig(config, *socketService));
    // A single settings object carries the memory limit into the roles, which is how one limit
    // covers the replicators together.
    auto allocatorSettings = std::make_shared<FixedAllocatorSettings>(std::move(memoryLimit));
    mRoles = std::make_shared<GuestReplicatorRoles>(mIoContext, std::move(sockets),
                                                    std::move(coordinator),
                                                    std::move(allocatorSettings),
                                                    std::move(tlsCiphers));
}

// Keeps no record of what it creates: calling it twice with one id gives two independent
// replicators. Each shares ownership of the same roles, and the id and logger travel in its own
// configuration.
std::shared_ptr<Replicator> TransportReplicators::CreateReplicator(
    const std::string& replicationId, std::shared_ptr<IReplicatorOwner> owner,
    std::shared_ptr<LoggerFrontendBase> logger) const {
    auto config = std::make_shared<ReplicatorConfig>(replicationId, logger);
    return std::make_shared<Replicator>(std::move(config), mIoContext->Service(), mRoles,
                                        std::move(owner));
}

}  // namespace vyr::guest
