#pragma once
// Logging of exception chains: a head record saying what failed ("<context>:"), then one record per exception
// of the chain, outermost first, numbered from #0 and, for the program's own exception types, ending with the
// source location of the throw. None of these functions throws.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "common/logging/logger-frontend.h"

namespace vyr {

struct ExceptionLogSink {
    LoggerFrontendBase& frontEnd;
    std::int32_t level;
    std::uint64_t count = 0;
};

// Writes one record per exception of the chain held by `exception` at the sink's level.
void LogExceptionChain(ExceptionLogSink& sink, std::exception_ptr exception) noexcept;

// When `exception` holds one: "<context>:" then the chain, at `level` (1 when not given). An empty pointer
// writes nothing.
void LogException(LoggerFrontendBase& frontEnd, std::exception_ptr exception, std::string_view context) noexcept;
void LogException(LoggerFrontendBase& frontEnd, std::int32_t level, std::exception_ptr exception,
                  std::string_view context) noexcept;

// LogException at level 1 through a temporary stream-composing copy of `frontEnd` (same configuration and
// back end): the records do not enter `frontEnd`'s history.
void LogExceptionWithoutHistory(const LoggerFrontendBase& frontEnd, std::exception_ptr exception,
                                std::string_view context) noexcept;

// LogException through GetStreamLoggerFrontend().
void LogExceptionDefault(std::exception_ptr exception, std::string_view context) noexcept;

// The exception being handled, through GetStreamLoggerFrontend(), at level 1 or at `level`.
void LogCurrentExceptionGlobal(std::string_view context) noexcept;
void LogCurrentException(std::int32_t level, std::string_view context) noexcept;

// "<prefix><name>:" then the chain, at level 1 through GetStreamLoggerFrontend().
void LogExceptionWithPrefix(std::exception_ptr exception, std::string_view prefix, const std::string& name) noexcept;

}  // namespace vyr
