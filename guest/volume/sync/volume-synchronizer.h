#pragma once
// Brings one volume back in step with its replica while its traffic is DIRTY: one run is a pass of
// five stages, each a task, connected by queues of items:
//
//   pool -> collector -> [unallocated cleaner] -> [digest fetcher] -> region reader -> sender -> pool
//
// The optional stages exist while their switches are on. Every middle stage also holds the pool
// queue, to hand back items that need no transfer. The synchroniser owns the 16 items of the pass,
// allocated here once and recycled.
//
// The volume replicator creates a synchroniser when the traffic turns DIRTY, runs it in a task whose
// interruption context is Interruption(), and stops and retires it (Retire) when the traffic turns
// CLEAN or when it replaces it while the traffic stays DIRTY; only in the second case does the
// retired sender still serve tags.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "async/async-mpsc-event.h"
#include "async/async-task.h"
#include "async/async-timers.h"
#include "async/interruption-context.h"
#include "async/unit.h"
#include "guest/volume/sync/digest-fetcher.h"
#include "guest/volume/sync/dirty-items-collector.h"
#include "guest/volume/sync/item-sender.h"
#include "guest/volume/sync/region-reader.h"
#include "guest/volume/sync/sync-registrations.h"
#include "guest/volume/sync/sync-stage-switch.h"
#include "guest/volume/sync/unallocated-cleaner.h"
#include "guest/volume/sync/volume-sync-item.h"
#include "guest/volume/sync/volume-sync-metrics.h"
#include "guest/volume/sync/volume-sync-quota-tracker.h"
#include "guest/volume/volume-info.h"
#include "replication/traffic-allocator.h"
#include "win-guest/filter/filter-connection.h"
#include "win-guest/filter/volume-device-reader.h"
#include "win-guest/volume-sync/volume-sync-checker.h"

namespace vyr::guest {

struct SyncStageSwitches {
    std::shared_ptr<SyncStageSwitch> digest;
    std::shared_ptr<SyncStageSwitch> unallocated;
};

class VolumeSynchronizer : public std::enable_shared_from_this<VolumeSynchronizer> {
public:
    static constexpr std::size_t kItemCount = 16;

    enum RunState : std::uint32_t {
        kNotStarted = 0,
        kRunning = 1,
        kStopping = 2,         // stopped while it ran, or after
        kStoppedBeforeRun = 3  // stopped before it could run: it never will
    };

    // Builds the stages and opens the volume's block-device reader. Only inside a task: the
    // synchroniser's interruption context is a child of the constructing task's.
    VolumeSynchronizer(VolumeInfo volume, std::uint64_t digestRequestTimeoutSeconds,
                       IAsyncTimers& timers, IVolumeSyncUnallocatedCheckers& checkers,
                       std::shared_ptr<IVolumeSyncSource> source,
                       std::shared_ptr<IVolumeSyncDigestSource> digestSource,
                       IVolumeSyncBlockDeviceReaders& readers,
                       std::shared_ptr<IAsyncTrafficAllocator> allocator,
                       std::shared_ptr<IVolumeSyncQuotaTracker> quotaTracker,
                       SyncStageSwitches switches, std::shared_ptr<VolumeSyncMetrics> metrics);
    // The finished event must have no waiter.
    ~VolumeSynchronizer();
    VolumeSynchronizer(const VolumeSynchronizer&) = delete;
    VolumeSynchronizer& operator=(const VolumeSynchronizer&) = delete;

    // One pass: ends only when it is cancelled (Interrupt) or a stage fails (its error).
    AsyncTask<Unit> Run();

    // Hand the target's replica information to the pass; dropped without a digest fetcher.
    AsyncTask<Unit> PutDigests(std::uint32_t hashingAlgorithm, std::span<const DigestEntry> entries);
    AsyncTask<Unit> PutAllocatedBlocks(AllocatedBlocksMap map);

    // The volume replicator collects an item's data when its tag arrives through the ring.
    VolumeSyncItemSender& Sender() noexcept { return *mSender; }

    // The context that stops a pass ("volume-sync-active").
    const InterruptionContextRef& Interruption() const noexcept { return mInterruption; }
    // The run state, driven by the volume replicator: 0 -> 1 when it runs the pass.
    bool TryBeginRun() noexcept;
    // Stops the pass: sets the finished event when it never ran, interrupts it when it runs.
    void Stop() noexcept;
    // Whether Stop came before any run. A runner that took the synchroniser just before it was
    // stopped and replaced (or dropped) fails TryBeginRun then and simply looks for the next one.
    bool StoppedBeforeRun() const noexcept {
        return mRunState.load(std::memory_order_acquire) == kStoppedBeforeRun;
    }
    // Set when the pass ended (or by Stop before it ran).
    AsyncMpscEvent& Finished() noexcept { return mFinished; }

    // Hands over what a synchroniser replaced while the traffic stays DIRTY still owes: the items
    // waiting in its sender for their tags, which are on their way through the ring. Everything
    // else goes at once: the items between the stages and in the pool are freed with their quota,
    // and the stages other than the sender and the digest fetcher (which may still be handed the
    // target's answers) let go of what they hold, the collector's unused quota included. Every
    // registration the pass still holds in the driver is dropped (DropRegistrations), those of
    // the waiting items too: their tags are queued already. Yields the sender while an item waits
    // in it, else null. Only once the pass has ended or was stopped before it ran.
    AsyncTask<std::shared_ptr<VolumeSyncItemSender>> Retire();

    bool HasCleaner() const noexcept { return mCleaner != nullptr; }
    bool HasFetcher() const noexcept { return mFetcher != nullptr; }
    const std::shared_ptr<VolumeSyncQueue>& PoolQueue() const noexcept { return mPoolQueue; }

private:
    // Drops in the driver every registration the pass was granted and did not drop, wherever its
    // item is now (an item a stage held when the pass ended is freed with the stage's frame), so
    // that the driver, whose table of registrations is small, never keeps one that nobody will
    // clean, tag or drop. Their regions stay dirty for the next scan. A failure is logged.
    void DropRegistrations() noexcept;

    const VolumeInfo mVolume;
    const std::shared_ptr<VolumeSyncMetrics> mMetrics;
    // The driver as the stages see it, with the registrations the pass holds.
    std::shared_ptr<VolumeSyncRegistrations> mRegistrations;
    std::shared_ptr<VolumeSyncQueue> mPoolQueue;
    // Every queue between the stages, the pool first.
    std::vector<std::shared_ptr<VolumeSyncQueue>> mQueues;
    std::shared_ptr<VolumeSyncDirtyItemsCollector> mCollector;
    std::shared_ptr<VolumeSyncUnallocatedCleaner> mCleaner;
    std::shared_ptr<VolumeSyncDigestFetcher> mFetcher;
    // Kept to settle the target's answers that arrive while there is no fetcher to take them.
    std::shared_ptr<SyncStageSwitch> mDigestSwitch;
    std::shared_ptr<VolumeSyncRegionReader> mReader;
    std::shared_ptr<VolumeSyncItemSender> mSender;
    InterruptionContextRef mInterruption;
    std::atomic<std::uint32_t> mRunState{kNotStarted};
    AsyncMpscEvent mFinished;
};

}  // namespace vyr::guest
