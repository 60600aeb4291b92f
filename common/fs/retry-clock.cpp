/*
 * One process-wide atomic pointer selects the clock, and null stands for the steady clock. Each
 * guard puts back the pointer it replaced, so nested guards must end in reverse order.
 */
#include "common/fs/retry-clock.h"

#include <atomic>

namespace vyr::fs {
namespace {

std::atomic<IRetryClock*> gInstalled{nullptr};

}  // namespace

IRetryClock& GetRetryClock() {
    IRetryClock* installed = gInstalled.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : SteadyRetryClock();
}

void PauseFor(std::chrono::nanoseconds duration) {
    IRetryClock& clock = GetRetryClock();
    const auto until = clock.Now() + duration;
    // Re-reading the clock keeps an early return from SleepUntil from shortening the pause.
    while (clock.Now() < until) {
        clock.SleepUntil(until);
    }
}

ScopedRetryClock::ScopedRetryClock(IRetryClock& clock)
    : mPrevious(gInstalled.exchange(&clock, std::memory_order_acq_rel)) {
}

ScopedRetryClock::~ScopedRetryClock() {
    gInstalled.store(mPrevious, std::memory_order_release);
}

}  // namespace vyr::fs
