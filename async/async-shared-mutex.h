#pragma once
// AsyncSharedMutex: a reader/writer lock for coroutines. Grants are in arrival order; when the lock becomes
// free, the first waiter is granted and, when it is shared, every following shared waiter up to the next
// exclusive one with it. A shared request is granted at once while the lock is held shared, even when an
// exclusive waiter is queued. An interruption ends a wait with Interrupt, holding nothing.
#include <coroutine>
#include <cstdint>
#include <optional>
#include <utility>

#include "async/interrupt.h"
#include "async/interruption-context.h"
#include "async/waiter.h"
#include "threading/spin-lock.h"

namespace vyr {

class AsyncSharedMutex {
public:
    AsyncSharedMutex() noexcept;
    AsyncSharedMutex(const AsyncSharedMutex&) = delete;
    AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

    // A hold on the lock; released when destroyed.
    class LockHolder {
    public:
        LockHolder() noexcept = default;
        LockHolder(AsyncSharedMutex* mutex, bool exclusive) noexcept : mMutex(mutex), mExclusive(exclusive) {}
        LockHolder(LockHolder&& other) noexcept
            : mMutex(std::exchange(other.mMutex, nullptr)), mExclusive(other.mExclusive) {}
        LockHolder& operator=(LockHolder&& other) noexcept {
            if (this != &other) {
                Unlock();
                mMutex = std::exchange(other.mMutex, nullptr);
                mExclusive = other.mExclusive;
            }
            return *this;
        }
        LockHolder(const LockHolder&) = delete;
        LockHolder& operator=(const LockHolder&) = delete;
        ~LockHolder() { Unlock(); }

        bool OwnsLock() const noexcept { return mMutex != nullptr; }
        void Unlock() noexcept {
            if (mMutex != nullptr) {
                std::exchange(mMutex, nullptr)->Unlock(mExclusive);
            }
        }

    private:
        AsyncSharedMutex* mMutex = nullptr;
        bool mExclusive = false;
    };

    struct WaiterNode {
        enum State : std::uint8_t { kWaiting = 0, kInterrupted = 1, kGranted = 2 };
        WaiterNode* next = nullptr;
        WaiterNode* prev = nullptr;
        bool exclusive = false;
        State state = kWaiting;
        detail::Waiter waiter;
        std::optional<InterruptionSubscription> subscription;
    };

    class LockAwaiter {
    public:
        LockAwaiter(AsyncSharedMutex& mutex, bool exclusive) noexcept : mMutex(mutex) { mNode.exclusive = exclusive; }
        LockAwaiter(const LockAwaiter&) = delete;
        LockAwaiter& operator=(const LockAwaiter&) = delete;

        bool await_ready() noexcept {
            if (mMutex.TryLockImpl(mNode.exclusive)) {
                mNode.state = WaiterNode::kGranted;
                return true;
            }
            return false;
        }

        template <class Promise>
        bool await_suspend(std::coroutine_handle<Promise> coroutine) {
            mNode.waiter = detail::Waiter::Of(coroutine);
            return mMutex.Suspend(&mNode);
        }

        LockHolder await_resume() {
            mNode.subscription.reset();
            if (mNode.state != WaiterNode::kGranted) {
                ThrowInterrupt();
            }
            return LockHolder(&mMutex, mNode.exclusive);
        }

    private:
        AsyncSharedMutex& mMutex;
        WaiterNode mNode;
    };

    LockAwaiter Lock() noexcept { return LockAwaiter(*this, true); }
    LockAwaiter LockShared() noexcept { return LockAwaiter(*this, false); }

    bool TryLock() noexcept { return TryLockImpl(true); }
    bool TryLockShared() noexcept { return TryLockImpl(false); }

    // Releases one hold (exclusive or shared) and grants waiters when the lock becomes free.
    void Unlock(bool exclusive) noexcept;

    // 0 free, n > 0 shared holders, -1 held exclusively.
    std::int64_t HolderCount() const noexcept;

private:
    bool TryLockImpl(bool exclusive) noexcept;
    bool Suspend(WaiterNode* node);
    void OnInterrupted(WaiterNode* node) noexcept;
    bool Queued(const WaiterNode* node) const noexcept { return node->next != nullptr; }
    void Append(WaiterNode* node) noexcept;
    static void Unlink(WaiterNode* node) noexcept;

    mutable SpinLock mLock;
    std::int64_t mCount = 0;
    WaiterNode mSentinel;  // the FIFO: mSentinel.next is the first waiter
};

}  // namespace vyr
