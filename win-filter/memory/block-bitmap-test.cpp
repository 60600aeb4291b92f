/*
 * Drives the block bitmap through the sizes and ranges at which it changes behaviour, and compares
 * its counts, chunks and holes with numbers worked out by hand. The tests share no map; the pool
 * hooks are global, and the one test that replaces them puts them back. Marks, clears, merges and
 * serialised bytes are read back through Test, AllSet and FindNextSetRun. Where a coarse bit
 * stands for several blocks, extra set blocks are accepted but lost ones are not.
 */
#include "win-filter/memory/block-bitmap.h"

#include <gtest/gtest.h>

#include <vector>

#include "win-filter/memory/bitmap-test-support.h"
#include "win-filter/memory/pool-hooks.h"

namespace vyr::win_filter {
namespace {

using testing::MakeFixed;
using testing::MakeGrowable;

// For 10,000,000 blocks, ceil(10,000,000 / 2^22) is 3, rounded up to 4 blocks per bit; at 32
// blocks per byte that gives 312,500 bytes.
TEST(BlockBitmap, GranularityAndSerialisedSize) {
    struct Case {
        uint64_t blocks;
        uint64_t granularity;
        uint64_t serialisedSize;
    };
    const Case cases[] = {
        {1, 1, 1},
        {8, 1, 1},
        {9, 1, 2},
        {1 << 22, 1, 1 << 19},
        {(1 << 22) + 1, 2, (uint64_t{1} << 18) + 1},
        {10'000'000, 4, 312'500},
        {uint64_t{1} << 30, 256, uint64_t{1} << 19},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BitmapGranularity(c.blocks, 1), c.granularity) << c.blocks;
        auto map = MakeFixed(c.blocks);
        EXPECT_EQ(map->SerialisedSize(), c.serialisedSize) << c.blocks;
    }
    EXPECT_EQ(BitmapGranularity(100, 8), 8u);
}

TEST(BlockBitmap, CreationFailsCleanly) {
    // Starts as a non-null value to show that a failed creation resets it.
    BlockBitmap* map = reinterpret_cast<BlockBitmap*>(1);
    EXPECT_EQ(BlockBitmap::CreateFixed(kBitmapMaxBlocks + 1, false, &map), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(map, nullptr);
    SetPoolHooks([](size_t) -> void* { return nullptr; }, nullptr);
    EXPECT_EQ(BlockBitmap::CreateGrowable(false, &map), STATUS_INSUFFICIENT_RESOURCES);
    // Left in place, the hook would make later allocations fail as well.
    SetPoolHooks(nullptr, nullptr);
    EXPECT_EQ(map, nullptr);
}

TEST(BlockBitmap, GrowableMapGrowsToCoverTheRange) {
    auto map = MakeGrowable();
    EXPECT_EQ(map->blockCount, 1u);
    map->SetRange(1'000'000, 1);
    EXPECT_EQ(map->blockCount, 1'000'001u);
    EXPECT_TRUE(map->Test(1'000'000));
    EXPECT_FALSE(map->Test(999'999));
    EXPECT_EQ(map->setCount, 1u);
}

TEST(BlockBitmap, FixedMapClipsAtItsEnd) {
    auto map = MakeFixed(1000);
    map->SetRange(1000, 5);
    map->SetRange(5000, 5);
    EXPECT_EQ(map->setCount, 0u);
    map->SetRange(995, 100);
    EXPECT_EQ(map->setCount, 5u);
    EXPECT_TRUE(map->Test(999));
    EXPECT_FALSE(map->Test(1000));
    EXPECT_EQ(map->blockCount, 1000u);
    uint64_t start = 0, length = 0;
    ASSERT_TRUE(map->FindNextSetRun(0, &start, &length));
    EXPECT_EQ(start, 995u);
    EXPECT_EQ(length, 5u);
}

// The blocks lie about 32,768 apart, so each needs its own chunk, and the 1025th finds the table
// of 1024 full. Joining the first two chunks takes 16 blocks per bit, which turns their 2 counted
// blocks into 32 and the final total into 1055.
TEST(BlockBitmap, FullTableMergesWithoutLosingABlock) {
    auto map = MakeFixed(uint64_t{1} << 30);
    std::vector<uint64_t> blocks;
    for (uint64_t i = 0; i < 1025; ++i) {
        blocks.push_back(i * 4096 * 8 + (i % 7));
    }
    for (uint64_t b : blocks) {
        map->SetRange(b, 1);
    }
    EXPECT_LE(map->chunkCount, kBitmapPages);
    for (uint64_t b : blocks) {
        EXPECT_TRUE(map->Test(b)) << b;
    }
    EXPECT_GT(map->setCount, 1025u) << "a coarse bit counts all its blocks";
    // Between two far-apart blocks some blocks are still clear.
    EXPECT_FALSE(map->Test(blocks[1000] + 4096 * 4));
}

TEST(BlockBitmap, PartialClearOfACoarseBitLeavesAHole) {
    auto map = MakeFixed(1 << 20);
    // 100,000 / 4096 is 24, rounded up to 32 blocks per bit; 3125 such bits hold exactly 100,000
    // blocks, so nothing extra is counted.
    map->SetRange(0, 100'000);  // one chunk of 32 blocks per bit
    ASSERT_EQ(map->chunkCount, 1u);
    ASSERT_EQ(map->chunks[0].blocksPerBit, 32u);
    EXPECT_EQ(map->setCount, 100'000u);
    EXPECT_TRUE(map->ClearRange(1, 5));
    EXPECT_TRUE(map->Test(0));
    EXPECT_FALSE(map->Test(1));
    EXPECT_FALSE(map->Test(5));
    EXPECT_TRUE(map->Test(6));
    EXPECT_EQ(map->setCount, 99'995u);
    EXPECT_EQ(map->holes.count, 1u);
    // Clearing the rest of the bit clears the bit and forgets its holes.
    EXPECT_TRUE(map->ClearRange(0, 1));
    // Blocks 6 to 31 close the last gap: holes now cover bit 0 whole, so it is cleared and the
    // count is down by its 32 blocks.
    EXPECT_TRUE(map->ClearRange(6, 26));
    EXPECT_EQ(map->holes.count, 0u);
    EXPECT_EQ(map->setCount, 100'000u - 32);
    EXPECT_FALSE(map->AnySet(0, 32));
    EXPECT_TRUE(map->Test(32));
    EXPECT_FALSE(map->ClearRange(0, 32)) << "nothing left to clear";
}

TEST(BlockBitmap, FullHoleListCountsTheOldestHoleAsSetAgain) {
    auto map = MakeFixed(1 << 20);
    map->SetRange(0, 1 << 20);
    const uint64_t g = map->chunks[0].blocksPerBit;
    ASSERT_GT(g, 2u);
    // The holes are four bits apart, so they cannot join into one entry and do fill the list.
    for (uint64_t i = 0; i < kRangeListCapacity; ++i) {
        map->ClearRange(i * g * 4 + 1, 1);
    }
    EXPECT_EQ(map->setCount, (1u << 20) - kRangeListCapacity);
    EXPECT_FALSE(map->Test(1));
    // One hole more: the new one takes a block out of the count and the displaced one puts a block
    // back, so the total stays the same.
    map->ClearRange(kRangeListCapacity * g * 4 + 1, 1);
    EXPECT_TRUE(map->Test(1)) << "the oldest hole was forgotten";
    EXPECT_EQ(map->setCount, (1u << 20) - kRangeListCapacity);
}

TEST(BlockBitmap, SerialiseThenDeserialiseKeepsEveryBit) {
    const uint64_t n = 10'000'000;  // B = 4
    auto map = MakeFixed(n);
    const std::vector<uint64_t> set = {0, 3, 4, 4096 * 4 * 3 + 1, 5'000'000, n - 1};
    for (uint64_t b : set) {
        map->SetRange(b, 1);
    }
    map->SetRange(7'000'000, 70'000);
    uint64_t length = 0;
    const uint8_t* bytes = map->Serialise(&length);
    ASSERT_EQ(length, 312'500u);
    const std::vector<uint8_t> copy(bytes, bytes + length);
    EXPECT_EQ(copy[0], 0b11) << "blocks 0..3 and 4..7";
    auto other = MakeFixed(n);
    ASSERT_TRUE(other->Deserialise(copy.data(), copy.size()));
    // Serialise has already brought the map to four blocks per bit, so both maps should now answer
    // alike, rounding included. The odd step visits each position within a bit.
    for (uint64_t b = 0; b < n; b += 997) {
        EXPECT_EQ(other->Test(b), map->Test(b)) << b;
    }
    for (uint64_t b : set) {
        EXPECT_TRUE(other->Test(b & ~uint64_t{3})) << b;
    }
    EXPECT_EQ(other->setCount, map->setCount);
    EXPECT_FALSE(other->Deserialise(nullptr, 0));
}

TEST(BlockBitmap, MergeSerialisedStopsAtABitBeyondTheEnd) {
    auto map = MakeFixed(20);  // B = 1, 3 bytes
    // Bit 3 of the third byte is block 19 and is kept; bit 4 is block 20, the first past the end,
    // and stops the merge.
    const uint8_t bytes[] = {0x01, 0x00, 0x18};  // blocks 0, 19 and 20
    EXPECT_FALSE(map->MergeSerialised(bytes, sizeof bytes));
    EXPECT_TRUE(map->Test(0));
    EXPECT_TRUE(map->Test(19));
    EXPECT_EQ(map->setCount, 2u);
    const uint8_t inside[] = {0x00, 0x80};
    EXPECT_TRUE(map->MergeSerialised(inside, sizeof inside));
    EXPECT_TRUE(map->Test(15));
    EXPECT_EQ(map->setCount, 3u);
}

TEST(BlockBitmap, MergeRequiresEqualBlockCounts) {
    auto a = MakeFixed(1000);
    auto b = MakeFixed(1001);
    b->SetRange(10, 10);
    EXPECT_FALSE(BlockBitmap::Merge(a.get(), b.get()));
    EXPECT_EQ(a->setCount, 0u);
    auto c = MakeFixed(1000);
    c->SetRange(10, 10);
    c->SetRange(500, 1);
    a->SetRange(0, 1);
    EXPECT_TRUE(BlockBitmap::Merge(a.get(), c.get()));
    // Block 0, blocks 10 to 19 and block 500.
    EXPECT_EQ(a->setCount, 12u);
    EXPECT_TRUE(a->AllSet(10, 10));
}

TEST(BlockBitmap, DenseMergeOfAFullSource) {
    const uint64_t n = 3'000'000;
    auto a = MakeFixed(n);
    auto b = MakeFixed(n, /*fill=*/true);
    b->ClearRange(100, 50);
    a->SetRange(120, 1);
    EXPECT_TRUE(BlockBitmap::Merge(a.get(), b.get()));
    EXPECT_TRUE(a->AllSet(0, 100));
    EXPECT_TRUE(a->Test(120));
    EXPECT_TRUE(a->AllSet(150, n - 150));
    // Blocks 100 to 149 are clear in the source and 120 was set before, which leaves at most 49
    // clear.
    EXPECT_GE(a->setCount, n - 49);
}

TEST(BlockBitmap, SetAllAndResize) {
    auto map = MakeFixed(10'000'001);  // B = 4: the last bit reaches past N
    map->SetAll();
    // The last bit covers 10,000,000 to 10,000,003; the three blocks past the end are held as a
    // hole and stay out of the count.
    EXPECT_EQ(map->setCount, 10'000'001u);
    EXPECT_TRUE(map->Test(10'000'000));
    EXPECT_FALSE(map->Test(10'000'001));
    uint64_t start = 0, length = 0;
    ASSERT_TRUE(map->FindNextSetRun(5, &start, &length));
    EXPECT_EQ(start, 5u);
    EXPECT_EQ(length, 10'000'001u - 5);
    EXPECT_TRUE(map->Resize(10'000'010, /*fill=*/false));
    EXPECT_FALSE(map->AnySet(10'000'001, 9)) << "stale bits past the old end are cleared";
    EXPECT_TRUE(map->Test(10'000'000));
    EXPECT_TRUE(map->Resize(10'000'020, /*fill=*/true));
    EXPECT_TRUE(map->AllSet(10'000'010, 10));
    EXPECT_TRUE(map->Resize(100, false));
    EXPECT_EQ(map->blockCount, 100u);
    EXPECT_EQ(map->fixedBlockCount, 100u);
    EXPECT_TRUE(map->AllSet(0, 100));
    EXPECT_FALSE(map->Resize(kBitmapMaxBlocks + 1, false));
    EXPECT_EQ(map->blockCount, 100u);
    map->ClearAll();
    EXPECT_EQ(map->setCount, 0u);
    EXPECT_FALSE(map->FindNextSetRun(0, &start, &length));
}

TEST(BlockBitmap, FindNextSetRunSkipsHolesAndGaps) {
    auto map = MakeFixed(1 << 20);
    map->SetRange(0, 100'000);  // coarse
    map->ClearRange(10, 20);
    map->SetRange(500'000, 3);
    uint64_t start = 0, length = 0;
    ASSERT_TRUE(map->FindNextSetRun(0, &start, &length));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, 10u);
    // Starting inside the hole of blocks 10 to 29 moves on to 30.
    ASSERT_TRUE(map->FindNextSetRun(10, &start, &length));
    EXPECT_EQ(start, 30u);
    ASSERT_TRUE(map->FindNextSetRun(100'000, &start, &length));
    EXPECT_EQ(start, 500'000u);
    EXPECT_EQ(length, 3u);
    EXPECT_FALSE(map->FindNextSetRun(500'003, &start, &length));
}

TEST(BlockBitmap, NormaliseKeepsBlocksOfMixedGranularities) {
    const uint64_t n = 9'000'000;  // B = 4
    auto map = MakeFixed(n);
    map->SetRange(17, 1);                  // fine chunk
    map->SetRange(2'000'000, 3'000'000);   // coarse chunks
    map->SetRange(8'999'999, 1);           // the last block
    map->ClearRange(2'000'001, 3);         // a hole inside a coarse bit
    std::vector<uint64_t> probe;
    // 4099 is 4096 + 3, so the offset within a page shifts with each step. Normalising forgets
    // holes, so blocks may turn set, but none found here may turn clear.
    for (uint64_t b = 0; b < n; b += 4099) {
        if (map->Test(b)) {
            probe.push_back(b);
        }
    }
    map->Normalise(1);
    EXPECT_EQ(map->holes.count, 0u);
    for (uint32_t i = 0; i < map->chunkCount; ++i) {
        // Serialise hands out the pages as one run of bytes, which needs chunk i on page i.
        EXPECT_EQ(map->chunks[i].page, i);
        EXPECT_EQ(map->chunks[i].first, uint64_t{i} * 4096 * 4);
        EXPECT_EQ(map->chunks[i].blocksPerBit, 4u);
    }
    for (uint64_t b : probe) {
        EXPECT_TRUE(map->Test(b)) << b;
    }
    EXPECT_TRUE(map->Test(17));
    EXPECT_TRUE(map->Test(8'999'999));
    // True although three blocks were cleared, because normalising dropped their hole.
    EXPECT_TRUE(map->AllSet(2'000'000, 3'000'000));
}

}  // namespace
}  // namespace vyr::win_filter
