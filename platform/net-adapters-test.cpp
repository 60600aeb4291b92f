#include "platform/net-adapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace vyr::platform {
namespace {

TEST(NetAdapters, NamesAreStableGuidsPerInterface) {
    const std::string lo = AdapterNameFromInterface("lo");
    EXPECT_EQ(lo, AdapterNameFromInterface("lo"));
    EXPECT_NE(lo, AdapterNameFromInterface("eth0"));
    EXPECT_NE(AdapterNameFromInterface("eth0"), AdapterNameFromInterface("eth1"));
    // "{8-4-4-4-12}" in upper-case hexadecimal, version 5, RFC variant.
    ASSERT_EQ(lo.size(), 38u);
    for (size_t i = 0; i < lo.size(); ++i) {
        const char c = lo[i];
        if (i == 0) {
            EXPECT_EQ(c, '{');
        } else if (i == 37) {
            EXPECT_EQ(c, '}');
        } else if (i == 9 || i == 14 || i == 19 || i == 24) {
            EXPECT_EQ(c, '-') << i;
        } else {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c)) << lo;
        }
    }
    EXPECT_EQ(lo[15], '5');
    EXPECT_NE(std::string("89AB").find(lo[20]), std::string::npos) << lo;
}

TEST(NetAdapters, ThisMachinesLoopbackAndTheTwoCallShape) {
    const auto adapters = ReadNetAdapters();
    const auto lo = std::find_if(adapters.begin(), adapters.end(),
                                 [](const NetAdapterRecord& a) { return a.friendlyName == u"lo"; });
    ASSERT_NE(lo, adapters.end());
    EXPECT_EQ(lo->ifType, kIfTypeSoftwareLoopback);
    EXPECT_EQ(lo->adapterName, AdapterNameFromInterface("lo"));
    ASSERT_FALSE(lo->unicastAddresses.empty());
    EXPECT_EQ(lo->unicastAddresses[0].address.Family(), AF_INET);
    EXPECT_EQ(lo->unicastAddresses[0].onLinkPrefixLength, 8);

    uint32_t needed = 0;
    EXPECT_EQ(GetAdaptersAddresses({}, needed), ERROR_BUFFER_OVERFLOW);
    ASSERT_GE(needed, 1u);
    std::vector<NetAdapterRecord> buffer(needed + 4);
    uint32_t filled = 0;
    EXPECT_EQ(GetAdaptersAddresses(buffer, filled), ERROR_SUCCESS);
    EXPECT_EQ(filled, needed);
}

}  // namespace
}  // namespace vyr::platform
