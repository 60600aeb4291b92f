/*
 * Keeps reusable items filled with the dirty parts of a volume. ProcessLoop takes items from the
 * pool queue, drops their old registrations and has GetDirtyRegions query, cut, reserve quota for
 * and register new pieces, which go on to the output queue. Items that find no work or whose read
 * failed go through the retry queue, and RetryLoop returns them to the pool queue after a delay.
 * While Run is active, ProcessLoop alone touches the region lists, offsets, cursor and held quota,
 * so they have no lock; the loops share only the queues and the atomic mParkedForRetry as changing
 * state.
 */
#include "guest/volume/sync/dirty-items-collector.h"

#include <algorithm>
#include <exception>

#include "async/task-group.h"
#include "async/time-slice.h"
#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"

namespace vyr::guest {

namespace {

// Keeps the list sorted and free of duplicates, which the binary searches below rely on. With {0,
// 0x200000}, adding 0x100000 puts it in the middle, and adding it again changes nothing.
void InsertSorted(std::vector<std::uint64_t>& offsets, std::uint64_t offset) {
    auto at = std::lower_bound(offsets.begin(), offsets.end(), offset);
    if (at == offsets.end() || *at != offset) {
        offsets.insert(at, offset);
    }
}

}  // namespace

namespace sm = sync_metric;

VolumeSyncDirtyItemsCollector::VolumeSyncDirtyItemsCollector(
    VolumeInfo volume, std::shared_ptr<VolumeSyncQueue> poolQueue,
    std::shared_ptr<IVolumeSyncSource> source, std::shared_ptr<VolumeSyncQueue> outputQueue,
    std::unique_ptr<IAsyncTimer> timer, std::shared_ptr<IVolumeSyncQuotaTracker> quotaTracker,
    bool requestDataFlags, VolumeSyncCounters counters)
    : mVolume(std::move(volume)),
      mInputQueue(std::move(poolQueue)),
      mSource(std::move(source)),
      mOutputQueue(std::move(outputQueue)),
      mRetryQueue(std::make_shared<VolumeSyncQueue>()),
      mTimer(std::move(timer)),
      mQuotaTracker(std::move(quotaTracker)),
      mRequestDataFlags(requestDataFlags),
      mCounters(std::move(counters)) {
}

VolumeSyncDirtyItemsCollector::~VolumeSyncDirtyItemsCollector() {
    // With 0x280000 bytes held and two 1 MiB items filled from them, 0x80000 is left to release
    // here; the rest is in the items' own QuotaHolding.
    if (mQuotaHeld != 0) {
        mQuotaTracker->Release(mQuotaHeld);
    }
}

void VolumeSyncDirtyItemsCollector::GatherRounds(std::uint64_t items,
                                                 std::function<std::uint64_t()> parkedElsewhere) {
    // With 16 items in circulation, 3 in the retry queue and 1 parked elsewhere, the round is
    // ready once 12 are queued. The predicate captures this, so the collector has to outlive each
    // wait that uses it.
    mRoundReady = [this, items, parkedElsewhere = std::move(parkedElsewhere)](std::uint64_t queued) {
        std::uint64_t away = mParkedForRetry.load();
        if (parkedElsewhere) {
            away += parkedElsewhere();
        }
        return queued + away >= items;
    };
}

AsyncTask<Unit> VolumeSyncDirtyItemsCollector::Run() {
    TaskGroup group;
    group.Launch([this] { return ProcessLoop(); }, "collect-dirty-items-process");
    group.Launch([this] { return RetryLoop(); }, "collect-dirty-items-retry");
    co_await group.Wait();
}

AsyncTask<Unit> VolumeSyncDirtyItemsCollector::ProcessLoop() {
    GetLoggerFrontend().LogFormat(3, "[%1%] [VolumeSynchronizer] Started dirty items collector.",
                                  mVolume.GetName());
    // A reader served by the round just pushed: it starts at once on this thread.
    VolumeSyncQueue::HandOver next;
    for (;;) {
        co_await YieldTimeSliceHandingOn(next);
        VolumeSyncItemBatch batch;
        if (mRoundReady) {
            batch = co_await mInputQueue->PopWhen(mRoundReady, std::move(next));
        } else {
            batch = co_await mInputQueue->Pop(std::move(next));
        }
        if (!batch.IsEmpty()) {
            batch.ForEach([this](VolumeSyncItem& item) {
                // A nonzero id marks an item back from the pipeline; one from the retry queue has
                // 0. This pass has to come before DropItems, which clears the id and offset.
                if (item.id != 0) {
                    RemoveInFlight(item.offset);
                    // Only the part of the last answer not yet cut can give the piece again.
                    const bool uncut = std::any_of(
                        mDirtyRegions.begin(), mDirtyRegions.end(),
                        [offset = item.offset](const filter_api::SyncRegion& region) {
                            // The first test keeps the subtraction from wrapping. If 0x200000 to
                            // 0x400000 is still uncut, an item back from 0x300000 is remembered;
                            // one from 0x100000 is not, as this answer cannot give its piece
                            // again.
                            return region.offset <= offset && offset - region.offset < region.size;
                        });
                    if (uncut) {
                        InsertSorted(mFinishedOffsets, item.offset);
                    }
                }
            });
            DropItems(batch);
            // Runs after the drop, so an item that sits out the delay holds no registration in the
            // driver meanwhile.
            co_await ParkFailedReads(batch);
        }
        while (!batch.IsEmpty()) {
            // More driver requests first: the reader handed over would wait for them.
            next.Release();
            VolumeSyncItemBatch filled = co_await GetDirtyRegions(batch);
            // An empty result can just mean that the scan reached its end: QueryRegions then sets
            // the cursor back to 0. With the cursor at 0x500000 and the only dirty region at 0,
            // the first call finds nothing and the second finds it.
            if (filled.IsEmpty() && !batch.IsEmpty()) {
                filled.Splice(co_await GetDirtyRegions(batch));
            }
            if (filled.IsEmpty()) {
                break;
            }
            next = co_await mOutputQueue->PushHandingOver(std::move(filled));
        }
        if (!batch.IsEmpty()) {
            // Counted before the push, while the batch still has its items and before RetryLoop
            // can subtract them; the other order could take the unsigned counter below zero.
            mParkedForRetry += batch.Count();
            co_await mRetryQueue->Push(std::move(batch));
        }
    }
}

AsyncTask<Unit> VolumeSyncDirtyItemsCollector::ParkFailedReads(VolumeSyncItemBatch& batch) {
    VolumeSyncItemBatch failed;
    VolumeSyncItemBatch rest;
    while (!batch.IsEmpty()) {
        std::unique_ptr<VolumeSyncItem> item = batch.PopFront();
        const bool parked = item->readFailed != 0;
        // Cleared so that the item is filled, not parked again, when it returns from the retry
        // queue.
        item->readFailed = 0;
        (parked ? failed : rest).PushBack(std::move(item));
    }
    batch = std::move(rest);
    if (!failed.IsEmpty()) {
        mParkedForRetry += failed.Count();
        co_await mRetryQueue->Push(std::move(failed));
    }
}

AsyncTask<Unit> VolumeSyncDirtyItemsCollector::RetryLoop() {
    GetLoggerFrontend().LogFormat(
        3, "[%1%] [VolumeSynchronizer] Started dirty items collection retry loop.",
        mVolume.GetName());
    for (;;) {
        co_await YieldTimeSlice();
        VolumeSyncItemBatch batch = co_await mRetryQueue->Pop();
        GetLoggerFrontend().LogFormat(4, "[%1%] [VolumeSynchronizer] Deferring dirty item collection",
                                      mVolume.GetName());
        co_await mTimer->Wait(kRetryDelayMs);
        // Items parked during the wait join this batch, so one that arrived four seconds in goes
        // back after about one more.
        batch.Splice(co_await mRetryQueue->TryPopAll());
        // Subtracted before the push: items counted both as parked and as queued would make the
        // GatherRounds predicate report a round too early.
        mParkedForRetry -= batch.Count();
        co_await mInputQueue->Push(std::move(batch));
    }
}

void VolumeSyncDirtyItemsCollector::DropItems(VolumeSyncItemBatch& batch) {
    std::array<std::uint64_t, kMaxRegionsPerRequest> ids{};
    std::size_t count = 0;
    batch.ForEach([&](VolumeSyncItem& item) {
        // Id 0 means there is no registration to drop, as with items from the retry queue.
        if (item.id == 0) {
            return;
        }
        // A synchroniser has 16 items, so a batch never fills the list.
        if (count < ids.size()) {
            ids[count++] = item.id;
        }
        item.Reset();
        item.id = 0;
        item.offset = 0;
        item.size = 0;
    });
    if (count != 0) {
        mSource->DropSyncRegions(std::span(ids.data(), count));
    }
}

AsyncTask<VolumeSyncItemBatch> VolumeSyncDirtyItemsCollector::GetDirtyRegions(
    VolumeSyncItemBatch& free) {
    VolumeSyncItemBatch result;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kMaxRegionsPerRequest, free.Count()));
    SplitRegions(want);
    // SplitRegions stops short of want only after using up the whole last answer, so the query,
    // which clears that answer, loses no uncut region.
    if (mReadyRegions.size() < want) {
        QueryRegions();
        SplitRegions(want);
    }
    if (mReadyRegions.empty()) {
        co_return result;
    }
    std::array<filter_api::SyncRegion, kMaxRegionsPerRequest> taken{};
    std::size_t count = TakeRegions(taken, want);
    if (count == 0) {
        // Reached when the held quota does not cover even the first ready piece. The request is
        // for the total, not the shortfall: with 0x80000 held and two 1 MiB pieces ready, 0x200000
        // is asked for, and a full grant leaves 0x80000 held after both are filled.
        std::uint64_t total = 0;
        for (const filter_api::SyncRegion& region : mReadyRegions) {
            total += region.size;
        }
        if (total > 0) {
            mQuotaHeld += co_await mQuotaTracker->Acquire(total);
        }
        count = TakeRegions(taken, want);
        if (count == 0) {
            co_return result;
        }
    }

    std::array<filter_api::SyncItem, kMaxRegionsPerRequest> items{};
    // Registrations that end in no item; dropped in the driver before returning.
    std::array<std::uint64_t, kMaxRegionsPerRequest> unused{};
    std::size_t unusedCount = 0;
    std::uint64_t answered = 0;
    std::size_t i = 0;
    const std::string& name = mVolume.GetName();
    try {
        answered = mSource->BeginSyncRegions(
            mRequestDataFlags ? std::uint64_t{filter_api::kSyncItemDataIndication} : 0,
            std::span<const filter_api::SyncRegion>(taken.data(), count),
            std::span(items.data(), items.size()));
        answered = std::min<std::uint64_t>(answered, count);
        for (; i < answered; ++i) {
            const filter_api::SyncRegion& piece = taken[i];
            const filter_api::SyncItem& record = items[i];
            // Id 0 means the driver registered nothing for this piece, so there is nothing to
            // drop; its quota stays in mQuotaHeld for later pieces.
            if (record.itemId == 0) {
                GetLoggerFrontend().LogFormat(
                    4, "[%1%] [VolumeSynchronizer] Skipping region, offset: 0x%2$x, size: %3%", name,
                    piece.offset, piece.size);
                mCounters.Count(sm::kCollectorInvalidated, piece.size);
                continue;
            }
            if (InFlight(piece.offset) || free.IsEmpty()) {
                GetLoggerFrontend().LogFormat(
                    4,
                    "[%1%] [VolumeSynchronizer] Skipping duplicate region, offset: 0x%2$x, size: %3%",
                    name, piece.offset, piece.size);
                mCounters.Count(sm::kCollectorDiscarded, piece.size);
                unused[unusedCount++] = record.itemId;
                continue;
            }
            GetLoggerFrontend().LogFormat(
                4, "[%1%] [VolumeSynchronizer] Dirty item, offset: 0x%2$x, size: %3%, id: %4%", name,
                piece.offset, piece.size, record.itemId);
            // TakeRegions picked pieces whose sizes together fit the held quota, and this guards
            // that agreement. The throw leaves i at this piece, so the handler below drops its
            // registration too.
            if (mQuotaHeld < piece.size) {
                VYR_THROW("Unable to synchronize item: insufficient disk space.");
            }
            // From here the bytes belong to the item's QuotaHolding; left in mQuotaHeld as well,
            // they would be released twice.
            mQuotaHeld -= piece.size;
            std::unique_ptr<VolumeSyncItem> item = free.PopFront();
            item->id = record.itemId;
            item->offset = piece.offset;
            item->size = piece.size;
            item->dataFlag = static_cast<std::uint8_t>(record.data & 1);
            item->cleanOnly = 0;
            item->digestAlgorithm = 0;
            item->targetDigest = {};
            item->quota = QuotaHolding(mQuotaTracker, piece.size);
            item->data.reset();
            result.PushBack(std::move(item));
            // From now on SplitRegions skips this offset, until ProcessLoop sees the item come
            // back.
            AddInFlight(piece.offset);
            mCounters.Count(sm::kCollectorCreated, piece.size);
        }
    } catch (...) {
        LogException(GetLoggerFrontend(), 1, std::current_exception(),
                     "[" + name + "] [VolumeSynchronizer] Failed to begin sync regions");
        // Registrations of the answer that the loop did not reach get no item either.
        for (; i < answered; ++i) {
            // Both loops advance the same i, so each slot of the answer is listed at most once and
            // the 32 entries suffice.
            if (items[i].itemId != 0) {
                unused[unusedCount++] = items[i].itemId;
            }
        }
    }
    if (unusedCount != 0) {
        mSource->DropSyncRegions(std::span(unused.data(), unusedCount));
    }
    co_return result;
}

void VolumeSyncDirtyItemsCollector::QueryRegions() {
    mDirtyRegions.clear();
    mFinishedOffsets.clear();
    const std::string& name = mVolume.GetName();
    try {
        std::array<filter_api::SyncRegion, kMaxRegionsPerRequest> regions{};
        const std::uint64_t n = std::min<std::uint64_t>(
            mSource->GetDirtyRegions(mCursor, std::span(regions.data(), regions.size())),
            regions.size());
        for (std::uint64_t i = 0; i < n; ++i) {
            const filter_api::SyncRegion& region = regions[i];
            GetLoggerFrontend().LogFormat(
                4, "[%1%] [VolumeSynchronizer] Dirty region offset: 0x%2$x, size: %3%", name,
                region.offset, region.size);
            // A region whose end overflows, or that is empty, is no region of this volume.
            if (region.size == 0 || region.offset + region.size < region.offset) {
                continue;
            }
            // Only moves forward, so the next query starts behind the furthest region seen even if
            // the answer is unordered.
            mCursor = std::max(mCursor, region.offset + region.size);
            mDirtyRegions.push_back(region);
        }
        if (n == 0 || mCursor >= mVolume.GetCapacity()) {
            mCursor = 0;
            mCounters.Add(sm::kCollectorIterations, 1);
        }
    } catch (...) {
        LogException(GetLoggerFrontend(), 1, std::current_exception(),
                     "[" + name + "] [VolumeSynchronizer] Failed to get dirty regions");
        // A failed query also counts as a finished scan, and the next one begins at 0.
        mCursor = 0;
        mCounters.Add(sm::kCollectorIterations, 1);
    }
    mCounters.Set(sm::kCollectorOffset, mCursor);
}

void VolumeSyncDirtyItemsCollector::SplitRegions(std::size_t want) {
    // The volume's distance past a 1 MiB boundary of the disk; the mask works because kMaxItemSize
    // is a power of two. For a volume at disk offset 0x10000, a dirty region of 0x200000 bytes at
    // 0 is cut into 0xF0000, 0x100000 and 0x10000 bytes.
    const std::uint64_t c = mVolume.GetOffset() & (kMaxItemSize - 1);
    std::size_t first = 0;
    while (first < mDirtyRegions.size() && mReadyRegions.size() < want) {
        filter_api::SyncRegion& region = mDirtyRegions[first];
        const std::uint64_t b = region.offset;
        std::uint64_t d = std::min(region.size, kMaxItemSize);
        // The next boundary at or after b, in volume offsets. For b = 0 in that example it is
        // 0x100000 - 0x10000 = 0xF0000, so the piece ends there; at b = 0xF0000 it equals b, and a
        // full 1 MiB is allowed.
        const std::uint64_t e = ((c + b + kMaxItemSize - 1) & ~(kMaxItemSize - 1)) - c;
        if (e != b) {
            d = std::min(e - b, region.size);
        }
        // The region is shortened in place, so a cut that stops at want goes on from here in the
        // next call. A piece skipped below is used up as well.
        region.offset += d;
        region.size -= d;
        if (region.size == 0) {
            ++first;
        }
        // A piece already waiting (a query that wrapped around repeats the pieces it gave), on
        // its way or back since the query is not taken again.
        const bool waiting =
            std::any_of(mReadyRegions.begin(), mReadyRegions.end(),
                        [b](const filter_api::SyncRegion& ready) { return ready.offset == b; });
        if (!waiting && !InFlight(b) && !FinishedSinceQuery(b)) {
            mReadyRegions.push_back({b, d});
        }
    }
    mDirtyRegions.erase(mDirtyRegions.begin(),
                        mDirtyRegions.begin() + static_cast<std::ptrdiff_t>(first));
}

std::size_t VolumeSyncDirtyItemsCollector::TakeRegions(
    std::array<filter_api::SyncRegion, kMaxRegionsPerRequest>& taken, std::size_t limit) {
    std::uint64_t bytes = 0;
    std::size_t count = 0;
    std::size_t moved = 0;
    // Stops at the first piece that does not fit, without looking for a smaller one behind it.
    // With 0x180000 held and two 1 MiB pieces, only the first is taken; mQuotaHeld itself drops
    // later, as items are filled.
    while (moved < mReadyRegions.size() && count < limit && count < taken.size() &&
           bytes + mReadyRegions[moved].size <= mQuotaHeld) {
        bytes += mReadyRegions[moved].size;
        taken[count++] = mReadyRegions[moved++];
    }
    mReadyRegions.erase(mReadyRegions.begin(),
                        mReadyRegions.begin() + static_cast<std::ptrdiff_t>(moved));
    return count;
}

// Matches the exact start offset of a piece and needs the list sorted.
bool VolumeSyncDirtyItemsCollector::InFlight(std::uint64_t offset) const {
    return std::binary_search(mInFlightOffsets.begin(), mInFlightOffsets.end(), offset);
}

bool VolumeSyncDirtyItemsCollector::FinishedSinceQuery(std::uint64_t offset) const {
    return std::binary_search(mFinishedOffsets.begin(), mFinishedOffsets.end(), offset);
}

void VolumeSyncDirtyItemsCollector::AddInFlight(std::uint64_t offset) {
    InsertSorted(mInFlightOffsets, offset);
}

void VolumeSyncDirtyItemsCollector::RemoveInFlight(std::uint64_t offset) {
    auto at = std::lower_bound(mInFlightOffsets.begin(), mInFlightOffsets.end(), offset);
    if (at != mInFlightOffsets.end() && *at == offset) {
        mInFlightOffsets.erase(at);
    }
}

}  // namespace vyr::guest
