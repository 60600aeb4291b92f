#pragma once
// The machine's network adapters with their addresses, prefixes, gateways, DNS servers and Plug and
// Play ids, read afresh on every call.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/flag-set.h"
#include "common/net/ip-address.h"
#include "platform/net-adapters.h"

namespace vyr {

struct WinNetIpv4Address {
    boost::asio::ip::address_v4 address;
    std::uint32_t prefixLength = 0;
};

struct WinNetIpv6Address {
    boost::asio::ip::address_v6 address;  // with its scope id
    std::uint32_t prefixLength = 0;
};

struct WinNetAdapterInfo {
    std::u16string adapterName;  // the GUID in braces
    std::u16string description;
    std::vector<WinNetIpv4Address> ipv4Addresses;
    std::vector<WinNetIpv6Address> ipv6Addresses;
    std::uint32_t interfaceType = 0;      // IANA ifType
    std::uint32_t operationalStatus = 0;  // IF_OPER_STATUS
    std::array<std::uint8_t, 6> macAddress{};
    std::u16string defaultGateway;  // empty when there is none
    std::u16string pnpId;           // empty when it could not be read
    bool dhcpEnabled = false;
    std::u16string friendlyName;
    std::vector<std::u16string> dnsServers;
    std::vector<std::u16string> gateways;
};

enum class WinNetAdaptersExclude : std::uint32_t {
    Loopback = 1,  // interface type 24
    Tunnel = 2,    // interface type 131
};

// The calls the adapter reader makes; System() gives the machine's, tests replace single ones.
struct NetworkInfoCalls {
    platform::GetAdaptersAddressesCall getAdaptersAddresses;
    // The numeric text of an address; false when it cannot be produced.
    std::function<bool(const platform::NetSocketAddress& address, std::string& text)> addressText;

    static const NetworkInfoCalls& System();
};

class WinNetworkInfo {
public:
    // The adapters in the system's order without the excluded kinds. No adapters gives an empty
    // list. The list is asked for again (up to four times) when it grew between the size query and
    // the read; any other failure, or a list that keeps growing, throws WinException "Failed to
    // execute GetAdaptersAddresses()". A failure for one adapter throws RuntimeException "Failed
    // to retrieve info for network adapter '<friendly name>'" around its cause. An address whose
    // text cannot be produced is left out with an ERROR record.
    static std::vector<WinNetAdapterInfo> GetNetAdapters(
        FlagSet<WinNetAdaptersExclude> exclude,
        const NetworkInfoCalls& calls = NetworkInfoCalls::System());
};

// The prefix length of a unicast address: IPv4 its on-link length; IPv6 the length of the first
// prefix of the adapter's list that contains it (neither the address itself nor a multicast prefix
// nor one of length 0 or 128), else 0.
std::uint32_t GetAddressPrefixLength(const platform::NetAdapterRecord& adapter,
                                     const platform::NetUnicastAddress& address);

}  // namespace vyr
