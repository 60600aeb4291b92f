/*
 * Registers the bytes from 0 to the volume's reported size as one sync item, then has that item
 * cleaned, which must come second because it needs the id that registration hands back.
 */
#include "win-guest/filter/whole-volume-sync.h"

#include <span>

#include "common/exception.h"
#include "filter-api/records.h"

namespace vyr::win_guest {
namespace fa = filter_api;

void MarkWholeVolumeCopied(guest::IFilterConnection& connection) {
    std::uint64_t size = 0;
    // Without a TotalBytes metric the size stays 0 and a zero-length region is sent.
    for (const fa::FilterMetricEntry& metric : connection.GetMetrics()) {
        if (metric.id == static_cast<std::uint64_t>(fa::FilterMetric::TotalBytes)) {
            size = metric.value;
        }
    }
    const fa::SyncRegion region{0, size};
    fa::SyncItem item{};
    if (connection.BeginSyncRegions(0, std::span(&region, 1), std::span(&item, 1)) != 1 ||
        item.itemId == 0) {
        VYR_THROW("the volume was not registered for synchronisation");
    }
    std::uint64_t id = item.itemId;
    // Besides counting one item, the call must leave its id unchanged in `id`.
    if (connection.CleanSyncRegions(std::span(&id, 1)) != 1 || id != item.itemId) {
        VYR_THROW("the volume was not cleaned");
    }
}

}  // namespace vyr::win_guest
