#pragma once
// TaskGroup: named tasks launched together as children of the owning task. The group counts them, cancels
// the others when one fails, and lets the owner wait until all have ended; the wait then rethrows the first
// failure (or throws Interrupt when tasks were only cancelled), unless the group ignores errors. The group
// lives in the owner's coroutine frame; the owner must wait for it before the group is destroyed.
#include <cstdint>
#include <exception>
#include <string_view>

#include "async/async-context.h"
#include "async/async-mpsc-event.h"
#include "async/async-task.h"
#include "async/interruption-context.h"
#include "threading/spin-lock.h"

namespace vyr {

class TaskGroup {
public:
    // Binds the group to the current task; throws the "no task context found" error outside a task.
    explicit TaskGroup(bool ignoreErrors = false);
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
        explicit WaitAwaiter(TaskGroup& group) noexcept : mGroup(group), mEventWait(group.mDone) {}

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
    const InterruptionContextRef& Interruption() const noexcept { return mInterruption; }
    std::int64_t RunningCount() const noexcept;

    // Called by the members' wrappers.
    void OnTaskFinished() noexcept;
    void OnTaskFailed() noexcept;
    void OnTaskLaunchFailed(std::string_view name) noexcept;

private:
    template <class F>
    static detail::DetachedTask MemberBody(AsyncContextPtr context, TaskGroup* group, F factory);

    void Close() noexcept;
    void Finish();
    // Counts one task as ended; true when that completed a closing group.
    bool CountEnded() noexcept;

    AsyncContext* mParent;
    InterruptionContextRef mInterruption;
    bool mIgnoreErrors;
    AsyncMpscEvent mDone;
    mutable SpinLock mLock;
    std::int64_t mRunning = 0;  // guarded by mLock, as are the three below
    bool mClosing = false;
    bool mCancelled = false;
    std::exception_ptr mFirstError;
};

template <class F>
detail::DetachedTask TaskGroup::MemberBody(AsyncContextPtr /*context*/, TaskGroup* group, F factory) {
    try {
        co_await factory();
        group->OnTaskFinished();
    } catch (...) {
        group->OnTaskFailed();
    }
}

template <class F>
void TaskGroup::Launch(F factory, std::string_view name) noexcept {
    {
        std::lock_guard<SpinLock> lock(mLock);
        ++mRunning;
    }
    try {
        InterruptionContextRef interruption =
            futures::detail::NewNamedInterruptionContext(mInterruption, name);
        AsyncContextPtr context = AsyncContext::Create(*mParent, name, std::move(interruption));
        if (!context) {
            throw std::bad_alloc();
        }
        detail::StartDetached(MemberBody(std::move(context), this, std::move(factory)));
    } catch (...) {
        OnTaskLaunchFailed(name);
    }
}

}  // namespace vyr
