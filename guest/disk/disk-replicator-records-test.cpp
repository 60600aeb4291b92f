/*
 * Pins the printed form of the disk settings and checks that a spec moves whole, with its entries.
 */
#include "guest/disk/disk-replicator-records.h"

#include <gtest/gtest.h>

namespace vyr::guest {
namespace {

TEST(DiskReplicatorConfigTest, TextFormPrintsFlagsAsDigits) {
    struct Case {
        DiskReplicatorConfig config;
        const char* text;
    };
    // The last row holds the largest 64-bit value, which a signed or narrower conversion would
    // print differently.
    const Case cases[] = {
        {{false, false, 0}, "RPO: 0s, calcDigests: 0, cleanUnallocated: 0"},
        {{true, false, 15}, "RPO: 15s, calcDigests: 1, cleanUnallocated: 0"},
        {{false, true, 65535}, "RPO: 65535s, calcDigests: 0, cleanUnallocated: 1"},
        {{true, true, 18446744073709551615ull},
         "RPO: 18446744073709551615s, calcDigests: 1, cleanUnallocated: 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToString(c.config), c.text);
}

TEST(DiskReplicatorSpecTest, MovesEntriesWithTheirConnectors) {
    DiskReplicatorSpec spec{"rep-1", DiskInfo{"disk-0", 64u << 20, 9, 20}, {true, true, 60}, {}};
    // An entry owns its connector through a unique_ptr and so cannot be copied: it is pushed as a
    // temporary, since a braced list of entries would need a copy.
    spec.entries.push_back(VolumeEntrySpec{VolumeInfo{u"", "PRIMARY_GPT", 0, 1u << 20, 20}, {}, nullptr});
    DiskReplicatorSpec moved = std::move(spec);
    ASSERT_EQ(moved.entries.size(), 1u);
    EXPECT_EQ(moved.entries[0].volume.GetName(), "PRIMARY_GPT");
    EXPECT_EQ(moved.info.GetCapacity(), 64u << 20);
    EXPECT_EQ(moved.settings, (DiskReplicatorConfig{true, true, 60}));
}

}  // namespace
}  // namespace vyr::guest
