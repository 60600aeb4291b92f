#pragma once
// Pacing of one direction of a socket: a byte budget per period. The limit belongs to the owner
// (the replicator), who may change it at any time; sockets only read it. One Throttling may pace
// several sockets at once, so its period and budget are updated under a lock of its own.
#include <cstdint>
#include <memory>

#include "common/datetime.h"
#include "threading/spin-lock.h"

namespace vyr {

class ITimerFactory;

// The owner's limit: bytes per period, 0 for no pacing. Read and written under `lock`.
struct ThrottlingLimit {
    SpinLock lock;
    std::int64_t limit = 0;

    std::int64_t Get() noexcept {
        std::lock_guard guard(lock);
        return limit;
    }
    void Set(std::int64_t value) noexcept {
        std::lock_guard guard(lock);
        limit = value;
    }
};

class Throttling {
public:
    using Clock = Datetime (*)();

    struct Grant {
        std::uint64_t granted = 0;  // bytes that may go now
        std::int64_t waitMs = 0;    // when nothing is granted: the rest of the period
    };

    // `timers` makes the timers of the pauses (the default when null); `now` reads the clock. Tests
    // pass fakes of both.
    Throttling(std::int64_t periodMs, std::shared_ptr<ThrottlingLimit> limit,
               std::shared_ptr<ITimerFactory> timers = nullptr, Clock now = &Datetime::Now);

    // The owner's limit now (0: not paced).
    std::int64_t Limit() const noexcept { return mLimit->Get(); }

    // Takes up to `requested` bytes of the current period's budget; a new period starts with the
    // full limit. Without a limit everything is granted.
    Grant Acquire(std::uint64_t requested);

    ITimerFactory& Timers() const noexcept { return *mTimers; }

private:
    const std::int64_t mPeriodMs;
    const std::shared_ptr<ThrottlingLimit> mLimit;
    const std::shared_ptr<ITimerFactory> mTimers;
    const Clock mNow;
    SpinLock mLock;                 // guards the two fields below
    std::int64_t mPeriodStart = 0;  // ticks
    std::int64_t mBudget = 0;       // bytes left in the period
};

}  // namespace vyr
