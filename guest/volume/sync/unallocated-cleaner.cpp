/*
 * Sorts each incoming batch into items that go straight on and items worth a check, has the
 * checked ranges that turn out free cleaned by the driver, and returns those items to the pool.
 * Run does the sorting and the check, and ProcessCheckedItems acts on the result. Answers are
 * matched to items by position, so both keep the batch order throughout. Whatever is in doubt,
 * such as a failed check, a missing answer or a refusal, sends the item on to the output queue.
 * The shared stage switch holds the offset below which items are no longer examined.
 */
#include "guest/volume/sync/unallocated-cleaner.h"

#include <algorithm>
#include <array>
#include <exception>

#include "async/interrupt.h"
#include "async/time-slice.h"
#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"

namespace vyr::guest {

namespace sm = sync_metric;

// None of the pointers is checked here or later, so all of them must be set.
VolumeSyncUnallocatedCleaner::VolumeSyncUnallocatedCleaner(
    VolumeInfo volume, std::shared_ptr<VolumeSyncQueue> poolQueue,
    std::unique_ptr<IVolumeSyncUnallocatedChecker> checker,
    std::shared_ptr<IVolumeSyncSource> source, std::shared_ptr<VolumeSyncQueue> inputQueue,
    std::shared_ptr<VolumeSyncQueue> outputQueue, std::shared_ptr<SyncStageSwitch> stageSwitch,
    VolumeSyncCounters counters)
    : mVolume(std::move(volume)),
      mPoolQueue(std::move(poolQueue)),
      mChecker(std::move(checker)),
      mSource(std::move(source)),
      mInputQueue(std::move(inputQueue)),
      mOutputQueue(std::move(outputQueue)),
      mStageSwitch(std::move(stageSwitch)),
      mCounters(std::move(counters)) {
}

AsyncTask<Unit> VolumeSyncUnallocatedCleaner::Run() {
    const std::string& name = mVolume.GetName();
    GetLoggerFrontend().LogFormat(3, "[%1%] [VolumeSynchronizer] Clean unallocated: Started processing.",
                                  name);
    for (;;) {
        // Pop does not suspend while items are waiting, so under a steady supply this is where the
        // task gives up its thread.
        co_await YieldTimeSlice();
        VolumeSyncItemBatch batch = co_await mInputQueue->Pop();
        std::uint64_t batchMax = 0;
        VolumeSyncItemBatch toNext;
        VolumeSyncItemBatch toCheck;
        while (!batch.IsEmpty()) {
            std::unique_ptr<VolumeSyncItem> item = batch.PopFront();
            if (item->offset < mStageSwitch->Current()) {
                GetLoggerFrontend().LogFormat(
                    4, "[%1%] [VolumeSynchronizer] Clean unallocated: Skipping item (%2%)", name,
                    ItemText(*item));
                mCounters.Count(sm::kCleanerSkippedProcessed, item->size);
                toNext.PushBack(std::move(item));
                continue;
            }
            // Changed items move the mark too, not only those that are checked.
            batchMax = std::max(batchMax, item->offset);
            if (item->dataFlag == 0) {
                GetLoggerFrontend().LogFormat(4,
                                              "[%1%] [VolumeSynchronizer] Clean unallocated: "
                                              "Skipping item (%2%), it has been changed",
                                              name, ItemText(*item));
                mCounters.Count(sm::kCleanerSkippedChanged, item->size);
                toNext.PushBack(std::move(item));
                continue;
            }
            toCheck.PushBack(std::move(item));
        }
        // Raised once per batch, so the order within it does not matter: at mark 0x2000, a batch
        // of 0x5000 and 0x2000 has both examined. If every item was below the mark, batchMax is
        // still 0, and the call relies on Raise not lowering the mark.
        mStageSwitch->Raise(batchMax);
        // Sent before the check, so these items do not wait for the bitmap or the driver.
        if (!toNext.IsEmpty()) {
            co_await mOutputQueue->Push(std::move(toNext));
        }
        if (toCheck.IsEmpty()) {
            continue;
        }
        const std::size_t count = static_cast<std::size_t>(toCheck.Count());
        mCounters.Set(sm::kCleanerActive, count);
        // The buffer only grows and is reused between batches. It is a plain array because a
        // vector of bool cannot be viewed as a span of bool.
        if (mAllocatedSize < count) {
            mAllocated = std::make_unique<bool[]>(count);
            mAllocatedSize = count;
        }
        // An entry the checker leaves unwritten then reads as allocated, and its item is passed on
        // rather than cleaned. This also wipes the answers of the batch before.
        std::fill_n(mAllocated.get(), count, true);
        // The checker reads the ranges through a list of its own.
        mNodes.assign(count, {});
        std::size_t i = 0;
        // The nodes follow the order of toCheck, which makes answer i belong to item i. The vector
        // already has its full size, so the links between its elements stay valid.
        toCheck.ForEach([&](const VolumeSyncItem& item) {
            mNodes[i].item = {item.id, item.offset, item.size};
            mNodes[i].next = i + 1 < count ? &mNodes[i + 1] : nullptr;
            ++i;
        });
        UnallocatedCheckBatch checked{count, mNodes.data()};
        // Kept for after the handler, since a coroutine cannot await inside a catch block and the
        // items still have to be pushed.
        std::exception_ptr failure;
        try {
            co_await mChecker->CheckItems(checked, std::span(mAllocated.get(), count));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // An interruption ends the task and must not be taken for a failed check, which would
            // only turn the stage off.
            if (IsInterruption(failure)) {
                std::rethrow_exception(failure);
            }
            LogException(GetLoggerFrontend(), 3, failure,
                         "[" + name + "] [VolumeSynchronizer] Clean unallocated: check failed");
            // The loop keeps running after this. Later items fall under the mark test above and
            // are forwarded without a check.
            mStageSwitch->SwitchOff();
            toCheck.ForEach(
                [&](const VolumeSyncItem& item) { mCounters.Count(sm::kCleanerSkipped, item.size); });
            co_await mOutputQueue->Push(std::move(toCheck));
        } else {
            co_await ProcessCheckedItems(std::move(toCheck),
                                         std::span<const bool>(mAllocated.get(), count));
        }
        mCounters.Set(sm::kCleanerActive, 0);
    }
}

// Splits the batch by the check's answers, forwards the ranges in use, then asks the driver to
// clean the rest and sorts those by its reply. An exception from here is not caught in Run and
// ends the stage.
AsyncTask<Unit> VolumeSyncUnallocatedCleaner::ProcessCheckedItems(VolumeSyncItemBatch batch,
                                                                  std::span<const bool> allocated) {
    const std::string& name = mVolume.GetName();
    VolumeSyncItemBatch passOn;
    VolumeSyncItemBatch candidates;
    for (std::size_t i = 0; !batch.IsEmpty(); ++i) {
        std::unique_ptr<VolumeSyncItem> item = batch.PopFront();
        // An item without an answer counts as allocated.
        if (i >= allocated.size() || allocated[i]) {
            mCounters.Count(sm::kCleanerSkippedAllocated, item->size);
            passOn.PushBack(std::move(item));
        } else {
            candidates.PushBack(std::move(item));
        }
    }
    if (!passOn.IsEmpty()) {
        co_await mOutputQueue->Push(std::move(passOn));
    }
    if (candidates.IsEmpty()) {
        co_return;
    }
    // One request holds at most 32 ids. Of 40 candidates the first 32 are asked about, and the
    // last 8 go on as not processed.
    std::array<std::uint64_t, 32> ids{};
    std::size_t count = 0;
    candidates.ForEach([&](const VolumeSyncItem& item) {
        if (count < ids.size()) {
            ids[count++] = item.id;
        }
    });
    std::uint64_t answered = 0;
    try {
        // The driver overwrites the ids in place and returns how many it answered. The limit keeps
        // the loop below inside the array: a reply of 50 to 3 ids counts as 3.
        answered = std::min<std::uint64_t>(mSource->CleanSyncRegions(std::span(ids.data(), count)),
                                           count);
    } catch (...) {
        LogException(GetLoggerFrontend(), 1, std::current_exception(),
                     "[" + name + "] [VolumeSynchronizer] Clean unallocated: Failed to request item clean");
        // With no answers, every candidate goes on to the output queue. Unlike a failed check,
        // this leaves the stage on, and the next batch asks again.
        answered = 0;
    }
    VolumeSyncItemBatch notCleaned;
    VolumeSyncItemBatch cleaned;
    for (std::size_t i = 0; !candidates.IsEmpty(); ++i) {
        std::unique_ptr<VolumeSyncItem> item = candidates.PopFront();
        // Must come before the ids are looked at: an unanswered entry still holds the item's own
        // id and would pass for cleaned, and past 32 there is no entry at all.
        if (i >= answered) {
            GetLoggerFrontend().LogFormat(4,
                                          "[%1%] [VolumeSynchronizer] Clean unallocated: Didn't "
                                          "clean item (%2%); it has not been processed",
                                          name, ItemText(*item));
            mCounters.Count(sm::kCleanerSkipped, item->size);
            notCleaned.PushBack(std::move(item));
        } else if (ids[i] == 0) {
            GetLoggerFrontend().LogFormat(
                4, "[%1%] [VolumeSynchronizer] Clean unallocated: Didn't clean item (%2%)", name,
                ItemText(*item));
            // A zero in place of the id means the driver did not clean this range, so its data
            // still has to be transferred.
            mCounters.Count(sm::kCleanerInvalidated, item->size);
            notCleaned.PushBack(std::move(item));
        } else if (ids[i] != item->id) {
            // If the reply is out of step with the request, no entry can be tied to its item, and
            // a wrong match could drop a range that still needs transfer.
            VYR_THROW("Output item id mismatch: expected: " + std::to_string(item->id) +
                      ", got: " + std::to_string(ids[i]));
        } else {
            GetLoggerFrontend().LogFormat(
                4, "[%1%] [VolumeSynchronizer] Clean unallocated: Cleaned item (%2%)", name,
                ItemText(*item));
            mCounters.Count(sm::kCleanerCleaned, item->size);
            cleaned.PushBack(std::move(item));
        }
    }
    if (!notCleaned.IsEmpty()) {
        co_await mOutputQueue->Push(std::move(notCleaned));
    }
    if (!cleaned.IsEmpty()) {
        // ReturnItems resets each item before queuing it, so its old flags, quota and data do not
        // reach the next user. A plain Push would keep them.
        co_await mPoolQueue->ReturnItems(std::move(cleaned));
    }
}

}  // namespace vyr::guest
