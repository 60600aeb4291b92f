#pragma once
// Numeric IPv4 and IPv6 addresses parsed from text (an IPv6 text may carry a scope id after "%").
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <string_view>

namespace vyr {

struct Ipv4Address {
    // Throws RuntimeException "Unable to parse IPv4 address: invalid string format <text>",
    // nested around the parser's error.
    static boost::asio::ip::address_v4 Parse(std::string_view text);
};

struct Ipv6Address {
    // Throws RuntimeException "Unable to parse IPv6 address: invalid string format <text>",
    // nested around the parser's error.
    static boost::asio::ip::address_v6 Parse(std::string_view text);
};

}  // namespace vyr
