#pragma once
// Process-wide access to the logger: the global front end resolved from the global IoC container, the
// calling thread's override, and a shared stream-composing front end.
#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "common/logging/logger-frontend.h"

namespace vyr {

// The process-wide front end, resolved once from GetGlobalIocContainer() (built there from the registered
// LoggerFrontendStaticConfig and ILoggerBackend when it is not registered itself). A failed resolution stops
// the process with an assertion. The program reassigns the pointer when it installs its service logger, so
// fetch it anew instead of keeping it.
std::shared_ptr<FormatLogger>& GetGlobalLoggerFrontend();

// The calling thread's override when one is set, else the global front end.
LoggerFrontendBase& GetLoggerFrontend();

// Sets (or, with nullptr, clears) the calling thread's override. Not owning: the caller keeps the front end
// alive while it is set and clears it on every way out of its scope.
void SetThreadLoggerFrontend(LoggerFrontendBase* frontEnd) noexcept;

// A stream-composing copy of what GetLoggerFrontend() gives the caller: the same configuration and back end.
// The copy is kept and shared while that front end stays in place, so its history spans the reports made
// through it; once the program installs another logger, the next call copies that one. Keep the result only
// for one report.
std::shared_ptr<StreamLogger> GetStreamLoggerFrontend();

// A new configuration: the same level, history size 0, and the attributes of `config` followed by one tag
// attribute per tag, in order.
std::shared_ptr<LoggerFrontendStaticConfig> AddLogTag(const std::shared_ptr<LoggerFrontendStaticConfig>& config,
                                                      const std::vector<std::string>& tags);

// A front end over the back end of `base` whose every record carries "[tag]" before the message.
std::shared_ptr<FormatLogger> MakeTaggedLoggerFrontend(const std::shared_ptr<LoggerFrontendBase>& base,
                                                       std::string tag);

// Crash report sinks, one report line per call. PrintCrashMessage writes the text and "\n" to standard
// output; LogCrashMessage logs at most 1023 characters of it at level 1 through the global front end.
void PrintCrashMessage(const char* format, va_list args);
void LogCrashMessage(const char* format, va_list args);

}  // namespace vyr
