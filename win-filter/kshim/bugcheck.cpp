/*
 * Ends the process with a stop message on standard error; fast-fail codes and failed assertions
 * both come through KeBugCheckEx.
 */
#include "win-filter/kshim/bugcheck.h"

#include <cstdio>
#include <cstdlib>

#include "win-filter/kshim/debug-print.h"

void KeBugCheckEx(ULONG code, uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4) {
    std::fprintf(stderr, "*** STOP: 0x%08X (0x%016zX, 0x%016zX, 0x%016zX, 0x%016zX)\n", code,
                 static_cast<size_t>(p1), static_cast<size_t>(p2), static_cast<size_t>(p3),
                 static_cast<size_t>(p4));
    std::fflush(stderr);
    std::abort();
}

void RtlFailFast(ULONG code) { KeBugCheckEx(KERNEL_SECURITY_CHECK_FAILURE, code, 0, 0, 0); }

void KshimAssertionFailed(const char* expression, const char* file, int line) {
    // The text goes out before the bug check because the stop line carries only the code, with
    // zeros for the parameters.
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "Assertion '%s' failed at %s:%d\n", expression,
               file, line);
    KeBugCheckEx(ASSERTION_FAILURE_BUGCHECK, 0, 0, 0, 0);
}
