#pragma once
// Counted UTF-16 texts of the host's list replies: a u32 byte length, then the UTF-16LE units.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::platform {

void AppendCountedText(std::vector<uint8_t>& out, std::u16string_view text);

// Takes a counted text of at most `maxUnits` units off the front of `rest`; false with `detail`
// (naming `what`) when the bytes do not hold one.
bool TakeCountedText(std::span<const uint8_t>& rest, std::u16string& text, std::string& detail,
                     const char* what, size_t maxUnits);

// ASCII letters folded to upper case, for the case-insensitive names of devices and volumes.
char16_t FoldAscii(char16_t c);
bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);

}  // namespace vyr::platform
