#pragma once
// AsyncMutex: a mutex for coroutines. Locking suspends the task (no thread is blocked) while another holder
// has it; unlocking hands the mutex straight to the first waiter in arrival order, so it is never free
// between two holders. Waiters are resumed through their executors. Lock waits are not interruptible. The
// lock is not tied to a thread: it may be released on another thread than the one that took it.
#include <condition_variable>
#include <coroutine>
#include <mutex>
#include <utility>

#include "async/waiter.h"
#include "threading/spin-lock.h"

namespace vyr {

class AsyncConditionVariable;

class AsyncMutex {
public:
    AsyncMutex() noexcept = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // A queued waiter: a suspended coroutine or a blocked thread.
    struct WaiterNode {
        enum class Kind : int { Coroutine = 0, Thread = 1 };
        explicit WaiterNode(Kind k) noexcept : kind(k) {}
        Kind kind;
        WaiterNode* next = nullptr;
    };
    struct CoroutineNode : WaiterNode {
        CoroutineNode() noexcept : WaiterNode(Kind::Coroutine) {}
        detail::Waiter waiter;
    };
    struct ThreadNode : WaiterNode {
        ThreadNode() noexcept : WaiterNode(Kind::Thread) {}
        std::mutex mutex;
        std::condition_variable ready;
        bool isReady = false;
    };

    // The holder of the mutex: unlocks it when destroyed while owning it.
    class ScopedLock {
    public:
        ScopedLock() noexcept = default;
        ScopedLock(AsyncMutex* mutex, bool owned) noexcept : mMutex(mutex), mOwned(owned) {}
        ScopedLock(ScopedLock&& other) noexcept
            : mMutex(std::exchange(other.mMutex, nullptr)), mOwned(std::exchange(other.mOwned, false)) {}
        ScopedLock& operator=(ScopedLock&& other) noexcept {
            if (this != &other) {
                Unlock();
                mMutex = std::exchange(other.mMutex, nullptr);
                mOwned = std::exchange(other.mOwned, false);
            }
            return *this;
        }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;
        ~ScopedLock() { Unlock(); }

        bool OwnsLock() const noexcept { return mOwned; }
        AsyncMutex* Mutex() const noexcept { return mMutex; }

        // Releases the mutex now when owned.
        void Unlock() noexcept {
            if (mOwned) {
                mOwned = false;
                mMutex->Unlock();
            }
        }

    private:
        friend class AsyncConditionVariable;
        AsyncMutex* mMutex = nullptr;
        bool mOwned = false;
    };

    class LockAwaiter {
    public:
        explicit LockAwaiter(AsyncMutex& mutex) noexcept : mMutex(mutex) {}
        LockAwaiter(const LockAwaiter&) = delete;
        LockAwaiter& operator=(const LockAwaiter&) = delete;

        bool await_ready() noexcept { return mOwned = mMutex.TryLock(); }

        template <class Promise>
        bool await_suspend(std::coroutine_handle<Promise> coroutine) noexcept {
            mNode.waiter = detail::Waiter::Of(coroutine);
            return mMutex.LockOrQueue(&mNode);
        }

        // Resumed owning the mutex.
        ScopedLock await_resume() noexcept { return ScopedLock(&mMutex, true); }

    private:
        AsyncMutex& mMutex;
        bool mOwned = false;
        CoroutineNode mNode;
    };

    // `auto lock = co_await mutex.Lock();`
    LockAwaiter Lock() noexcept { return LockAwaiter(*this); }

    // Takes the mutex when it is free. Fails while held, also during a hand-over to a queued waiter.
    bool TryLock() noexcept;

    // Blocks the calling thread until it owns the mutex. Not for threads that run tasks.
    ScopedLock LockBlocking();

    // Releases the mutex: hands it to the first waiter, or marks it free.
    void Unlock() noexcept;

    bool IsLocked() const noexcept;

private:
    friend class AsyncConditionVariable;

    // Takes the mutex when free (returns false: do not suspend); else queues `node` (returns true).
    bool LockOrQueue(WaiterNode* node) noexcept;
    static void WakeNode(WaiterNode* node) noexcept;

    mutable SpinLock mLock;
    bool mLocked = false;
    WaiterNode* mFirst = nullptr;
    WaiterNode* mLast = nullptr;
};

}  // namespace vyr
