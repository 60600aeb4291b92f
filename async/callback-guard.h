#pragma once
// CallbackGuard<F>: a one-shot callable that runs exactly once: when invoked, or else from its destructor.
// The callable takes a bool: true when invoked, the guard's destructor flag when run by the destructor.
// Moving a guard leaves the source spent. Invoking twice is a programming error.
#include <atomic>
#include <utility>

#include "common/assert.h"

namespace vyr {

template <class F>
class CallbackGuard {
public:
    explicit CallbackGuard(F callable, bool destructorFlag = false) noexcept(
        std::is_nothrow_move_constructible_v<F>)
        : mCallable(std::move(callable)), mDestructorFlag(destructorFlag) {}

    CallbackGuard(CallbackGuard&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
        : mCallable(std::move(other.mCallable)),
          mInvoked(other.mInvoked.exchange(true, std::memory_order_relaxed)),
          mDestructorFlag(other.mDestructorFlag) {}

    CallbackGuard& operator=(CallbackGuard&&) = delete;
    CallbackGuard(const CallbackGuard&) = delete;
    CallbackGuard& operator=(const CallbackGuard&) = delete;

    ~CallbackGuard() {
        if (!mInvoked.exchange(true, std::memory_order_acq_rel)) {
            mCallable(mDestructorFlag);
        }
    }

    void operator()() {
        VYR_ASSERT(!mInvoked.exchange(true, std::memory_order_acq_rel));
        mCallable(true);
    }

private:
    F mCallable;
    std::atomic<bool> mInvoked{false};
    bool mDestructorFlag;
};

}  // namespace vyr
