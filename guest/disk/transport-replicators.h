#pragma once
// The transport side that every replication of the service shares: the I/O services the transport
// replicators run on, the TCP sockets of their outgoing connections (keep-alive and buffer settings
// from the service configuration), the limit of their traffic memory and the agent's replicator
// roles. Built once at service start; each new replication asks it for its own transport
// replicator, which is not started until the replication's source proxy connector configures it.
#include <memory>
#include <string>

#include "service/config-impl.h"

namespace vyr {
class AsyncSocketConfig;
class IAsioService;
class IBufferLimit;
class IReplicatorIoContext;
class IReplicatorOwner;
class IReplicatorRoles;
class LoggerFrontendBase;
class Replicator;
struct TlsCiphers;
namespace events {
class ICoordinator;
}  // namespace events
}  // namespace vyr

namespace vyr::guest {

// The sockets of the replicators' outgoing connections on `service`: no chunk cap,
// TcpOutgoingSendBuffer and TcpOutgoingRecvBuffer, log level 3, non-blocking, TcpOutgoingNoDelay,
// and keep-alive with TcpKeepAliveTimeInSecs and TcpKeepAliveIntervalInSecs when both are non-zero
// (none otherwise). Throws std::bad_optional_access for an unset value.
std::shared_ptr<AsyncSocketConfig> MakeReplicatorSocketConfig(
    const service::config::ServiceConfig& config, IAsioService& service);

class TransportReplicators {
public:
    // `mainService` runs the replicators and their sockets, `secondService` their timers.
    // `coordinator` may be empty (the process's coordinator is then used); `memoryLimit` limits the
    // traffic buffers of every replicator together (empty: no limit).
    TransportReplicators(const service::config::ServiceConfig& config,
                         std::shared_ptr<IAsioService> mainService,
                         std::shared_ptr<IAsioService> secondService,
                         std::shared_ptr<events::ICoordinator> coordinator,
                         std::shared_ptr<IBufferLimit> memoryLimit,
                         std::shared_ptr<TlsCiphers> tlsCiphers);
    TransportReplicators(const TransportReplicators&) = delete;
    TransportReplicators& operator=(const TransportReplicators&) = delete;

    // A new transport replicator of `replicationId`, logging through `logger`; `owner` (the pool)
    // is asked to remove the replication when the replicator's client has gone for good. Throws
    // what building its components throws. Any thread.
    std::shared_ptr<Replicator> CreateReplicator(const std::string& replicationId,
                                                 std::shared_ptr<IReplicatorOwner> owner,
                                                 std::shared_ptr<LoggerFrontendBase> logger) const;

    const std::shared_ptr<IReplicatorIoContext>& IoContext() const noexcept { return mIoContext; }
    const std::shared_ptr<IReplicatorRoles>& Roles() const noexcept { return mRoles; }

private:
    std::shared_ptr<IReplicatorIoContext> mIoContext;
    std::shared_ptr<IReplicatorRoles> mRoles;
};

}  // namespace vyr::guest
