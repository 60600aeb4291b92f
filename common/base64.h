#pragma once
// Base64 of the RFC 4648 alphabet.
#include <cstdint>
#include <string_view>
#include <vector>

namespace vyr {

// Decodes `text` up to its first NUL character, ignoring trailing "=" characters; bits of an incomplete
// last byte are dropped. Throws RuntimeException "attempt to decode a value not in base64 char set" at a
// character outside the alphabet (white space and line breaks included).
std::vector<std::uint8_t> Base64Decode(std::string_view text);

}  // namespace vyr
