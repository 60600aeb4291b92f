#pragma once
// Formatting with the kernel's printf conventions: the C conversions plus
//   %wZ  a counted wide string (const UNICODE_STRING*), %Z a counted 8-bit string (const ANSI_STRING*);
//   %S, %ws, %ls  a zero-terminated wide string (in a wide format, %S is an 8-bit one and %s a wide one);
//   %C, %wc  a wide character; %I64 and %I32 size prefixes, %I for pointer size; %p as 16 upper-case digits.
// Wide text is converted to UTF-8 on the way (unpaired surrogates become '?'). A null string pointer prints
// "(null)". Thread-safe.
#include <cstdarg>
#include <cstddef>
#include <string>

#include "win-filter/kshim/base.h"

namespace kshim {

// Appends the formatted text to out.
void FormatKernelV(std::string& out, const char* format, va_list arguments);

// The same with a wide format; wide and 8-bit string conversions swap roles as in the kernel's wide calls.
void FormatKernelWideV(std::u16string& out, const WCHAR* format, va_list arguments);

}  // namespace kshim

// The kernel's bounded formatting: writes at most count characters. Returns the number of characters written
// (not counting the terminating zero, which is written when it fits), or -1 when the text does not fit, in
// which case the buffer holds a truncated, unterminated text.
int _vsnprintf(char* buffer, size_t count, const char* format, va_list arguments);
int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list arguments);
int _snprintf(char* buffer, size_t count, const char* format, ...);
int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
