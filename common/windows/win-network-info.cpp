/*
 * Builds a snapshot of the network adapters. GetNetAdapters fetches the records through
 * ReadAdapterList, skips excluded interface types and hands each remaining record to
 * GetAdapterInfo, which fills one WinNetAdapterInfo. The adapter query and the conversion of
 * addresses to text go through NetworkInfoCalls, while the Plug and Play id is read straight from
 * the registry. Unicast addresses become text first and are then parsed, with their prefix length
 * worked out by GetAddressPrefixLength.
 */
#include "common/windows/win-network-info.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/win-exception.h"
#include "common/windows/win-reg-key.h"
#include "common/windows/wsa-keeper.h"

namespace vyr {

namespace {

// How many times the list is read when it keeps growing between the size query and the read.
constexpr int kListAttempts = 4;
// Numeric IPv6 text with a scope id is far shorter than this.
constexpr std::size_t kHostTextSize = 1024;

bool NumericText(const platform::NetSocketAddress& address, std::string& text) {
    char host[kHostTextSize] = {};
    // NI_NUMERICHOST rules out a name lookup, so the result is always digits and no DNS query is
    // made. The caller's text is left untouched on failure.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address.address), address.length, host,
                      sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
        return false;
    }
    text = host;
    return true;
}

const std::uint8_t* Ipv6Bytes(const platform::NetSocketAddress& address) {
    // The family is not checked here, so callers must pass an AF_INET6 address. The pointer leads
    // into that address and is valid only as long as it is.
    return reinterpret_cast<const sockaddr_in6*>(&address.address)->sin6_addr.s6_addr;
}

std::vector<platform::NetAdapterRecord> ReadAdapterList(const NetworkInfoCalls& calls) {
    for (int attempt = 0; attempt < kListAttempts; ++attempt) {
        std::uint32_t needed = 0;
        // An empty list makes this a size query, whose expected answer is ERROR_BUFFER_OVERFLOW
        // with the number of records in needed.
        platform::Win32Error error = calls.getAdaptersAddresses({}, needed);
        if (error == platform::ERROR_NO_DATA) {
            return {};
        }
        // A success here is unusable because no records were delivered. It is reported as
        // ERROR_INVALID_DATA so that the exception does not carry a success code.
        if (error != platform::ERROR_BUFFER_OVERFLOW || needed == 0) {
            VYR_THROW_WIN32(error == platform::ERROR_SUCCESS ? platform::ERROR_INVALID_DATA : error,
                            "Failed to execute GetAdaptersAddresses()");
        }
        std::vector<platform::NetAdapterRecord> list(needed);
        std::uint32_t filled = needed;
        error = calls.getAdaptersAddresses(list, filled);
        if (error == platform::ERROR_SUCCESS) {
            // The list may have shrunk since the size query: with room for 5 records and 3 filled,
            // the last 2 are blank and are cut off. The minimum keeps a larger count from adding
            // blank records.
            list.resize(std::min<std::size_t>(filled, list.size()));
            return list;
        }
        if (error == platform::ERROR_NO_DATA) {
            return {};
        }
        // An overflow at this point means that adapters appeared after the size query, so the loop
        // starts again with a new size.
        if (error != platform::ERROR_BUFFER_OVERFLOW) {
            VYR_THROW_WIN32(error, "Failed to execute GetAdaptersAddresses()");
        }
    }
    VYR_THROW_WIN32(platform::ERROR_BUFFER_OVERFLOW, "Failed to execute GetAdaptersAddresses()");
}

// The address's numeric text; nothing (after an ERROR record) when it cannot be produced.
std::optional<std::string> AddressText(const NetworkInfoCalls& calls,
                                       const platform::NetAdapterRecord& adapter,
                                       const platform::NetSocketAddress& address) {
    std::string text;
    if (calls.addressText(address, text)) {
        return text;
    }
    GetLoggerFrontend().LogFormat(kLogError,
                                  "[WinNetwork] Cannot write an address of family %1% of "
                                  "network adapter '%2%' as text; the address is left out",
                                  address.Family(), adapter.friendlyName);
    return std::nullopt;
}

bool GetAdapterPnpId(const std::u16string& adapterName, std::u16string& pnpId) {
    const auto key = win_reg_key_t::TryOpenKey(
        RegRootKey::LocalMachine,
        u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" +
            adapterName + u"\\Connection",
        KEY_READ);
    // The null test must come first: a missing key gives false without touching the key.
    return key != nullptr && key->TryQueryWStr(u"PnpInstanceId", pnpId);
}

WinNetAdapterInfo GetAdapterInfo(const NetworkInfoCalls& calls,
                                 const platform::NetAdapterRecord& adapter) {
    // Any failure below is wrapped with the adapter's friendly name and passed on, so one failing
    // adapter ends the whole read.
    try {
        WinNetAdapterInfo info;
        info.adapterName = ToUtf16(adapter.adapterName);
        info.friendlyName = adapter.friendlyName;
        info.interfaceType = adapter.ifType;
        info.operationalStatus = adapter.operStatus;
        info.dhcpEnabled = adapter.dhcpv4Enabled;
        info.description = adapter.description;
        // The target holds six bytes. A shorter hardware address leaves zeros at the end, an empty
        // one leaves all zeros, and an eight-byte one keeps its first six.
        std::copy_n(adapter.physicalAddress.begin(),
                    std::min<std::size_t>(adapter.physicalAddress.size(), 6),
                    info.macAddress.begin());
        for (const platform::NetSocketAddress& server : adapter.dnsServers) {
            if (const auto text = AddressText(calls, adapter, server)) {
                info.dnsServers.push_back(ToUtf16(*text));
            }
        }
        for (const platform::NetUnicastAddress& unicast : adapter.unicastAddresses) {
            const int family = unicast.address.Family();
            // Other families are skipped without a log record. GetAddressPrefixLength reads
            // everything that is not IPv4 as IPv6, so this check also has to precede that call.
            if (family != AF_INET && family != AF_INET6) {
                continue;
            }
            const auto text = AddressText(calls, adapter, unicast.address);
            if (!text) {
                continue;
            }
            const std::uint32_t prefix = GetAddressPrefixLength(adapter, unicast);
            if (family == AF_INET) {
                info.ipv4Addresses.push_back({Ipv4Address::Parse(*text), prefix});
            } else {
                info.ipv6Addresses.push_back({Ipv6Address::Parse(*text), prefix});
            }
        }
        for (const platform::NetSocketAddress& gateway : adapter.gateways) {
            if (const auto text = AddressText(calls, adapter, gateway)) {
                // The test must run before the push_back. The default is the first gateway whose
                // text could be produced, so if the first one fails, the second takes its place.
                if (info.gateways.empty()) {
                    info.defaultGateway = ToUtf16(*text);
                }
                info.gateways.push_back(ToUtf16(*text));
            }
        }
        // A missing id is not an error: it is logged as information and the field is cleared, in
        // case the failed query left something in it.
        if (!GetAdapterPnpId(info.adapterName, info.pnpId)) {
            GetLoggerFrontend().LogFormat(
                kLogInfo,
                "[WinNetwork] Unable to get adapter PnP Id using 'Network' hive: %1% [%2%]",
                info.adapterName, info.pnpId);
            info.pnpId.clear();
        }
        return info;
    } catch (...) {
        VYR_THROW_NESTED("Failed to retrieve info for network adapter '" +
                         ToUtf8Lenient(adapter.friendlyName) + "'");
    }
}

}  // namespace

const NetworkInfoCalls& NetworkInfoCalls::System() {
    static const NetworkInfoCalls calls{&platform::GetAdaptersAddresses, &NumericText};
    return calls;
}

std::uint32_t GetAddressPrefixLength(const platform::NetAdapterRecord& adapter,
                                     const platform::NetUnicastAddress& address) {
    if (address.address.Family() == AF_INET) {
        return address.onLinkPrefixLength;
    }
    const std::uint8_t* bytes = Ipv6Bytes(address.address);
    // The first match in list order wins, even if a later prefix is longer.
    for (const platform::NetPrefix& prefix : adapter.prefixes) {
        const std::uint32_t length = prefix.prefixLength;
        if (prefix.address.Family() != AF_INET6 || length > 128) {
            continue;
        }
        const std::uint8_t* prefixBytes = Ipv6Bytes(prefix.address);
        std::uint8_t masked[16];
        std::memcpy(masked, bytes, 16);
        // Lengths of 0 and 128 clear nothing, so such a prefix equals the address only when it is
        // the address itself, which never qualifies.
        if (length != 0 && length != 128) {
            for (std::size_t i = 0; i < 16; ++i) {
                // keep is the number of leading bits of byte i inside the prefix. For length 60,
                // bytes 0 to 6 keep 8 bits (mask 0xFF), byte 7 keeps 60 - 56 = 4 (0xFF00 >> 4 ends
                // in 0xF0), and bytes 8 to 15 keep none (0x00).
                const std::uint32_t keep =
                    length >= 8 * (i + 1) ? 8 : (length > 8 * i ? length - 8 * i : 0);
                masked[i] &= static_cast<std::uint8_t>(0xFF00u >> keep);
            }
        }
        // For 2001:db8::5 and the prefix 2001:db8::/64, masking gives 2001:db8::, which equals the
        // prefix but not the address, so 64 is returned. A first byte of 0xFF marks multicast.
        if (std::memcmp(masked, prefixBytes, 16) == 0 && std::memcmp(bytes, prefixBytes, 16) != 0 &&
            prefixBytes[0] != 0xFF) {
            return length;
        }
    }
    return 0;
}

std::vector<WinNetAdapterInfo> WinNetworkInfo::GetNetAdapters(
    FlagSet<WinNetAdaptersExclude> exclude, const NetworkInfoCalls& calls) {
    // Declared first, so it is destroyed after everything else in this function, once all
    // addresses have been converted.
    const WSAKeeper keeper(2, 2);
    std::vector<WinNetAdapterInfo> adapters;
    for (const platform::NetAdapterRecord& adapter : ReadAdapterList(calls)) {
        // Excluded adapters are dropped before conversion, so they cost no registry read and
        // cannot make the call throw.
        if ((adapter.ifType == platform::kIfTypeSoftwareLoopback &&
             exclude.Has(WinNetAdaptersExclude::Loopback)) ||
            (adapter.ifType == platform::kIfTypeTunnel &&
             exclude.Has(WinNetAdaptersExclude::Tunnel))) {
            continue;
        }
        adapters.push_back(GetAdapterInfo(calls, adapter));
    }
    return adapters;
}

}  // namespace vyr
