/*
 * Brings a core's continuation and result together and runs the continuation in the right place.
 * SetCallback stores the continuation and, if the result is already there, passes the core to
 * DispatchCallback, which either posts a DispatchGuard or uses the inline trampoline. Both routes
 * end in InvokeCallback, which moves the continuation out under the lock, so competing callers
 * cannot run it twice.
 */
#include "async/futures/core.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "async/interrupt.h"
#include "threading/runtime-log.h"

namespace vyr::futures::detail {

const char* FutureStateErrorText(unsigned state) noexcept {
    switch (state) {
        case 1:
            return "Unexpected future state: Unable to set callback function for asynchronous operation: the "
                   "function has been already set";
        case 2:
            return "Unexpected future state: Unable to await on asynchronous operation";
        case 3:
            return "Unexpected future state: Unable to complete asynchronous operation: the operation has already "
                   "been completed";
        case 4:
            return "Unexpected future state: Invalid asynchronous operation result";
        default: {
            // The text stays valid only until the next call on the same thread that reaches this
            // branch.
            thread_local char buffer[512];
            std::snprintf(buffer, sizeof buffer, "Unexpected future state: Invalid asynchronous operation result: %u",
                          state);
            return buffer;
        }
    }
}

CoreBase::State CoreBase::GetState() const noexcept {
    std::lock_guard<SpinLock> lock(mLock);
    return mState;
}

void CoreBase::SetCallback(CoreBase* core, Continuation continuation) {
    VYR_ASSERT(core && "Future is valid");
    bool dispatch = false;
    {
        std::unique_lock<SpinLock> lock(core->mLock);
        switch (core->mState) {
            case kEmpty:
                core->mContinuation = std::move(continuation);
                core->mState = kCallbackSet;
                break;
            case kComplete:
                core->mContinuation = std::move(continuation);
                // Only noted here: InvokeCallback takes mLock itself, so dispatching has to wait
                // until this lock is released.
                dispatch = true;
                break;
            default: {
                const unsigned state = core->mState;
                lock.unlock();
                AssertWithMessage(FutureStateErrorText(state), __FILE__, __LINE__);
            }
        }
    }
    if (dispatch) {
        // Passing this thread's current executor lets a continuation bound to the same one run
        // without a post, unless the core asks to always post.
        DispatchCallback(core, GetThisFutureContext()->executor.get());
    }
}

// Posted work that runs a core's continuation on its executor. Every guard, run or not, drops its hold on
// the dispatch count when destroyed; a continuation still present when the count reaches zero (the executor
// dropped the guard) runs then, with Interrupt.
class DispatchGuard {
public:
    DispatchGuard(CoreRef core, IExecutor* executor) noexcept : mCore(std::move(core)), mExecutor(executor) {}
    // Moving empties the source's mCore, so only the final guard drops the hold, however often the
    // work is moved.
    DispatchGuard(DispatchGuard&& other) noexcept
        : mCore(std::move(other.mCore)), mExecutor(other.mExecutor) {}
    DispatchGuard& operator=(DispatchGuard&&) = delete;
    ~DispatchGuard() {
        if (mCore) {
            CoreBase::DropDispatchHold(mCore.get());
        }
    }

    void operator()() { CoreBase::InvokeCallback(mCore.get(), mExecutor, nullptr); }

private:
    CoreRef mCore;
    IExecutor* mExecutor;
};

// A guard dropped unrun takes the count from 2 to 1, and the dispatching call takes it to 0 and
// delivers Interrupt. After a normal run the continuation is already taken, so the last drop calls
// nothing.
void CoreBase::DropDispatchHold(CoreBase* core) noexcept {
    if (core->mDispatchCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::exception_ptr error = std::make_exception_ptr(Interrupt());
        InvokeCallback(core, nullptr, &error);
    }
}

void CoreBase::DispatchCallback(CoreBase* core, IExecutor* callerExecutor) noexcept {
    if (core == nullptr) {
        return;
    }
    const FutureContextRef context = core->mContext;
    IExecutor* executor = context ? context->executor.get() : nullptr;
    if (executor != nullptr && (core->mPostAlways || callerExecutor != executor)) {
        // One hold for this call, one for the posted guard: the continuation cannot run with Interrupt
        // while this call may still run it with a posting error.
        const CoreRef keep(core);
        core->mDispatchCount.fetch_add(2, std::memory_order_acq_rel);
        try {
            // If building the work or posting it throws, the continuation runs on this thread with
            // that exception, before the last hold is dropped and could replace it with Interrupt.
            Function<void()> work(DispatchGuard(CoreRef(core), executor));
            executor->Post(std::move(work), context->name);
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            InvokeCallback(core, callerExecutor, &error);
        }
        DropDispatchHold(core);
        return;
    }
    CoreInlineExecutor::Run(core);
}

void CoreBase::InvokeCallback(CoreBase* core, IExecutor* executor, std::exception_ptr* error) noexcept {
    // The continuation may release the last outside reference to the core, which is still needed
    // until this function ends.
    const CoreRef keep(core);
    // Code inside the continuation sees the core's context as the current one. The catch below
    // ensures that the previous context is restored even when the continuation throws.
    FutureContextRef saved = ExchangeThisFutureContext(core->mContext);
    Continuation continuation;
    {
        std::lock_guard<SpinLock> lock(core->mLock);
        // The call happens outside the lock, so the continuation may use the core freely. Taking
        // it out also breaks reference cycles, such as a continuation whose captured state holds
        // this core.
        continuation = std::move(core->mContinuation);
    }
    if (continuation) {
        try {
            continuation(core, executor, error);
        } catch (...) {
            rtlog::WriteWithChain(rtlog::kPanic, "Core callback invocation", std::current_exception());
        }
    }
    ExchangeThisFutureContext(std::move(saved));
}

}  // namespace vyr::futures::detail
