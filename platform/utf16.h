#pragma once
// Conversions between UTF-8 and Windows wide text (UTF-16 in char16_t; wchar_t is 32 bits on Linux).
// Thread-safe: pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace vyr::platform {

enum class Utf16Mode {
    // An unpaired surrogate (UTF-16) or an invalid byte sequence (UTF-8) makes the conversion fail.
    Strict,
    // Each unpaired surrogate or invalid sequence becomes one '?' and the conversion goes on.
    Lenient,
};

// Returns std::nullopt only in strict mode, when the input is not well-formed UTF-16.
std::optional<std::string> Utf16ToUtf8(std::u16string_view text, Utf16Mode mode);

// Returns std::nullopt only in strict mode, when the input is not well-formed UTF-8 (overlong forms,
// encoded surrogates and code points above U+10FFFF included).
std::optional<std::u16string> Utf8ToUtf16(std::string_view text, Utf16Mode mode);

}  // namespace vyr::platform
