#pragma once
// A GUID in the Windows layout: a 32-bit, two 16-bit fields and 8 bytes, the integers in the machine's
// little-endian order. Its text is 8-4-4-4-12 hexadecimal digits with the three integers written as numbers.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyr {

struct Guid {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::array<std::uint8_t, 8> Data4{};

    // Accepts the UUID text with or without one leading "{" and one trailing "}" (each on its own). Throws
    // RuntimeException "Unable to parse GUID: invalid string format '<text>'" otherwise.
    static Guid Parse(std::string_view text);

    // A random version-4 GUID with the RFC 4122 variant. Thread-safe.
    static Guid Generate();

    // The 16 bytes of a UUID in text order, laid out as a GUID.
    static Guid FromRfcBytes(const std::array<std::uint8_t, 16>& bytes);
    std::array<std::uint8_t, 16> ToRfcBytes() const;

    // The lower-case 36-character text, in braces when asked.
    std::string ToString(bool braces = false) const;

    friend auto operator<=>(const Guid&, const Guid&) = default;
};

static_assert(sizeof(Guid) == 16);

}  // namespace vyr
