/*
 * Combines what the filter driver reports at connection time with the state left by earlier
 * connections, and yields a new replicator plus a snapshot of the updated state. Connect works in
 * a fixed order: block size check, resumed-synchronisation flag, session comparison, stage
 * switches, dirty query. Later steps build on or override earlier ones, so moving one changes the
 * outcome. The switches and the flag are shared with the replicators, which is how their progress
 * reaches the next Connect.
 */
#include "guest/volume/volume-replicator-connector.h"

#include <filesystem>

#include "common/logging/file-status.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "guest/guest-error.h"
#include "guest/volume/volume-replicator.h"

namespace vyr::guest {

VolumeReplicatorConnector::VolumeReplicatorConnector(
    VolumeInfo volume, std::uint64_t digestRequestTimeoutSeconds, VolumeReplicationState state,
    std::shared_ptr<IAsyncTimers> timers, std::shared_ptr<IFilterConnector> filterConnector,
    std::shared_ptr<IVolumeSyncUnallocatedCheckers> unallocatedCheckers,
    std::shared_ptr<IVolumeSyncBlockDeviceReaders> blockDeviceReaders,
    std::shared_ptr<IAsyncTrafficAllocator> allocator,
    std::shared_ptr<IVolumeSyncQuotaTracker> quotaTracker,
    std::shared_ptr<VolumeReplicatorMetrics> metrics)
    : mVolume(std::move(volume)),
      mDigestRequestTimeoutSeconds(digestRequestTimeoutSeconds),
      mState(std::move(state)),
      mTimers(std::move(timers)),
      mFilterConnector(std::move(filterConnector)),
      mUnallocatedCheckers(std::move(unallocatedCheckers)),
      mBlockDeviceReaders(std::move(blockDeviceReaders)),
      mAllocator(std::move(allocator)),
      mQuotaTracker(std::move(quotaTracker)),
      mMetrics(std::move(metrics)),
      mSwitches{std::make_shared<SyncStageSwitch>(mVolume.GetCapacity(), 0),
                std::make_shared<SyncStageSwitch>(mVolume.GetCapacity(), 0)} {
}

AsyncTask<IVolumeReplicatorConnector::Connection> VolumeReplicatorConnector::Connect(
    std::shared_ptr<IVolumeSyncDigestSource> digestSource,
    IVolumeReplicator::SynchronizationConfig config) {
    auto& log = GetLoggerFrontend();
    const std::string& name = mVolume.GetName();
    std::unique_ptr<IFilterConnection> opened =
        co_await mFilterConnector->Connect(name, mVolume.GetPath(), VolumeReplicator::kRingCapacity);
    std::shared_ptr<IFilterConnection> connection = std::move(opened);

    const std::uint64_t driverBlockSize = connection->GetBlockSize();
    const std::uint64_t agentBlockSize = mVolume.GetBlockSize();
    // Checked before mState or the resumed flag is touched, so a refused connection leaves both as
    // they were. A driver at 16384 with an agent at 4096 throws here.
    if (driverBlockSize != agentBlockSize) {
        GuestError::Throw(
            GuestErrorCode::InvalidFilterState,
            "Block size mismatch between filter driver and VYR agent for volume" +
                QuotePath(std::filesystem::path(ToUtf8Lenient(mVolume.GetPath()))) +
                ". Filter driver block size: " + std::to_string(driverBlockSize) +
                ". VYR agent block size: " + std::to_string(agentBlockSize) + ".",
            VYR_HERE);
    }

    // A full synchronisation the previous replicator resumed is under way as if this connector had
    // started it (unless the driver's session changed since).
    if (mFullSyncResumed->exchange(false, std::memory_order_acq_rel)) {
        // Must precede the session comparison, so that a changed session wipes the value again.
        // The exchange also clears the flag, so one resumption is taken once.
        mState.mappingActive = true;
    }
    const std::string session = connection->GetSessionId().ToString();
    if (session != mState.session) {
        if (!mState.session.empty()) {
            log.LogFormat(kLogInfo,
                          "[%1%] [VolumeReplicator] Session id changed from '%2%' to '%3%'; "
                          "resetting state",
                          name, mState.session, session);
        }
        // Mapping belongs to one session: mappingActive falls back to false and the dirty query
        // below decides afresh. An empty stored session comes here too, without the log line.
        mState = VolumeReplicationState{};
        mState.session = session;
    }

    SyncStageSwitch& digest = *mSwitches.digest;
    SyncStageSwitch& unallocated = *mSwitches.unallocated;
    // Both must be off: with digests off but unallocated on, a full synchronisation still has
    // work. A new connector starts with both on, so a mappingActive given to the constructor
    // survives if the session matches.
    if (!digest.IsOn() && !unallocated.IsOn()) {
        mState.mappingActive = false;
    }
    if (!mState.mappingActive) {
        // Not asked while mapping is active: an interrupted full synchronisation may have cleaned
        // some blocks, and the volume, no longer wholly dirty, would drop to a partial pass.
        const std::optional<bool> whole = IsWholeVolumeDirty(*connection);
        if (!whole) {
            log.LogFormat(kLogWarning,
                          "[%1%] [VolumeReplicator] Unable to obtain sync progress; assuming partial "
                          "sync",
                          name);
        } else if (*whole) {
            mState.mappingActive = true;
            log.LogFormat(kLogInfo, "[%1%] [VolumeReplicator] Starting full sync", name);
            // Position 0 turns a stage on and restarts it at the volume's beginning. The
            // configuration is not consulted here; it goes to the replicator.
            digest.current.store(0, std::memory_order_release);
            unallocated.current.store(0, std::memory_order_release);
        }
        if (!mState.mappingActive) {
            digest.SwitchOff();
            unallocated.SwitchOff();
        }
    }

    auto replicator = std::make_unique<VolumeReplicator>(
        mVolume, mDigestRequestTimeoutSeconds, mTimers, std::move(connection),
        std::move(digestSource), mUnallocatedCheckers, mBlockDeviceReaders, mAllocator,
        mQuotaTracker, config, mSwitches, mMetrics, mFullSyncResumed);
    // The caller gets a copy, so a full synchronisation resumed later shows in mState only after
    // the next Connect.
    co_return Connection{std::move(replicator), mState};
}

}  // namespace vyr::guest
