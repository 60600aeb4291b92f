/*
 * Converts text between UTF-16 and UTF-8 one code point at a time. Towards UTF-8, surrogate pairs
 * are joined and the result is written by AppendUtf8; towards UTF-16, DecodeUtf8 reads a sequence
 * and the caller splits large code points into pairs. In both directions the mode decides whether
 * malformed input ends the conversion or becomes '?'.
 */
#include "platform/utf16.h"

#include <cstdint>

namespace vyr::platform {
namespace {

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Picks the shortest form for cp, six bits per continuation byte. The caller passes no surrogates,
// having paired or replaced them.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i, or returns -1 and advances i
// past the longest invalid prefix (at least one byte).
int32_t DecodeUtf8(std::string_view text, size_t& i) {
    const auto lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    size_t length;
    char32_t cp;
    // Smallest code point that needs this length; anything below it is an overlong form.
    char32_t min;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        ++i;
        return -1;
    }
    size_t j = 1;
    for (; j < length; ++j) {
        if (i + j >= text.size()) {
            break;
        }
        const auto next = static_cast<uint8_t>(text[i + j]);
        if ((next & 0xC0) != 0x80) {
            break;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    // Skips only the bytes that belonged to the sequence. For E2 82 'x' that is two, so 'x' is
    // decoded next.
    i += j;
    // C0 AF decodes to 0x2F, below the two-byte minimum of 0x80, and is refused.
    if (j != length || cp < min || cp > 0x10FFFF || IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
        return -1;
    }
    return static_cast<int32_t>(cp);
}

}  // namespace

std::optional<std::string> Utf16ToUtf8(std::u16string_view text, Utf16Mode mode) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            if (mode == Utf16Mode::Strict) {
                return std::nullopt;
            }
            c = U'?';
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text, Utf16Mode mode) {
    std::u16string out;
    // Enough for any input, as no sequence yields more units than it has bytes.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        int32_t cp = DecodeUtf8(text, i);
        if (cp < 0) {
            if (mode == Utf16Mode::Strict) {
                return std::nullopt;
            }
            out.push_back(u'?');
        } else if (cp >= 0x10000) {
            // U+1F600 gives v = 0xF600, hence the pair D83D DE00.
            const char32_t v = static_cast<char32_t>(cp) - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

}  // namespace vyr::platform
