#pragma once
// The console back end: levels 0 and 1 to standard error, every other level to standard output, one line
// per record, flushed at once. Each back end serialises its own writes only.
#include <memory>

#include "common/logging/logger-frontend.h"

namespace vyr {

std::shared_ptr<ILoggerBackend> CreateConsoleLoggerBackend();

}  // namespace vyr
