#pragma once
// A UUID: 16 bytes in RFC 4122 order, the order of its text form. Compared by its bytes in order.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyr {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Reads the 8-4-4-4-12 hexadecimal text (any case) after leading white space; what follows the 36
    // characters is not looked at. Braces are not accepted. Throws RuntimeException "Unable to parse UUID:
    // invalid string format '<text>'" on anything else.
    static Uuid Parse(std::string_view text);

    // The lower-case 8-4-4-4-12 text.
    std::string ToString() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

namespace detail {
// Reads a UUID text the way Uuid::Parse does; false when it is not one.
bool ReadUuidBytes(std::string_view text, std::array<std::uint8_t, 16>& bytes);
}  // namespace detail

}  // namespace vyr
