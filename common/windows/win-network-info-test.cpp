/*
 * Checks how adapter records become adapter infos: the exclusion flags, the repeated read of a
 * list that grows, the split of addresses by family, the IPv6 prefix choice and the handling of
 * addresses that cannot be written or parsed. Most tests pass GetNetAdapters a set of calls in
 * which FakeList replaces the adapter query, so the input is fixed; one test reads the real
 * machine. An empty registry root and a captured log make the Plug and Play id and the error
 * reports predictable. Several tests end by checking that no WinSock start is left open.
 */
#include "common/windows/win-network-info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "common/utf16.h"
#include "common/windows/win-exception.h"
#include "common/windows/win-test-support.h"
#include "common/windows/wsa-keeper.h"
#include "platform/temp-dir-test-util.h"

namespace vyr {
namespace {

using platform::NetAdapterRecord;
using platform::NetSocketAddress;
using test::FailureText;

// Copies a sockaddr_in into the general address storage and sets the length to match, the form in
// which adapter records carry addresses. A literal that does not parse fails the test with its
// text.
NetSocketAddress V4(const char* text) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text, &in.sin_addr), 1) << text;
    NetSocketAddress out;
    std::memcpy(&out.address, &in, sizeof in);
    out.length = sizeof in;
    return out;
}

// The scope tells apart equal link-local addresses on different interfaces; 0 leaves it unset.
NetSocketAddress V6(const char* text, uint32_t scope = 0) {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_scope_id = scope;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &in.sin6_addr), 1) << text;
    NetSocketAddress out;
    std::memcpy(&out.address, &in, sizeof in);
    out.length = sizeof in;
    return out;
}

// The address, gateway, server and prefix lists are left for each test to fill. The adapter name
// comes from the platform's own mapping, so the real loopback adapter can be compared with the
// same function.
NetAdapterRecord Adapter(const char* name, uint32_t type) {
    NetAdapterRecord a;
    a.adapterName = platform::AdapterNameFromInterface(name);
    a.friendlyName = ToUtf16(name);
    a.description = ToUtf16(std::string(name) + " adapter");
    a.ifType = type;
    a.operStatus = 1;
    return a;
}

// The adapter list served in the two-call shape; `growth` adapters are added after each size
// query, as if they appeared between the calls.
struct FakeList {
    std::vector<NetAdapterRecord> adapters;
    int growth = 0;
    int sizeQueries = 0;

    // The returned calls keep a pointer to this list, so it must outlive them. With printable
    // false, IPv6 addresses have no text while IPv4 ones are still written by the system's
    // function.
    NetworkInfoCalls Calls(bool printable = true) {
        NetworkInfoCalls calls = NetworkInfoCalls::System();
        calls.getAdaptersAddresses = [this](std::span<NetAdapterRecord> buffer, uint32_t& needed) {
            // Set before the list grows, so the caller learns the old size. With one adapter and a
            // growth of 1 it reports 1 while the list already holds 2, and a buffer of that size
            // is then too small.
            needed = static_cast<uint32_t>(adapters.size());
            if (adapters.empty()) {
                return platform::ERROR_NO_DATA;
            }
            if (buffer.size() < adapters.size()) {
                // An empty buffer marks a size query; only that one is counted and makes the list
                // grow. A buffer that is merely too small gets the same error without growth.
                if (buffer.empty()) {
                    ++sizeQueries;
                    for (int i = 0; i < growth; ++i) {
                        adapters.push_back(Adapter("late", platform::kIfTypeEthernet));
                    }
                }
                return platform::ERROR_BUFFER_OVERFLOW;
            }
            std::copy(adapters.begin(), adapters.end(), buffer.begin());
            return platform::ERROR_SUCCESS;
        };
        if (!printable) {
            calls.addressText = [](const NetSocketAddress& address, std::string& text) {
                if (address.Family() == AF_INET6) {
                    return false;
                }
                return NetworkInfoCalls::System().addressText(address, text);
            };
        }
        return calls;
    }
};

class WinNetworkInfoTest : public ::testing::Test {
protected:
    platform::TempVyrRoot mRoot;  // an empty registry: no Plug and Play ids
    test::ThreadLogCapture mLog;
};

TEST_F(WinNetworkInfoTest, ExclusionBitsLeaveOutLoopbackAndTunnels) {
    FakeList list;
    // One adapter of each kind, so each combination of flags leaves a different list of names.
    list.adapters = {Adapter("lo", platform::kIfTypeSoftwareLoopback),
                     Adapter("tun0", platform::kIfTypeTunnel), Adapter("eth0", 6)};
    using E = WinNetAdaptersExclude;
    struct Case {
        FlagSet<E> exclude;
        std::vector<std::u16string> names;
    };
    const Case cases[] = {
        {{}, {u"lo", u"tun0", u"eth0"}},
        {E::Loopback, {u"tun0", u"eth0"}},
        {E::Tunnel, {u"lo", u"eth0"}},
        {{E::Loopback, E::Tunnel}, {u"eth0"}},
    };
    for (const Case& c : cases) {
        std::vector<std::u16string> names;
        for (const auto& a : WinNetworkInfo::GetNetAdapters(c.exclude, list.Calls())) {
            names.push_back(a.friendlyName);
        }
        EXPECT_EQ(names, c.names) << c.exclude.GetBits();
    }
    // A count above 0 would mean that a WSAKeeper outlived the calls.
    EXPECT_EQ(WSAKeeper::ActiveStarts(), 0);
}

TEST_F(WinNetworkInfoTest, ListIsReadAgainWhenItGrewAndEmptyWhenThereIsNone) {
    FakeList none;
    // ERROR_NO_DATA from the fake is not a failure: the result is an empty list.
    EXPECT_TRUE(WinNetworkInfo::GetNetAdapters({}, none.Calls()).empty());

    FakeList growing;
    growing.adapters = {Adapter("eth0", 6)};
    growing.growth = 1;
    // Grows after every size query: the list is never read whole.
    EXPECT_TRUE(FailureText([&] {
                    WinNetworkInfo::GetNetAdapters({}, growing.Calls());
                }).starts_with("Failed to execute GetAdaptersAddresses(). "));
    // The reader gives up after four size queries instead of looping for as long as the list
    // grows.
    EXPECT_EQ(growing.sizeQueries, 4);

    FakeList onceGrown;
    onceGrown.adapters = {Adapter("eth0", 6)};
    onceGrown.growth = 1;
    NetworkInfoCalls calls = onceGrown.Calls();
    // A copy of the original function is needed, because the next statement replaces the member
    // and the wrapper would otherwise call itself.
    auto inner = calls.getAdaptersAddresses;
    calls.getAdaptersAddresses = [&, inner](std::span<NetAdapterRecord> buffer, uint32_t& needed) {
        const auto error = inner(buffer, needed);
        onceGrown.growth = 0;  // only the first size query sees a new adapter
        return error;
    };
    // The first query reports 1 while the list grows to 2, so the fill fails. The second query
    // reports 2, and the fill then succeeds.
    EXPECT_EQ(WinNetworkInfo::GetNetAdapters({}, calls).size(), 2u) << "eth0 and the late one";
    EXPECT_EQ(onceGrown.sizeQueries, 2);

    NetworkInfoCalls failing = NetworkInfoCalls::System();
    failing.getAdaptersAddresses = [](std::span<NetAdapterRecord>, uint32_t&) {
        return platform::ERROR_NOT_ENOUGH_MEMORY;
    };
    try {
        WinNetworkInfo::GetNetAdapters({}, failing);
        ADD_FAILURE() << "a failed list gave adapters";
    } catch (const WinException& e) {
        // An error other than a short buffer or no data reaches the caller: 8,
        // ERROR_NOT_ENOUGH_MEMORY, in HRESULT form.
        EXPECT_EQ(e.Code(), static_cast<int32_t>(0x80070008));
    }
    EXPECT_EQ(WSAKeeper::ActiveStarts(), 0);
}

TEST_F(WinNetworkInfoTest, OneAdapterWithItsAddressesGatewaysAndServers) {
    NetAdapterRecord a = Adapter("eth0", 6);
    // Longer than the six bytes of macAddress, to show that the first six are kept and the rest
    // dropped.
    a.physicalAddress = {0x00, 0x15, 0x5d, 0x0a, 0x1b, 0x2c, 0xee, 0xff};
    a.dhcpv4Enabled = true;
    // The families are interleaved on purpose: the result has one list for each and keeps the
    // order within it.
    a.unicastAddresses = {{V4("10.0.0.5"), 24}, {V6("fe80::1", 2), 64}, {V4("192.168.1.9"), 16}};
    a.prefixes = {{V4("10.0.0.0"), 24}, {V6("fe80::"), 64}};
    a.gateways = {V4("10.0.0.1"), V4("10.0.0.2"), V6("fe80::fe")};
    a.dnsServers = {V4("10.0.0.53"), V6("2001:db8::53")};
    FakeList list;
    list.adapters = {a};
    const auto adapters = WinNetworkInfo::GetNetAdapters({}, list.Calls());
    ASSERT_EQ(adapters.size(), 1u);
    const WinNetAdapterInfo& info = adapters[0];
    EXPECT_EQ(info.adapterName, ToUtf16(a.adapterName));
    EXPECT_EQ(info.description, u"eth0 adapter");
    EXPECT_EQ(info.macAddress, (std::array<uint8_t, 6>{0x00, 0x15, 0x5d, 0x0a, 0x1b, 0x2c}));
    EXPECT_TRUE(info.dhcpEnabled);
    ASSERT_EQ(info.ipv4Addresses.size(), 2u);
    EXPECT_EQ(info.ipv4Addresses[0].address.to_string(), "10.0.0.5");
    EXPECT_EQ(info.ipv4Addresses[0].prefixLength, 24u);
    EXPECT_EQ(info.ipv4Addresses[1].address.to_string(), "192.168.1.9");
    EXPECT_EQ(info.ipv4Addresses[1].prefixLength, 16u);
    ASSERT_EQ(info.ipv6Addresses.size(), 1u);
    // The scope must survive the conversion, since a link-local address is ambiguous without it.
    EXPECT_EQ(info.ipv6Addresses[0].address.scope_id(), 2u);
    EXPECT_EQ(info.ipv6Addresses[0].prefixLength, 64u);
    // The default gateway is the first of the list, which keeps all three in their order and mixes
    // both families.
    EXPECT_EQ(info.defaultGateway, u"10.0.0.1");
    EXPECT_EQ(info.gateways, (std::vector<std::u16string>{u"10.0.0.1", u"10.0.0.2", u"fe80::fe"}));
    EXPECT_EQ(info.dnsServers, (std::vector<std::u16string>{u"10.0.0.53", u"2001:db8::53"}));
    EXPECT_EQ(info.pnpId, u"");
    const auto texts = mLog.backend->Texts();
    // Compares whole texts, so the record must carry this exact wording and the adapter name.
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "[WinNetwork] Unable to get adapter PnP Id using 'Network' hive: " +
                            a.adapterName + " []"),
              texts.end());

    // Without a physical address or gateways.
    NetAdapterRecord bare = Adapter("dummy0", 6);
    list.adapters = {bare};
    const auto plain = WinNetworkInfo::GetNetAdapters({}, list.Calls());
    ASSERT_EQ(plain.size(), 1u);
    // A missing physical address gives six zero bytes, not an error.
    EXPECT_EQ(plain[0].macAddress, (std::array<uint8_t, 6>{}));
    EXPECT_TRUE(plain[0].defaultGateway.empty());
    EXPECT_TRUE(plain[0].gateways.empty());
}

TEST_F(WinNetworkInfoTest, Ipv6PrefixIsTheFirstThatContainsTheAddress) {
    struct Case {
        const char* address;
        std::vector<std::pair<const char*, uint32_t>> prefixes;
        uint32_t length;
    };
    // An expected 0 means that no usable prefix was found. Entries of length 128 and the multicast
    // ff00::/8 are passed over even where they contain the address. In the fourth case the /128 is
    // skipped and the /48 wins over the /32 because it comes first, not because it is longer.
    const Case cases[] = {
        {"fe80::1", {{"fe80::", 64}}, 64},
        {"fe80::1", {{"fe80::1", 128}}, 0},
        {"ff02::1", {{"ff00::", 8}}, 0},
        {"2001:db8::5", {{"2001:db8::5", 128}, {"2001:db8::", 48}, {"2001:db8::", 32}}, 48},
        {"2001:db8::5", {{"2001:db9::", 32}}, 0},
        {"2001:db8::5", {{"::", 0}}, 0},
        {"2001:db8::5", {}, 0},
    };
    for (const Case& c : cases) {
        NetAdapterRecord a = Adapter("eth0", 6);
        for (const auto& [text, length] : c.prefixes) {
            a.prefixes.push_back({V6(text), length});
        }
        // The address's own length is given as 0, so any other result must come from the prefix
        // list.
        EXPECT_EQ(GetAddressPrefixLength(a, {V6(c.address), 0}), c.length) << c.address;
    }
    NetAdapterRecord a = Adapter("eth0", 6);
    // An IPv4 address uses its own length, 12 here, although the adapter has no prefixes.
    EXPECT_EQ(GetAddressPrefixLength(a, {V4("10.1.2.3"), 12}), 12u);
}

TEST_F(WinNetworkInfoTest, AnUnprintableAddressIsLeftOutAndABadOneFailsTheAdapter) {
    NetAdapterRecord a = Adapter("eth0", 6);
    a.unicastAddresses = {{V4("10.0.0.5"), 24}, {V6("2001:db8::5"), 64}};
    // The IPv6 gateway comes first, so the default must move on to the next one that has a text.
    a.gateways = {V6("fe80::1"), V4("10.0.0.1")};
    FakeList list;
    list.adapters = {a};
    const auto adapters = WinNetworkInfo::GetNetAdapters({}, list.Calls(false));
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].ipv4Addresses.size(), 1u);
    EXPECT_TRUE(adapters[0].ipv6Addresses.empty());
    EXPECT_EQ(adapters[0].defaultGateway, u"10.0.0.1") << "the first gateway with a text";
    size_t reports = 0;
    for (const auto& line : mLog.backend->Lines()) {
        // Family 10 is AF_INET6 on Linux. Two records are expected: one for the unicast address
        // and one for the gateway.
        reports += line.level == kLogError &&
                   line.text.starts_with("[WinNetwork] Cannot write an address of family 10");
    }
    EXPECT_EQ(reports, 2u);

    NetworkInfoCalls garbled = list.Calls();
    // Reports success but gives a text that does not parse. Unlike an address without a text,
    // which is left out, this fails the whole call.
    garbled.addressText = [](const NetSocketAddress&, std::string& text) {
        text = "not-an-address";
        return true;
    };
    const auto error = test::Capture([&] { WinNetworkInfo::GetNetAdapters({}, garbled); });
    try {
        std::rethrow_exception(error);
    } catch (const RuntimeException& e) {
        // The outer error names the adapter by its friendly name, and the parse error is nested
        // inside it as the cause.
        EXPECT_EQ(std::string(e.what()), "Failed to retrieve info for network adapter 'eth0'");
        EXPECT_EQ(FailureText([&] { std::rethrow_if_nested(e); }),
                  "Unable to parse IPv4 address: invalid string format not-an-address");
    }
    EXPECT_EQ(WSAKeeper::ActiveStarts(), 0);
}

TEST_F(WinNetworkInfoTest, ThisMachineHasItsLoopbackAdapter) {
    const auto all = WinNetworkInfo::GetNetAdapters({});
    const auto lo = std::find_if(
        all.begin(), all.end(), [](const WinNetAdapterInfo& a) { return a.friendlyName == u"lo"; });
    ASSERT_NE(lo, all.end());
    // 24 is the standard interface type number for software loopback.
    EXPECT_EQ(lo->interfaceType, 24u);
    EXPECT_EQ(lo->adapterName, ToUtf16(platform::AdapterNameFromInterface("lo")));
    ASSERT_FALSE(lo->ipv4Addresses.empty());
    EXPECT_EQ(lo->ipv4Addresses[0].address.to_string(), "127.0.0.1");
    EXPECT_EQ(lo->ipv4Addresses[0].prefixLength, 8u);
    for (const auto& a : WinNetworkInfo::GetNetAdapters(WinNetAdaptersExclude::Loopback)) {
        EXPECT_NE(a.interfaceType, 24u);
    }
}

TEST(WSAKeeper, VersionsAndBalancedStarts) {
    {
        const WSAKeeper outer(2, 2);
        const WSAKeeper inner(1, 1);
        // Both keepers are alive here, so each start counts, whatever version it asked for.
        // Leaving the block must bring the count back to 0.
        EXPECT_EQ(WSAKeeper::ActiveStarts(), 2);
    }
    EXPECT_EQ(WSAKeeper::ActiveStarts(), 0);
    EXPECT_TRUE(FailureText([] {
                    WSAKeeper(3, 0);
                }).starts_with("Failed to initialize WinSock (version: 3.0). "));
    // The refused start threw from the constructor, so no destructor runs to undo it, and it must
    // not have been counted.
    EXPECT_EQ(WSAKeeper::ActiveStarts(), 0);
}

}  // namespace
}  // namespace vyr
