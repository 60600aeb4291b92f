#pragma once
// Limits how many safe output streams are being created or committed (renamed onto their targets)
// at once in the whole process: 8. Further threads wait for a permit. Thread-safe.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace vyr {
class LoggerFrontendBase;
}

namespace vyr::fs {

class OpeningSemaphore {
public:
    static constexpr std::size_t kPermits = 8;

    // The process-wide semaphore.
    static OpeningSemaphore& Instance();

    void Acquire();
    void Release();

    // Permits not taken, and threads waiting for one (for tests and diagnostics).
    std::size_t available() const;
    std::size_t waiting() const;

private:
    mutable std::mutex mMutex;
    std::condition_variable mReleased;
    std::size_t mAvailable = kPermits;
    std::size_t mWaiting = 0;
};

// Holds one permit of the process-wide semaphore for its scope. A failure to give the permit back
// is logged ("OpeningGuard releasing") through `logger` (or the thread's logger when empty), never
// thrown.
class OpeningGuard {
public:
    explicit OpeningGuard(std::shared_ptr<LoggerFrontendBase> logger = nullptr);
    ~OpeningGuard();
    OpeningGuard(const OpeningGuard&) = delete;
    OpeningGuard& operator=(const OpeningGuard&) = delete;

    // Gives the permit back now instead of at the end of the scope.
    void Release() noexcept;

private:
    std::shared_ptr<LoggerFrontendBase> mLogger;
    bool mArmed = true;
};

}  // namespace vyr::fs
