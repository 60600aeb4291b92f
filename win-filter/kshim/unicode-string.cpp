/*
 * Builds, copies, compares and parses counted UTF-16 strings, whose Length fields are in bytes
 * while the loops here index by character. The copying, appending and formatting routines write
 * into the caller's buffer within MaximumLength and add a zero only when a whole character of room
 * is left. Appending plain text goes through RtlInitUnicodeString to the counted append, and
 * equality goes through the comparison. Both parsers share DigitValue. No state is kept between
 * calls.
 */
#include "win-filter/kshim/unicode-string.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "win-filter/kshim/format.h"

void RtlInitUnicodeString(UNICODE_STRING* destination, const WCHAR* source) {
    size_t length = 0;
    if (source != nullptr) {
        while (source[length] != 0) {
            ++length;
        }
    }
    // A counted string cannot describe more than 32767 characters.
    if (length > 0x7FFE) {
        // One less than the count above, because the terminator is counted below: (0x7FFE + 1) * 2
        // = 65534, the largest even number a USHORT holds.
        length = 0x7FFE;
    }
    // Borrows the text rather than copying it, so source must outlive destination. The cast drops
    // const only to fit the field; a string made over a literal must not be written through.
    destination->Buffer = const_cast<WCHAR*>(source);
    destination->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    destination->MaximumLength =
        source == nullptr ? 0 : static_cast<USHORT>((length + 1) * sizeof(WCHAR));
}

void RtlCopyUnicodeString(UNICODE_STRING* destination, const UNICODE_STRING* source) {
    if (source == nullptr) {
        destination->Length = 0;
        return;
    }
    USHORT length = std::min(source->Length, destination->MaximumLength);
    // Keeps whole characters only. With 10 bytes of source and a MaximumLength of 7, the minimum
    // is 7 and this makes it 6, three characters.
    length &= static_cast<USHORT>(~1u);
    std::memmove(destination->Buffer, source->Buffer, length);
    destination->Length = length;
    // A copy of 6 bytes into 8 gets its zero at index 3; a copy of 8 bytes into 8 gets none.
    if (length + sizeof(WCHAR) <= destination->MaximumLength) {
        destination->Buffer[length / sizeof(WCHAR)] = 0;
    }
}

NTSTATUS RtlAppendUnicodeStringToString(UNICODE_STRING* destination, const UNICODE_STRING* source) {
    // Added as size_t, so 40000 + 40000 is compared as 80000 instead of wrapping in 16 bits.
    size_t length = size_t{destination->Length} + source->Length;
    if (length > destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Length is a byte offset, hence the char pointer. memmove also allows a string to be appended
    // to itself.
    std::memmove(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source->Buffer,
                 source->Length);
    destination->Length = static_cast<USHORT>(length);
    if (length + sizeof(WCHAR) <= destination->MaximumLength) {
        destination->Buffer[length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(UNICODE_STRING* destination, const WCHAR* source) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, source);
    return RtlAppendUnicodeStringToString(destination, &text);
}

WCHAR RtlUpcaseUnicodeChar(WCHAR character) {
    if (character >= u'a' && character <= u'z') {
        return static_cast<WCHAR>(character - u'a' + u'A');
    }
    // Latin-1 supplement lower case letters, but the division sign and y with diaeresis.
    if (character >= 0xE0 && character <= 0xFE && character != 0xF7) {
        // 0xE9 becomes 0xC9. The excluded 0xF7 would become 0xD7, the multiplication sign.
        return static_cast<WCHAR>(character - 0x20);
    }
    return character;
}

LONG RtlCompareUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN case_insensitive) {
    size_t a_length = a->Length / sizeof(WCHAR);
    size_t b_length = b->Length / sizeof(WCHAR);
    size_t common = std::min(a_length, b_length);
    for (size_t i = 0; i < common; ++i) {
        WCHAR x = a->Buffer[i];
        WCHAR y = b->Buffer[i];
        if (case_insensitive) {
            x = RtlUpcaseUnicodeChar(x);
            y = RtlUpcaseUnicodeChar(y);
        }
        if (x != y) {
            return static_cast<LONG>(x) - static_cast<LONG>(y);
        }
    }
    // When one text begins with the other, the shorter sorts first: "ab" against "abc" gives -1.
    return static_cast<LONG>(a_length) - static_cast<LONG>(b_length);
}

BOOLEAN RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN case_insensitive) {
    // Upper-casing maps one unit to one unit, so texts of different length cannot be equal even
    // when case is ignored.
    return a->Length == b->Length && RtlCompareUnicodeString(a, b, case_insensitive) == 0;
}

namespace {

int DigitValue(WCHAR character) {
    if (character >= u'0' && character <= u'9') {
        return character - u'0';
    }
    if (character >= u'a' && character <= u'z') {
        return character - u'a' + 10;
    }
    if (character >= u'A' && character <= u'Z') {
        return character - u'A' + 10;
    }
    // Larger than any base in use, so callers need one comparison only. Letters past f do the same
    // for base 16: g gives 16.
    return 99;
}

}  // namespace

NTSTATUS RtlUnicodeStringToInteger(const UNICODE_STRING* text, ULONG base, ULONG* value) {
    if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t length = text->Length / sizeof(WCHAR);
    size_t i = 0;
    while (i < length && (text->Buffer[i] == u' ' || text->Buffer[i] == u'\t')) {
        ++i;
    }
    bool negative = false;
    if (i < length && (text->Buffer[i] == u'-' || text->Buffer[i] == u'+')) {
        negative = text->Buffer[i] == u'-';
        ++i;
    }
    if (base == 0) {
        base = 10;
        // Needs a character after the zero, so a lone "0" stays decimal. For "-0x1F" the sign is
        // already taken, the base becomes 16, and 31 is read and then negated. A prefix is skipped
        // only for base 0: with base 16, "0x1F" stops at the x and gives 0.
        if (i + 1 < length && text->Buffer[i] == u'0') {
            WCHAR prefix = text->Buffer[i + 1];
            if (prefix == u'x') {
                base = 16;
            } else if (prefix == u'o') {
                base = 8;
            } else if (prefix == u'b') {
                base = 2;
            }
            if (base != 10) {
                i += 2;
            }
        }
    }
    ULONG result = 0;
    for (; i < length; ++i) {
        int digit = DigitValue(text->Buffer[i]);
        if (digit >= static_cast<int>(base)) {
            break;
        }
        result = result * base + static_cast<ULONG>(digit);
    }
    *value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

NTSTATUS RtlGUIDFromString(const UNICODE_STRING* text, GUID* guid) {
    constexpr size_t kLength = 38;
    // The exact length is what lets the rest index p[0] to p[37] without further bounds checks.
    if (text == nullptr || text->Buffer == nullptr || text->Length != kLength * sizeof(WCHAR)) {
        return STATUS_INVALID_PARAMETER;
    }
    const WCHAR* p = text->Buffer;
    if (p[0] != u'{' || p[37] != u'}' || p[9] != u'-' || p[14] != u'-' || p[19] != u'-' ||
        p[24] != u'-') {
        return STATUS_INVALID_PARAMETER;
    }
    auto hex = [&](size_t start, size_t count, uint64_t* out) {
        uint64_t result = 0;
        for (size_t i = start; i < start + count; ++i) {
            int digit = DigitValue(p[i]);
            if (digit >= 16) {
                return false;
            }
            result = result * 16 + static_cast<uint64_t>(digit);
        }
        *out = result;
        return true;
    };
    // Filled in locally, so that a bad digit late in the text leaves the caller's guid as it was.
    GUID parsed{};
    uint64_t field = 0;
    if (!hex(1, 8, &field)) {
        return STATUS_INVALID_PARAMETER;
    }
    parsed.Data1 = static_cast<uint32_t>(field);
    if (!hex(10, 4, &field)) {
        return STATUS_INVALID_PARAMETER;
    }
    parsed.Data2 = static_cast<uint16_t>(field);
    if (!hex(15, 4, &field)) {
        return STATUS_INVALID_PARAMETER;
    }
    parsed.Data3 = static_cast<uint16_t>(field);
    // The last two groups are read as bytes in text order; the gap between 22 and 25 steps over
    // the hyphen at 24.
    const size_t byte_positions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (size_t i = 0; i < 8; ++i) {
        if (!hex(byte_positions[i], 2, &field)) {
            return STATUS_INVALID_PARAMETER;
        }
        parsed.Data4[i] = static_cast<uint8_t>(field);
    }
    *guid = parsed;
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringPrintf(UNICODE_STRING* destination, const WCHAR* format, ...) {
    std::u16string text;
    va_list arguments;
    va_start(arguments, format);
    kshim::FormatKernelWideV(text, format, arguments);
    va_end(arguments);
    size_t capacity = destination->MaximumLength / sizeof(WCHAR);
    size_t length = std::min(text.size(), capacity);
    std::memcpy(destination->Buffer, text.data(), length * sizeof(WCHAR));
    destination->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    if (length < capacity) {
        destination->Buffer[length] = 0;
    }
    // Four characters in room for four succeed without a zero; a fifth is cut off and reported.
    return text.size() <= capacity ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}
