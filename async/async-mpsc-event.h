#pragma once
// AsyncMpscEvent: an auto-reset event with any number of setters and at most one waiting coroutine. A set
// while nobody waits is kept (once: signals do not count) and consumed by the next wait without
// suspending. The waiter is resumed through its executor, never inside Set.
#include <coroutine>
#include <optional>

#include "async/interrupt.h"
#include "async/interruption-context.h"
#include "async/waiter.h"
#include "threading/spin-lock.h"

namespace vyr {

class AsyncMpscEvent {
public:
    AsyncMpscEvent() noexcept = default;
    // Nobody may be waiting (asserted).
    ~AsyncMpscEvent();
    AsyncMpscEvent(const AsyncMpscEvent&) = delete;
    AsyncMpscEvent& operator=(const AsyncMpscEvent&) = delete;

    // Signals the event and wakes the waiter, if any. Any thread.
    void Set() noexcept;

    bool IsSet() const noexcept;

    // Asserts that no coroutine waits on the event: for owners that give the event up while others may
    // still set it.
    void AssertNoWaiter() const noexcept;

    // The interruptible wait: an interruption of the waiting task ends it with Interrupt (the event is
    // then left unsignalled). A second simultaneous waiter is a programming error.
    class Awaiter {
    public:
        explicit Awaiter(AsyncMpscEvent& event) noexcept : mEvent(event) {}
        Awaiter(const Awaiter&) = delete;
        Awaiter& operator=(const Awaiter&) = delete;

        bool await_ready() noexcept { return mEvent.TryConsume(); }

        template <class Promise>
        bool await_suspend(std::coroutine_handle<Promise> coroutine) {
            return Suspend(detail::Waiter::Of(coroutine), true);
        }

        void await_resume();

    private:
        friend class AsyncMpscEvent;
        bool Suspend(detail::Waiter waiter, bool interruptible);

        AsyncMpscEvent& mEvent;
        detail::Waiter mWaiter;
        bool mInterrupted = false;
        std::optional<InterruptionSubscription> mSubscription;
    };

    // The same wait without an interruption callback: ends only when the event is set.
    class WaitAwaiter : public Awaiter {
    public:
        using Awaiter::Awaiter;

        template <class Promise>
        bool await_suspend(std::coroutine_handle<Promise> coroutine) {
            return Suspend(detail::Waiter::Of(coroutine), false);
        }
    };

    Awaiter operator co_await() noexcept { return Awaiter(*this); }
    WaitAwaiter WaitUninterruptible() noexcept { return WaitAwaiter(*this); }

private:
    bool TryConsume() noexcept;

    mutable SpinLock mLock;
    bool mSignalled = false;
    Awaiter* mWaiter = nullptr;
};

// Sets an event when destroyed (unless empty): tells a waiter that a started coroutine has ended or failed
// to start.
class AsyncMpscEventNotifier {
public:
    explicit AsyncMpscEventNotifier(AsyncMpscEvent* event) noexcept : mEvent(event) {}
    AsyncMpscEventNotifier(AsyncMpscEventNotifier&& other) noexcept : mEvent(other.mEvent) { other.mEvent = nullptr; }
    AsyncMpscEventNotifier& operator=(AsyncMpscEventNotifier&&) = delete;
    AsyncMpscEventNotifier(const AsyncMpscEventNotifier&) = delete;
    AsyncMpscEventNotifier& operator=(const AsyncMpscEventNotifier&) = delete;
    ~AsyncMpscEventNotifier() {
        if (mEvent != nullptr) {
            mEvent->Set();
        }
    }

private:
    AsyncMpscEvent* mEvent;
};

}  // namespace vyr
