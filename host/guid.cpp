/*
 * Converts between the stored bytes of a GUID and its text, and makes random ones. Formatting and
 * parsing walk the text from left to right and share one table that maps each text position to its
 * stored byte, so they stay exact inverses of each other.
 */
#include "host/guid.h"

#include "platform/hex.h"

#include <cstdio>
#include <random>

namespace vyr::host {

namespace {

// Text position of each byte: Data1..Data3 are printed most significant byte first but stored
// little-endian, so their bytes appear reversed in the text.
constexpr std::array<int, 16> kTextOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

bool Guid::IsZero() const {
    for (uint8_t b : bytes) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

std::string Guid::ToString() const {
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Hyphens stand before the 5th, 7th, 9th and 11th byte of the text, which gives the
        // 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02X", bytes[static_cast<size_t>(kTextOrder[i])]);
        text.append(pair, 2);
    }
    return text;
}

std::optional<Guid> Guid::Parse(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    // 32 digits and 4 hyphens make 36, so the indexing below stays inside the text without further
    // checks.
    if (text.size() != 36) {
        return std::nullopt;
    }
    Guid guid;
    size_t pos = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[pos] != '-') {
                return std::nullopt;
            }
            ++pos;
        }
        const int high = platform::HexDigitValue(text[pos]);
        const int low = platform::HexDigitValue(text[pos + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // The first pair of the text, "EB" in "EBD0A0A2", goes to bytes[3].
        guid.bytes[static_cast<size_t>(kTextOrder[i])] = static_cast<uint8_t>(high * 16 + low);
        pos += 2;
    }
    return guid;
}

Guid Guid::Random() {
    std::random_device source;
    Guid guid;
    for (size_t i = 0; i < 16; i += 4) {
        const uint32_t word = source();
        for (size_t k = 0; k < 4; ++k) {
            guid.bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
        }
    }
    // Data3 is little-endian, so byte 7 is its high byte and is printed first in the third group:
    // 0xB7 becomes 0x47.
    guid.bytes[7] =
        static_cast<uint8_t>((guid.bytes[7] & 0x0F) | 0x40);  // version 4 (Data3 high nibble)
    guid.bytes[8] = static_cast<uint8_t>((guid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return guid;
}

}  // namespace vyr::host
