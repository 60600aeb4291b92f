/*
 * Writes and reads UTF-16 texts behind a byte length, and compares names without regard to ASCII
 * case; the reader moves its view forward, so calls can be chained over one buffer.
 */
#include "platform/counted-text.h"

#include <algorithm>

#include "platform/little-endian.h"

namespace vyr::platform {

void AppendCountedText(std::vector<uint8_t>& out, std::u16string_view text) {
    AppendLe32(out, static_cast<uint32_t>(text.size() * 2));
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
}

bool TakeCountedText(std::span<const uint8_t>& rest, std::u16string& text, std::string& detail,
                     const char* what, size_t maxUnits) {
    if (rest.size() < 4) {
        detail = std::string("truncated before the ") + what + " length";
        return false;
    }
    const uint32_t bytes = LoadLe32(rest.data());
    rest = rest.subspan(4);
    // The length counts bytes, so an odd one such as 33 cannot hold whole units. On refusal `text`
    // is untouched, but `rest` has already moved past the length, so a caller has to give up on
    // the buffer.
    if (bytes % 2 != 0 || bytes / 2 > maxUnits || bytes > rest.size()) {
        detail = std::string("bad ") + what + " length " + std::to_string(bytes);
        return false;
    }
    text.resize(bytes / 2);
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(LoadLe16(rest.data() + 2 * i));
    }
    rest = rest.subspan(bytes);
    return true;
}

// Only a to z change, for example 0x61 to 0x41; other units, accented letters among them, compare
// exactly.
char16_t FoldAscii(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return FoldAscii(x) == FoldAscii(y); });
}

}  // namespace vyr::platform
