/*
 * Drives the registry of regions and in-flight writes through its public calls and inspects its
 * counters. A write is bracketed by BeginWrite and EndWrite, which take the same range, and the
 * slot from the first goes to the second. The tests expect a successful write to drop a region it
 * touches, a write in flight to block registration and lookup there, and a write without a slot to
 * conflict with every range. An id of 0 means registration was refused.
 */
#include "win-filter/memory/sync-region-registry.h"

#include <gtest/gtest.h>

namespace vyr::win_filter {
namespace {

class SyncRegionRegistryTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so ids start again from 1, which several
    // tests rely on.
    void SetUp() override {
        registry_.Init();
        registry_.Enable();
    }
    SyncRegionRegistry registry_{};
};

TEST(RangesTouch, Table) {
    struct Case {
        const char* name;
        uint64_t ws, we, rs, re;
        bool touch;
    };
    // Ranges are half-open, so sharing only a boundary is no contact, whereas RangeList::Add
    // merges touching ranges. The empty write at 25 still counts because it lies strictly between
    // 20 and 30.
    const Case cases[] = {
        {"disjoint before", 0, 10, 20, 30, false},
        {"ends where the region starts", 0, 20, 20, 30, false},
        {"starts where the region ends", 30, 40, 20, 30, false},
        {"starts inside", 25, 40, 20, 30, true},
        {"ends inside", 10, 25, 20, 30, true},
        {"inside", 22, 24, 20, 30, true},
        {"encloses the region", 10, 40, 20, 30, true},
        {"exactly the region", 20, 30, 20, 30, true},
        {"empty write inside", 25, 25, 20, 30, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RangesTouch(c.ws, c.we, c.rs, c.re), c.touch) << c.name;
    }
}

TEST_F(SyncRegionRegistryTest, WriteEnclosingARegionDropsIt) {
    const uint64_t id = registry_.Register(4096, 4096);
    ASSERT_NE(id, 0u);
    // The write [0, 65536) encloses the region [4096, 8192) with neither end inside it.
    const int32_t slot = registry_.BeginWrite(0, 65536);
    registry_.EndWrite(0, 65536, true, slot);
    uint64_t offset = 0, size = 0;
    EXPECT_FALSE(registry_.Lookup(id, &offset, &size));
    EXPECT_EQ(registry_.regionCount, 0u);
}

TEST_F(SyncRegionRegistryTest, FailedWriteKeepsRegions) {
    const uint64_t id = registry_.Register(4096, 4096);
    const int32_t slot = registry_.BeginWrite(4096, 10);
    registry_.EndWrite(4096, 10, false, slot);
    uint64_t offset = 0, size = 0;
    ASSERT_TRUE(registry_.Lookup(id, &offset, &size));
    EXPECT_EQ(offset, 4096u);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(registry_.occupiedSlots, 0u);
}

TEST_F(SyncRegionRegistryTest, WriteInFlightBlocksRegistrationUntilItEnds) {
    const int32_t slot = registry_.BeginWrite(5000, 100);
    EXPECT_EQ(slot, 0) << "slot 0 is taken first";
    // [5000, 5100) falls inside the requested [4096, 8192), while the range registered next stops
    // at 4096, short of the write.
    EXPECT_EQ(registry_.Register(4096, 4096), 0u);
    EXPECT_NE(registry_.Register(0, 4096), 0u) << "a region beside the write registers";
    registry_.EndWrite(5000, 100, true, slot);
    EXPECT_NE(registry_.Register(4096, 4096), 0u);
}

TEST_F(SyncRegionRegistryTest, LookupOfARegionUnderAWriteForgetsIt) {
    const uint64_t id = registry_.Register(0, 4096);
    const int32_t slot = registry_.BeginWrite(100, 10);
    uint64_t offset = 0, size = 0;
    EXPECT_FALSE(registry_.Lookup(id, &offset, &size));
    // The write ends as failed, which by itself keeps regions. The second lookup can therefore
    // fail only because the first one, made during the write, removed the region.
    registry_.EndWrite(100, 10, false, slot);
    EXPECT_FALSE(registry_.Lookup(id, &offset, &size)) << "the region was forgotten";
}

TEST_F(SyncRegionRegistryTest, ThirtyThirdWriteOverflowsAndConflictsWithEverything) {
    // This region lies far above the writes below, the highest of which starts at 31 << 20, so no
    // known write touches it.
    const uint64_t before = registry_.Register(1ull << 40, 10);
    int32_t slots[32];
    for (int i = 0; i < 32; ++i) {
        slots[i] = registry_.BeginWrite(uint64_t(i) << 20, 10);
        EXPECT_EQ(slots[i], i);
    }
    EXPECT_NE(registry_.Register(1ull << 41, 10), 0u) << "32 known writes leave far ranges free";
    // All 32 slots are taken, so the registry cannot record where this write goes. Its range
    // touches neither the region registered first nor the one tried next, yet both calls must
    // fail.
    const int32_t overflow = registry_.BeginWrite(1ull << 30, 10);
    EXPECT_EQ(overflow, kNoWriteSlot);
    uint64_t offset = 0, size = 0;
    EXPECT_EQ(registry_.Register(1ull << 42, 10), 0u);
    EXPECT_FALSE(registry_.Lookup(before, &offset, &size)) << "an unknown write is in flight";
    // Passing kNoWriteSlot back is what balances the overflow count; the slotted writes are ended
    // separately.
    registry_.EndWrite(1ull << 30, 10, true, overflow);
    for (int i = 0; i < 32; ++i) {
        registry_.EndWrite(uint64_t(i) << 20, 10, true, slots[i]);
    }
    EXPECT_EQ(registry_.occupiedSlots, 0u);
    EXPECT_EQ(registry_.overflowCount, 0u);
    // The loop freed slots 0 to 31 in that order, so 31 is reused first.
    EXPECT_EQ(registry_.BeginWrite(0, 1), 31) << "the slot freed last is taken first";
}

TEST_F(SyncRegionRegistryTest, ThirtyThirdRegionOverwritesTheOldest) {
    // With room for 32 regions, registrations 33 and 34 replace ids 1 and 2, leaving id 3 in
    // ids[2] as the oldest survivor. The 8192 stride keeps the 4096-long regions apart.
    uint64_t ids[34];
    for (int i = 0; i < 34; ++i) {
        ids[i] = registry_.Register(uint64_t(i) * 8192, 4096);
        EXPECT_EQ(ids[i], uint64_t(i) + 1);
    }
    uint64_t offset = 0, size = 0;
    EXPECT_FALSE(registry_.Lookup(ids[0], &offset, &size));
    EXPECT_FALSE(registry_.Lookup(ids[1], &offset, &size));
    ASSERT_TRUE(registry_.Lookup(ids[33], &offset, &size));
    EXPECT_EQ(offset, 33u * 8192);
    ASSERT_TRUE(registry_.Lookup(ids[2], &offset, &size));
    EXPECT_EQ(registry_.regionCount, 32u);
}

TEST_F(SyncRegionRegistryTest, DropIdsAndDisable) {
    const uint64_t a = registry_.Register(0, 10);
    const uint64_t b = registry_.Register(100, 10);
    // An id that was never handed out must leave both regions in place.
    registry_.Drop(12345);
    EXPECT_EQ(registry_.regionCount, 2u);
    registry_.Drop(a);
    uint64_t offset = 0, size = 0;
    EXPECT_FALSE(registry_.Lookup(a, &offset, &size));
    EXPECT_TRUE(registry_.Lookup(b, &offset, &size));
    // Taken before Disable and ended after it, to check that a write spanning the change can still
    // return its slot.
    const int32_t slot = registry_.BeginWrite(5000, 1);
    registry_.Disable();
    EXPECT_FALSE(registry_.Lookup(b, &offset, &size));
    EXPECT_EQ(registry_.Register(0, 10), 0u);
    EXPECT_EQ(registry_.BeginWrite(0, 1), kNoWriteSlot) << "disabled: every write overflows";
    EXPECT_EQ(registry_.occupiedSlots, 1u) << "slots survive disabling";
    registry_.EndWrite(5000, 1, true, slot);
    registry_.EndWrite(0, 1, true, kNoWriteSlot);
    registry_.Enable();
    // Ids 1 and 2 went to a and b; the registration refused while disabled used none, so 3
    // follows.
    EXPECT_EQ(registry_.Register(0, 10), 3u) << "ids continue across enabling";
}

TEST_F(SyncRegionRegistryTest, ItemIdSkipsZeroWhenItWraps) {
    // The next increment gives 0, which callers read as a refusal, so the id must move on to 1.
    registry_.lastItemId = UINT64_MAX;
    EXPECT_EQ(registry_.Register(0, 10), 1u);
}

TEST_F(SyncRegionRegistryTest, EndingAWriteTwiceChangesNothing) {
    const int32_t slot = registry_.BeginWrite(0, 10);
    registry_.EndWrite(0, 10, false, slot);
    // A slot freed twice could later be given to two writes at once. The closing BeginWrite calls
    // check for this by expecting distinct slots 0 and 1.
    registry_.EndWrite(0, 10, false, slot);
    // No overflowed write is open here, so the count has to stay at 0 instead of wrapping below
    // it.
    registry_.EndWrite(0, 10, false, kNoWriteSlot);
    EXPECT_EQ(registry_.occupiedSlots, 0u);
    EXPECT_EQ(registry_.overflowCount, 0u);
    EXPECT_EQ(registry_.BeginWrite(0, 1), 0);
    EXPECT_EQ(registry_.BeginWrite(0, 1), 1);
}

}  // namespace
}  // namespace vyr::win_filter
