#pragma once
// The synchroniser's first stage: scans the volume for the regions the filter driver holds dirty,
// cuts them into pieces of at most 1 MiB that never cross a 1 MiB boundary of the disk, registers
// the pieces with the driver (which gives each an item id) and fills free items with them. Items
// that come back to the pool are dropped in the driver and reused; items it cannot fill wait five
// seconds before it looks again.
//
// Every registration the driver grants either ends in an item or is dropped again at once, so the
// driver never keeps a registration nobody will clean, tag or drop.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "async/async-task.h"
#include "async/async-timers.h"
#include "async/unit.h"
#include "filter-api/records.h"
#include "guest/volume/sync/volume-sync-item.h"
#include "guest/volume/sync/volume-sync-metrics.h"
#include "guest/volume/volume-info.h"
#include "win-guest/filter/filter-connection.h"

namespace vyr::guest {

class VolumeSyncDirtyItemsCollector {
public:
    static constexpr std::uint64_t kMaxItemSize = 0x100000;
    static constexpr std::size_t kMaxRegionsPerRequest = 32;
    static constexpr std::uint64_t kRetryDelayMs = 5000;

    VolumeSyncDirtyItemsCollector(VolumeInfo volume, std::shared_ptr<VolumeSyncQueue> poolQueue,
                                  std::shared_ptr<IVolumeSyncSource> source,
                                  std::shared_ptr<VolumeSyncQueue> outputQueue,
                                  std::unique_ptr<IAsyncTimer> timer,
                                  std::shared_ptr<IVolumeSyncQuotaTracker> quotaTracker,
                                  bool requestDataFlags, VolumeSyncCounters counters);
    // Gives back the quota acquired and not yet handed to an item.
    ~VolumeSyncDirtyItemsCollector();
    VolumeSyncDirtyItemsCollector(const VolumeSyncDirtyItemsCollector&) = delete;
    VolumeSyncDirtyItemsCollector& operator=(const VolumeSyncDirtyItemsCollector&) = delete;

    // The stage task "collect-dirty-items"; ends only by an error or Interrupt.
    AsyncTask<Unit> Run();
    // Lets items come back in rounds: the collector takes items from the pool once every one of
    // the `items` in circulation is back there, except those that may stay away long (waiting five
    // seconds in its own retry queue, or the number `parkedElsewhere` tells: items waiting for the
    // target). The driver then gets one drop and one registration per round instead of one per
    // returning item. Whoever changes what `parkedElsewhere` counts wakes the pool queue. Call
    // before Run.
    void GatherRounds(std::uint64_t items, std::function<std::uint64_t()> parkedElsewhere);

private:
    AsyncTask<Unit> ProcessLoop();
    AsyncTask<Unit> RetryLoop();
    // Forgets and drops in the driver the registrations of items back from the pipeline.
    void DropItems(VolumeSyncItemBatch& batch);
    // Moves the items whose read failed from `batch` to the retry queue: they wait the retry delay
    // before they are filled again.
    AsyncTask<Unit> ParkFailedReads(VolumeSyncItemBatch& batch);
    // Fills items taken from `free` (at most all of them).
    AsyncTask<VolumeSyncItemBatch> GetDirtyRegions(VolumeSyncItemBatch& free);
    void QueryRegions();
    void SplitRegions(std::size_t want);
    // Moves pieces from the front of the ready list, bounded by `limit`, 32 and the quota held.
    std::size_t TakeRegions(std::array<filter_api::SyncRegion, kMaxRegionsPerRequest>& taken,
                            std::size_t limit);
    bool InFlight(std::uint64_t offset) const;
    bool FinishedSinceQuery(std::uint64_t offset) const;
    void AddInFlight(std::uint64_t offset);
    void RemoveInFlight(std::uint64_t offset);

    const VolumeInfo mVolume;
    const std::shared_ptr<VolumeSyncQueue> mInputQueue;
    const std::shared_ptr<IVolumeSyncSource> mSource;
    const std::shared_ptr<VolumeSyncQueue> mOutputQueue;
    const std::shared_ptr<VolumeSyncQueue> mRetryQueue;
    const std::unique_ptr<IAsyncTimer> mTimer;
    const std::shared_ptr<IVolumeSyncQuotaTracker> mQuotaTracker;
    const bool mRequestDataFlags;
    const VolumeSyncCounters mCounters;
    std::vector<std::uint64_t> mInFlightOffsets;  // sorted, no duplicates
    // Pieces whose item came back since the last query while the part of its answer not yet cut
    // held them (sorted, no duplicates; at most the items that were out then). That answer holds
    // them as dirty only because their item was on its way: they are left to the next query, which
    // sees what the driver holds now.
    std::vector<std::uint64_t> mFinishedOffsets;
    std::uint64_t mCursor = 0;
    std::vector<filter_api::SyncRegion> mDirtyRegions;
    std::vector<filter_api::SyncRegion> mReadyRegions;
    std::uint64_t mQuotaHeld = 0;
    // Whether the items queued in the pool make a round; empty: every returning batch is used.
    std::function<bool(std::uint64_t)> mRoundReady;
    std::atomic<std::uint64_t> mParkedForRetry{0};  // items on their way through the retry queue
};

}  // namespace vyr::guest
