#pragma once
// Counted strings, GUIDs and the run-time library routines over them. A counted string's Length and
// MaximumLength are in bytes; the text need not be zero-terminated.
#include "win-filter/kshim/base.h"

struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    WCHAR* Buffer;
};

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    char* Buffer;
};

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}

// A counted string over a wide literal, without its terminating zero.
template <size_t N>
constexpr UNICODE_STRING RTL_CONSTANT_STRING(const char16_t (&text)[N]) {
    return UNICODE_STRING{static_cast<USHORT>((N - 1) * sizeof(WCHAR)),
                          static_cast<USHORT>(N * sizeof(WCHAR)), const_cast<WCHAR*>(text)};
}

// Points destination at a zero-terminated text (or makes it empty for nullptr).
void RtlInitUnicodeString(UNICODE_STRING* destination, const WCHAR* source);

// Copies as much of source as destination's buffer holds; adds a zero when there is room.
void RtlCopyUnicodeString(UNICODE_STRING* destination, const UNICODE_STRING* source);

// Appends source; STATUS_BUFFER_TOO_SMALL when it does not fit (destination unchanged).
NTSTATUS RtlAppendUnicodeStringToString(UNICODE_STRING* destination, const UNICODE_STRING* source);
NTSTATUS RtlAppendUnicodeToString(UNICODE_STRING* destination, const WCHAR* source);

// Compares, optionally ignoring case (simple upper-casing of each UTF-16 unit).
LONG RtlCompareUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN case_insensitive);
BOOLEAN RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN case_insensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR character);

// Reads a number: leading blanks, an optional sign, then digits of the base (2, 8, 10 or 16; base 0 reads a
// 0x, 0o or 0b prefix, else decimal) up to the first character that is not one. The value read so far is the
// result, also when no digit was read. STATUS_INVALID_PARAMETER for another base.
NTSTATUS RtlUnicodeStringToInteger(const UNICODE_STRING* text, ULONG base, ULONG* value);

// Parses the braced form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hexadecimal digits in any case) and nothing
// else; STATUS_INVALID_PARAMETER otherwise (guid unchanged).
NTSTATUS RtlGUIDFromString(const UNICODE_STRING* text, GUID* guid);

// Formats into destination's buffer (kernel printf conventions, format.h); STATUS_BUFFER_OVERFLOW when the
// text does not fit in MaximumLength (the buffer then holds what fitted). Sets Length; adds a zero when there
// is room.
NTSTATUS RtlUnicodeStringPrintf(UNICODE_STRING* destination, const WCHAR* format, ...);
