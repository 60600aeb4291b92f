#pragma once
// Log output of the tracking code. By default lines go to the driver's log calls (logPrintExA);
// tests install a sink that captures them. Components and levels are the driver's (LogComponent,
// LogLevel).
#include <cstdint>

#include "win-filter/logging.h"

namespace vyr::win_filter {

// Receives one formatted line (no trailing newline).
using TrackingLogSinkFn = void (*)(void* context, uint32_t component, uint32_t level,
                                   const char* line);

// Installs the sink (null: back to the driver's log). Not thread-safe: set it before tracking
// starts.
void SetTrackingLogSink(TrackingLogSinkFn sink, void* context);

// Formats into a bounded stack buffer (longer lines are cut) and hands the line to the sink.
void TrackingLog(uint32_t component, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace vyr::win_filter
