/*
 * Formats tracking messages and passes each to one process-wide sink. The sink pointer is never
 * null, because clearing it restores the driver's sink, so TrackingLog calls it unchecked.
 */
#include "win-filter/memory/tracking-log.h"

#include <cstdarg>
#include <cstdio>

namespace vyr::win_filter {
namespace {

void DriverLogSink(void*, uint32_t component, uint32_t level, const char* line) {
    // The line goes in as an argument, so percent signs in it are not formatted again.
    logPrintExA(component, level, "%s", line);
}

TrackingLogSinkFn g_sink = DriverLogSink;
void* g_context = nullptr;

}  // namespace

void SetTrackingLogSink(TrackingLogSinkFn sink, void* context) {
    g_sink = sink != nullptr ? sink : DriverLogSink;
    g_context = context;
}

void TrackingLog(uint32_t component, uint32_t level, const char* format, ...) {
    const TrackingLogSinkFn sink = g_sink;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    sink(g_context, component, level, line);
}

}  // namespace vyr::win_filter
