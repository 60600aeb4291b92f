/*
 * Builds a counting semaphore from a mutex and a condition variable, with a guard that takes a
 * permit when constructed and returns it once, early or at the end of its scope. A permit is taken
 * only under the mutex and while mAvailable isn't zero, so the unsigned count can't wrap.
 */
#include "common/fs/opening-semaphore.h"

#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/logging/logger-frontend.h"

namespace vyr::fs {

OpeningSemaphore& OpeningSemaphore::Instance() {
    static OpeningSemaphore instance;
    return instance;
}

void OpeningSemaphore::Acquire() {
    std::unique_lock lock(mMutex);
    ++mWaiting;
    mReleased.wait(lock, [this] { return mAvailable != 0; });
    --mWaiting;
    --mAvailable;
}

void OpeningSemaphore::Release() {
    {
        std::lock_guard lock(mMutex);
        ++mAvailable;
    }
    mReleased.notify_one();
}

std::size_t OpeningSemaphore::available() const {
    std::lock_guard lock(mMutex);
    return mAvailable;
}

std::size_t OpeningSemaphore::waiting() const {
    std::lock_guard lock(mMutex);
    return mWaiting;
}

OpeningGuard::OpeningGuard(std::shared_ptr<LoggerFrontendBase> logger)
    : mLogger(std::move(logger)) {
    OpeningSemaphore::Instance().Acquire();
}

OpeningGuard::~OpeningGuard() {
    Release();
}

void OpeningGuard::Release() noexcept {
    if (!mArmed) {
        return;
    }
    // Disarmed first, so the destructor doesn't return the permit a second time after an early
    // release.
    mArmed = false;
    try {
        OpeningSemaphore::Instance().Release();
    } catch (...) {
        LoggerFrontendBase& logger = mLogger ? *mLogger : GetLoggerFrontend();
        LogException(logger, std::current_exception(), "OpeningGuard releasing");
    }
}

}  // namespace vyr::fs
