#pragma once
// The synchroniser's last stage. Items whose content the target already holds are cleaned in the
// driver at once; for every other item the driver is asked to put a sync item tag into the volume's
// ring, and the item waits in a table until the tag comes back through the ring and the volume
// replicator collects the item's data (GetItemData), so that the data reaches the target at the
// tag's place in the write stream. Every item ends back in the pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async/async-mutex.h"
#include "async/async-task.h"
#include "async/unit.h"
#include "guest/volume/sync/volume-sync-item.h"
#include "guest/volume/sync/volume-sync-metrics.h"
#include "guest/volume/volume-info.h"
#include "win-guest/filter/filter-connection.h"

namespace vyr::guest {

class VolumeSyncItemSender {
public:
    struct ItemData {
        VolumeSyncItemData data;
        QuotaHolding quota;
        std::uint64_t offset = 0;
    };

    VolumeSyncItemSender(VolumeInfo volume, std::shared_ptr<VolumeSyncQueue> poolQueue,
                         std::shared_ptr<IVolumeSyncSource> source,
                         std::shared_ptr<VolumeSyncQueue> inputQueue, VolumeSyncCounters counters);
    VolumeSyncItemSender(const VolumeSyncItemSender&) = delete;
    VolumeSyncItemSender& operator=(const VolumeSyncItemSender&) = delete;

    // The stage task "send-items"; ends only by an error or Interrupt.
    AsyncTask<Unit> Run();

    // The data of the item whose tag arrived through the ring; the item goes back to the pool.
    // An id that is not waiting throws SystemException (generic 2, "Failed to retrieve data for the
    // item with ID: <id>"); an item without data goes back to the pool and throws RuntimeException
    // with the same text. Any task, any thread.
    AsyncTask<ItemData> GetItemData(std::uint64_t id);
    // The same, but empty when no item waits under `id`.
    AsyncTask<std::optional<ItemData>> TryGetItemData(std::uint64_t id);
    // The ids of the items waiting for their tag, in ascending order.
    AsyncTask<std::vector<std::uint64_t>> RequestedIds();

    // Items waiting for their tag; blocks the calling thread, for tests.
    std::size_t RequestedCountBlocking();

private:
    // Cleans the items in the driver; never throws.
    void CleanItems(VolumeSyncItemBatch& items);
    // Asks for a tag of each item; yields the items no tag will come for.
    AsyncTask<VolumeSyncItemBatch> RequestItems(VolumeSyncItemBatch items);

    const VolumeInfo mVolume;
    const std::shared_ptr<VolumeSyncQueue> mOutputQueue;
    const std::shared_ptr<IVolumeSyncSource> mSource;
    const std::shared_ptr<VolumeSyncQueue> mInputQueue;
    const VolumeSyncCounters mCounters;
    AsyncMutex mMutex;
    // Sorted by id; guarded by mMutex.
    std::vector<std::pair<std::uint64_t, std::unique_ptr<VolumeSyncItem>>> mRequestedItems;
};

}  // namespace vyr::guest
