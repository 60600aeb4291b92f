#include "async/task-group.h"

#include <mutex>
#include <string>

#include "threading/runtime-log.h"

namespace vyr {

TaskGroup::TaskGroup(bool ignoreErrors)
    : mParent(&AsyncContext::Current()),
      mInterruption(futures::detail::NewInterruptionContext(mParent->interruption)),
      mIgnoreErrors(ignoreErrors) {}

TaskGroup::~TaskGroup() = default;

std::int64_t TaskGroup::RunningCount() const noexcept {
    std::lock_guard<SpinLock> lock(mLock);
    return mRunning;
}

void TaskGroup::Close() noexcept {
    bool empty = false;
    {
        std::lock_guard<SpinLock> lock(mLock);
        mClosing = true;
        empty = mRunning == 0;
    }
    if (empty) {
        mDone.Set();
    }
}

void TaskGroup::Finish() {
    if (mIgnoreErrors) {
        return;
    }
    std::exception_ptr error;
    bool cancelled = false;
    {
        std::lock_guard<SpinLock> lock(mLock);
        error = mFirstError;
        cancelled = mCancelled;
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if (cancelled) {
        ThrowInterrupt();
    }
}

bool TaskGroup::CountEnded() noexcept {
    --mRunning;
    return mRunning == 0 && mClosing;
}

void TaskGroup::OnTaskFinished() noexcept {
    bool done = false;
    {
        std::lock_guard<SpinLock> lock(mLock);
        done = CountEnded();
    }
    const AsyncContext* current = AsyncContext::TryCurrent();
    rtlog::Format(rtlog::kVerbose, "[Task] '%1%' finished", current != nullptr ? current->name : std::string_view());
    if (done) {
        mDone.Set();
    }
}

void TaskGroup::OnTaskFailed() noexcept {
    const std::exception_ptr error = std::current_exception();
    const bool interruption = IsInterruption(error);
    const AsyncContext* current = AsyncContext::TryCurrent();
    const std::string_view name = current != nullptr ? current->name : std::string_view();
    if (interruption && mInterruption->IsInterrupted()) {
        rtlog::Format(rtlog::kVerbose, "[Task] '%1%' was cancelled", name);
    } else {
        rtlog::WriteWithChain(interruption ? rtlog::kVerbose : rtlog::kError,
                              "[Task] '" + std::string(name) + "' failed", error);
    }
    mInterruption->Interrupt();
    bool done = false;
    {
        std::lock_guard<SpinLock> lock(mLock);
        if (interruption) {
            mCancelled = true;
        } else if (!mFirstError) {
            mFirstError = error;
        }
        done = CountEnded();
    }
    if (done) {
        mDone.Set();
    }
}

void TaskGroup::OnTaskLaunchFailed(std::string_view name) noexcept {
    const std::exception_ptr error = std::current_exception();
    bool done = false;
    {
        std::lock_guard<SpinLock> lock(mLock);
        if (!mFirstError) {
            mFirstError = error;
        }
        done = CountEnded();
    }
    rtlog::WriteWithChain(rtlog::kError, "[Task] '" + std::string(name) + "' failed to launch", error);
    if (done) {
        mDone.Set();
    }
}

}  // namespace vyr
