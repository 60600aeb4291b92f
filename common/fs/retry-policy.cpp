/*
 * Classifies failures for the retry loop and writes its warnings. The pause is part of the
 * classification, so the loop itself never sleeps, and a failure that has used up the attempts or
 * the deadline is rethrown without a wait.
 */
#include "common/fs/retry-policy.h"

#include <boost/system/system_error.hpp>
#include <system_error>

#include "common/logging/log-singleton.h"
#include "common/logging/logger-frontend.h"

namespace vyr::fs {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(100);

template <typename Code>
bool IsTransientCode(const Code& code) {
    // Comparison with std::errc goes through error conditions, so EBUSY matches under the generic
    // and the system category alike.
    return code == std::errc::device_or_resource_busy || code == std::errc::not_enough_memory ||
           code == std::errc::resource_unavailable_try_again || code == std::errc::timed_out;
}

}  // namespace

bool IsRetryableFileError(const std::exception& error) {
    bool transient = false;
    if (const auto* std_error = dynamic_cast<const std::system_error*>(&error)) {
        transient = IsTransientCode(std_error->code());
    } else if (const auto* boost_error = dynamic_cast<const boost::system::system_error*>(&error)) {
        // Converting to a std code lets Boost errors share the same test.
        transient = IsTransientCode(std::error_code(boost_error->code()));
    }
    if (transient) {
        PauseFor(kRetryPause);
    }
    return transient;
}

namespace detail {

void LogRetry(LoggerFrontendBase* logger, std::string_view name, std::uint64_t attempt,
              std::uint64_t maxAttempts, const std::exception& error) noexcept {
    // The function is noexcept, so an exception escaping from here would terminate the process.
    try {
        LoggerFrontendBase& target = logger != nullptr ? *logger : GetLoggerFrontend();
        target.LogFormat(2, "[%1%] Attempt (%2%/%3%) failed: %4%; will retry", name, attempt,
                         maxAttempts, error.what());
    } catch (...) {
        // Logging never disturbs the operation being retried.
    }
}

}  // namespace detail
}  // namespace vyr::fs
