#include "guest/volume/sync/volume-sync-item.h"

#include <cassert>

#include "win-guest/volume-sync/volume-sync-checker.h"

namespace vyr::guest {

void VolumeSyncItem::Reset() noexcept {
    dataFlag = 0;
    cleanOnly = 0;
    digestAlgorithm = 0;
    targetDigest = {};
    quota.Release();
    data.reset();
}

std::string ItemText(const VolumeSyncItem& item) {
    return SyncItemText(item.id, item.offset, item.size);
}

std::ostream& operator<<(std::ostream& stream, const VolumeSyncItem& item) {
    return stream << ItemText(item);
}

VolumeSyncItem& VolumeSyncItemBatch::Front() noexcept {
    assert(!IsEmpty());
    return static_cast<VolumeSyncItem&>(*mHead.next);
}

std::unique_ptr<VolumeSyncItem> VolumeSyncItemBatch::PopFront() noexcept {
    assert(!IsEmpty());
    VolumeSyncItemLinks* link = mHead.next;
    mHead.next = link->next;
    link->next->prev = &mHead;
    link->next = link->prev = nullptr;
    --mCount;
    return std::unique_ptr<VolumeSyncItem>(static_cast<VolumeSyncItem*>(link));
}

void VolumeSyncItemBatch::PushBack(std::unique_ptr<VolumeSyncItem> item) noexcept {
    VolumeSyncItemLinks* link = item.release();
    link->prev = mHead.prev;
    link->next = &mHead;
    mHead.prev->next = link;
    mHead.prev = link;
    ++mCount;
}

void VolumeSyncItemBatch::Splice(VolumeSyncItemBatch&& other) noexcept {
    if (other.IsEmpty() || &other == this) {
        return;
    }
    VolumeSyncItemLinks* first = other.mHead.next;
    VolumeSyncItemLinks* last = other.mHead.prev;
    first->prev = mHead.prev;
    mHead.prev->next = first;
    last->next = &mHead;
    mHead.prev = last;
    mCount += other.mCount;
    other.mHead.next = other.mHead.prev = &other.mHead;
    other.mCount = 0;
}

void VolumeSyncItemBatch::Clear() noexcept {
    while (!IsEmpty()) {
        PopFront().reset();
    }
}

AsyncTask<Unit> VolumeSyncQueue::Push(VolumeSyncItemBatch batch) {
    const std::uint64_t count = batch.Count();
    {
        AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
        mItems.Splice(std::move(batch));
    }
    if (count != 0) {
        mWakeUp.Release(count);
    }
    co_return;
}

AsyncTask<Unit> VolumeSyncQueue::PushOne(std::unique_ptr<VolumeSyncItem> item) {
    {
        AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
        mItems.PushBack(std::move(item));
    }
    mWakeUp.Release(1);
    co_return;
}

AsyncTask<VolumeSyncItemBatch> VolumeSyncQueue::Pop() {
    AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
    while (mItems.IsEmpty()) {
        co_await mWakeUp.Wait(lock);
    }
    co_return std::move(mItems);
}

AsyncTask<std::unique_ptr<VolumeSyncItem>> VolumeSyncQueue::PopOne() {
    AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
    while (mItems.IsEmpty()) {
        co_await mWakeUp.Wait(lock);
    }
    co_return mItems.PopFront();
}

AsyncTask<VolumeSyncItemBatch> VolumeSyncQueue::PopWhen(std::function<bool(std::uint64_t)> ready) {
    AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
    while (mItems.IsEmpty() || !ready(mItems.Count())) {
        co_await mWakeUp.Wait(lock);
    }
    co_return std::move(mItems);
}

AsyncTask<std::unique_ptr<VolumeSyncItem>> VolumeSyncQueue::PopOne(std::function<void()> taken) {
    AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
    while (mItems.IsEmpty()) {
        co_await mWakeUp.Wait(lock);
    }
    std::unique_ptr<VolumeSyncItem> item = mItems.PopFront();
    taken();
    co_return item;
}

AsyncTask<bool> VolumeSyncQueue::IsIdle(std::function<bool()> idle) {
    AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
    co_return mItems.IsEmpty() && idle();
}

AsyncTask<Unit> VolumeSyncQueue::Wake() {
    {
        // Taken so that the release falls either before a waiter looks at its condition or after
        // it noted the wake-up count: a waiter never misses it.
        AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
    }
    mWakeUp.Release(1);
    co_return;
}

AsyncTask<VolumeSyncItemBatch> VolumeSyncQueue::TryPopAll() {
    AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
    co_return std::move(mItems);
}

AsyncTask<Unit> VolumeSyncQueue::ReturnItems(VolumeSyncItemBatch batch) {
    batch.ForEach([](VolumeSyncItem& item) { item.Reset(); });
    co_await Push(std::move(batch));
    co_return;
}

AsyncTask<Unit> VolumeSyncQueue::ReturnItem(std::unique_ptr<VolumeSyncItem> item) {
    item->Reset();
    co_await PushOne(std::move(item));
    co_return;
}

std::uint64_t VolumeSyncQueue::CountBlocking() {
    AsyncMutex::ScopedLock lock = mMutex.LockBlocking();
    return mItems.Count();
}

}  // namespace vyr::guest
