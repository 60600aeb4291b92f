#pragma once
// Internal invariants. A failed assertion is no exception: it writes its report (condition or text, file,
// line) to standard error and aborts, which runs the crash handler. Assertions are active in every build
// configuration; no input from outside may ever reach one.

namespace vyr {

// Reports the failed condition `expression` of `file`:`line` and ends the process.
[[noreturn]] void AssertFailed(const char* expression, const char* file, unsigned line) noexcept;

// Raises an assertion whose text is computed at run time (UTF-8). A null text reports "NULL != expr".
[[noreturn]] void AssertWithMessage(const char* text, const char* file, unsigned line) noexcept;

}  // namespace vyr

#define VYR_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::vyr::AssertFailed(#condition, __FILE__, __LINE__))
