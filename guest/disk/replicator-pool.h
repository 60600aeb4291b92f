#pragma once
// Every replication of the service. Management creates, finds and removes replications through
// the pool; the short-term ticker and the restore point creator walk all of them; a replication
// whose task has ended, and a transport replicator whose client has disconnected, queue their own
// removal (IReplicatorOwner). At service stop Clear stops every replication and writes the state
// file; from then on nothing can be created, found or removed. While the service runs, the
// "write-replication-state" task saves the states of the running replications every period and
// writes the state file whenever its document has changed, so that a service that ends without
// stopping resumes from states no older than one period.
//
// Thread-safe; always held by a shared pointer.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "async/async-task.h"
#include "async/interruption-context.h"
#include "async/unit.h"
#include "guest/disk/guest-replicator-components.h"
#include "guest/disk/guest-replicator-config.h"
#include "guest/disk/replicator-handle.h"
#include "guest/disk/synthetic-disk-config.h"
#include "replication/replicator-role.h"
#include "threading/function.h"

namespace vyr {
class AsyncMpscEvent;
class IExecutor;
}  // namespace vyr

namespace vyr::guest {

class GuestReplicatorRegistry;
class ISourceDaemonReplicator;
class TransportReplicators;

// The transport side of one new replication: its transport replicator as the source proxy
// connector uses it, and the allocator of the traffic buffers of its disk side.
struct TransportReplicatorParts {
    std::shared_ptr<ISourceDaemonReplicator> replicator;
    std::shared_ptr<IAsyncTrafficAllocator> trafficAllocator;
};

// Makes the transport replicator of the replication `id`; `owner` is asked to remove the
// replication when the replicator's client has gone for good. Throws what making it throws.
using TransportMaker =
    std::function<TransportReplicatorParts(const std::string& id, std::shared_ptr<IReplicatorOwner> owner)>;

// The transport replicators of `transports`, logging through the process-wide logger.
TransportMaker MakeTransportMaker(std::shared_ptr<TransportReplicators> transports);

class GuestReplicatorPool final : public IReplicatorOwner,
                                  public IGuestReplicatorPool,
                                  public std::enable_shared_from_this<GuestReplicatorPool> {
public:
    // Makes a replication, not started, from the shared parts filled in for it. The maker makes
    // the replication's transport replicator and sets the components' traffic allocator from it.
    using ReplicatorMaker = Function<std::shared_ptr<IReplicatorHandle>(GuestReplicatorComponents&)>;

    // How often the running replications' states are saved and the state file is written when
    // its document changed, in milliseconds.
    static constexpr std::uint64_t kStateWritePeriodMs = 30000;

    // `shared` holds the parts every replication gets; an empty storage is made from the
    // configured StorageDirectory (which reads the state file). The traffic allocator and the
    // owner are set per replication. `makeTransport` makes the transport replicator of each
    // replication that InitReplicator makes; without it only the maker overload can be used.
    explicit GuestReplicatorPool(GuestReplicatorComponents shared, TransportMaker makeTransport = {});
    GuestReplicatorPool(GuestReplicatorComponents shared, std::shared_ptr<TransportReplicators> transports);
    ~GuestReplicatorPool() override;
    GuestReplicatorPool(const GuestReplicatorPool&) = delete;
    GuestReplicatorPool& operator=(const GuestReplicatorPool&) = delete;

    // Starts the "write-replication-state" task on `executor`; Clear ends it.
    void StartStateWrites(std::shared_ptr<IExecutor> executor, std::uint64_t periodMs = kStateWritePeriodMs);

    // Once the id is known to be free, makes the transport replicator of the replication `id`, then
    // the guest replicator of `disk` over it, and starts it (see GuestReplicatorRegistry::Init).
    // Fails with the error of any step; the transport replicator is then released and nothing of
    // `id` is kept.
    AsyncTask<Unit> InitReplicator(std::string id, GuestReplicatorConfig config, SyntheticDiskConfig disk);
    // Makes the replication `id` with `make` and starts it.
    AsyncTask<Unit> InitReplicator(std::string id, ReplicatorMaker make);
    // The running replication `id`; fails with "Cannot find replicator <id>." without waiting.
    AsyncTask<std::shared_ptr<IReplicatorHandle>> GetReplicator(std::string id);
    AsyncTask<ReplicatorHandles> GetReplicators() override;
    // Stops and drops the replication `id`; an unknown id is only logged.
    AsyncTask<Unit> Remove(std::string id);
    // Ends the state writes, stops every replication and writes the state file, also when one
    // replication could not be stopped (that failure is then thrown).
    AsyncTask<Unit> Clear();

    // Queues the removal of `name` as the "erase-replicator" task; reasons other than
    // ClientDisconnected and QueueDropped are ignored.
    void QueueRemoval(const std::string& name, int reason) override;

    const std::shared_ptr<ReplicationStorage>& Storage() const noexcept { return mShared.storage; }

private:
    AsyncTask<Unit> EndStateWrites();

    GuestReplicatorComponents mShared;
    TransportMaker mMakeTransport;
    std::shared_ptr<GuestReplicatorRegistry> mRegistry;
    // The running "write-replication-state" task; set once by StartStateWrites.
    InterruptionContextRef mWritesInterruption;
    std::shared_ptr<AsyncMpscEvent> mWritesEnded;
};

}  // namespace vyr::guest
