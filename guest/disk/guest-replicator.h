#pragma once
// One replication: the replication of one disk of the protected machine toward the next node,
// identified by its replication id. A GuestReplicator owns the disk replicator of that disk and the
// source proxy connector through which the disk replicator reaches the replication's transport
// replicator. It runs the disk replicator as one detached task ("replication") on an interruption
// context of its own, reports a failure of that task to the coordinator, asks its owner to remove it
// once the task has ended, and passes the management operations of the replication (configuration
// change, restore points) on to the disk replicator.
//
// The operations may be called from any task while the replication runs; the disk replicator
// serialises its own management operations, so the guest replicator adds no lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/async-mpsc-event.h"
#include "async/async-task.h"
#include "async/interruption-context.h"
#include "async/unit.h"
#include "contracts/enumerations.h"
#include "guest/disk/disk-entries.h"
#include "guest/disk/guest-replicator-components.h"
#include "guest/disk/guest-replicator-config.h"
#include "guest/disk/replicator-handle.h"
#include "guest/disk/synthetic-disk-config.h"
#include "guest/volume/restore-point.h"

namespace vyr {
namespace events {
class ICoordinator;
}  // namespace events
}  // namespace vyr

namespace vyr::guest {

class ISourceDaemonReplicator;
class ITargetConnector;
class SourceProxyConnector;

// What the guest replicator uses of its disk replicator.
class IGuestDiskReplicator {
public:
    virtual ~IGuestDiskReplicator() = default;
    // The replication id.
    virtual const std::string& Name() const = 0;
    virtual const std::string& DiskId() const = 0;
    virtual TrafficType GetTrafficType() const = 0;
    virtual IGuestReplicator::SyncState GetSyncState() = 0;
    // Runs every task of the disk; ends with the first task's error, or Interrupt when stopped.
    virtual AsyncTask<Unit> Run() = 0;
    virtual AsyncTask<Unit> SetConfig(const DiskReplicatorConfig& config) = 0;
    virtual AsyncTask<Unit> PrepareRestorePoint(std::uint64_t tag, const RestorePoint& point) = 0;
    virtual AsyncTask<Unit> WaitRestorePoint(std::uint64_t tag) = 0;
    virtual AsyncTask<Unit> CancelRestorePoint(std::uint64_t tag) = 0;
    // Saves the state of every real volume into `storage`, as the states are at one moment,
    // whether Run runs or not. Only inside a task.
    virtual AsyncTask<Unit> StoreState(ReplicationStorage& storage) = 0;
};

// Makes the disk replicator of a replication from its spec, with `target` as its target connector
// and the components' coordinator, timers and traffic allocator. Throws what the disk replicator's
// construction throws.
using DiskReplicatorFactory = std::function<std::unique_ptr<IGuestDiskReplicator>(
    DiskSpecParts parts, std::shared_ptr<SourceProxyConnector> target,
    const GuestReplicatorComponents& components)>;

// The disk replicator the agent runs: a DiskReplicator built from `parts` with `target` as its
// target connector, the components' coordinator, timers and traffic allocator, and a congestion
// window of the components' size; every call passes on to it unchanged. Throws what the
// DiskReplicator's construction throws.
std::unique_ptr<IGuestDiskReplicator> MakeDiskReplicator(
    DiskSpecParts parts, std::shared_ptr<ITargetConnector> target,
    const GuestReplicatorComponents& components);

class GuestReplicator final : public IReplicatorHandle,
                              public std::enable_shared_from_this<GuestReplicator> {
public:
    // Makes the source proxy connector over `transport` from the configuration's connection and
    // TLS identity, then the disk replicator from the disk's spec (MakeDiskReplicatorSpec) through
    // `makeDiskReplicator`. Throws what either throws; nothing is left behind then.
    GuestReplicator(const std::string& replicationId, GuestReplicatorConfig config,
                    SyntheticDiskConfig disk, std::shared_ptr<ISourceDaemonReplicator> transport,
                    const GuestReplicatorComponents& components,
                    const DiskReplicatorFactory& makeDiskReplicator);
    // No coroutine may wait on the stopped event any more.
    ~GuestReplicator() override;
    GuestReplicator(const GuestReplicator&) = delete;
    GuestReplicator& operator=(const GuestReplicator&) = delete;

    // Starts the detached task "replication" on the calling task's executor. It runs on the
    // replicator's own root interruption context, so interrupting the caller does not stop it;
    // RequestStop does. Once, right after construction, inside a task, on a replicator held by a
    // shared pointer.
    void Start() override;
    // Interrupts the replication task; does not wait for it.
    void RequestStop() override;
    // Ends when the replication task has ended. One waiter at most.
    AsyncTask<Unit> WaitStopped() override;
    // Saves the state of every real volume of the disk into the storage of the components it was
    // made with, also while the replication runs. Only inside a task.
    AsyncTask<Unit> StoreState() override;
    // Set when the replication task has ended.
    AsyncMpscEvent& StoppedEvent() noexcept { return mStopped; }
    IGuestDiskReplicator& DiskReplicator() noexcept { return *mDiskReplicator; }

    const std::string& GetReplicationId() const override { return mDiskReplicator->Name(); }
    const std::string& GetDiskId() const override { return mDiskReplicator->DiskId(); }
    TrafficType GetTrafficState() const override { return mDiskReplicator->GetTrafficType(); }
    SyncState GetSyncState() override { return mDiskReplicator->GetSyncState(); }
    AsyncTask<Unit> SetConfig(const GuestReplicatorConfig& config) override;
    AsyncTask<Unit> PrepareRestorePoint(std::uint64_t tag, const RestorePoint& point) override;
    AsyncTask<Unit> WaitRestorePoint(std::uint64_t tag) override;
    AsyncTask<Unit> CancelRestorePoint(std::uint64_t tag) override;

private:
    AsyncTask<Unit> RunReplication(std::shared_ptr<GuestReplicator> self);
    void ReportError(const std::exception_ptr& error) noexcept;

    std::shared_ptr<SourceProxyConnector> mSourceProxyConnector;
    std::unique_ptr<IGuestDiskReplicator> mDiskReplicator;
    std::shared_ptr<ReplicationStorage> mStorage;
    std::shared_ptr<events::ICoordinator> mCoordinator;
    std::weak_ptr<IReplicatorOwner> mOwner;
    InterruptionContextRef mInterruption;
    AsyncMpscEvent mStopped;
};

}  // namespace vyr::guest
