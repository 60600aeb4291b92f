/*
 * Passes the runtime's log calls on to the logger frontend, which each call fetches inside its own
 * try block, so failing to obtain the logger is swallowed just like failing to write. The header's
 * Format asks Enabled first, turns its arguments into strings and ends in FormatTo.
 */
#include "threading/runtime-log.h"

#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"

namespace vyr::rtlog {

// A failure counts as disabled, so Format returns before converting any argument.
bool Enabled(int level) noexcept {
    try {
        return GetLoggerFrontend().IsEnabled(level);
    } catch (...) {
        return false;
    }
}

void Write(int level, std::string_view text) noexcept {
    try {
        GetLoggerFrontend().Write(level, text);
    } catch (...) {
    }
}

void WriteWithChain(int level, std::string_view text, std::exception_ptr error) noexcept {
    try {
        LogException(GetLoggerFrontend(), level, std::move(error), text);
    } catch (...) {
    }
}

namespace detail {

void FormatTo(int level, std::string_view pattern, const std::string* args, std::size_t count) noexcept {
    try {
        LoggerFrontendBase& logger = GetLoggerFrontend();
        const string::ConstCharArrayView view(pattern);
        switch (count) {
            case 0:
                logger.LogFormat(level, view);
                break;
            case 1:
                logger.LogFormat(level, view, args[0]);
                break;
            case 2:
                logger.LogFormat(level, view, args[0], args[1]);
                break;
            // Handles a count of three: Format's static_assert allows no more, and args[2] must
            // exist.
            default:
                logger.LogFormat(level, view, args[0], args[1], args[2]);
                break;
        }
    } catch (...) {
    }
}

}  // namespace detail
}  // namespace vyr::rtlog
