/*
 * Runs one thread's work items against a supplied clock and hands what exceeds the time budget
 * back through the sink. RunBatch appends the incoming list to mQueue and pops items until the
 * queue is empty or the budget is spent. QueueLocal, when called by a running item, adds to that
 * same queue, so the new work joins the current batch. Both give surplus away through
 * SplitAndPost. The queue and flags have no lock, so a state must be used from one thread only.
 */
#include "threading/local-batch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "threading/runtime-log.h"
#include "threading/thread-id.h"

namespace vyr::detail {

// The copied name gets no terminator, so readers must go through Name(), which uses nameLength. A
// 70-byte name keeps its first 63 bytes.
LocalWorkItem::LocalWorkItem(Function<void()>&& fn, std::string_view taskName) noexcept
    : work(std::move(fn)), nameLength(std::min(taskName.size(), kNameCapacity)) {
    std::memcpy(name, taskName.data(), nameLength);
}

LocalWorkList::LocalWorkList(LocalWorkList&& other) noexcept
    : mFirst(other.mFirst), mLast(other.mLast), mCount(other.mCount) {
    other.mFirst = other.mLast = nullptr;
    other.mCount = 0;
}

LocalWorkList& LocalWorkList::operator=(LocalWorkList&& other) noexcept {
    if (this != &other) {
        Clear();
        mFirst = other.mFirst;
        mLast = other.mLast;
        mCount = other.mCount;
        other.mFirst = other.mLast = nullptr;
        other.mCount = 0;
    }
    return *this;
}

LocalWorkList::~LocalWorkList() { Clear(); }

void LocalWorkList::PushBack(LocalWorkItem* item) noexcept {
    item->next = nullptr;
    item->prev = mLast;
    if (mLast != nullptr) {
        mLast->next = item;
    } else {
        mFirst = item;
    }
    mLast = item;
    ++mCount;
}

void LocalWorkList::Append(LocalWorkList&& other) noexcept {
    if (other.mFirst == nullptr) {
        return;
    }
    if (mLast != nullptr) {
        mLast->next = other.mFirst;
        other.mFirst->prev = mLast;
    } else {
        mFirst = other.mFirst;
    }
    mLast = other.mLast;
    mCount += other.mCount;
    other.mFirst = other.mLast = nullptr;
    other.mCount = 0;
}

LocalWorkItem* LocalWorkList::PopFront() noexcept {
    LocalWorkItem* item = mFirst;
    if (item == nullptr) {
        return nullptr;
    }
    mFirst = item->next;
    if (mFirst != nullptr) {
        mFirst->prev = nullptr;
    } else {
        mLast = nullptr;
    }
    item->next = item->prev = nullptr;
    --mCount;
    return item;
}

LocalWorkList LocalWorkList::TakeFront(std::size_t count) noexcept {
    LocalWorkList taken;
    for (std::size_t i = 0; i < count && mFirst != nullptr; ++i) {
        taken.PushBack(PopFront());
    }
    return taken;
}

void LocalWorkList::Clear() noexcept {
    while (LocalWorkItem* item = PopFront()) {
        delete item;
    }
}

LocalBatchState::LocalBatchState(const void* owner, ILocalWorkSink& sink, Clock clock) noexcept
    : mOwner(owner), mSink(sink), mClock(clock) {}

LocalBatchState::~LocalBatchState() { DropQueued(); }

void LocalBatchState::DropQueued() noexcept { mQueue.Clear(); }

// Empties mQueue before calling the sink, then posts the two parts in order and skips an empty
// one. Nine items with firstHalf 4 go out as 4 and 5; one item with firstHalf 0 goes out as a
// single list.
void LocalBatchState::SplitAndPost(std::size_t firstHalf) {
    LocalWorkList first = mQueue.TakeFront(firstHalf);
    LocalWorkList rest = std::move(mQueue);
    if (!first.Empty()) {
        mSink.PostList(std::move(first));
    }
    if (!rest.Empty()) {
        mSink.PostList(std::move(rest));
    }
}

void LocalBatchState::RunBatch(LocalWorkList&& list) {
    mQueue.Append(std::move(list));
    const std::int64_t t0 = mClock();
    mBatchStart = t0;
    mRunning = true;
    mBacklogEngaged = mQueue.Size() >= 2;
    mBacklogStart = t0;
    std::int64_t itemStart = t0;

    while (LocalWorkItem* item = mQueue.PopFront()) {
        try {
            item->work();
        } catch (...) {
            rtlog::WriteWithChain(rtlog::kPanic,
                                  "[ThreadPool] Unexpected exception in task '" + std::string(item->Name()) +
                                      "', threadId: " + std::to_string(CurrentThreadId()) + "; terminating",
                                  std::current_exception());
            std::abort();
        }
        const std::int64_t now = mClock();
        // The budget is checked only after an item returns, so a running item is never
        // interrupted. With 1 ms items the tenth ends at exactly 10 ms and the loop continues; the
        // eleventh ends at 11 ms and stops it.
        if (now - mBatchStart <= kBatchBudgetNs) {
            delete item;
            itemStart = now;
            continue;
        }
        // itemStart is the end of the previous item, so this measures the last item alone. The
        // item is deleted only afterwards because the warning reads its name.
        if (now - itemStart > kBlockedThresholdNs) {
            rtlog::Format(rtlog::kWarning, "[ThreadPool] Task '%1%' was blocked for %2%us", item->Name(),
                          (now - itemStart) / 1000);
        }
        delete item;
        SplitAndPost(mQueue.Size() / 2);
        break;
    }
    mRunning = false;
    mBacklogEngaged = false;
}

void LocalBatchState::QueueLocal(LocalWorkItem* item) {
    if (!mRunning) {
        LocalWorkList single;
        single.PushBack(item);
        mSink.PostList(std::move(single));
        return;
    }
    mQueue.PushBack(item);
    const std::size_t count = mQueue.Size();
    const std::int64_t now = mClock();
    if (mBacklogEngaged) {
        // The backlog's age is tested only when another item arrives. If it began at 0 and one
        // arrives at 11 ms, the whole queue goes back, new item included, and the next arrival
        // starts a new age.
        if (now - mBacklogStart > kBatchBudgetNs) {
            SplitAndPost(count / 2);
            mBacklogEngaged = false;
        }
    } else {
        mBacklogEngaged = true;
        mBacklogStart = now;
    }
}

}  // namespace vyr::detail
