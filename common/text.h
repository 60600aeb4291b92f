#pragma once
// Small text routines shared by many components.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vyr {

// Each byte as two upper-case hexadecimal digits, high digit first, no separators.
std::string ToHexString(const std::uint8_t* bytes, std::size_t count);

// "0x" and the value in lower-case hexadecimal without padding; the stream's format flags are restored.
std::ostream& WriteHex(std::ostream& stream, std::uint64_t value);

// The elements with `separator` between them; an empty vector gives an empty text.
std::string JoinStrings(const std::vector<std::string>& elements, const char* separator);
std::string JoinCommaSeparated(const std::vector<std::string>& elements);

// "host:port", or "[host]:port" when the host contains ':' (an IPv6 address).
std::ostream& WriteEndpoint(std::ostream& stream, std::string_view host, std::string_view port);

// An error code as log lines show it: "0x", the value in lower-case hexadecimal, a blank and the category's
// message for the value.
std::ostream& WriteErrorCode(std::ostream& stream, const std::error_code& code);
std::string ErrorCodeText(const std::error_code& code);

}  // namespace vyr
