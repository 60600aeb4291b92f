#pragma once
// The clock of the file layer's retry loops: the steady clock with real sleeps, unless a test
// installs a fake whose sleeps only move its time forward, so that retries cost no wall time.
#include <chrono>

#include "common/logging/file-status.h"

namespace vyr::fs {

// The installed clock, or SteadyRetryClock(). Thread-safe.
IRetryClock& GetRetryClock();

// Sleeps until `duration` of the retry clock's time has passed.
void PauseFor(std::chrono::nanoseconds duration);

// Installs `clock` for the whole process for the guard's lifetime (tests only: install it before
// starting threads that retry).
class ScopedRetryClock {
public:
    explicit ScopedRetryClock(IRetryClock& clock);
    ~ScopedRetryClock();
    ScopedRetryClock(const ScopedRetryClock&) = delete;
    ScopedRetryClock& operator=(const ScopedRetryClock&) = delete;

private:
    IRetryClock* mPrevious;
};

}  // namespace vyr::fs
