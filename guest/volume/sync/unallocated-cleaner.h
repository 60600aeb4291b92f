#pragma once
// The optional stage that spares the transfer of ranges the file system does not use: for items
// the driver reports unchanged since they became dirty, it asks the volume's cluster bitmap whether
// any cluster of the range is in use; a wholly unallocated range is cleaned in the driver and its
// item goes back to the pool unread. Every other item goes on unchanged.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "async/async-task.h"
#include "async/unit.h"
#include "guest/volume/sync/sync-stage-switch.h"
#include "guest/volume/sync/volume-sync-item.h"
#include "guest/volume/sync/volume-sync-metrics.h"
#include "guest/volume/volume-info.h"
#include "win-guest/filter/filter-connection.h"
#include "win-guest/volume-sync/volume-sync-checker.h"

namespace vyr::guest {

class VolumeSyncUnallocatedCleaner {
public:
    VolumeSyncUnallocatedCleaner(VolumeInfo volume, std::shared_ptr<VolumeSyncQueue> poolQueue,
                                 std::unique_ptr<IVolumeSyncUnallocatedChecker> checker,
                                 std::shared_ptr<IVolumeSyncSource> source,
                                 std::shared_ptr<VolumeSyncQueue> inputQueue,
                                 std::shared_ptr<VolumeSyncQueue> outputQueue,
                                 std::shared_ptr<SyncStageSwitch> stageSwitch,
                                 VolumeSyncCounters counters);
    VolumeSyncUnallocatedCleaner(const VolumeSyncUnallocatedCleaner&) = delete;
    VolumeSyncUnallocatedCleaner& operator=(const VolumeSyncUnallocatedCleaner&) = delete;

    // The stage task "clean-unallocated"; ends only by an error or Interrupt.
    AsyncTask<Unit> Run();

private:
    // Acts on one check: entry i of `allocated` belongs to the i-th item of the batch. A driver
    // answer that names another item throws RuntimeException "Output item id mismatch: ...".
    AsyncTask<Unit> ProcessCheckedItems(VolumeSyncItemBatch batch, std::span<const bool> allocated);

    const VolumeInfo mVolume;
    const std::shared_ptr<VolumeSyncQueue> mPoolQueue;
    const std::unique_ptr<IVolumeSyncUnallocatedChecker> mChecker;
    const std::shared_ptr<IVolumeSyncSource> mSource;
    const std::shared_ptr<VolumeSyncQueue> mInputQueue;
    const std::shared_ptr<VolumeSyncQueue> mOutputQueue;
    const std::shared_ptr<SyncStageSwitch> mStageSwitch;
    const VolumeSyncCounters mCounters;
    std::unique_ptr<bool[]> mAllocated;  // one entry per item being checked
    std::size_t mAllocatedSize = 0;
    std::vector<UnallocatedCheckNode> mNodes;
};

}  // namespace vyr::guest
