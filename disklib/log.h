#pragma once
// Log records of the disk layout library. Levels: 1 failure, 2 warning, 3 start/stop, 4 detail.
// Records go to one process-wide sink; without one they are dropped. Logging never throws.
#include <boost/format.hpp>
#include <functional>
#include <string>
#include <utility>

namespace vyr::disklib {

using LogSink = std::function<void(int level, const std::string& text)>;

// Installs the sink and returns the previous one. Not synchronised with concurrent logging: set it
// before building devices (tests and programs do so at start-up).
LogSink SetLogSink(LogSink sink);

void LogText(int level, const std::string& text) noexcept;

// Formats with positional placeholders ("%1%", "%2%" ...).
template <typename... Args>
void Log(int level, const char* format, Args&&... args) noexcept {
    try {
        boost::format f(format);
        ((void)(f % std::forward<Args>(args)), ...);
        LogText(level, f.str());
    } catch (...) {
        LogText(1, std::string("Error on trace building: ") + format);
    }
}

}  // namespace vyr::disklib
