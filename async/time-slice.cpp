/*
 * Measures a task's running time against the mark in its AsyncContext, which both functions share
 * and set to now when it is 0. Past the limit, YieldTimeSlice suspends through the executor, while
 * TimeSliceSpent only answers and leaves rescheduling to its caller.
 */
#include "async/time-slice.h"

#include <chrono>

#include "async/async-context.h"
#include "async/interrupt.h"
#include "async/reschedule.h"

namespace vyr {

namespace {

std::uint64_t SteadyNowNs() noexcept {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

AsyncTask<Unit> YieldTimeSlice() {
    AsyncContext& context = AsyncContext::Current();
    const std::uint64_t now = SteadyNowNs();
    if (context.timeMark == 0) {
        context.timeMark = now;
    } else if (now - context.timeMark >= kTaskTimeSliceNs) {
        // The resumption clears the mark; the next check starts a new slice.
        co_await RescheduleAwaiter{};
    }
    // Tested after the possible reschedule, so an interrupt that came while the task was queued
    // ends it in this call.
    if (context.interruption && context.interruption->IsInterrupted()) {
        ThrowInterrupt();
    }
}

bool TimeSliceSpent() noexcept {
    AsyncContext& context = AsyncContext::Current();
    const std::uint64_t now = SteadyNowNs();
    if (context.timeMark == 0) {
        context.timeMark = now;
        return false;
    }
    return now - context.timeMark >= kTaskTimeSliceNs;
}

}  // namespace vyr
