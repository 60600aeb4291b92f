#pragma once
// Makes the replicator of one real volume at each (re)connection: opens the volume's filter
// connection, checks the driver's block size against the agent's, follows the driver's tracking
// session, and decides whether the volume is in its initial full synchronisation ("mapping"), which
// turns the synchroniser's digest and unallocated stages on; a partial resynchronisation uses
// neither. The stage switches live as long as the connector, so what one replicator did to them is
// seen by the next connection. Connects of one connector are made one at a time.
#include <atomic>
#include <cstdint>
#include <memory>

#include "async/async-timers.h"
#include "guest/volume/sync/volume-synchronizer.h"
#include "guest/volume/volume-info.h"
#include "guest/volume/volume-metrics.h"
#include "guest/volume/volume-replicator-interfaces.h"
#include "replication/traffic-allocator.h"
#include "win-guest/filter/filter-connector.h"

namespace vyr::guest {

class VolumeReplicatorConnector final : public IVolumeReplicatorConnector {
public:
    // Both stage switches start on, with the volume's capacity as their limit.
    VolumeReplicatorConnector(VolumeInfo volume, std::uint64_t digestRequestTimeoutSeconds,
                              VolumeReplicationState state, std::shared_ptr<IAsyncTimers> timers,
                              std::shared_ptr<IFilterConnector> filterConnector,
                              std::shared_ptr<IVolumeSyncUnallocatedCheckers> unallocatedCheckers,
                              std::shared_ptr<IVolumeSyncBlockDeviceReaders> blockDeviceReaders,
                              std::shared_ptr<IAsyncTrafficAllocator> allocator,
                              std::shared_ptr<IVolumeSyncQuotaTracker> quotaTracker,
                              std::shared_ptr<VolumeReplicatorMetrics> metrics);

    AsyncTask<Connection> Connect(std::shared_ptr<IVolumeSyncDigestSource> digestSource,
                                  IVolumeReplicator::SynchronizationConfig config) override;

    const VolumeReplicationState& State() const noexcept { return mState; }
    const SyncStageSwitches& Switches() const noexcept { return mSwitches; }

private:
    const VolumeInfo mVolume;
    const std::uint64_t mDigestRequestTimeoutSeconds;
    VolumeReplicationState mState;
    const std::shared_ptr<IAsyncTimers> mTimers;
    const std::shared_ptr<IFilterConnector> mFilterConnector;
    const std::shared_ptr<IVolumeSyncUnallocatedCheckers> mUnallocatedCheckers;
    const std::shared_ptr<IVolumeSyncBlockDeviceReaders> mBlockDeviceReaders;
    const std::shared_ptr<IAsyncTrafficAllocator> mAllocator;
    const std::shared_ptr<IVolumeSyncQuotaTracker> mQuotaTracker;
    const std::shared_ptr<VolumeReplicatorMetrics> mMetrics;
    const SyncStageSwitches mSwitches;
    // Set by a replicator of this connector that resumed a full synchronisation after the
    // connection had chosen a partial one; taken into the state by the next Connect.
    const std::shared_ptr<std::atomic<bool>> mFullSyncResumed =
        std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vyr::guest
