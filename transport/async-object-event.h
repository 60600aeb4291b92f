#pragma once
// AsyncObjectEvent: lets a coroutine task wait for an event object (an eventfd) without blocking a
// thread. The wait is registered on an I/O context; when the event becomes signalled the task
// resumes on its own executor and the event is tested and reset in one step, so of several waiters
// woken by one signal exactly one gets true. Interrupting the task cancels the wait, which then
// ends the task with Interrupt.
#include <atomic>
#include <coroutine>
#include <memory>
#include <optional>
#include <system_error>

#include "async/interruption-context.h"
#include "async/waiter.h"
#include "platform/event.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vyr {

class AsyncObjectEvent {
public:
    class ResetAwaitable;

    // Takes over `event`; its waits run on `context`, which outlives this object.
    AsyncObjectEvent(boost::asio::io_context& context, platform::Event event);
    // Cancels a pending wait and closes the event.
    ~AsyncObjectEvent();
    AsyncObjectEvent(const AsyncObjectEvent&) = delete;
    AsyncObjectEvent& operator=(const AsyncObjectEvent&) = delete;

    platform::Event& Event() noexcept;

    // co_await yields true when the event was signalled and this wait reset it, false when somebody
    // else reset it first. Only inside a task; one wait at a time per object.
    ResetAwaitable Wait();

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

class AsyncObjectEvent::ResetAwaitable {
public:
    explicit ResetAwaitable(Impl& impl) noexcept : mImpl(impl) {}
    ResetAwaitable(const ResetAwaitable&) = delete;
    ResetAwaitable& operator=(const ResetAwaitable&) = delete;

    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> coroutine) {
        Suspend(detail::Waiter::Of(coroutine));
    }
    bool await_resume();

    // Throws the error of a failed wait: Interrupt for a cancelled one, SystemException otherwise.
    [[noreturn]] static void ThrowErrorCode(const std::error_code& error);

private:
    enum State : int { kStarting = 0, kSuspended = 1, kCompleted = 2 };

    void Suspend(detail::Waiter waiter);
    void OnCompleted(std::error_code error);

    Impl& mImpl;
    std::atomic<int> mState{kStarting};
    detail::Waiter mWaiter;
    std::optional<InterruptionSubscription> mSubscription;
    std::error_code mError;
};

}  // namespace vyr
