#pragma once
// TaskGroup: named tasks launched together as children of the owning task. The group counts them, cancels
// the others when one fails, and lets the owner wait until all have ended; the wait then rethrows the first
// failure (or throws Interrupt when tasks were only cancelled), unless the group ignores errors. The group
// lives in the owner's coroutine frame. The members share the group's state with it, so an owner that
// unwinds between launching and waiting (an exception, a destroyed frame) leaves nothing for them to write
// into that is gone: destroying a group whose members still run cancels them instead.
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

#include "async/async-context.h"
#include "async/async-mpsc-event.h"
#include "async/async-task.h"
#include "async/interruption-context.h"
#include "threading/spin-lock.h"

namespace vyr {

namespace detail {

// What the members of a task group write to: shared by the group and every member wrapper, and freed with
// the last of them.
struct TaskGroupState {
    TaskGroupState(InterruptionContextRef groupInterruption, bool ignore) noexcept
        : interruption(std::move(groupInterruption)), ignoreErrors(ignore) {}

    void OnTaskFinished() noexcept;
    void OnTaskFailed() noexcept;
    void OnTaskLaunchFailed(std::string_view name) noexcept;
    // Counts one task as ended; true when that completed a closing group. Call with `lock` held.
    bool CountEnded() noexcept;

    const InterruptionContextRef interruption;
    const bool ignoreErrors;
    AsyncMpscEvent done;
    mutable SpinLock lock;
    std::int64_t running = 0;  // guarded by lock, as are the three below
    bool closing = false;
    bool cancelled = false;
    std::exception_ptr firstError;
};

}  // namespace detail

class TaskGroup {
public:
    // Binds the group to the current task; throws the "no task context found" error outside a task.
    explicit TaskGroup(bool ignoreErrors = false);
    // Members still running are cancelled; they end on their own, later. Destroying a group while its owner
    // waits for it is a broken invariant (asserted).
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts the task made by `factory` as a member named `name` (the text must outlive the task). The task
    // runs later on the owner's executor, never inside Launch. Launch itself does not throw: a task that
    // cannot be started counts as ended with its error.
    template <class F>
    void Launch(F factory, std::string_view name) noexcept;

    // Closes the group and waits until every task has ended. Not ended by an interruption of the owner
    // (that reaches the tasks through the group's context).
    class WaitAwaiter {
    public:
        explicit WaitAwaiter(TaskGroup& group) noexcept : mGroup(group), mEventWait(group.mState->done) {}

        bool await_ready() {
            mGroup.Close();
            return mEventWait.await_ready();
        }
        template <class Promise>
        bool await_suspend(std::coroutine_handle<Promise> coroutine) {
            return mEventWait.await_suspend(coroutine);
        }
        void await_resume() {
            mEventWait.await_resume();
            mGroup.Finish();
        }

    private:
        TaskGroup& mGroup;
        AsyncMpscEvent::WaitAwaiter mEventWait;
    };

    WaitAwaiter Wait() noexcept { return WaitAwaiter(*this); }

    // The group's interruption context (the parent of every member's context).
    const InterruptionContextRef& Interruption() const noexcept { return mState->interruption; }
    std::int64_t RunningCount() const noexcept;

private:
    template <class R>
    static detail::DetachedTask MemberBody(AsyncContextPtr context, std::shared_ptr<detail::TaskGroupState> state,
                                           std::unique_ptr<detail::TaskFactory<R>> factory);

    void Close() noexcept;
    void Finish();

    AsyncContext* mParent;
    std::shared_ptr<detail::TaskGroupState> mState;
};

template <class R>
detail::DetachedTask TaskGroup::MemberBody(AsyncContextPtr /*context*/,
                                           std::shared_ptr<detail::TaskGroupState> state,
                                           std::unique_ptr<detail::TaskFactory<R>> factory) {
    try {
        co_await factory->Make();
        state->OnTaskFinished();
    } catch (...) {
        state->OnTaskFailed();
    }
}

template <class F>
void TaskGroup::Launch(F factory, std::string_view name) noexcept {
    {
        std::lock_guard<SpinLock> lock(mState->lock);
        ++mState->running;
    }
    try {
        InterruptionContextRef interruption =
            futures::detail::NewNamedInterruptionContext(mState->interruption, name);
        AsyncContextPtr context = AsyncContext::Create(*mParent, name, std::move(interruption));
        if (!context) {
            throw std::bad_alloc();
        }
        detail::StartDetached(
            MemberBody(std::move(context), mState, detail::EraseTaskFactory(std::move(factory))));
    } catch (...) {
        mState->OnTaskLaunchFailed(name);
    }
}

}  // namespace vyr
