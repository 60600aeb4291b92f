/*
 * Keeps the books of a task group: members are counted out under a spin lock, and the one that
 * brings the count to zero on a closed group sets the done event that the owner awaits. A wait
 * first closes the group and, once woken, collects the outcome. A failing member interrupts the
 * others through the group's own interruption context, a child of the owner's, so the owner itself
 * is left alone.
 */
#include "async/task-group.h"

#include <mutex>
#include <string>

#include "threading/runtime-log.h"

namespace vyr {

TaskGroup::TaskGroup(bool ignoreErrors)
    : mParent(&AsyncContext::Current()),
      mState(std::make_shared<detail::TaskGroupState>(
          futures::detail::NewInterruptionContext(mParent->interruption), ignoreErrors)) {}

TaskGroup::~TaskGroup() {
    mState->done.AssertNoWaiter();
    std::int64_t running = 0;
    {
        std::lock_guard<SpinLock> lock(mState->lock);
        running = mState->running;
    }
    if (running > 0) {
        // The owner is unwinding without waiting: nobody will collect the members' outcome.
        rtlog::Format(rtlog::kWarning, "[Task] Task group left with %1% tasks running; cancelling them", running);
        // Called after the lock is dropped, because members take the same lock when they end. They
        // share ownership of the state, so it outlives the group.
        mState->interruption->Interrupt();
    }
}

std::int64_t TaskGroup::RunningCount() const noexcept {
    std::lock_guard<SpinLock> lock(mState->lock);
    return mState->running;
}

// The flag is set and the count read under one lock, so either this call sees zero or the last
// member sees closing, and done gets set. If the count were read under an earlier, separate lock,
// both could miss and the owner would wait forever.
void TaskGroup::Close() noexcept {
    bool empty = false;
    {
        std::lock_guard<SpinLock> lock(mState->lock);
        mState->closing = true;
        empty = mState->running == 0;
    }
    if (empty) {
        mState->done.Set();
    }
}

void TaskGroup::Finish() {
    if (mState->ignoreErrors) {
        return;
    }
    std::exception_ptr error;
    bool cancelled = false;
    {
        std::lock_guard<SpinLock> lock(mState->lock);
        error = mState->firstError;
        cancelled = mState->cancelled;
    }
    // A failure goes before a cancellation: one failed task interrupts its siblings, so both are
    // often recorded, and the owner needs the cause.
    if (error) {
        std::rethrow_exception(error);
    }
    if (cancelled) {
        ThrowInterrupt();
    }
}

namespace detail {

bool TaskGroupState::CountEnded() noexcept {
    --running;
    // Zero alone is not enough: an open group can reach zero between two launches.
    return running == 0 && closing;
}

void TaskGroupState::OnTaskFinished() noexcept {
    bool ended = false;
    {
        std::lock_guard<SpinLock> guard(lock);
        ended = CountEnded();
    }
    const AsyncContext* current = AsyncContext::TryCurrent();
    rtlog::Format(rtlog::kVerbose, "[Task] '%1%' finished", current != nullptr ? current->name : std::string_view());
    if (ended) {
        done.Set();
    }
}

void TaskGroupState::OnTaskFailed() noexcept {
    const std::exception_ptr error = std::current_exception();
    const bool interruption = IsInterruption(error);
    const AsyncContext* current = AsyncContext::TryCurrent();
    const std::string_view name = current != nullptr ? current->name : std::string_view();
    // Tested before the Interrupt call below, which would make any interruption look like a
    // cancelled group.
    if (interruption && this->interruption->IsInterrupted()) {
        rtlog::Format(rtlog::kVerbose, "[Task] '%1%' was cancelled", name);
    } else {
        rtlog::WriteWithChain(interruption ? rtlog::kVerbose : rtlog::kError,
                              "[Task] '" + std::string(name) + "' failed", error);
    }
    this->interruption->Interrupt();
    bool ended = false;
    {
        std::lock_guard<SpinLock> guard(lock);
        if (interruption) {
            cancelled = true;
        } else if (!firstError) {
            firstError = error;
        }
        ended = CountEnded();
    }
    if (ended) {
        done.Set();
    }
}

// Launch has already counted the task, so it must be counted out here, or Wait would never end.
// Call it inside a catch block, where the current exception is set.
void TaskGroupState::OnTaskLaunchFailed(std::string_view name) noexcept {
    const std::exception_ptr error = std::current_exception();
    bool ended = false;
    {
        std::lock_guard<SpinLock> guard(lock);
        if (!firstError) {
            firstError = error;
        }
        ended = CountEnded();
    }
    rtlog::WriteWithChain(rtlog::kError, "[Task] '" + std::string(name) + "' failed to launch", error);
    if (ended) {
        done.Set();
    }
}

}  // namespace detail

}  // namespace vyr
