#pragma once
// The status record of the log-file layer: its operations return one instead of throwing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace vyr {

struct FileStatus {
    // 0 when no system or run-time error occurred.
    std::error_code code;
    // Non-zero only for a compression library failure: that library's error number.
    std::int32_t errorNumber = 0;
    // What was being done, e.g. "Failed to flush file: " and the quoted path.
    std::string context;

    bool Failed() const noexcept { return static_cast<bool>(code) || errorNumber != 0; }

    // `context` alone for a compression failure; else `context` + " Error: " + the code's message, or the
    // code's message alone when there is no context.
    std::string Text() const;

    // A failure of `code`, read from errno (5, an I/O error, when errno is 0), in the generic category.
    static FileStatus FromErrno(std::string context);
};

// The quoted form of a path in status texts: in double quotes, with "&" put before every '"' and '&'.
std::string QuotePath(const std::filesystem::path& path);

// The clock of the transient-error retries; tests replace it so that no test sleeps.
class IRetryClock {
public:
    virtual ~IRetryClock() = default;
    virtual std::chrono::steady_clock::time_point Now() = 0;
    virtual void SleepUntil(std::chrono::steady_clock::time_point deadline) = 0;
};

// The steady clock and real sleeps.
IRetryClock& SteadyRetryClock();

// True when the status's code is equivalent to device or resource busy, not enough memory, resource
// unavailable (try again) or timed out; it then first waits 100 ms by `clock`.
bool IsTransientError(const FileStatus& status, IRetryClock& clock);

// Runs `operation` until it succeeds, fails with a non-transient error, has failed 101 times, or 300 seconds
// have passed since the first run; returns the last status.
FileStatus RetryOnTransientError(const std::function<FileStatus()>& operation, IRetryClock& clock);

}  // namespace vyr
