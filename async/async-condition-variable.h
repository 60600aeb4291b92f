#pragma once
// AsyncConditionVariable: a condition variable for coroutines holding an AsyncMutex. The caller loops on
// its predicate around `co_await cv.Wait(lock)`, holding the mutex before and after each wait. A notified
// waiter re-acquires the mutex before it resumes; an interrupted wait throws Interrupt without the mutex
// (the ScopedLock then no longer owns it).
//
// A notification epoch closes the gap between a waiter releasing the mutex and queueing itself: a notify
// that finds fewer waiters than it may wake advances the epoch, and a waiter that sees a new epoch does not
// suspend.
#include <coroutine>
#include <cstdint>
#include <optional>

#include "async/async-mutex.h"
#include "async/interrupt.h"
#include "async/interruption-context.h"
#include "async/waiter.h"
#include "threading/spin-lock.h"

namespace vyr {

class AsyncConditionVariable {
public:
    AsyncConditionVariable() noexcept;
    AsyncConditionVariable(const AsyncConditionVariable&) = delete;
    AsyncConditionVariable& operator=(const AsyncConditionVariable&) = delete;

    struct WaiterNode {
        enum State : std::uint32_t { kWaiting = 0, kNotified = 1, kInterrupted = 2 };
        WaiterNode* next = nullptr;
        WaiterNode* prev = nullptr;
        AsyncMutex::ScopedLock* lock = nullptr;
        State state = kWaiting;
        std::optional<InterruptionSubscription> subscription;
        AsyncMutex::CoroutineNode mutexNode;  // holds the waiter record; queued on the mutex to re-acquire it
    };

    class WaitAwaiter {
    public:
        // Notes the epoch now, while the caller still holds the mutex.
        WaitAwaiter(AsyncConditionVariable& cv, AsyncMutex::ScopedLock& lock) noexcept;
        WaitAwaiter(const WaitAwaiter&) = delete;
        WaitAwaiter& operator=(const WaitAwaiter&) = delete;

        bool await_ready() const noexcept { return false; }

        template <class Promise>
        bool await_suspend(std::coroutine_handle<Promise> coroutine) {
            mNode.mutexNode.waiter = detail::Waiter::Of(coroutine);
            return mCv.Suspend(&mNode, mEpoch);
        }

        void await_resume();

    private:
        AsyncConditionVariable& mCv;
        std::uint64_t mEpoch;
        WaiterNode mNode;
    };

    // Releases the caller's mutex while waiting; the caller must own it.
    WaitAwaiter Wait(AsyncMutex::ScopedLock& lock) noexcept { return WaitAwaiter(*this, lock); }

    // Wakes up to `n` waiters in arrival order.
    void Notify(std::uint64_t n) noexcept { NotifyImpl(n, false); }
    void NotifyOne() noexcept { Notify(1); }

    std::uint64_t Epoch() const noexcept;

protected:
    // `alwaysAdvance`: advance the epoch on every call instead of only when waiters ran short.
    void NotifyImpl(std::uint64_t n, bool alwaysAdvance) noexcept;

private:
    bool Suspend(WaiterNode* node, std::uint64_t epoch);
    void OnInterrupted(WaiterNode* node) noexcept;
    static bool Queued(const WaiterNode* node) noexcept { return node->next != nullptr; }
    void Append(WaiterNode* node) noexcept;
    static void Unlink(WaiterNode* node) noexcept;
    // Re-acquires the waiter's mutex: false when taken at once, true when queued for the hand-over.
    static bool Reacquire(WaiterNode* node) noexcept;

    mutable SpinLock mLock;
    std::uint64_t mEpoch = 0;
    WaiterNode mSentinel;
};

// AsyncSemaphore: the same wait, woken by Release(n); every release advances the counter, so a waiter
// between releasing its mutex and queueing never misses one.
class AsyncSemaphore : private AsyncConditionVariable {
public:
    using AsyncConditionVariable::Wait;
    using AsyncConditionVariable::WaitAwaiter;

    void Release(std::uint64_t n) noexcept { NotifyImpl(n, true); }
    std::uint64_t Counter() const noexcept { return Epoch(); }
};

}  // namespace vyr
