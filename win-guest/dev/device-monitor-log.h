#pragma once
// Where the monitors' event lines go: the ".System" log, or the calling thread's front end while no
// ".System" log is set up.
#include <cstdint>

#include "common/logging/log-singleton.h"
#include "common/logging/system-logger.h"

namespace vyr::win_guest {

template <class... Args>
void LogSystem(std::int32_t level, string::ConstCharArrayView pattern,
               const Args&... args) noexcept {
    if (const auto system = GetSystemLogger()) {
        system->LogFormat(level, pattern, args...);
    } else {
        GetLoggerFrontend().LogFormat(level, pattern, args...);
    }
}

}  // namespace vyr::win_guest
