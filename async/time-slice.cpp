#include "async/time-slice.h"

#include <chrono>

#include "async/async-context.h"
#include "async/interrupt.h"
#include "async/reschedule.h"

namespace vyr {

AsyncTask<Unit> YieldTimeSlice() {
    AsyncContext& context = AsyncContext::Current();
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count());
    if (context.timeMark == 0) {
        context.timeMark = now;
    } else if (now - context.timeMark >= kTaskTimeSliceNs) {
        // The resumption clears the mark; the next check starts a new slice.
        co_await RescheduleAwaiter{};
    }
    if (context.interruption && context.interruption->IsInterrupted()) {
        ThrowInterrupt();
    }
}

}  // namespace vyr
