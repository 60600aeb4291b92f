#pragma once
// Debugger output. Lines go to standard error, or to the sink a test or the host installs.
// Formats follow the kernel's printf conventions (see format.h).
#include <cstdarg>
#include <string_view>

#include "win-filter/kshim/base.h"

constexpr ULONG DPFLTR_IHVDRIVER_ID = 77;
constexpr ULONG DPFLTR_ERROR_LEVEL = 0;

// Whether a kernel debugger is attached; false unless the host or a test sets it.
extern BOOLEAN KdDebuggerEnabled;

ULONG DbgPrintEx(ULONG component_id, ULONG level, const char* format, ...);
ULONG vDbgPrintEx(ULONG component_id, ULONG level, const char* format, va_list arguments);

namespace kshim {

// Receives each formatted debugger line (as printed, line end included). Called on the printing thread,
// possibly on several threads at once.
using DebugPrintSink = void (*)(void* context, std::string_view text);

// Installs a sink (nullptr restores standard error). Not synchronised with concurrent prints: install before
// the threads that print start.
void SetDebugPrintSink(DebugPrintSink sink, void* context);

}  // namespace kshim
