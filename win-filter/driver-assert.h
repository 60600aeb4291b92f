#pragma once
// The driver's internal assertion: logs "Assertion '<expression>' failed at <source>:<line>" (component none,
// ERR) and stops the system with bug check 0xBEEEEEEE. It guards invariants of the driver's own state only;
// no outside input may reach one.
#include "win-filter/kshim/base.h"

[[noreturn]] void DriverAssertionFailed(const char* expression, const char* source, int line);

#define DRIVER_ASSERT(expression, source)                                 \
    do {                                                                  \
        if (!(expression)) {                                              \
            DriverAssertionFailed(#expression, source, __LINE__);         \
        }                                                                 \
    } while (false)
