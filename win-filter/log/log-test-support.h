#pragma once
// Test support for code that logs: the driver's component table and a debugger-only configuration
// of the kernel log library, so that lines reach the debugger output a test captures.
#include "win-filter/log/log-library.h"

namespace kll_testing {

extern const char* const kDriverComponents[8];
extern const WCHAR kServicePath[];

// The driver's defaults: control 7, level 3, 10 MiB files, its directory, template and dump size.
LogConfigRecord DriverDefaults();

// Opens a key below "\Registry\Machine", creating each missing component.
HANDLE CreateKeyPath(const WCHAR* path);

// Initialises the library to print every line to the debugger and write no file.
void InitialiseDebuggerOnly();

}  // namespace kll_testing
