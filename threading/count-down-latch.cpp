/*
 * Blocks threads until a shared count falls to zero. The decrement and the waiters' checks happen
 * under one mutex, so the last notification cannot slip between a waiter's check and its sleep.
 * The timed wait keeps one fixed deadline, so early wake-ups do not lengthen it.
 */
#include "threading/count-down-latch.h"

#include <limits>

#include "common/assert.h"
#include "threading/wait-milliseconds.h"

namespace vyr {

void CountDownLatch::CountDown() {
    std::lock_guard<std::mutex> lock(mMutex);
    const std::size_t previous = mCount.fetch_sub(1, std::memory_order_acq_rel);
    const std::size_t result = previous - 1;
    // Taking 1 from 0 wraps to the largest size_t, which is how a count below zero shows.
    VYR_ASSERT((std::numeric_limits<size_t>::max)() != result);
    if (previous == 1) {
        // Every waiter waits for the same zero.
        mZero.notify_all();
    }
}

void CountDownLatch::Wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mZero.wait(lock, [this] { return mCount.load(std::memory_order_acquire) == 0; });
}

bool CountDownLatch::WaitFor(std::int64_t milliseconds) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mMutex);
    if (mCount.load(std::memory_order_acquire) == 0) {
        return true;
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point deadline = now;
    if (milliseconds > 0) {
        // Compared in milliseconds: converting a huge count to clock ticks would overflow.
        const std::int64_t maxRemainingMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
        deadline = milliseconds >= maxRemainingMs
                       ? Clock::time_point::max()
                       : now + std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(milliseconds));
    }
    for (;;) {
        // Checked before the deadline, so a count that reaches zero just as the time runs out
        // still returns true.
        if (mCount.load(std::memory_order_acquire) == 0) {
            return true;
        }
        const Clock::time_point current = Clock::now();
        if (current >= deadline) {
            return false;
        }
        // A capped wait merely ends early: the loop checks again and waits for the rest, so the
        // flag is not needed.
        const auto [waitMs, capped] = ToWaitMilliseconds(deadline - current);
        (void)capped;
        mZero.wait_for(lock, std::chrono::milliseconds(waitMs));
    }
}

}  // namespace vyr
