#pragma once
// Where the platform layer's servers write their log lines. The owner of a server injects its own logger;
// the default writes to standard error. Thread-safe when the function is.
#include <functional>
#include <string_view>

namespace vyr::platform {

enum class LogSeverity { Error, Warning, Info, Detail };

using LogSink = std::function<void(LogSeverity, std::string_view)>;

// Writes "<severity letter> <line>" to standard error.
LogSink StderrLogSink();

}  // namespace vyr::platform
