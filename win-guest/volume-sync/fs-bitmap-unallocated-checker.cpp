/*
 * Decides which byte ranges of a mounted volume touch clusters in use, so that a caller can leave
 * out data the file system does not hold. Construction fixes the volume's geometry, and later
 * replies are compared with it. A batch is answered in two passes: the first converts items to
 * cluster ranges and settles those the cache covers, the second sorts the rest and fills the cache
 * once per group. Cluster numbers count from the start of the volume, while the bitmap counts from
 * the data area, so the first data cluster is subtracted for a request and added back to its
 * reply. The asynchronous wrapper builds the checker lazily and runs it inline.
 */
#include "win-guest/volume-sync/fs-bitmap-unallocated-checker.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "filter-api/wire.h"
#include "win-guest/filter/device-ioctl-ipc.h"
#include "win-guest/filter/device-utils.h"
#include "win-guest/filter/win-ioctl.h"

namespace vyr::guest {

std::string SyncItemText(std::uint64_t id, std::uint64_t offset, std::uint64_t size) {
    // A 64-bit value prints as at most 16 hex digits plus the terminator, so 24 bytes cannot be
    // exceeded.
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(offset));
    return "id: " + std::to_string(id) + ", offset: 0x" + hex + ", size: " + std::to_string(size);
}

}  // namespace vyr::guest

namespace vyr::win_daemon {
namespace {

constexpr int kLogWarningLevel = 2;
constexpr int kLogInfoLevel = 3;
constexpr int kLogVerboseLevel = 4;

// The head of a bitmap reply: the starting cluster the file system used, then the clusters from
// it to the end of the volume.
constexpr std::uint64_t kBitmapHeaderSize = 16;
// The construction's request: the head and 8 bytes of bits.
constexpr std::uint64_t kProbeReplySize = 24;
// Room for 1024 clusters beyond a window.
constexpr std::uint64_t kBitmapSlack = 128;

std::string ItemText(const guest::UnallocatedCheckItem& item) {
    return guest::SyncItemText(item.id, item.offset, item.size);
}

[[noreturn]] void ThrowIncomplete() {
    VYR_THROW("Failed to read bitmap: incomplete FSCTL response.");
}

}  // namespace

FsBitmapUnallocatedChecker::FsBitmapUnallocatedChecker(std::string name, std::u16string volumePath)
    : mName(std::move(name)), mVolumePath(std::move(volumePath)) {
    const win_guest::FsLayoutInfo layout = win_guest::DeviceGetFsLayout(mVolumePath);
    // Must come before the remainder and the division below, which would otherwise divide by zero.
    if (layout.clusterSize == 0) {
        VYR_THROW("Failed to read bitmap: invalid system cluster size.");
    }
    if (layout.dataAreaOffset % layout.clusterSize != 0) {
        VYR_THROW("Failed to read bitmap: data area start offset is not aligned to cluster size.");
    }
    // The offset between the two numberings: with a data area at 0x100000 and 4096-byte clusters
    // this is 256, so bit 0 of the bitmap describes volume cluster 256. The alignment check above
    // makes the division exact.
    mFirstDataCluster = layout.dataAreaOffset / layout.clusterSize;
    // The trailing zero count is the base-2 logarithm only for a power of two: 4096 gives 12, but
    // so does 12288. The check that follows rejects the latter before the shift is used.
    mClusterShift = static_cast<std::uint8_t>(std::countr_zero(layout.clusterSize));
    if (!std::has_single_bit(layout.clusterSize)) {
        VYR_THROW("Failed to read bitmap: invalid file system cluster size. Cluster size " +
                  std::to_string(layout.clusterSize) + " is not a power of two");
    }

    WinHandle volume = win_guest::OpenDeviceRwShared(mVolumePath);
    const std::uint64_t startingLcn = 0;
    std::uint8_t reply[kProbeReplySize] = {};
    const auto [bytes, more] =
        win_guest::SendIoctlIterated(*volume.Get(), win_guest::kGetVolumeBitmap, &startingLcn,
                                     sizeof startingLcn, reply, sizeof reply);
    // Only the size in the head is wanted, so it does not matter that the reply has bits for just
    // 64 clusters.
    static_cast<void>(more);
    if (bytes < kProbeReplySize) {
        ThrowIncomplete();
    }
    // The second field of the head counts clusters from the reply's start to the end of the
    // volume; as the request starts at cluster 0, that is the whole bitmap.
    const std::uint64_t totalClusters = filter_api::LoadU64(reply + 8);
    // A size that runs past 64 bits of clusters describes no volume.
    if (__builtin_add_overflow(mFirstDataCluster, totalClusters, &mVolumeEnd)) {
        VYR_THROW("Failed to read bitmap: invalid volume geometry. Total clusters: " +
                  std::to_string(totalClusters));
    }
    GetLoggerFrontend().LogFormat(
        kLogInfoLevel,
        "[%1%] [VolumeBitmap] Bitmap reader: first data cluster: %2%, cluster size: %3%, total "
        "clusters: %4%",
        mName, mFirstDataCluster, layout.clusterSize, mVolumeEnd);
}

// Results are written by the item's position in the batch, whatever order the items are examined
// in. An exception from a bitmap request leaves the call at once: groups already answered keep
// their results and the other entries stay true.
void FsBitmapUnallocatedChecker::CheckItems(guest::UnallocatedCheckBatch& batch,
                                            std::span<bool> result) {
    if (result.size() < batch.count) {
        VYR_THROW("Failed to read bitmap: request and result sizes mismatch.");
    }
    // Allocated is the default, so a path that skips an item need only log and move on. Entries
    // turn false only where the bitmap showed no cluster in use.
    std::fill_n(result.begin(), batch.count, true);
    // Drops what an earlier call left behind, including one that ended in an exception.
    mPending.clear();
    LoggerFrontendBase& log = GetLoggerFrontend();
    const std::uint64_t clusterSize = std::uint64_t{1} << mClusterShift;

    const guest::UnallocatedCheckNode* node = batch.first;
    for (std::size_t i = 0; i < batch.count; ++i, node = node->next) {
        if (node == nullptr) {
            throw std::logic_error("A sync item batch holds fewer items than its count");
        }
        const guest::UnallocatedCheckItem& item = node->item;
        // The range is widened to whole clusters: the start rounds down, the end rounds up and is
        // exclusive. With 4096-byte clusters, offset 0x2800 and size 0x1000 end at byte 0x3800,
        // giving first 2 and end 4, so clusters 2 and 3 are checked.
        const std::uint64_t first = item.offset >> mClusterShift;
        std::uint64_t endByte = 0;
        const bool overflows = __builtin_add_overflow(item.offset, item.size, &endByte);
        const std::uint64_t end =
            (endByte >> mClusterShift) + ((endByte & (clusterSize - 1)) != 0 ? 1 : 0);
        // The overflow test comes first because a wrapped end makes the difference meaningless.
        // The size limit lets any item that gets past here fit in one window.
        if (overflows || end - first > kWindowClusters) {
            log.LogFormat(kLogWarningLevel,
                          "[%1%] [VolumeBitmap] Skipping item %2% because it's too large to be "
                          "checked;",
                          mName, ItemText(item));
            continue;
        }
        // Clusters ahead of the data area have no bit in the bitmap, and subtracting the first
        // data cluster from them in PopulateCache would wrap.
        if (first < mFirstDataCluster) {
            log.LogFormat(kLogVerboseLevel,
                          "[%1%] [VolumeBitmap] Skipping item %2%, because it starts before the "
                          "data area",
                          mName, ItemText(item));
            continue;
        }
        if (CacheCovers(first, end)) {
            result[i] = AnyAllocated(first, end);
            log.LogFormat(kLogVerboseLevel,
                          "[%1%] [VolumeBitmap] Found item %2% in cache, allocated: %3%", mName,
                          ItemText(item), result[i] ? 1 : 0);
            continue;
        }
        // The batch position travels with the range because the sort below loses the original
        // order.
        mPending.push_back({i, first, end, item});
    }
    if (mPending.empty()) {
        return;
    }
    std::sort(mPending.begin(), mPending.end(),
              [](const Pending& a, const Pending& b) { return a.first < b.first; });

    for (std::size_t from = 0; from < mPending.size();) {
        const std::uint64_t lo = mPending[from].first;
        if (lo >= mVolumeEnd) {
            // The file system refuses a bitmap that starts at or past its last cluster, and the
            // list is sorted: none of the remaining items can be examined.
            for (std::size_t k = from; k < mPending.size(); ++k) {
                LogNotObtained(mPending[k].item);
            }
            break;
        }
        std::uint64_t hi = mPending[from].end;
        // A group starts with one item whatever its size, so the outer loop always advances. For
        // ranges [10, 20), [100, 200) and [70000, 70010), the first two share a request; the third
        // would stretch the span to 70000 clusters, above 65536, and starts a new group.
        std::size_t to = from + 1;
        // Sorted by start, so lo stays the group's lowest cluster.
        while (to < mPending.size() && std::max(hi, mPending[to].end) - lo <= kWindowClusters) {
            hi = std::max(hi, mPending[to].end);
            ++to;
        }
        PopulateCache(lo, hi, to - from);
        for (std::size_t k = from; k < to; ++k) {
            const Pending& entry = mPending[k];
            // Coverage is tested again because the reply may stop short of the range, for example
            // when an item runs past the end of the volume.
            if (CacheCovers(entry.first, entry.end)) {
                result[entry.index] = AnyAllocated(entry.first, entry.end);
                log.LogFormat(kLogVerboseLevel,
                              "[%1%] [VolumeBitmap] Checked item %2%, allocated: %3%", mName,
                              ItemText(entry.item), result[entry.index] ? 1 : 0);
            } else {
                LogNotObtained(entry.item);
            }
        }
        from = to;
    }
}

void FsBitmapUnallocatedChecker::PopulateCache(std::uint64_t lo, std::uint64_t hi,
                                               std::uint64_t count) {
    // The cache is invalid from here until the last line: the buffer its pointer refers to is
    // about to be overwritten and may be reallocated, and any throw below must not leave the old
    // range looking usable.
    mCacheValid = false;
    WinHandle volume = win_guest::OpenDeviceRwShared(mVolumePath);
    const std::uint64_t clusterSize = std::uint64_t{1} << mClusterShift;
    // Rounded up to a multiple of 8 so that the division by 8 below yields whole bytes. A span of
    // up to 65536 clusters asks for 65536, which makes the buffer 16 + 8192 + 128 = 8336 bytes.
    const std::uint64_t window = (std::max(hi - lo, kWindowClusters) + 7) & ~std::uint64_t{7};
    const std::uint64_t startingLcn = lo - mFirstDataCluster;
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.LogFormat(kLogVerboseLevel,
                  "[%1%] [VolumeBitmap] Retrieving for %2% items, cluster size: %3%, starting "
                  "cluster: %4%, cluster count: %5%",
                  mName, count, clusterSize, lo, window);

    mBitmapBuffer.assign(kBitmapHeaderSize + window / 8 + kBitmapSlack, 0);
    const auto [bytes, more] = win_guest::SendIoctlIterated(
        *volume.Get(), win_guest::kGetVolumeBitmap, &startingLcn, sizeof startingLcn,
        mBitmapBuffer.data(), mBitmapBuffer.size());
    static_cast<void>(more);
    if (bytes < kBitmapHeaderSize) {
        ThrowIncomplete();
    }
    // The start is taken from the reply, not from the request, because the file system may round
    // it down. The slack in the buffer keeps the end of the window covered when that happens.
    const std::uint64_t returnedLcn = filter_api::LoadU64(mBitmapBuffer.data());
    const std::uint64_t bitmapSize = filter_api::LoadU64(mBitmapBuffer.data() + 8);
    const std::uint64_t returnedStart = returnedLcn + mFirstDataCluster;
    const std::uint64_t bitsHeld =
        (std::min<std::uint64_t>(bytes, mBitmapBuffer.size()) - kBitmapHeaderSize) * 8;
    // The head's size runs to the end of the volume, not to the end of the reply, so the smaller
    // count wins. A full 8336-byte buffer holds 66560 bits; with 800000 clusters left 66560 are
    // cached, with 500 left only 500.
    const std::uint64_t cached = std::min(bitmapSize, bitsHeld);
    log.LogFormat(kLogVerboseLevel,
                  "[%1%] [VolumeBitmap] Retrieved for %2% items, cluster size: %3%, starting "
                  "cluster: %4%, cluster count: %5%, clusters left: %6%",
                  mName, count, clusterSize, returnedStart, cached, bitmapSize);

    std::uint64_t received = 0;
    // Sums that wrap are no geometry at all: they never match.
    const bool wraps =
        returnedStart < returnedLcn || __builtin_add_overflow(returnedStart, bitmapSize, &received);
    // Start plus remaining clusters must land on the end found at construction, wherever the
    // window begins: start 200000 with 800000 left matches an end of 1000000. A volume whose size
    // has changed since then fails here.
    if (wraps || received != mVolumeEnd) {
        VYR_THROW("Failed to read bitmap: invalid volume geometry. Expected: " +
                  std::to_string(mVolumeEnd) +
                  ". Received: " + std::to_string(returnedStart + bitmapSize));
    }
    // Points into mBitmapBuffer, so it holds only until the next fill.
    mCached = {mBitmapBuffer.data() + kBitmapHeaderSize, cached, 0};
    mCacheStart = returnedStart;
    mCacheEnd = returnedStart + cached;
    mCacheValid = true;
}

void FsBitmapUnallocatedChecker::LogNotObtained(const guest::UnallocatedCheckItem& item) const {
    GetLoggerFrontend().LogFormat(
        kLogVerboseLevel,
        "[%1%] [VolumeBitmap] Skipping item %2%: couldn't obtain fs bitmap information", mName,
        ItemText(item));
}

// Both ends must lie inside the cached range; a partial overlap counts as not covered.
bool FsBitmapUnallocatedChecker::CacheCovers(std::uint64_t first, std::uint64_t end) const {
    return mCacheValid && first >= mCacheStart && end <= mCacheEnd;
}

// Bits are read from the lowest of each byte upwards, and a set bit means in use. With the cache
// starting at 1000, cluster 1013 is bit 13: byte 1, bit 5. An empty range yields false.
bool FsBitmapUnallocatedChecker::AnyAllocated(std::uint64_t first, std::uint64_t end) const {
    for (std::uint64_t c = first; c < end; ++c) {
        const std::uint64_t k = c - mCacheStart + mCached.bitOffset;
        if ((mCached.bits[k / 8] >> (k % 8)) & 1) {
            return true;
        }
    }
    return false;
}

AsyncFsBitmapUnallocatedChecker::AsyncFsBitmapUnallocatedChecker(
    std::shared_ptr<const guest::VolumeSyncVolumeInfo> volume)
    : mVolume(std::move(volume)) {
}

// The batch and the storage behind `result` are held by reference, so the caller must keep both
// alive until the task finishes.
AsyncTask<Unit> AsyncFsBitmapUnallocatedChecker::CheckItems(guest::UnallocatedCheckBatch& batch,
                                                            std::span<bool> result) {
    if (!mChecker) {
        // If the constructor throws, the assignment never happens and the pointer stays null,
        // which is what makes the next call build again.
        mChecker =
            std::make_unique<FsBitmapUnallocatedChecker>(mVolume->logName, mVolume->devicePath);
    }
    mChecker->CheckItems(batch, result);
    co_return;
}

std::unique_ptr<guest::IVolumeSyncUnallocatedChecker> AsyncFsBitmapUnallocatedCheckers::Create(
    std::shared_ptr<const guest::VolumeSyncVolumeInfo> volume) {
    return std::make_unique<AsyncFsBitmapUnallocatedChecker>(std::move(volume));
}

}  // namespace vyr::win_daemon
