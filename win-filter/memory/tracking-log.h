#pragma once
// Log output of the tracking code. The driver connects the sink to its log library; tests capture
// lines. Components and levels are the driver's: component 0 is none; levels 0 ERR, 1 WARN, 2 TRAC,
// 3 INFO, 4 DETL.
#include <cstdint>

namespace vyr::win_filter {

enum TrackingLogLevel : uint32_t {
    kLogErr = 0,
    kLogWarn = 1,
    kLogTrac = 2,
    kLogInfo = 3,
    kLogDetl = 4,
};

// Receives one formatted line (no trailing newline).
using TrackingLogSinkFn = void (*)(void* context, uint32_t component, uint32_t level,
                                   const char* line);

// Installs the sink (null: lines are dropped). Not thread-safe: set it before tracking starts.
void SetTrackingLogSink(TrackingLogSinkFn sink, void* context);

// Formats into a bounded stack buffer (longer lines are cut) and hands the line to the sink.
void TrackingLog(uint32_t component, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace vyr::win_filter
