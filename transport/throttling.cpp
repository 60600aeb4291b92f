#include "transport/throttling.h"

#include <algorithm>
#include <mutex>

#include "transport/timer-factory.h"

namespace vyr {

Throttling::Throttling(std::int64_t periodMs, std::shared_ptr<ThrottlingLimit> limit,
                       std::shared_ptr<ITimerFactory> timers, Clock now)
    : mPeriodMs(periodMs),
      mLimit(std::move(limit)),
      mTimers(timers ? std::move(timers) : DefaultTimerFactory()),
      mNow(now) {
}

Throttling::Grant Throttling::Acquire(std::uint64_t requested) {
    const std::int64_t limit = mLimit->Get();
    if (limit == 0) {
        return {requested, 0};
    }
    // The clock is read under the lock: a time read before another socket started a newer period
    // would look like the clock going back.
    std::lock_guard guard(mLock);
    const std::int64_t now = mNow().ticks;
    std::int64_t elapsed = (now - mPeriodStart) / Datetime::kTicksPerMillisecond;
    if (elapsed < 0) {
        // The system clock was set back: the period restarts now instead of lasting until the clock
        // has caught up with the old start.
        elapsed = mPeriodMs;
    }
    if (elapsed >= mPeriodMs) {
        mPeriodStart = now;
        mBudget = limit;
    }
    const std::uint64_t budget = mBudget > 0 ? static_cast<std::uint64_t>(mBudget) : 0;
    const std::uint64_t granted = std::min(budget, requested);
    mBudget -= static_cast<std::int64_t>(granted);
    Grant grant{granted, 0};
    if (granted == 0) {
        grant.waitMs = mPeriodMs - elapsed;
    }
    return grant;
}

}  // namespace vyr
