#include "async/async-condition-variable.h"

#include <mutex>

namespace vyr {

AsyncConditionVariable::AsyncConditionVariable() noexcept {
    mSentinel.next = &mSentinel;
    mSentinel.prev = &mSentinel;
}

std::uint64_t AsyncConditionVariable::Epoch() const noexcept {
    std::lock_guard<SpinLock> lock(mLock);
    return mEpoch;
}

AsyncConditionVariable::WaitAwaiter::WaitAwaiter(AsyncConditionVariable& cv, AsyncMutex::ScopedLock& lock) noexcept
    : mCv(cv), mEpoch(cv.Epoch()) {
    mNode.lock = &lock;
}

void AsyncConditionVariable::Append(WaiterNode* node) noexcept {
    node->prev = mSentinel.prev;
    node->next = &mSentinel;
    mSentinel.prev->next = node;
    mSentinel.prev = node;
}

void AsyncConditionVariable::Unlink(WaiterNode* node) noexcept {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = nullptr;
    node->prev = nullptr;
}

void AsyncConditionVariable::OnInterrupted(WaiterNode* node) noexcept {
    bool wake = false;
    {
        std::lock_guard<SpinLock> lock(mLock);
        if (node->state != WaiterNode::kWaiting) {
            return;
        }
        node->state = WaiterNode::kInterrupted;
        // Only a queued node is suspended; one not queued yet sees the state in its suspend step.
        if (Queued(node)) {
            Unlink(node);
            wake = true;
        }
    }
    if (wake) {
        node->mutexNode.waiter.Wake();
    }
}

bool AsyncConditionVariable::Reacquire(WaiterNode* node) noexcept {
    return node->lock->mMutex->LockOrQueue(&node->mutexNode);
}

bool AsyncConditionVariable::Suspend(WaiterNode* node, std::uint64_t epoch) {
    // The caller's ScopedLock no longer owns the mutex from here until the wait ends with it re-acquired.
    node->lock->mOwned = false;
    node->lock->mMutex->Unlock();

    AsyncContext* context = node->mutexNode.waiter.context;
    if (context->interruption) {
        node->subscription.emplace(context->interruption.get(), [this, node]() { OnInterrupted(node); });
    }
    {
        std::lock_guard<SpinLock> lock(mLock);
        if (node->state == WaiterNode::kInterrupted) {
            return false;
        }
        if (mEpoch == epoch) {
            Append(node);
            return true;
        }
        // A notification came while nobody waited: this wait is over.
        node->state = WaiterNode::kNotified;
    }
    node->subscription.reset();
    return Reacquire(node);
}

void AsyncConditionVariable::WaitAwaiter::await_resume() {
    mNode.subscription.reset();
    if (mNode.state == WaiterNode::kInterrupted) {
        ThrowInterrupt();
    }
    // The waiter holds the mutex again.
    mNode.lock->mOwned = true;
}

void AsyncConditionVariable::NotifyImpl(std::uint64_t n, bool alwaysAdvance) noexcept {
    WaiterNode* first = nullptr;
    WaiterNode* last = nullptr;
    {
        std::lock_guard<SpinLock> lock(mLock);
        while (n > 0 && mSentinel.next != &mSentinel) {
            WaiterNode* node = mSentinel.next;
            Unlink(node);
            node->state = WaiterNode::kNotified;
            if (last != nullptr) {
                last->next = node;
            } else {
                first = node;
            }
            last = node;
            --n;
        }
        if (n > 0 || alwaysAdvance) {
            ++mEpoch;
        }
    }
    while (first != nullptr) {
        WaiterNode* node = first;
        first = node->next;
        node->next = nullptr;
        node->subscription.reset();
        if (!Reacquire(node)) {
            // Took the free mutex on the waiter's behalf.
            node->mutexNode.waiter.Wake();
        }
        // Otherwise the mutex's hand-over resumes it, owning the mutex.
    }
}

}  // namespace vyr
