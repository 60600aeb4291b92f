#pragma once
// 16-byte identifiers: a UUID in the byte order of its text form, and a GUID in the Windows layout
// (u32, u16, u16 little-endian, then 8 bytes), as GPT stores disk and partition identifiers.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyr::disklib {

using UuidBytes = std::array<std::uint8_t, 16>;

// Parses the 36-character text form (8-4-4-4-12 hexadecimal digits, either case) into its 16 bytes
// in text order. Throws RuntimeException "Unable to parse UUID: invalid string format '<text>'".
UuidBytes ParseUuid(std::string_view text);

struct Guid {
    // Bytes as stored on disk: the first three fields little-endian.
    UuidBytes bytes{};

    // Parses the text form, whose first three fields are read as numbers; same error as ParseUuid.
    static Guid Parse(std::string_view text);

    // Lowercase 8-4-4-4-12 text, the first three fields read in the Windows layout.
    std::string ToString() const;

    friend bool operator==(const Guid&, const Guid&) = default;
};

}  // namespace vyr::disklib
