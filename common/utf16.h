#pragma once
// Windows wide text (UTF-16 in char16_t) and UTF-8, over the platform layer's conversions. The strict forms
// throw RuntimeException on an unpaired surrogate (or invalid UTF-8); the lenient forms write "?" for it and
// go on, as text written into a narrow stream or a log record does.
#include <ostream>
#include <string>
#include <string_view>

namespace vyr {

std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);

std::string ToUtf8Lenient(std::u16string_view text);

// Writes wide text into a narrow stream in the lenient form.
std::ostream& WriteWide(std::ostream& stream, std::u16string_view text);

}  // namespace vyr
