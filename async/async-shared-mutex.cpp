/*
 * Grants the lock from one counter and one circular waiter list, both guarded by a spin lock. A
 * request that fails in TryLockImpl goes on to Suspend, which either takes the lock after all or
 * queues the awaiter's own node. A queued node leaves the list through Unlock as granted or
 * through OnInterrupted as interrupted, and its coroutine is woken after the spin lock is
 * released.
 */
#include "async/async-shared-mutex.h"

#include <mutex>

namespace vyr {

AsyncSharedMutex::AsyncSharedMutex() noexcept {
    // An empty list is the sentinel linked to itself, so Append and Unlink need no null or end
    // cases.
    mSentinel.next = &mSentinel;
    mSentinel.prev = &mSentinel;
}

std::int64_t AsyncSharedMutex::HolderCount() const noexcept {
    std::lock_guard<SpinLock> lock(mLock);
    return mCount;
}

bool AsyncSharedMutex::TryLockImpl(bool exclusive) noexcept {
    std::lock_guard<SpinLock> lock(mLock);
    if (exclusive) {
        if (mCount != 0) {
            return false;
        }
        mCount = -1;
        return true;
    }
    if (mCount < 0) {
        return false;
    }
    ++mCount;
    return true;
}

void AsyncSharedMutex::Append(WaiterNode* node) noexcept {
    node->prev = mSentinel.prev;
    node->next = &mSentinel;
    mSentinel.prev->next = node;
    mSentinel.prev = node;
}

void AsyncSharedMutex::Unlink(WaiterNode* node) noexcept {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    // Queued() reads a null next as "not in the list", so the links must be cleared here.
    node->next = nullptr;
    node->prev = nullptr;
}

void AsyncSharedMutex::OnInterrupted(WaiterNode* node) noexcept {
    bool wake = false;
    {
        std::lock_guard<SpinLock> lock(mLock);
        // A grant that came first wins. The state has to be tested before Queued(), because Unlock
        // reuses next to chain granted nodes.
        if (node->state != WaiterNode::kWaiting) {
            return;
        }
        node->state = WaiterNode::kInterrupted;
        // A node not queued yet belongs to a suspend step still running: it sees the state and does not
        // suspend, so only a queued (suspended) waiter is woken here.
        if (Queued(node)) {
            Unlink(node);
            wake = true;
        }
    }
    if (wake) {
        node->waiter.Wake();
    }
}

bool AsyncSharedMutex::Suspend(WaiterNode* node) {
    // Subscribed before mLock is taken, because OnInterrupted locks it too; an interruption up to
    // that point shows as kInterrupted below.
    if (node->waiter.context->interruption) {
        node->subscription.emplace(node->waiter.context->interruption.get(),
                                   [this, node]() { OnInterrupted(node); });
    }
    std::lock_guard<SpinLock> lock(mLock);
    if (node->state == WaiterNode::kInterrupted) {
        return false;
    }
    // The count is tested again because the holder may have left since TryLockImpl failed; a node
    // queued on a free lock would have no Unlock to grant it.
    if (mCount != 0) {
        Append(node);
        return true;
    }
    mCount = node->exclusive ? -1 : 1;
    node->state = WaiterNode::kGranted;
    return false;
}

void AsyncSharedMutex::Unlock(bool exclusive) noexcept {
    WaiterNode* granted = nullptr;
    {
        std::lock_guard<SpinLock> lock(mLock);
        // With three shared holders, one release leaves 2 and returns below, even if waiters are
        // queued.
        mCount = exclusive ? 0 : mCount - 1;
        if (mCount != 0 || mSentinel.next == &mSentinel) {
            return;
        }
        WaiterNode* first = mSentinel.next;
        Unlink(first);
        first->state = WaiterNode::kGranted;
        granted = first;
        WaiterNode* tail = first;
        if (first->exclusive) {
            mCount = -1;
        } else {
            mCount = 1;
            // For a queue of shared, shared, exclusive, shared, the first two are granted and
            // mCount becomes 2; the last stays behind the exclusive one.
            while (mSentinel.next != &mSentinel && !mSentinel.next->exclusive) {
                WaiterNode* shared = mSentinel.next;
                Unlink(shared);
                shared->state = WaiterNode::kGranted;
                ++mCount;
                tail->next = shared;  // chain of granted waiters, in queue order
                tail = shared;
            }
        }
        tail->next = nullptr;
    }
    // Each waiter may run (and free its node) as soon as it is woken: read the chain first.
    while (granted != nullptr) {
        WaiterNode* following = granted->next;
        granted->next = nullptr;
        granted->waiter.Wake();
        granted = following;
    }
}

}  // namespace vyr
