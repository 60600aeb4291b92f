/*
 * Converts 16-byte identifiers between their text form and their bytes. ParseUuid does all the
 * checking of the text and yields the bytes in text order; Guid::Parse builds on it and then
 * reorders the first three fields through kWindowsOrder. Guid::ToString reads through the same
 * table, which serves both directions because each swap in it undoes itself.
 */
#include "disklib/guid.h"

#include <algorithm>

#include "disklib/errors.h"

namespace vyr::disklib {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsDashPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

// Positions of the Windows layout's bytes in the text order: the first three fields are
// byte-swapped.
constexpr std::array<std::size_t, 16> kWindowsOrder = {3, 2, 1,  0,  5,  4,  7,  6,
                                                       8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

UuidBytes ParseUuid(std::string_view text) {
    UuidBytes bytes{};
    bool valid = text.size() == 36;
    std::size_t out = 0;
    for (std::size_t i = 0; valid && i < text.size(); ++i) {
        if (IsDashPosition(i)) {
            valid = text[i] == '-';
            continue;
        }
        // Every group has an even number of digits, so a pair never straddles a dash. A dash in a
        // wrong place makes HexValue return -1, which ends the loop.
        const int high = HexValue(text[i]);
        const int low = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        valid = high >= 0 && low >= 0;
        if (valid) {
            bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
            ++i;
        }
    }
    if (!valid || out != bytes.size()) {
        throw RuntimeException("Unable to parse UUID: invalid string format '" + std::string(text) +
                               "'");
    }
    return bytes;
}

Guid Guid::Parse(std::string_view text) {
    const UuidBytes inTextOrder = ParseUuid(text);
    Guid guid;
    for (std::size_t i = 0; i < kWindowsOrder.size(); ++i) {
        // For example, the text 3f2504e0-4f89-11d3 is stored as e0 04 25 3f, 89 4f, d3 11.
        guid.bytes[i] = inTextOrder[kWindowsOrder[i]];
    }
    return guid;
}

std::string Guid::ToString() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < kWindowsOrder.size(); ++i) {
        // The length so far is the index of the next character, so the dash goes in just before
        // the byte that follows it.
        if (IsDashPosition(text.size())) {
            text.push_back('-');
        }
        const std::uint8_t byte = bytes[kWindowsOrder[i]];
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

}  // namespace vyr::disklib
