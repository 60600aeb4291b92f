/*
 * Grants the lock in arrival order to coroutines and blocked threads through one intrusive queue.
 * Unlock hands ownership to the first node without clearing mLocked, so a newcomer calling TryLock
 * or LockOrQueue cannot overtake the queue. Nodes belong to their waiters and must outlive their
 * time in it.
 */
#include "async/async-mutex.h"

namespace vyr {

bool AsyncMutex::TryLock() noexcept {
    std::lock_guard<SpinLock> lock(mLock);
    if (mLocked) {
        return false;
    }
    mLocked = true;
    return true;
}

bool AsyncMutex::IsLocked() const noexcept {
    std::lock_guard<SpinLock> lock(mLock);
    return mLocked;
}

bool AsyncMutex::LockOrQueue(WaiterNode* node) noexcept {
    std::lock_guard<SpinLock> lock(mLock);
    if (!mLocked) {
        mLocked = true;
        return false;
    }
    // The node becomes the tail, and Unlock follows this link to find the next head, so an old
    // value must not remain.
    node->next = nullptr;
    if (mLast != nullptr) {
        mLast->next = node;
    } else {
        mFirst = node;
    }
    mLast = node;
    return true;
}

AsyncMutex::ScopedLock AsyncMutex::LockBlocking() {
    ThreadNode node;
    if (LockOrQueue(&node)) {
        std::unique_lock<std::mutex> lock(node.mutex);
        // The predicate covers a hand-over that came before the wait began, as well as spurious
        // wakeups.
        node.ready.wait(lock, [&node] { return node.isReady; });
    }
    return ScopedLock(this, true);
}

void AsyncMutex::Unlock() noexcept {
    WaiterNode* next = nullptr;
    {
        std::lock_guard<SpinLock> lock(mLock);
        next = mFirst;
        if (next == nullptr) {
            mLocked = false;
            return;
        }
        // With A and B queued, the first Unlock picks A and leaves B as head and tail, the second
        // picks B and empties the queue, and the third clears mLocked.
        mFirst = next->next;
        if (mFirst == nullptr) {
            mLast = nullptr;
        }
        // Still locked: ownership passes directly to `next`.
    }
    WakeNode(next);
}

void AsyncMutex::WakeNode(WaiterNode* node) noexcept {
    if (node->kind == WaiterNode::Kind::Coroutine) {
        static_cast<CoroutineNode*>(node)->waiter.Wake();
        return;
    }
    auto* thread = static_cast<ThreadNode*>(node);
    // Signalled under the thread's mutex: the node lives on that thread's stack and may be gone as soon as
    // the mutex is released.
    std::lock_guard<std::mutex> lock(thread->mutex);
    thread->isReady = true;
    thread->ready.notify_one();
}

}  // namespace vyr
