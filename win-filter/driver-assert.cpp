/*
 * Logs the broken condition with its place first, since KeBugCheckEx never returns and nothing
 * after it would run.
 */
#include "win-filter/driver-assert.h"

#include "win-filter/kshim/bugcheck.h"
#include "win-filter/logging.h"

void DriverAssertionFailed(const char* expression, const char* source, int line) {
    logPrintExA(kLogNone, kLogErr, "Assertion '%s' failed at %s:%d", expression, source, line);
    KeBugCheckEx(ASSERTION_FAILURE_BUGCHECK, 0, 0, 0, 0);
}
