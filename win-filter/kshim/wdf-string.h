#pragma once
// Framework strings: a framework object owning a counted wide string (with a terminating zero after it).
#include "win-filter/kshim/unicode-string.h"
#include "win-filter/kshim/wdf-object.h"

struct WDFSTRING__;
using WDFSTRING = WDFSTRING__*;

// Creates a string holding a copy of text (an empty string for nullptr).
NTSTATUS WdfStringCreate(const UNICODE_STRING* text, WDF_OBJECT_ATTRIBUTES* attributes, WDFSTRING* string);

// Points text at the string's own buffer, valid while the string exists.
void WdfStringGetUnicodeString(WDFSTRING string, UNICODE_STRING* text);

namespace kshim {
// Replaces the string's text; STATUS_INSUFFICIENT_RESOURCES (text unchanged) when memory is short.
NTSTATUS AssignWdfString(WDFSTRING string, const WCHAR* text, size_t characters);
}  // namespace kshim
