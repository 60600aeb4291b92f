#pragma once
// Retried file operations: a named policy runs an operation again while it fails with an error that
// may pass (busy, short of memory, try again, timed out), within a number of attempts and a
// deadline, and logs the retries. A policy's retries sleep on the calling thread.
#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include "common/fs/retry-clock.h"

namespace vyr {
class LoggerFrontendBase;
}

namespace vyr::fs {

// True when `error` is a std::system_error or boost::system::system_error whose code is equivalent
// to device or resource busy, not enough memory, resource unavailable (try again) or timed out; it
// then first waits 100 ms. False at once for anything else.
bool IsRetryableFileError(const std::exception& error);

struct RetryPolicy {
    std::string_view name;  // static text, shown in the retry warnings
    bool (*predicate)(const std::exception&) = IsRetryableFileError;
    std::uint64_t timeoutSeconds = 300;
    std::uint64_t maxAttempts = 100;
};

// The policy every file operation of the program uses, under `name`.
constexpr RetryPolicy FilePolicy(std::string_view name) {
    return RetryPolicy{name};
}

namespace detail {
// Logs "[<name>] Attempt (<attempt>/<max>) failed: <what>; will retry" at level 2 through `logger`,
// or through the calling thread's logger when it is null. Never throws.
void LogRetry(LoggerFrontendBase* logger, std::string_view name, std::uint64_t attempt,
              std::uint64_t maxAttempts, const std::exception& error) noexcept;
}  // namespace detail

// Runs `operation` and returns its result. A std::exception it throws is retried while the
// predicate agrees, fewer than maxAttempts retries were made and the deadline has not passed;
// otherwise the same exception is rethrown. Other exceptions propagate at once. The first failure
// and every tenth are logged.
template <typename Operation>
decltype(auto) RetryWithPolicy(const RetryPolicy& policy, Operation&& operation,
                               LoggerFrontendBase* logger = nullptr) {
    IRetryClock& clock = GetRetryClock();
    const auto deadline = clock.Now() + std::chrono::seconds(policy.timeoutSeconds);
    std::uint64_t attempt = 0;
    for (;;) {
        try {
            return operation();
        } catch (const std::exception& error) {
            ++attempt;
            if (attempt > policy.maxAttempts || GetRetryClock().Now() > deadline ||
                !policy.predicate(error)) {
                throw;
            }
            if (attempt == 1 || attempt % 10 == 0) {
                detail::LogRetry(logger, policy.name, attempt, policy.maxAttempts, error);
            }
        }
    }
}

}  // namespace vyr::fs
