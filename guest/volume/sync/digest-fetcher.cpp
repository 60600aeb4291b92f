/*
 * Holds back whole, disk-aligned blocks until the target's digest for them arrives and passes
 * other items straight on. Run drives three loops, for incoming items, overdue requests and ended
 * target sessions, while PutDigests and PutAllocatedBlocks bring in the target's replies. They
 * share mPending, sorted by offset with at most one entry per offset, and touch it only under
 * mLock. Items leaving it are gathered in local batches and pushed to the queues once the lock is
 * released. mStageSwitch counts unanswered requests per offset and can outlive a fetcher, which
 * lets a later one recognise answers meant for its predecessor.
 */
#include "guest/volume/sync/digest-fetcher.h"

#include <algorithm>
#include <chrono>

#include "async/task-group.h"
#include "async/time-slice.h"
#include "common/logging/log-singleton.h"

namespace vyr::guest {

namespace sm = sync_metric;

namespace {

// Reads the steady clock, so a change of the system time cannot make a request look expired or
// new.
std::int64_t FetcherNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Default for sources that do not report session ends: nothing else can reach the local event, so
// the wait never completes by itself.
AsyncTask<Unit> IVolumeSyncDigestSource::WaitSessionEnd(std::uint64_t) {
    AsyncMpscEvent never;
    co_await never;
}

VolumeSyncDigestFetcher::VolumeSyncDigestFetcher(
    VolumeInfo volume, std::uint64_t digestRequestTimeoutSeconds,
    std::shared_ptr<VolumeSyncQueue> poolQueue,
    std::shared_ptr<IVolumeSyncDigestSource> digestSource,
    std::shared_ptr<VolumeSyncQueue> inputQueue, std::shared_ptr<VolumeSyncQueue> outputQueue,
    std::shared_ptr<SyncStageSwitch> stageSwitch, VolumeSyncCounters counters,
    std::unique_ptr<IAsyncTimer> timer)
    : mVolume(std::move(volume)),
      mDigestRequestTimeout(digestRequestTimeoutSeconds),
      mPoolQueue(std::move(poolQueue)),
      mDigestSource(std::move(digestSource)),
      mInputQueue(std::move(inputQueue)),
      mOutputQueue(std::move(outputQueue)),
      mStageSwitch(std::move(stageSwitch)),
      mCounters(std::move(counters)),
      mTimer(std::move(timer)) {
}

AsyncTask<Unit> VolumeSyncDigestFetcher::Run() {
    GetLoggerFrontend().LogFormat(3, "[%1%] [VolumeSynchronizer] Fetch digests: Started.",
                                  mVolume.GetName());
    // None of the three loops returns by itself, so the wait lasts until they are stopped or one
    // fails. The lambdas capture this, so the fetcher must outlive the group.
    TaskGroup group;
    group.Launch([this] { return ProcessItems(); }, "fetch-digests-process");
    group.Launch([this] { return RetryLoop(); }, "fetch-digests-retry");
    group.Launch([this] { return SessionLoop(); }, "fetch-digests-session");
    co_await group.Wait();
}

AsyncTask<Unit> VolumeSyncDigestFetcher::ProcessItems() {
    GetLoggerFrontend().LogFormat(
        3, "[%1%] [VolumeSynchronizer] Fetch digests: Started processing.", mVolume.GetName());
    for (;;) {
        co_await YieldTimeSlice();
        co_await ProcessBatch(co_await mInputQueue->Pop());
    }
}

// Binary search that relies on mPending being sorted by offset; gives end() when the offset is not
// waiting. The caller holds mLock, and the iterator is good only until the next insert or erase.
std::vector<VolumeSyncDigestFetcher::Pending>::iterator VolumeSyncDigestFetcher::FindPending(
    std::uint64_t offset) {
    auto at = std::lower_bound(
        mPending.begin(), mPending.end(), offset,
        [](const Pending& entry, std::uint64_t key) { return entry.offset < key; });
    return at != mPending.end() && at->offset == offset ? at : mPending.end();
}

// Sorts the items of a batch into three ways out: on to the next stage without a digest, back to
// the pool, or into mPending with a digest request. The request is sent after the lock is
// released, so replies can be handled while it is under way.
AsyncTask<Unit> VolumeSyncDigestFetcher::ProcessBatch(VolumeSyncItemBatch batch) {
    if (batch.IsEmpty()) {
        co_return;
    }
    const std::int64_t now = FetcherNowNs();
    const std::string& name = mVolume.GetName();
    const std::uint64_t diskOffset = mVolume.GetOffset();
    std::uint64_t batchMax = 0;
    VolumeSyncItemBatch toNext;
    VolumeSyncItemBatch toPool;
    std::vector<std::uint64_t> requested;
    std::uint64_t session = 0;
    {
        AsyncMutex::ScopedLock lock = co_await mLock.Lock();
        // Read under the lock and stored with each new entry. Entries of earlier sessions are
        // cleared first, so a conflict found below is always with a request of this session.
        session = mDigestSource->EndedSessions();
        TakeEndedSessions(session, toPool);
        while (!batch.IsEmpty()) {
            std::unique_ptr<VolumeSyncItem> item = batch.PopFront();
            // Alignment is judged on the disk, not the volume, and the mask needs kBlockSize to be
            // a power of two. With 1 MiB blocks and a volume at 0x80000, an item at 0x280000 lies
            // at 0x300000 on the disk and qualifies; one at 0x300000 lies at 0x380000 and does
            // not.
            if (((item->offset + diskOffset) & (kBlockSize - 1)) != 0 || item->size != kBlockSize) {
                GetLoggerFrontend().LogFormat(4,
                                              "[%1%] [VolumeSynchronizer] Fetch digests: Skipping "
                                              "item (%2%) because of unsuitable shape",
                                              name, ItemText(*item));
                mCounters.Count(sm::kFetcherSkippedShape, item->size);
                toNext.PushBack(std::move(item));
                continue;
            }
            // Offsets below the mark go on without a digest. The mark itself is not below, so an
            // item exactly there is still examined.
            if (item->offset < mStageSwitch->Current()) {
                GetLoggerFrontend().LogFormat(
                    4, "[%1%] [VolumeSynchronizer] Fetch digests: Skipping item (%2%)", name,
                    ItemText(*item));
                mCounters.Count(sm::kFetcherSkippedProcessed, item->size);
                toNext.PushBack(std::move(item));
                continue;
            }
            // Collected here but applied only after the loop, so items of one batch are not
            // measured against each other: 0x480000 followed by 0x380000 has both examined.
            batchMax = std::max(batchMax, item->offset);
            if (!IsPopulatedOnTarget(*item)) {
                GetLoggerFrontend().LogFormat(4,
                                              "[%1%] [VolumeSynchronizer] Fetch digests: Skipping "
                                              "item (%2%) because it is unpopulated on target",
                                              name, ItemText(*item));
                mCounters.Count(sm::kFetcherSkippedUnallocated, item->size);
                toNext.PushBack(std::move(item));
                continue;
            }
            auto pending = FindPending(item->offset);
            if (pending != mPending.end()) {
                GetLoggerFrontend().LogFormat(4,
                                              "[%1%] [VolumeSynchronizer] Fetch digests: Replacing "
                                              "conflicting item (%2%) with (%3%)",
                                              name, ItemText(*pending->item), ItemText(*item));
                mCounters.Count(sm::kFetcherSkipped, pending->item->size);
                // Only the item changes hands; the entry keeps its request time, session and count
                // of older answers. The request already sent thus serves the new item, and the
                // replaced one goes back to the pool.
                std::swap(pending->item, item);
                toPool.PushBack(std::move(item));
            } else {
                GetLoggerFrontend().LogFormat(
                    4, "[%1%] [VolumeSynchronizer] Fetch digests: Add item (%2%)", name,
                    ItemText(*item));
                requested.push_back(item->offset);
                const std::uint64_t offset = item->offset;
                auto at = std::lower_bound(
                    mPending.begin(), mPending.end(), offset,
                    [](const Pending& entry, std::uint64_t key) { return entry.offset < key; });
                // Counted before the request is sent, so that even a very quick answer finds it.
                // The result is how many earlier requests for this offset are still unanswered;
                // that many answers must pass before one belongs to this item.
                const std::uint64_t older = mStageSwitch->NoteAsked(offset, session);
                mPending.insert(at, Pending{offset, now, older, session, std::move(item)});
            }
            mCounters.Set(sm::kFetcherActive, mPending.size());
        }
    }
    mStageSwitch->Raise(batchMax);
    if (!requested.empty()) {
        if (co_await mDigestSource->RequestDigests(requested, false)) {
            // More items now wait for the target: the collector need not wait for them.
            co_await mPoolQueue->Wake();
        } else {
            AsyncMutex::ScopedLock lock = co_await mLock.Lock();
            // The source did not take the request, so no answer will come; the items go on without
            // a digest instead of waiting for one.
            TakeDropped(requested, session, toNext);
        }
    }
    co_await HandOn(std::move(toNext), std::move(toPool));
    // Wakes the retry loop if it went to sleep with nothing pending.
    mRetryEvent.Set();
}

// Moves the entries that were requested in an earlier session to `toPool` and has the stage switch
// forget the requests of those sessions. The caller holds mLock and must hand the batch on after
// releasing it, or the items are lost.
void VolumeSyncDigestFetcher::TakeEndedSessions(std::uint64_t endedSessions,
                                                VolumeSyncItemBatch& toPool) {
    mStageSwitch->ForgetAsked(endedSessions);
    std::size_t taken = 0;
    // Compacts in place: `keep` trails `entry` and marks where the next survivor goes. The
    // survivors stay in order, which FindPending needs, and the erase removes the emptied tail.
    auto keep = mPending.begin();
    for (auto entry = mPending.begin(); entry != mPending.end(); ++entry) {
        if (entry->session == endedSessions) {
            if (keep != entry) {
                *keep = std::move(*entry);
            }
            ++keep;
            continue;
        }
        toPool.PushBack(std::move(entry->item));
        ++taken;
    }
    mPending.erase(keep, mPending.end());
    if (taken != 0) {
        GetLoggerFrontend().LogFormat(3,
                                      "[%1%] [VolumeSynchronizer] Fetch digests: The target's "
                                      "session ended; returning %2% waiting items",
                                      mVolume.GetName(), taken);
        mCounters.Set(sm::kFetcherActive, mPending.size());
    }
}

// Undoes the counting of a request the source refused and passes its items on. The caller holds
// mLock.
void VolumeSyncDigestFetcher::TakeDropped(std::span<const std::uint64_t> offsets,
                                          std::uint64_t session, VolumeSyncItemBatch& toNext) {
    GetLoggerFrontend().LogFormat(3,
                                  "[%1%] [VolumeSynchronizer] Fetch digests: The request for %2% "
                                  "blocks was dropped; passing them on without a digest",
                                  mVolume.GetName(), offsets.size());
    for (const std::uint64_t offset : offsets) {
        mStageSwitch->NoteDropped(offset);
        auto pending = FindPending(offset);
        // The lock was free while the request was made, so the entry may be gone or may by now
        // belong to a newer session's request; such an entry stays.
        if (pending != mPending.end() && pending->session == session) {
            toNext.PushBack(std::move(pending->item));
            mPending.erase(pending);
        }
    }
    mCounters.Set(sm::kFetcherActive, mPending.size());
}

// Called without mLock, so replies and the other loops are not held up while the queues are
// awaited. Empty batches are not pushed.
AsyncTask<Unit> VolumeSyncDigestFetcher::HandOn(VolumeSyncItemBatch toNext,
                                                VolumeSyncItemBatch toPool) {
    if (!toNext.IsEmpty()) {
        co_await mOutputQueue->Push(std::move(toNext));
    }
    if (!toPool.IsEmpty()) {
        co_await mPoolQueue->ReturnItems(std::move(toPool));
    }
}

// Tells whether a digest is worth asking for. Without a map, or beyond its end, the answer is yes,
// since a needless request costs less than wrongly treating a block as absent. The caller holds
// mLock.
bool VolumeSyncDigestFetcher::IsPopulatedOnTarget(const VolumeSyncItem& item) const {
    if (!mAllocatedBlocks) {
        return true;
    }
    // Adds the volume's offset within its first disk block. With 1 MiB blocks and a volume at
    // 0x80000, an item at 0x380000 gives 0x400000 / 0x100000 = 4.
    const std::uint64_t index = ((mVolume.GetOffset() & (kBlockSize - 1)) + item.offset) / kBlockSize;
    if (index >= mAllocatedBlocks->blockCount) {
        GetLoggerFrontend().LogFormat(2,
                                      "[%1%] [VolumeSynchronizer] Fetch digests: Item (%2%) is out "
                                      "of bounds; assuming it's populated on target",
                                      mVolume.GetName(), ItemText(item));
        return true;
    }
    // Tested after the bounds check, so even a map with nothing allocated does not speak for
    // blocks past its count.
    if (mAllocatedBlocks->noneAllocated) {
        return false;
    }
    // A map whose bit array is shorter than its count is read as unallocated beyond its bytes.
    const std::uint64_t byte = index / 8;
    // The lowest bit of a byte is its first block. With a first byte of 0x08, block 3 gives 1 and
    // block 4 gives 0.
    return byte < mAllocatedBlocks->bits.size() &&
           ((mAllocatedBlocks->bits[byte] >> (index % 8)) & 1) != 0;
}

AsyncTask<Unit> VolumeSyncDigestFetcher::PutAllocatedBlocks(AllocatedBlocksMap map) {
    const std::string& name = mVolume.GetName();
    GetLoggerFrontend().LogFormat(
        4, "[%1%] [VolumeSynchronizer] Fetch digests: Received allocated blocks map, block count: %2%",
        name, map.blockCount);
    VolumeSyncItemBatch unpopulated;
    {
        AsyncMutex::ScopedLock lock = co_await mLock.Lock();
        // Stored before the pass over mPending, because IsPopulatedOnTarget reads it; later
        // batches are then judged by the same map.
        mAllocatedBlocks = std::move(map);
        auto keep = mPending.begin();
        for (auto entry = mPending.begin(); entry != mPending.end(); ++entry) {
            if (IsPopulatedOnTarget(*entry->item)) {
                GetLoggerFrontend().LogFormat(4,
                                              "[%1%] [VolumeSynchronizer] Fetch digests: Item (%2%) "
                                              "is populated on target; proceeding further",
                                              name, ItemText(*entry->item));
                if (keep != entry) {
                    *keep = std::move(*entry);
                }
                ++keep;
                continue;
            }
            GetLoggerFrontend().LogFormat(4,
                                          "[%1%] [VolumeSynchronizer] Fetch digests: Item (%2%) is "
                                          "unpopulated on target; skipping digest calculation",
                                          name, ItemText(*entry->item));
            mCounters.Count(sm::kFetcherSkippedUnallocated, entry->item->size);
            // The request for this block stays counted in the stage switch. Its answer, if it
            // still comes, is taken off the count in PutDigests and then ignored for want of a
            // waiting item.
            unpopulated.PushBack(std::move(entry->item));
        }
        mPending.erase(keep, mPending.end());
        mCounters.Set(sm::kFetcherActive, mPending.size());
    }
    if (!unpopulated.IsEmpty()) {
        co_await mOutputQueue->Push(std::move(unpopulated));
    }
}

// Matches each digest to the item waiting at its offset and sends the matched items on. The
// entries are read after a suspension, so the caller must keep them alive until the task is done.
AsyncTask<Unit> VolumeSyncDigestFetcher::PutDigests(std::uint32_t hashingAlgorithm,
                                                    std::span<const DigestEntry> entries) {
    const std::string& name = mVolume.GetName();
    VolumeSyncItemBatch fetched;
    VolumeSyncItemBatch ended;
    {
        AsyncMutex::ScopedLock lock = co_await mLock.Lock();
        // Has to come before the matching, so that no item or request of an ended session can take
        // part in it.
        TakeEndedSessions(mDigestSource->EndedSessions(), ended);
        for (const DigestEntry& entry : entries) {
            // Done for every entry, even when no item waits, so the count of outstanding requests
            // falls with each answer.
            const bool asked = mStageSwitch->NoteAnswered(entry.offset);
            auto pending = FindPending(entry.offset);
            // An answer nobody is waiting for, or one that belongs to an older request.
            bool stale = !asked;
            if (asked && pending != mPending.end() && pending->olderAnswers != 0) {
                // One older answer is used up and the item keeps waiting. If an earlier pass left
                // one request open, olderAnswers starts at 1: the first answer brings it to 0 and
                // is ignored, the second is accepted.
                --pending->olderAnswers;
                stale = true;
            }
            if (pending == mPending.end() || stale) {
                GetLoggerFrontend().LogFormat(
                    4, "[%1%] [VolumeSynchronizer] Fetch digests: Ignoring received digest for %2%",
                    name, entry.offset);
                continue;
            }
            // The item is taken out before the erase, which destroys the entry and invalidates the
            // iterator.
            std::unique_ptr<VolumeSyncItem> item = std::move(pending->item);
            mPending.erase(pending);
            GetLoggerFrontend().LogFormat(
                4, "[%1%] [VolumeSynchronizer] Fetch digests: Received digest for item (%2%)", name,
                ItemText(*item));
            item->targetDigest = entry.digest;
            item->digestAlgorithm = hashingAlgorithm;
            mCounters.Count(sm::kFetcherFetched, item->size);
            fetched.PushBack(std::move(item));
        }
        mCounters.Set(sm::kFetcherActive, mPending.size());
    }
    co_await HandOn(std::move(fetched), std::move(ended));
}

// Each round asks again for overdue digests. It then sleeps on the timer if anything was pending
// at the check, or on mRetryEvent if nothing was, until ProcessBatch sets the event.
AsyncTask<Unit> VolumeSyncDigestFetcher::RetryLoop() {
    GetLoggerFrontend().LogFormat(
        3, "[%1%] [VolumeSynchronizer] Fetch digests: Started retry loop.", mVolume.GetName());
    for (;;) {
        co_await YieldTimeSlice();
        const std::optional<std::uint64_t> delay = co_await RetryExpiredRequests();
        if (delay) {
            const std::uint64_t wait = *delay + kRetrySlackMs;
            GetLoggerFrontend().LogFormat(
                4, "[%1%] [VolumeSynchronizer] Fetch digests: Will retry in %2%ms",
                mVolume.GetName(), wait);
            co_await mTimer->Wait(wait);
        } else {
            co_await mRetryEvent;
        }
    }
}

AsyncTask<Unit> VolumeSyncDigestFetcher::SessionLoop() {
    std::uint64_t seen = mDigestSource->EndedSessions();
    for (;;) {
        co_await YieldTimeSlice();
        co_await mDigestSource->WaitSessionEnd(seen);
        VolumeSyncItemBatch ended;
        {
            AsyncMutex::ScopedLock lock = co_await mLock.Lock();
            // Read again under the lock, so several session ends since the last round are dealt
            // with in one go and the next wait starts from the latest count.
            seen = mDigestSource->EndedSessions();
            TakeEndedSessions(seen, ended);
        }
        co_await HandOn({}, std::move(ended));
    }
}

// Asks again for every entry whose request has reached the timeout. Returns nothing when no entry
// was pending, otherwise a delay in milliseconds.
AsyncTask<std::optional<std::uint64_t>> VolumeSyncDigestFetcher::RetryExpiredRequests() {
    const std::int64_t now = FetcherNowNs();
    const std::uint64_t timeoutNs = mDigestRequestTimeout * 1'000'000'000;
    std::optional<std::uint64_t> youngest;
    std::vector<std::uint64_t> again;
    std::uint64_t session = 0;
    VolumeSyncItemBatch toNext;
    VolumeSyncItemBatch toPool;
    bool idle = false;
    {
        AsyncMutex::ScopedLock lock = co_await mLock.Lock();
        session = mDigestSource->EndedSessions();
        TakeEndedSessions(session, toPool);
        idle = mPending.empty();
        for (Pending& entry : mPending) {
            // `now` was read before the lock was granted, so an entry added meanwhile can be newer
            // than it. Clamping to 0 keeps the negative difference from becoming a huge unsigned
            // age.
            const auto age = static_cast<std::uint64_t>(std::max<std::int64_t>(now - entry.requestTime, 0));
            if (age < timeoutNs) {
                const std::uint64_t ms = age / 1'000'000;
                youngest = youngest ? std::min(*youngest, ms) : ms;
            } else {
                mCounters.Count(sm::kFetcherRetried, entry.item->size);
                again.push_back(entry.offset);
                // A retry is one more request that may be answered, so it is counted like the
                // first one, and before it is sent.
                mStageSwitch->NoteAsked(entry.offset, session);
                // Restarts the age, giving the repeated request a full timeout of its own.
                entry.requestTime = now;
            }
        }
    }
    if (!again.empty()) {
        GetLoggerFrontend().LogFormat(
            4, "[%1%] [VolumeSynchronizer] Fetch digests: Retrying for %2% blocks",
            mVolume.GetName(), again.size());
        if (!co_await mDigestSource->RequestDigests(again, true)) {
            AsyncMutex::ScopedLock lock = co_await mLock.Lock();
            TakeDropped(again, session, toNext);
        }
    }
    co_await HandOn(std::move(toNext), std::move(toPool));
    if (idle) {
        co_return std::nullopt;
    }
    mRetryEvent.Set();
    // `youngest` is empty when every entry was just asked for again; the whole timeout applies
    // then, 45 seconds becoming 45000 ms.
    co_return youngest ? *youngest : mDigestRequestTimeout * 1000;
}

// Not a coroutine: it takes the lock by blocking the calling thread.
std::size_t VolumeSyncDigestFetcher::PendingCountBlocking() {
    AsyncMutex::ScopedLock lock = mLock.LockBlocking();
    return mPending.size();
}

}  // namespace vyr::guest
