#pragma once
// Stopping the system. A bug check prints its code and parameters to standard error and aborts the process;
// the host's crash handling takes over from there. It never returns.
#include "win-filter/kshim/base.h"

// Bug check codes raised by the kernel substitute itself.
constexpr ULONG IRQL_NOT_LESS_OR_EQUAL = 0x0000000A;
constexpr ULONG BAD_POOL_CALLER = 0x000000C2;
constexpr ULONG IRQL_NOT_GREATER_OR_EQUAL = 0x00000009;
constexpr ULONG KERNEL_SECURITY_CHECK_FAILURE = 0x00000139;
// Raised by a failed internal assertion (of the substitute or of the driver).
constexpr ULONG ASSERTION_FAILURE_BUGCHECK = 0xBEEEEEEE;

// The fast-fail code for a doubly linked list whose links do not match.
constexpr ULONG FAST_FAIL_CORRUPT_LIST_ENTRY = 3;

[[noreturn]] void KeBugCheckEx(ULONG code, uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4);

// Stops the system at once with a fast-fail code (a security check failure).
[[noreturn]] void RtlFailFast(ULONG code);

// Prints "Assertion '<expression>' failed at <file>:<line>" to the debugger output and bug checks with
// ASSERTION_FAILURE_BUGCHECK.
[[noreturn]] void KshimAssertionFailed(const char* expression, const char* file, int line);

#define KSHIM_ASSERT(expression)                                          \
    do {                                                                  \
        if (!(expression)) {                                              \
            KshimAssertionFailed(#expression, __FILE__, __LINE__);        \
        }                                                                 \
    } while (false)
