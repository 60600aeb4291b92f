#pragma once
// The machine's network adapters in the shape the system's adapter list gives them
// (GetAdaptersAddresses), gathered from Linux: getifaddrs for the interfaces and their addresses,
// /sys/class/net for the hardware address, type and state, /proc/net/route and
// /proc/net/ipv6_route for the default gateways, /etc/resolv.conf for the DNS servers.
//
// Mapping choices:
// - the adapter name is a GUID in braces derived from the interface name, so it stays the same for
//   the same interface across runs;
// - the interface type is IANA's: 24 loopback, 131 tunnel (ipip, sit, gre, ip6tnl), 71 wireless,
//   6 other Ethernet-like links, 1 anything else;
// - the operational status is IF_OPER_STATUS's: 1 up (also "unknown" with the link running), 2
//   down, 3 testing, 5 dormant, 6 not present, 7 lower layer down, 4 unknown;
// - the system's DNS servers are given to every adapter that has a default gateway;
// - DHCP is not known here and reads as off;
// - the prefix list holds each address's on-link network prefix and its host prefix (/32, /128).
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/win-error.h"

namespace vyr::platform {

inline constexpr Win32Error ERROR_NO_DATA = 232;

inline constexpr uint32_t kIfTypeOther = 1;
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypeWireless = 71;
inline constexpr uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr uint32_t kIfTypeTunnel = 131;

struct NetSocketAddress {
    sockaddr_storage address{};
    socklen_t length = 0;

    int Family() const { return address.ss_family; }
};

struct NetUnicastAddress {
    NetSocketAddress address;
    uint8_t onLinkPrefixLength = 0;
};

struct NetPrefix {
    NetSocketAddress address;
    uint32_t prefixLength = 0;
};

struct NetAdapterRecord {
    std::string adapterName;  // "{GUID}"
    std::u16string description;
    std::u16string friendlyName;
    uint32_t ifType = kIfTypeOther;
    uint32_t operStatus = 4;
    std::vector<uint8_t> physicalAddress;
    bool dhcpv4Enabled = false;
    std::vector<NetUnicastAddress> unicastAddresses;
    std::vector<NetPrefix> prefixes;
    std::vector<NetSocketAddress> gateways;
    std::vector<NetSocketAddress> dnsServers;
};

// The adapter list in two calls, as the system gives it: with a buffer too small for the list
// (an empty one to learn the size), ERROR_BUFFER_OVERFLOW and `needed` set to the count; with no
// adapters at all, ERROR_NO_DATA; otherwise the first `needed` records filled and ERROR_SUCCESS.
// Each call takes the list afresh, so it may have grown since the size was asked.
using GetAdaptersAddressesCall =
    std::function<Win32Error(std::span<NetAdapterRecord> buffer, uint32_t& needed)>;
Win32Error GetAdaptersAddresses(std::span<NetAdapterRecord> buffer, uint32_t& needed);

// The IANA type of a link from its ARPHRD_* type and interface flags (wireless links are told apart
// by their sysfs entries, which this does not look at).
uint32_t IfTypeOfLink(unsigned arpType, unsigned flags);

// The adapter list of this machine (what GetAdaptersAddresses serves). Throws std::system_error
// when the interfaces cannot be listed.
std::vector<NetAdapterRecord> ReadNetAdapters();

// The GUID text in braces that stands for the interface `name` (upper-case hexadecimal).
std::string AdapterNameFromInterface(const std::string& name);

}  // namespace vyr::platform
