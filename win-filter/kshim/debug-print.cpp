/*
 * Formats a debugger line into a string and hands it to the installed sink or, without one, to
 * standard error.
 */
#include "win-filter/kshim/debug-print.h"

#include <cstdio>
#include <string>

#include "win-filter/kshim/format.h"

BOOLEAN KdDebuggerEnabled = FALSE;

namespace {
kshim::DebugPrintSink debug_sink = nullptr;
void* debug_sink_context = nullptr;
}  // namespace

namespace kshim {

void SetDebugPrintSink(DebugPrintSink sink, void* context) {
    debug_sink = sink;
    debug_sink_context = context;
}

}  // namespace kshim

// Component and level are ignored, so nothing is filtered.
ULONG vDbgPrintEx(ULONG /*component_id*/, ULONG /*level*/, const char* format, va_list arguments) {
    std::string text;
    kshim::FormatKernelV(text, format, arguments);
    if (debug_sink != nullptr) {
        // The sink gets a view of the local string, so it must copy the text to keep it after the
        // call.
        debug_sink(debug_sink_context, text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG component_id, ULONG level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ULONG result = vDbgPrintEx(component_id, level, format, arguments);
    va_end(arguments);
    return result;
}
