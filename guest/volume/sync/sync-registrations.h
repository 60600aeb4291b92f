#pragma once
// The driver's view for one synchroniser, with a record of the registrations it holds: every item id
// the driver granted to the synchroniser's stages and that none of them has dropped since. A
// registration ends only when it is dropped (cleaning and tagging leave it in the driver), so once
// the stages have stopped, the record names exactly the registrations still to drop, wherever their
// items ended up (between the stages, inside one, or already freed).
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "filter-api/records.h"
#include "win-guest/filter/filter-connection.h"

namespace vyr::guest {

class VolumeSyncRegistrations final : public IVolumeSyncSource {
public:
    explicit VolumeSyncRegistrations(std::shared_ptr<IVolumeSyncSource> source);

    std::uint64_t GetDirtyRegions(std::uint64_t startOffset,
                                  std::span<filter_api::SyncRegion> out) override;
    std::uint64_t BeginSyncRegions(std::uint64_t flags, std::span<const filter_api::SyncRegion> regions,
                                   std::span<filter_api::SyncItem> out) override;
    std::uint64_t CleanSyncRegions(std::span<std::uint64_t> ids) override;
    std::uint64_t DropSyncRegions(std::span<std::uint64_t> ids) override;
    std::uint64_t SendSyncItemTags(std::span<std::uint64_t> ids) override;

    // The ids granted and not dropped, in increasing order. The driver may have let some of them go
    // by itself (a write touched the region, or a newer registration took its place); dropping
    // those again does nothing.
    std::vector<std::uint64_t> Held() const;
    // Drops every registration held, as many ids per request as the driver takes; the ids of a
    // request that failed or that the driver answered only in part go again while each round
    // drops some. Throws the first driver error when ids are still held at the end.
    void DropAll();

private:
    const std::shared_ptr<IVolumeSyncSource> mSource;
    mutable std::mutex mMutex;
    std::set<std::uint64_t> mHeld;  // guarded by mMutex; the driver never grants an id twice
};

}  // namespace vyr::guest
