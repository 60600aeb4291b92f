/*
 * Turns file errors into values with a readable text and repeats operations that fail for a
 * passing reason. RetryOnTransientError runs the loop, while IsTransientError both judges the
 * error and does the waiting between attempts. All time is read through IRetryClock, so the
 * caller's clock decides how long the pauses really last.
 */
#include "common/logging/file-status.h"

#include <cerrno>
#include <iomanip>
#include <sstream>
#include <thread>

namespace vyr {

std::string FileStatus::Text() const {
    // With an error number set, the context alone is taken as the whole message.
    if (errorNumber != 0) {
        return context;
    }
    if (context.empty()) {
        return code.message();
    }
    return context + " Error: " + code.message();
}

FileStatus FileStatus::FromErrno(std::string context) {
    const int error = errno;
    // A zero errno is replaced by EIO, because a zero code would mean success.
    return {std::error_code(error != 0 ? error : EIO, std::generic_category()), 0, std::move(context)};
}

std::string QuotePath(const std::filesystem::path& path) {
    std::ostringstream stream;
    // The escape character is '&', so the backslashes of a Windows path are not doubled; a quote
    // inside the path becomes &" and an '&' becomes &&.
    stream << std::quoted(path.string(), '"', '&');
    return std::move(stream).str();
}

namespace {

class SteadyClock final : public IRetryClock {
public:
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
    void SleepUntil(std::chrono::steady_clock::time_point deadline) override {
        std::this_thread::sleep_until(deadline);
    }
};

constexpr int kMaxAttempts = 100;
constexpr auto kRetryWindow = std::chrono::seconds(300);
constexpr auto kRetryPause = std::chrono::milliseconds(100);

}  // namespace

IRetryClock& SteadyRetryClock() {
    // Made on first use and kept until the process ends.
    static SteadyClock clock;
    return clock;
}

bool IsTransientError(const FileStatus& status, IRetryClock& clock) {
    const std::error_code& code = status.code;
    const bool transient = code == std::errc::device_or_resource_busy || code == std::errc::not_enough_memory ||
                           code == std::errc::resource_unavailable_try_again || code == std::errc::timed_out;
    if (transient) {
        const auto deadline = clock.Now() + kRetryPause;
        // Loops in case a clock returns from SleepUntil before the deadline.
        while (clock.Now() < deadline) {
            clock.SleepUntil(deadline);
        }
    }
    return transient;
}

FileStatus RetryOnTransientError(const std::function<FileStatus()>& operation, IRetryClock& clock) {
    const auto start = clock.Now();
    int attempts = 0;
    while (true) {
        FileStatus status = operation();
        if (!status.Failed()) {
            return status;
        }
        // The first call and up to 100 repeats are allowed, so the 101st failure is returned. The
        // pauses add up to about 10 seconds, so the 300-second window matters only when the
        // operation itself is slow.
        if (++attempts > kMaxAttempts) {
            return status;
        }
        if (clock.Now() > start + kRetryWindow) {
            return status;
        }
        // Comes last because it sleeps on a transient error; once a limit is reached, no pause is
        // wasted.
        if (!IsTransientError(status, clock)) {
            return status;
        }
    }
}

}  // namespace vyr
