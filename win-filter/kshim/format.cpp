/*
 * Implements printf-style formatting with the kernel's conversions, such as %wZ, %I64x and an %s
 * whose meaning depends on the width of the format string. Both entry points run one parser that
 * works on UTF-8: a wide format is converted to UTF-8 first and its output back to UTF-16 at the
 * end. The parser reads one specification at a time into a Spec and hands it to a helper that
 * takes the matching argument from a shared va_list, so arguments must be consumed strictly in
 * format order. The bounded functions at the end format the whole text first and then copy what
 * fits.
 */
#include "win-filter/kshim/format.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/utf16.h"
#include "win-filter/kshim/unicode-string.h"

namespace kshim {
namespace {

// Size prefix of a number. It decides whether the integer code takes a 32-bit or a 64-bit
// argument, so a new value needs a place in that switch or it is read as 64 bits.
enum class Size { Default, Char, Short, Long, LongLong, Size64, Size32, Pointer, SizeT, IntMax, PtrDiff };

// One parsed conversion specification. A width or precision of -1 means that none was given, which
// differs from an explicit precision of 0.
struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    Size size = Size::Default;
    bool wide_prefix = false;   // 'w' or 'l' before s, c, Z
    bool narrow_prefix = false; // 'h' before s, c
};

// Appends UTF-16 text as UTF-8. The result is dereferenced without a test, which depends on the
// Lenient mode giving a value.
void AppendWide(std::string& out, std::u16string_view text) {
    out += *vyr::platform::Utf16ToUtf8(text, vyr::platform::Utf16Mode::Lenient);
}

// Counts UTF-16 units before the terminating zero. The text must not be null; the callers test for
// that first.
size_t WideLength(const WCHAR* text) {
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

// Pads or cuts a converted string as the flags, width and precision ask.
void AppendString(std::string& out, const Spec& spec, std::string_view text) {
    // The cut comes before the padding, so "%5.2s" with "abc" gives three spaces and "ab". A
    // precision of 0 leaves no text, and a negative one cuts nothing.
    if (spec.precision >= 0 && text.size() > static_cast<size_t>(spec.precision)) {
        text = text.substr(0, static_cast<size_t>(spec.precision));
    }
    size_t padding = 0;
    if (spec.width > 0 && text.size() < static_cast<size_t>(spec.width)) {
        padding = static_cast<size_t>(spec.width) - text.size();
    }
    bool left = spec.flags.find('-') != std::string::npos;
    // Strings are padded with spaces only; of the flags, just '-' matters here.
    if (!left) {
        out.append(padding, ' ');
    }
    out.append(text);
    if (left) {
        out.append(padding, ' ');
    }
}

// Rebuilds a specification for the host's snprintf, with the kernel's size prefix replaced by the
// given length. Flags "0", width 8, length "ll" and conversion 'x' give "%08llx".
std::string NumberFormat(const Spec& spec, const char* length, char conversion) {
    std::string format = "%" + spec.flags;
    if (spec.width >= 0) {
        format += std::to_string(spec.width);
    }
    if (spec.precision >= 0) {
        format += "." + std::to_string(spec.precision);
    }
    format += length;
    format += conversion;
    return format;
}

// Lets the host's snprintf format one number. T must be the type that length and conversion name:
// int or unsigned for an empty length, a long long type for "ll".
template <typename T>
void AppendNumber(std::string& out, const Spec& spec, const char* length, char conversion, T value) {
    std::string format = NumberFormat(spec, length, conversion);
    char buffer[128];
    int written = std::snprintf(buffer, sizeof buffer, format.c_str(), value);
    if (written > 0) {
        // snprintf returns the length it wanted, which may exceed the buffer, so the count is held
        // to the 127 characters really stored.
        out.append(buffer, std::min(static_cast<size_t>(written), sizeof buffer - 1));
    }
}

// Takes one integer argument and prints it. The va_list comes by reference so that the caller goes
// on with the argument after it.
void AppendInteger(std::string& out, const Spec& spec, char conversion, va_list& arguments) {
    bool is_signed = conversion == 'd' || conversion == 'i';
    switch (spec.size) {
        case Size::Char:
        case Size::Short:
        case Size::Default:
        case Size::Long:  // long is 32 bits in the kernel's data model
        case Size::Size32: {
            // Variadic calls widen char and short to int, so the small sizes are also read as 32
            // bits and then masked: 0x1AB with "hh" becomes 0xAB.
            unsigned value = va_arg(arguments, unsigned);
            if (spec.size == Size::Char) {
                value &= 0xFF;
            } else if (spec.size == Size::Short) {
                value &= 0xFFFF;
            }
            // Masking drops the sign, so the small sizes are narrowed again to restore it: with
            // %hhd an argument of -1 is masked to 0xFF and turned back into -1.
            if (is_signed) {
                int signed_value = static_cast<int>(value);
                if (spec.size == Size::Char) {
                    signed_value = static_cast<signed char>(value);
                } else if (spec.size == Size::Short) {
                    signed_value = static_cast<short>(value);
                }
                AppendNumber(out, spec, "", conversion, signed_value);
            } else {
                AppendNumber(out, spec, "", conversion, value);
            }
            break;
        }
        // The remaining sizes, including the bare I, z, j and t prefixes, are read as 64 bits
        // whatever the host, so the argument passed must be that wide.
        default: {
            unsigned long long value = va_arg(arguments, unsigned long long);
            if (is_signed) {
                AppendNumber(out, spec, "ll", conversion, static_cast<long long>(value));
            } else {
                AppendNumber(out, spec, "ll", conversion, value);
            }
            break;
        }
    }
}

// Formats one 8-bit or wide string argument, selected by the conversion and its prefix.
void AppendStringArgument(std::string& out, const Spec& spec, char conversion, bool wide_format,
                          va_list& arguments) {
    // Lower-case s follows the width of the format string and S means the opposite one. An
    // explicit prefix then overrides both, so %ws and %hs mean the same in either kind of format.
    bool wide = conversion == 'S' ? !wide_format : wide_format;
    if (spec.wide_prefix) {
        wide = true;
    } else if (spec.narrow_prefix) {
        wide = false;
    }
    if (wide) {
        const WCHAR* text = va_arg(arguments, const WCHAR*);
        if (text == nullptr) {
            AppendString(out, spec, "(null)");
            return;
        }
        // Converted into a separate string first, because width and precision apply to this
        // argument alone and not to the text already in out.
        std::string converted;
        AppendWide(converted, std::u16string_view(text, WideLength(text)));
        AppendString(out, spec, converted);
    } else {
        const char* text = va_arg(arguments, const char*);
        AppendString(out, spec, text == nullptr ? "(null)" : text);
    }
}

void AppendCharacterArgument(std::string& out, const Spec& spec, char conversion, bool wide_format,
                             va_list& arguments) {
    // Same choice as for strings: c follows the format's width, C reverses it, and a prefix
    // overrides both.
    bool wide = conversion == 'C' ? !wide_format : wide_format;
    if (spec.wide_prefix) {
        wide = true;
    } else if (spec.narrow_prefix) {
        wide = false;
    }
    // A character argument arrives widened to int, so both kinds are read alike and narrowed
    // afterwards.
    unsigned value = va_arg(arguments, unsigned);
    std::string converted;
    if (wide) {
        char16_t character = static_cast<char16_t>(value);
        AppendWide(converted, std::u16string_view(&character, 1));
    } else {
        converted.push_back(static_cast<char>(value));
    }
    AppendString(out, spec, converted);
}

// Prints a counted string, wide with a w or l prefix and 8-bit without one. The width of the
// format string plays no part, so a plain %Z in a wide format still takes an ANSI_STRING. A null
// structure and a null Buffer both print (null).
void AppendCountedArgument(std::string& out, const Spec& spec, va_list& arguments) {
    if (spec.wide_prefix) {
        const UNICODE_STRING* text = va_arg(arguments, const UNICODE_STRING*);
        if (text == nullptr || text->Buffer == nullptr) {
            AppendString(out, spec, "(null)");
            return;
        }
        std::string converted;
        // Length counts bytes, so 12 gives 6 characters. The text need not end in a zero, and
        // nothing past Length is read.
        AppendWide(converted, std::u16string_view(text->Buffer, text->Length / sizeof(WCHAR)));
        AppendString(out, spec, converted);
    } else {
        const ANSI_STRING* text = va_arg(arguments, const ANSI_STRING*);
        if (text == nullptr || text->Buffer == nullptr) {
            AppendString(out, spec, "(null)");
            return;
        }
        AppendString(out, spec, std::string_view(text->Buffer, text->Length));
    }
}

// Walks the format and appends the result to out. A specification is parsed in the fixed order
// flags, width, precision, size, conversion, and a '*' takes its argument as it is met, so a
// starred width comes before a starred precision and both before the value.
void Format(std::string& out, std::string_view format, bool wide_format, va_list& arguments) {
    size_t i = 0;
    while (i < format.size()) {
        char c = format[i++];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // A lone '%' at the end of the format prints nothing.
        if (i >= format.size()) {
            break;
        }
        Spec spec;
        while (i < format.size() && std::strchr("-+ #0", format[i]) != nullptr) {
            spec.flags.push_back(format[i++]);
        }
        if (i < format.size() && format[i] == '*') {
            spec.width = va_arg(arguments, int);
            // A negative starred width asks for left alignment: -8 becomes the '-' flag with width
            // 8.
            if (spec.width < 0) {
                spec.flags.push_back('-');
                spec.width = -spec.width;
            }
            ++i;
        } else {
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                // The first digit replaces the -1 that stands for no width, and later digits shift
                // it: "12" goes from -1 to 1 to 12.
                spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (format[i++] - '0');
            }
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            // A dot without digits means precision 0, so "%.s" prints no text.
            spec.precision = 0;
            if (i < format.size() && format[i] == '*') {
                // A negative value stays as it is, and the helpers then treat the precision as not
                // given.
                spec.precision = va_arg(arguments, int);
                ++i;
            } else {
                while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                    spec.precision = spec.precision * 10 + (format[i++] - '0');
                }
            }
        }
        // Size prefixes.
        std::string_view rest = format.substr(i);
        // Longer prefixes must be tested before their own beginnings: I64 and I32 before I, hh
        // before h, ll before l. Otherwise the "64" in "%I64x" would be left over and its '6'
        // taken for the conversion.
        if (rest.starts_with("I64")) {
            spec.size = Size::Size64;
            i += 3;
        } else if (rest.starts_with("I32")) {
            spec.size = Size::Size32;
            i += 3;
        } else if (rest.starts_with("I")) {
            spec.size = Size::Pointer;
            i += 1;
        } else if (rest.starts_with("hh")) {
            spec.size = Size::Char;
            spec.narrow_prefix = true;
            i += 2;
        } else if (rest.starts_with("h")) {
            spec.size = Size::Short;
            // The conversion is not known yet, so h records both of its meanings: 16 bits for a
            // number and 8-bit text for a string or character. The l prefix does likewise for 32
            // bits and wide text.
            spec.narrow_prefix = true;
            i += 1;
        } else if (rest.starts_with("ll")) {
            spec.size = Size::LongLong;
            i += 2;
        } else if (rest.starts_with("l")) {
            spec.size = Size::Long;
            spec.wide_prefix = true;
            i += 1;
        } else if (rest.starts_with("w")) {
            spec.wide_prefix = true;
            i += 1;
        } else if (rest.starts_with("z")) {
            spec.size = Size::SizeT;
            i += 1;
        } else if (rest.starts_with("j")) {
            spec.size = Size::IntMax;
            i += 1;
        } else if (rest.starts_with("t")) {
            spec.size = Size::PtrDiff;
            i += 1;
        }
        // A format that ends inside a specification prints nothing for it, though a '*' already
        // met has used up its argument.
        if (i >= format.size()) {
            break;
        }
        char conversion = format[i++];
        switch (conversion) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                AppendInteger(out, spec, conversion, arguments);
                break;
            case 'p': {
                // Pointers print as 16 upper-case digits with leading zeros and no 0x, whatever
                // flags, width or precision were written: 0xABCDEF gives 0000000000ABCDEF.
                void* pointer = va_arg(arguments, void*);
                Spec pointer_spec;
                pointer_spec.flags = "0";
                pointer_spec.width = 16;
                AppendNumber(out, pointer_spec, "ll", 'X',
                             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
                break;
            }
            case 's':
            case 'S':
                AppendStringArgument(out, spec, conversion, wide_format, arguments);
                break;
            case 'c':
            case 'C':
                AppendCharacterArgument(out, spec, conversion, wide_format, arguments);
                break;
            case 'Z':
                AppendCountedArgument(out, spec, arguments);
                break;
            case '%':
                out.push_back('%');
                break;
            default:
                // An unknown conversion is printed as written; it consumes no argument.
                out.push_back('%');
                out.push_back(conversion);
                break;
        }
    }
}

}  // namespace

// Appends to out and does not clear it. A null format adds nothing.
void FormatKernelV(std::string& out, const char* format, va_list arguments) {
    va_list copy;
    // A va_list parameter may have decayed to a pointer where the type is an array, and then would
    // not bind to the va_list reference Format takes. The local copy has the true type, and
    // reading from it leaves the caller's list where it was.
    va_copy(copy, arguments);
    Format(out, format == nullptr ? std::string_view() : std::string_view(format), false, copy);
    va_end(copy);
}

// Wide counterpart, which also appends. Going through UTF-8 cannot disturb the parsing, since
// bytes of non-ASCII characters are all 0x80 or above and so never look like '%' or a digit.
void FormatKernelWideV(std::u16string& out, const WCHAR* format, va_list arguments) {
    std::string narrow_format;
    if (format != nullptr) {
        AppendWide(narrow_format, std::u16string_view(format, WideLength(format)));
    }
    std::string text;
    va_list copy;
    va_copy(copy, arguments);
    Format(text, narrow_format, true, copy);
    va_end(copy);
    out += *vyr::platform::Utf8ToUtf16(text, vyr::platform::Utf16Mode::Lenient);
}

}  // namespace kshim

namespace {

// Copies finished text into a buffer of count characters, not bytes, and returns its length, or -1
// when it was cut.
template <typename Char>
int CopyBounded(Char* buffer, size_t count, const std::basic_string<Char>& text) {
    if (text.size() > count) {
        // Cut text fills the whole buffer and gets no terminating zero, so after -1 a caller must
        // not read it as a terminated string.
        std::memcpy(buffer, text.data(), count * sizeof(Char));
        return -1;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(Char));
    // The zero is written only if there is room: with count 6, five characters are terminated but
    // six are not, and both return their length.
    if (text.size() < count) {
        buffer[text.size()] = 0;
    }
    return static_cast<int>(text.size());
}

}  // namespace

// The text is built in full before copying, so count limits only what is stored, not the
// formatting work.
int _vsnprintf(char* buffer, size_t count, const char* format, va_list arguments) {
    std::string text;
    kshim::FormatKernelV(text, format, arguments);
    return CopyBounded(buffer, count, text);
}

// Here count is in WCHARs, so a caller with a size in bytes must divide it by the size of a WCHAR.
int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list arguments) {
    std::u16string text;
    kshim::FormatKernelWideV(text, format, arguments);
    return CopyBounded(buffer, count, text);
}

int _snprintf(char* buffer, size_t count, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = _vsnprintf(buffer, count, format, arguments);
    va_end(arguments);
    return result;
}

int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = _vsnwprintf(buffer, count, format, arguments);
    va_end(arguments);
    return result;
}
