/*
 * Formats bytes, numbers, lists, endpoints and error codes as text. The stream writers return the
 * stream they were given, and ErrorCodeText runs WriteErrorCode, and through it WriteHex, on a
 * private string stream.
 */
#include "common/text.h"

#include <ios>
#include <sstream>

namespace vyr {

std::string ToHexString(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(count * 2, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        // The high four bits come first: 0x3C gives '3', then 'C'.
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::ostream& WriteHex(std::ostream& stream, std::uint64_t value) {
    const auto flags = stream.flags();
    stream << "0x" << std::hex << std::nouppercase << value;
    stream.flags(flags);
    return stream;
}

std::string JoinStrings(const std::vector<std::string>& elements, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // The separator goes before every element but the first, so none trails.
        if (i != 0) {
            text += separator;
        }
        text += elements[i];
    }
    return text;
}

std::string JoinCommaSeparated(const std::vector<std::string>& elements) {
    return JoinStrings(elements, ", ");
}

std::ostream& WriteEndpoint(std::ostream& stream, std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) {
        stream << '[' << host << "]:" << port;
    } else {
        stream << host << ':' << port;
    }
    return stream;
}

std::ostream& WriteErrorCode(std::ostream& stream, const std::error_code& code) {
    // Without the cast to 32 unsigned bits a negative value would be sign-extended: -1 is written
    // as 0xffffffff, not with sixteen digits.
    WriteHex(stream, static_cast<std::uint32_t>(code.value()));
    return stream << ' ' << code.message();
}

std::string ErrorCodeText(const std::error_code& code) {
    std::ostringstream stream;
    WriteErrorCode(stream, code);
    return std::move(stream).str();
}

}  // namespace vyr
