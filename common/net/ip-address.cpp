/*
 * Parses IP address text with Boost.Asio and rethrows a failure with the offending text in the
 * message.
 */
#include "common/net/ip-address.h"

#include <string>

#include "common/exception.h"

namespace vyr {

boost::asio::ip::address_v4 Ipv4Address::Parse(std::string_view text) {
    try {
        return boost::asio::ip::make_address_v4(std::string(text));
    } catch (...) {
        // Thrown inside the handler, while the parser's exception is still current and can be
        // nested.
        VYR_THROW_NESTED("Unable to parse IPv4 address: invalid string format " +
                         std::string(text));
    }
}

boost::asio::ip::address_v6 Ipv6Address::Parse(std::string_view text) {
    try {
        return boost::asio::ip::make_address_v6(std::string(text));
    } catch (...) {
        VYR_THROW_NESTED("Unable to parse IPv6 address: invalid string format " +
                         std::string(text));
    }
}

}  // namespace vyr
