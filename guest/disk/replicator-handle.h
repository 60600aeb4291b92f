#pragma once
// What management, the replicator registry and pool, the restore point creator and the short-term
// ticker need of one replication. The guest replicator implements it; tests use fakes. Management
// and restore point calls come from any task of the main I/O context, possibly while the
// replication runs; Start, RequestStop and WaitStopped are the registry's alone, in that order,
// each called once at most; StoreState is the registry's and the pool's state writer's.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/async-task.h"
#include "async/unit.h"
#include "contracts/enumerations.h"
#include "guest/volume/restore-point.h"

namespace vyr::guest {

struct GuestReplicatorConfig;

// A replication as management, the restore point creator and the short-term ticker use it.
class IGuestReplicator {
public:
    using SyncState = std::optional<std::pair<std::uint64_t, std::uint64_t>>;  // {total, dirty}

    virtual ~IGuestReplicator() = default;

    // The replication id; the same text for the whole life of the object.
    virtual const std::string& GetReplicationId() const = 0;
    virtual const std::string& GetDiskId() const = 0;
    virtual TrafficType GetTrafficState() const = 0;
    // Empty while a volume of the disk has no state to tell.
    virtual SyncState GetSyncState() = 0;
    // Only inside a task; errors pass through unchanged.
    virtual AsyncTask<Unit> SetConfig(const GuestReplicatorConfig& config) = 0;

    // Coroutines that run inside the calling task. Each fails with the replication's own error
    // nested in its context text.
    // Registers `tag` for `point` on every volume of the disk; ends when every connected volume
    // has entered it.
    virtual AsyncTask<Unit> PrepareRestorePoint(std::uint64_t tag, const RestorePoint& point) = 0;
    // Ends when every volume of the disk has passed the sync tag `tag`.
    virtual AsyncTask<Unit> WaitRestorePoint(std::uint64_t tag) = 0;
    // Forgets the tag of a preparation that will not complete.
    virtual AsyncTask<Unit> CancelRestorePoint(std::uint64_t tag) = 0;
};

// A replication as the registry holds it: what management uses, and its start, stop and the saving
// of its volumes' states.
class IReplicatorHandle : public IGuestReplicator {
public:
    // Starts the replication's own task on the calling task's executor. Throws what starting
    // throws; nothing is left running then.
    virtual void Start() = 0;
    // Asks the replication's task to end; does not wait. Harmless once the task has ended.
    virtual void RequestStop() = 0;
    // Ends when the replication's task has ended; an interruption of the caller ends the wait
    // with Interrupt. One waiter at a time.
    virtual AsyncTask<Unit> WaitStopped() = 0;
    // Stores the state of every real volume into the replication storage's document: the states
    // of one moment while the replication runs, the ones it ended with once it has ended. Only
    // inside a task.
    virtual AsyncTask<Unit> StoreState() = 0;
};

using ReplicatorHandles = std::vector<std::shared_ptr<IReplicatorHandle>>;

// The replications that exist at the moment of the call, for restore points.
class IGuestReplicatorPool {
public:
    virtual ~IGuestReplicatorPool() = default;
    // Every replication that is running and not being created or removed, in table order. Fails
    // with "VYR agent has been stopped." once the pool has been cleared.
    virtual AsyncTask<ReplicatorHandles> GetReplicators() = 0;
};

}  // namespace vyr::guest
