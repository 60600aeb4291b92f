#pragma once
// The habit of every long-running task loop: before each step, give the executor back when the task
// has run for a whole time slice since it was last resumed, then end with Interrupt when the task
// was interrupted. Without the first, a loop whose waits all complete at once would hold its
// executor thread for as long as work keeps coming.
#include <cstdint>

#include "async/async-task.h"
#include "async/unit.h"

namespace vyr {

// 2 ms of the steady clock.
constexpr std::uint64_t kTaskTimeSliceNs = 2'000'000;

// Only inside a task: reschedules it on its executor when kTaskTimeSliceNs or more have passed
// since its time-slice mark (a mark of 0 is set to now), then throws Interrupt when the task's
// interruption context was interrupted.
AsyncTask<Unit> YieldTimeSlice();

// Only inside a task: whether its time slice has run out, so that YieldTimeSlice would reschedule
// it now; like YieldTimeSlice, starts a slice (sets the mark) when none is running. A caller that
// reschedules on this answer (RescheduleAwaiter) clears the mark with the resumption.
bool TimeSliceSpent() noexcept;

}  // namespace vyr
