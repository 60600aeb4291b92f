#include "platform/net-adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "platform/utf16.h"

namespace vyr::platform {

uint32_t IfTypeOfLink(unsigned arpType, unsigned flags) {
    // ARPHRD_* values: loopback 772; ipip 768, ip6tnl 769, sit 776, gre 778, ip6gre 823; ether 1.
    if ((flags & IFF_LOOPBACK) != 0 || arpType == 772) {
        return kIfTypeSoftwareLoopback;
    }
    if (arpType == 768 || arpType == 769 || arpType == 776 || arpType == 778 || arpType == 823) {
        return kIfTypeTunnel;
    }
    return arpType == 1 ? kIfTypeEthernet : kIfTypeOther;
}

namespace {

std::string ReadFirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

uint32_t InterfaceType(const std::string& name, unsigned flags) {
    if ((flags & IFF_LOOPBACK) != 0) {
        return kIfTypeSoftwareLoopback;
    }
    const std::string base = "/sys/class/net/" + name;
    std::error_code ignored;
    if (std::filesystem::exists(base + "/wireless", ignored) ||
        std::filesystem::exists(base + "/phy80211", ignored)) {
        return kIfTypeWireless;
    }
    const std::string type = ReadFirstLine(base + "/type");
    unsigned arpType = 0;
    const auto [end, error] = std::from_chars(type.data(), type.data() + type.size(), arpType);
    if (error != std::errc() || end != type.data() + type.size()) {
        return kIfTypeOther;
    }
    return IfTypeOfLink(arpType, flags);
}

uint32_t OperationalStatus(const std::string& name, unsigned flags) {
    const std::string state = ReadFirstLine("/sys/class/net/" + name + "/operstate");
    if (state == "up")
        return 1;
    if (state == "down")
        return 2;
    if (state == "testing")
        return 3;
    if (state == "dormant")
        return 5;
    if (state == "notpresent")
        return 6;
    if (state == "lowerlayerdown")
        return 7;
    return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 ? 1 : 4;
}

std::vector<uint8_t> HardwareAddress(const std::string& name) {
    std::vector<uint8_t> bytes;
    std::istringstream text(ReadFirstLine("/sys/class/net/" + name + "/address"));
    std::string part;
    while (std::getline(text, part, ':')) {
        if (part.size() != 2) {
            return {};
        }
        bytes.push_back(static_cast<uint8_t>(std::stoul(part, nullptr, 16)));
    }
    return bytes;
}

NetSocketAddress FromSockaddr(const sockaddr* address) {
    NetSocketAddress out;
    const socklen_t length =
        address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&out.address, address, length);
    out.length = length;
    return out;
}

NetSocketAddress Ipv4(in_addr address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr = address;
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&in));
}

NetSocketAddress Ipv6(const in6_addr& address, uint32_t scope) {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_addr = address;
    in.sin6_scope_id = scope;
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&in));
}

uint32_t MaskLength(const sockaddr* mask) {
    uint32_t bits = 0;
    if (mask == nullptr) {
        return 0;
    }
    if (mask->sa_family == AF_INET) {
        bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    } else if (mask->sa_family == AF_INET6) {
        for (const uint8_t byte : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) {
            bits += std::popcount(byte);
        }
    }
    return bits;
}

// The address with every bit after the first `bits` cleared.
NetSocketAddress Masked(const NetSocketAddress& address, uint32_t bits) {
    NetSocketAddress out = address;
    uint8_t* bytes = nullptr;
    size_t size = 0;
    if (address.Family() == AF_INET) {
        bytes = reinterpret_cast<uint8_t*>(
            &reinterpret_cast<sockaddr_in*>(&out.address)->sin_addr.s_addr);
        size = 4;
    } else {
        bytes = reinterpret_cast<sockaddr_in6*>(&out.address)->sin6_addr.s6_addr;
        size = 16;
    }
    for (size_t i = 0; i < size; ++i) {
        const uint32_t keep = bits >= 8 * (i + 1) ? 8 : (bits > 8 * i ? bits - 8 * i : 0);
        bytes[i] &= static_cast<uint8_t>(0xFF00u >> keep);
    }
    return out;
}

// Default gateways by interface name: IPv4 from /proc/net/route, then IPv6 from
// /proc/net/ipv6_route.
std::map<std::string, std::vector<NetSocketAddress>> ReadGateways() {
    std::map<std::string, std::vector<NetSocketAddress>> gateways;
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway;
        if (!(fields >> name >> destination >> gateway) || destination != "00000000" ||
            gateway == "00000000") {
            continue;
        }
        in_addr address{};
        address.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));
        gateways[name].push_back(Ipv4(address));
    }
    std::ifstream routes6("/proc/net/ipv6_route");
    while (std::getline(routes6, line)) {
        std::istringstream fields(line);
        std::string destination, destinationLength, source, sourceLength, nextHop, metric, refs,
            use, flags, name;
        if (!(fields >> destination >> destinationLength >> source >> sourceLength >> nextHop >>
              metric >> refs >> use >> flags >> name) ||
            destination != std::string(32, '0') || destinationLength != "00" ||
            nextHop == std::string(32, '0') || nextHop.size() != 32) {
            continue;
        }
        in6_addr address{};
        for (size_t i = 0; i < 16; ++i) {
            address.s6_addr[i] =
                static_cast<uint8_t>(std::stoul(nextHop.substr(2 * i, 2), nullptr, 16));
        }
        gateways[name].push_back(Ipv6(address, 0));
    }
    return gateways;
}

std::vector<NetSocketAddress> ReadDnsServers() {
    std::vector<NetSocketAddress> servers;
    std::ifstream resolv("/etc/resolv.conf");
    std::string line;
    while (std::getline(resolv, line)) {
        std::istringstream fields(line);
        std::string key, value;
        if (!(fields >> key >> value) || key != "nameserver") {
            continue;
        }
        in_addr v4{};
        in6_addr v6{};
        if (::inet_pton(AF_INET, value.c_str(), &v4) == 1) {
            servers.push_back(Ipv4(v4));
        } else if (::inet_pton(AF_INET6, value.substr(0, value.find('%')).c_str(), &v6) == 1) {
            servers.push_back(Ipv6(v6, 0));
        }
    }
    return servers;
}

}  // namespace

std::string AdapterNameFromInterface(const std::string& name) {
    // Two FNV-1a hashes of the name with different offsets make the 128 bits; the version and
    // variant bits mark it as a name-based GUID.
    uint64_t halves[2] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull};
    for (uint64_t& h : halves) {
        for (const char c : "vyr-net-adapter:" + name) {
            h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
        }
    }
    uint8_t bytes[16];
    for (size_t i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(halves[0] >> (56 - 8 * i));
        bytes[8 + i] = static_cast<uint8_t>(halves[1] >> (56 - 8 * i));
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    char text[40];
    std::snprintf(
        text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
        bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
        bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::vector<NetAdapterRecord> ReadNetAdapters() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        throw std::system_error(errno, std::generic_category(), "getifaddrs");
    }
    const auto gateways = ReadGateways();
    const auto dns = ReadDnsServers();
    std::vector<NetAdapterRecord> adapters;
    std::map<std::string, size_t> byName;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const std::string name = entry->ifa_name;
        auto [it, added] = byName.emplace(name, adapters.size());
        if (added) {
            NetAdapterRecord adapter;
            adapter.adapterName = AdapterNameFromInterface(name);
            const std::u16string wide = Utf8ToUtf16(name, Utf16Mode::Lenient).value_or(u"");
            adapter.description = wide;
            adapter.friendlyName = wide;
            adapter.ifType = InterfaceType(name, entry->ifa_flags);
            adapter.operStatus = OperationalStatus(name, entry->ifa_flags);
            adapter.physicalAddress = HardwareAddress(name);
            if (const auto found = gateways.find(name); found != gateways.end()) {
                adapter.gateways = found->second;
                adapter.dnsServers = dns;
            }
            adapters.push_back(std::move(adapter));
        }
        NetAdapterRecord& adapter = adapters[it->second];
        const sockaddr* address = entry->ifa_addr;
        if (address == nullptr ||
            (address->sa_family != AF_INET && address->sa_family != AF_INET6)) {
            continue;
        }
        const uint32_t length = MaskLength(entry->ifa_netmask);
        NetUnicastAddress unicast;
        unicast.address = FromSockaddr(address);
        unicast.onLinkPrefixLength = static_cast<uint8_t>(length);
        adapter.unicastAddresses.push_back(unicast);
        adapter.prefixes.push_back({Masked(unicast.address, length), length});
        const uint32_t host = address->sa_family == AF_INET ? 32 : 128;
        adapter.prefixes.push_back({unicast.address, host});
    }
    ::freeifaddrs(list);
    return adapters;
}

Win32Error GetAdaptersAddresses(std::span<NetAdapterRecord> buffer, uint32_t& needed) {
    std::vector<NetAdapterRecord> adapters;
    try {
        adapters = ReadNetAdapters();
    } catch (const std::system_error&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    needed = static_cast<uint32_t>(adapters.size());
    if (adapters.empty()) {
        return ERROR_NO_DATA;
    }
    if (buffer.size() < adapters.size()) {
        return ERROR_BUFFER_OVERFLOW;
    }
    std::move(adapters.begin(), adapters.end(), buffer.begin());
    return ERROR_SUCCESS;
}

}  // namespace vyr::platform
