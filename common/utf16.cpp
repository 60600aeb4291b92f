/*
 * Wraps the platform conversions: the strict forms turn a missing result into an exception, the
 * lenient one into an empty text.
 */
#include "common/utf16.h"

#include "common/exception.h"
#include "platform/utf16.h"

namespace vyr {

std::string ToUtf8(std::u16string_view text) {
    auto converted = platform::Utf16ToUtf8(text, platform::Utf16Mode::Strict);
    if (!converted) {
        ThrowRuntimeException("Failed to convert UTF-16 text to UTF-8: unpaired surrogate", VYR_HERE);
    }
    // Moves the text out of the local result instead of copying it.
    return std::move(*converted);
}

std::u16string ToUtf16(std::string_view text) {
    auto converted = platform::Utf8ToUtf16(text, platform::Utf16Mode::Strict);
    if (!converted) {
        ThrowRuntimeException("Failed to convert UTF-8 text to UTF-16: invalid byte sequence", VYR_HERE);
    }
    return std::move(*converted);
}

std::string ToUtf8Lenient(std::u16string_view text) {
    return platform::Utf16ToUtf8(text, platform::Utf16Mode::Lenient).value_or(std::string());
}

std::ostream& WriteWide(std::ostream& stream, std::u16string_view text) {
    // The lenient form keeps an unpaired surrogate from raising the strict form's exception in the
    // middle of writing.
    return stream << ToUtf8Lenient(text);
}

}  // namespace vyr
