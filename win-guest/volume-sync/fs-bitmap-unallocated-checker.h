#pragma once
// The unallocated checker of a mounted volume: it reads the file system's cluster bitmap with the
// volume-bitmap request in windows of 65536 clusters, keeps the last window, and groups the items
// of a batch so that one request answers every item of a group. An item that cannot be examined
// (too large, before the data area, outside what the file system returned) is always reported
// allocated.
//
// Not thread-safe: one synchroniser awaits a checker at a time. Each request opens and closes its
// own volume handle.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "win-guest/volume-sync/volume-sync-checker.h"

namespace vyr::win_daemon {

class FsBitmapUnallocatedChecker {
public:
    // The clusters one request reads, and the most an item may cover to be examined.
    static constexpr std::uint64_t kWindowClusters = 65536;

    // Learns the volume's cluster layout and its size from the file system. Throws RuntimeException
    // for a layout no bitmap can be read with, or the failure of the volume's requests.
    FsBitmapUnallocatedChecker(std::string name, std::u16string volumePath);
    // The cache points into the checker's own buffer.
    FsBitmapUnallocatedChecker(const FsBitmapUnallocatedChecker&) = delete;
    FsBitmapUnallocatedChecker& operator=(const FsBitmapUnallocatedChecker&) = delete;

    // One entry per item of the batch, in its order; `result` must hold at least batch.count
    // entries and those beyond are left alone.
    void CheckItems(guest::UnallocatedCheckBatch& batch, std::span<bool> result);

    // Replaces the cache with the bitmap from cluster `lo` on (at least up to `hi`); `count` is the
    // number of items it serves, for the log.
    void PopulateCache(std::uint64_t lo, std::uint64_t hi, std::uint64_t count);

    std::uint64_t FirstDataCluster() const { return mFirstDataCluster; }
    std::uint64_t VolumeEnd() const { return mVolumeEnd; }

private:
    struct CachedBitmap {
        const std::uint8_t* bits = nullptr;
        std::uint64_t clusters = 0;
        std::uint64_t bitOffset = 0;
    };
    struct Pending {
        std::size_t index = 0;
        std::uint64_t first = 0;
        std::uint64_t end = 0;
        guest::UnallocatedCheckItem item;
    };

    bool CacheCovers(std::uint64_t first, std::uint64_t end) const;
    // The line for an item left allocated because no bitmap covers it.
    void LogNotObtained(const guest::UnallocatedCheckItem& item) const;
    // Whether any cluster of [first, end) is in use; the cache must cover the range.
    bool AnyAllocated(std::uint64_t first, std::uint64_t end) const;

    std::string mName;
    std::u16string mVolumePath;
    std::uint8_t mClusterShift = 0;
    std::vector<std::uint8_t> mBitmapBuffer;
    CachedBitmap mCached;
    std::uint64_t mCacheStart = 0;
    std::uint64_t mCacheEnd = 0;
    bool mCacheValid = false;
    std::vector<Pending> mPending;
    std::uint64_t mFirstDataCluster = 0;
    std::uint64_t mVolumeEnd = 0;
};

class AsyncFsBitmapUnallocatedChecker final : public guest::IVolumeSyncUnallocatedChecker {
public:
    explicit AsyncFsBitmapUnallocatedChecker(
        std::shared_ptr<const guest::VolumeSyncVolumeInfo> volume);

    // Builds the checker on first use (a failed build is tried again at the next call), then
    // checks on the awaiting thread.
    AsyncTask<Unit> CheckItems(guest::UnallocatedCheckBatch& batch, std::span<bool> result) override;

private:
    std::shared_ptr<const guest::VolumeSyncVolumeInfo> mVolume;
    std::unique_ptr<FsBitmapUnallocatedChecker> mChecker;
};

class AsyncFsBitmapUnallocatedCheckers final : public guest::IVolumeSyncUnallocatedCheckers {
public:
    std::unique_ptr<guest::IVolumeSyncUnallocatedChecker> Create(
        std::shared_ptr<const guest::VolumeSyncVolumeInfo> volume) override;
};

}  // namespace vyr::win_daemon
