#pragma once
// Suspends the awaiting coroutine and resumes it through its task's executor, on a fresh stack. A
// loop whose steps complete at once keeps transferring between coroutines on one stack; where those
// transfers are not tail calls (unoptimised or instrumented builds) the stack grows with every
// step, so such a loop reschedules itself now and then.
#include <coroutine>

#include "async/waiter.h"

namespace vyr {

struct RescheduleAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> coroutine) const noexcept {
        detail::Waiter::Of(coroutine).Wake();
    }
    void await_resume() const noexcept {}
};

}  // namespace vyr
