/*
 * Converts registry types and data to and from command-line text. One table serves the type names
 * in both directions, and the two data functions switch on the type in the same three groups:
 * strings, fixed-width numbers, and everything else as bytes. Parsing is strict and gives
 * std::nullopt at the first word that does not fit, while formatting accepts any data and falls
 * back to hexadecimal pairs when a number has the wrong width.
 */
#include "platform/registry-text.h"

#include "platform/hex.h"

#include <cstdio>

#include "platform/little-endian.h"
#include "platform/utf16.h"

namespace vyr::platform {
namespace {

struct TypeName {
    uint32_t type;
    const char* name;
};

// A type without a row here is shown as "type N" and its name cannot be parsed, but its data is
// still handled, as bytes.
constexpr TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},   {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"}, {REG_DWORD, "REG_DWORD"}, {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_QWORD, "REG_QWORD"},
};

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, where lower and upper case lie 32 apart; other bytes must
        // match exactly.
        auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

std::string Hex(const std::vector<uint8_t>& data) {
    std::string out;
    // Room for a space, two digits and the terminating null.
    char pair[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", data[i]);
        out += pair;
    }
    return out;
}

// Accepts digits alone: a sign, a space or a trailing letter refuses the whole word. max is the
// largest value allowed, so one routine serves both widths.
std::optional<uint64_t> ParseNumber(const std::string& word, uint64_t max) {
    if (word.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    size_t at = 0;
    unsigned base = 10;
    // The prefix needs at least one digit after it. A bare "0x" stays in base 10 and is refused at
    // the 'x'.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        at = 2;
    }
    for (; at < word.size(); ++at) {
        const char c = word[at];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Tests before multiplying, so value never exceeds max or wraps. With max 4294967295 and
        // value 429496729, digit 5 gives a limit of 429496729 and passes; digit 6 gives 429496728
        // and is refused.
        if (value > (max - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

}  // namespace

std::string RegistryTypeName(uint32_t type) {
    for (const auto& t : kTypeNames) {
        if (t.type == type) {
            return t.name;
        }
    }
    return "type " + std::to_string(type);
}

std::optional<uint32_t> ParseRegistryTypeName(std::string_view name) {
    for (const auto& t : kTypeNames) {
        if (EqualNoCase(name, t.name)) {
            return t.type;
        }
    }
    return std::nullopt;
}

std::string FormatRegistryData(const RegistryValue& value) {
    const auto& data = value.data;
    switch (value.type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_MULTI_SZ: {
            std::u16string text = FromUtf16Le(data);
            // Drops every trailing null, which for a REG_MULTI_SZ covers both the last string's
            // terminator and the one that ends the list.
            while (!text.empty() && text.back() == u'\0') {
                text.pop_back();
            }
            if (value.type != REG_MULTI_SZ) {
                return *Utf16ToUtf8(text, Utf16Mode::Lenient);
            }
            std::string shown;
            size_t start = 0;
            // The remaining nulls separate strings. For "a", null, "b" the first round takes units
            // 0 to 1, the second 2 to 3, and start becomes 4, past the size of 3.
            while (start <= text.size()) {
                size_t end = text.find(u'\0', start);
                end = end == std::u16string::npos ? text.size() : end;
                shown += (shown.empty() ? "\"" : " \"") +
                         *Utf16ToUtf8(std::u16string_view(text).substr(start, end - start),
                                      Utf16Mode::Lenient) +
                         "\"";
                start = end + 1;
            }
            return shown;
        }
        case REG_DWORD:
        case REG_QWORD: {
            const size_t width = value.type == REG_DWORD ? 4 : 8;
            if (data.size() != width) {
                return Hex(data);
            }
            // Assembled byte by byte from the lowest, so the result does not depend on the
            // machine's byte order.
            uint64_t number = 0;
            for (size_t i = 0; i < width; ++i) {
                number |= static_cast<uint64_t>(data[i]) << (8 * i);
            }
            // The longest text is 20 decimal digits, " (0x", 16 hexadecimal digits, ")" and the
            // null: 42 characters.
            char text[48];
            std::snprintf(text, sizeof text, "%llu (0x%llx)", static_cast<unsigned long long>(number),
                          static_cast<unsigned long long>(number));
            return text;
        }
        default:
            return Hex(data);
    }
}

std::optional<RegistryValue> ParseRegistryData(uint32_t type, const std::vector<std::string>& words) {
    RegistryValue value;
    value.type = type;
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_MULTI_SZ: {
            if (type != REG_MULTI_SZ && words.size() != 1) {
                return std::nullopt;
            }
            for (const auto& word : words) {
                const auto wide = Utf8ToUtf16(word, Utf16Mode::Strict);
                // A null inside a word would read back as the end of the string, and an empty
                // string inside a REG_MULTI_SZ as the end of the list.
                if (!wide || wide->find(u'\0') != std::u16string::npos ||
                    (type == REG_MULTI_SZ && wide->empty())) {
                    return std::nullopt;
                }
                AppendUtf16Le(value.data, *wide);
                // The length is given explicitly because a view built from the pointer alone would
                // stop at the null and be empty.
                AppendUtf16Le(value.data, std::u16string_view(u"\0", 1));
            }
            // The list ends with one more null: "a" and "b" take five units, 10 bytes. Without
            // words the data is this null alone.
            if (type == REG_MULTI_SZ) {
                AppendUtf16Le(value.data, std::u16string_view(u"\0", 1));
            }
            return value;
        }
        case REG_DWORD:
        case REG_QWORD: {
            const bool dword = type == REG_DWORD;
            if (words.size() != 1) {
                return std::nullopt;
            }
            const auto number = ParseNumber(words[0], dword ? 0xFFFFFFFFull : ~0ull);
            if (!number) {
                return std::nullopt;
            }
            for (size_t i = 0; i < (dword ? 4u : 8u); ++i) {
                value.data.push_back(static_cast<uint8_t>(*number >> (8 * i)));
            }
            return value;
        }
        default: {
            // The words are joined before pairing, so a pair may be split between two words: "a"
            // "b" gives the one byte ab. No words at all give empty data.
            std::string digits;
            for (const auto& word : words) {
                for (const char c : word) {
                    if (c != ' ') {
                        digits.push_back(c);
                    }
                }
            }
            if (digits.size() % 2 != 0) {
                return std::nullopt;
            }
            for (size_t i = 0; i < digits.size(); i += 2) {
                const int high = HexDigitValue(digits[i]);
                const int low = HexDigitValue(digits[i + 1]);
                if (high < 0 || low < 0) {
                    return std::nullopt;
                }
                value.data.push_back(static_cast<uint8_t>(high << 4 | low));
            }
            return value;
        }
    }
}

}  // namespace vyr::platform
