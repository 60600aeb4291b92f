#include "win-filter/memory/tracking-log.h"

#include <cstdarg>
#include <cstdio>

namespace vyr::win_filter {
namespace {

TrackingLogSinkFn g_sink = nullptr;
void* g_context = nullptr;

}  // namespace

void SetTrackingLogSink(TrackingLogSinkFn sink, void* context) {
    g_sink = sink;
    g_context = context;
}

void TrackingLog(uint32_t component, uint32_t level, const char* format, ...) {
    TrackingLogSinkFn sink = g_sink;
    if (sink == nullptr) {
        return;
    }
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    sink(g_context, component, level, line);
}

}  // namespace vyr::win_filter
