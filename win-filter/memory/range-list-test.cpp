/*
 * Checks the range list against small tables of half-open ranges and against a completely full
 * list. Make and Full build lists through Add, and Contents turns the live entries back into pairs
 * for comparison. The full-list tests check which entry or piece is given up and that its length
 * is reported through the forgotten counter.
 */
#include "win-filter/memory/range-list.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace vyr::win_filter {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // [start, end)

Ranges Contents(const RangeList& list) {
    Ranges out;
    for (uint32_t i = 0; i < list.count; ++i) {
        out.emplace_back(list.entries[i].start(), list.entries[i].end);
    }
    return out;
}

// Each pair needs e >= s, as the length is an unsigned difference. Overlapping or touching pairs
// would merge on the way in.
RangeList Make(const Ranges& ranges) {
    RangeList list{};
    for (auto [s, e] : ranges) {
        list.Add(s, e - s, nullptr);
    }
    return list;
}

TEST(RangeList, AddMergesOverlappingAndTouching) {
    struct Case {
        const char* name;
        Ranges before;
        std::pair<uint64_t, uint64_t> add;
        Ranges after;
    };
    const Case cases[] = {
        {"into empty", {}, {10, 20}, {{10, 20}}},
        {"disjoint before", {{30, 40}}, {10, 20}, {{10, 20}, {30, 40}}},
        {"touching at the end of an entry", {{0, 10}}, {10, 20}, {{0, 20}}},
        {"touching at the start of an entry", {{20, 30}}, {10, 20}, {{10, 30}}},
        {"bridging two", {{0, 10}, {20, 30}}, {10, 20}, {{0, 30}}},
        {"inside one", {{0, 100}}, {10, 20}, {{0, 100}}},
        {"covering several", {{10, 20}, {30, 40}, {50, 60}}, {5, 55}, {{5, 60}}},
        {"empty range", {{10, 20}}, {30, 30}, {{10, 20}}},
    };
    for (const Case& c : cases) {
        RangeList list = Make(c.before);
        list.Add(c.add.first, c.add.second - c.add.first, nullptr);
        EXPECT_EQ(Contents(list), c.after) << c.name;
    }
}

TEST(RangeList, RemoveTrimsErasesAndSplits) {
    struct Case {
        const char* name;
        Ranges before;
        std::pair<uint64_t, uint64_t> remove;
        uint64_t removed;
        Ranges after;
    };
    // The removed count covers only positions that were present: cutting [0, 45) in the fourth
    // case takes 10 + 10 + 5 = 25, not 45.
    const Case cases[] = {
        {"nothing there", {{0, 10}}, {20, 30}, 0, {{0, 10}}},
        {"tail of an entry", {{0, 10}}, {5, 30}, 5, {{0, 5}}},
        {"head of an entry", {{10, 20}}, {0, 15}, 5, {{15, 20}}},
        {"whole entries and a head", {{0, 10}, {20, 30}, {40, 50}}, {0, 45}, 25, {{45, 50}}},
        {"split", {{0, 100}}, {40, 60}, 20, {{0, 40}, {60, 100}}},
        {"exact entry", {{10, 20}, {30, 40}}, {10, 20}, 10, {{30, 40}}},
    };
    for (const Case& c : cases) {
        RangeList list = Make(c.before);
        EXPECT_EQ(list.Remove(c.remove.first, c.remove.second - c.remove.first, nullptr), c.removed)
            << c.name;
        EXPECT_EQ(Contents(list), c.after) << c.name;
    }
}

// Entry i is [1000 * i, 1000 * i + 10 + i). The longest has length 265, so gaps remain and nothing
// merges.
RangeList Full() {
    RangeList list{};
    for (uint64_t i = 0; i < kRangeListCapacity; ++i) {
        list.Add(i * 1000, 10 + i, nullptr);  // lengths grow so entry 0 is the shortest
    }
    return list;
}

TEST(RangeList, FullListForgetsTheLowestEntryOnAdd) {
    RangeList list = Full();
    ASSERT_EQ(list.count, kRangeListCapacity);
    uint64_t forgotten = 0;
    // The last entry starts at 255000, so this range sorts after it and lands in the final slot
    // once entry 0 has gone.
    list.Add(1'000'000, 5, &forgotten);
    EXPECT_EQ(list.count, kRangeListCapacity);
    EXPECT_EQ(forgotten, 10u) << "entry [0, 10) was dropped";
    EXPECT_EQ(list.entries[0].start(), 1000u);
    EXPECT_EQ(list.entries[kRangeListCapacity - 1].start(), 1'000'000u);
    // An add that merges needs no room and forgets nothing.
    forgotten = 0;
    // [1005, 1008) already lies inside [1000, 1011).
    list.Add(1005, 3, &forgotten);
    EXPECT_EQ(forgotten, 0u);
}

TEST(RangeList, FullListSplitKeepsTheLargerPiece) {
    RangeList list = Full();
    // Entry 5 is [5000, 5015): removing [5003, 5005) leaves a head of 3 and a tail of 10.
    uint64_t forgotten = 0;
    // The result is the 2 positions asked for plus the dropped head of 3; only the head counts as
    // forgotten.
    EXPECT_EQ(list.Remove(5003, 2, &forgotten), 5u);
    EXPECT_EQ(forgotten, 3u);
    EXPECT_FALSE(list.Covers(5000, 5003));
    EXPECT_TRUE(list.Covers(5005, 5015));
    // Head longer than the tail: keep the head.
    forgotten = 0;
    // Here the head is 12 long and the tail 2, so the result is 2 + 2 = 4.
    EXPECT_EQ(list.Remove(6012, 2, &forgotten), 4u);  // entry 6 is [6000, 6016)
    EXPECT_EQ(forgotten, 2u);
    EXPECT_TRUE(list.Covers(6000, 6012));
    EXPECT_FALSE(list.Covers(6014, 6016));
    EXPECT_EQ(list.count, kRangeListCapacity);
}

TEST(RangeList, QueriesTable) {
    const RangeList list = Make({{10, 20}, {30, 40}});
    EXPECT_EQ(list.LowerBound(0), 0u);
    // Ends are exclusive: 19 is still inside [10, 20), while 20 is past it and selects the next
    // entry.
    EXPECT_EQ(list.LowerBound(19), 0u);
    EXPECT_EQ(list.LowerBound(20), 1u);
    EXPECT_EQ(list.LowerBound(40), 2u);
    EXPECT_TRUE(list.Covers(12, 20));
    EXPECT_FALSE(list.Covers(12, 21));
    EXPECT_FALSE(list.Covers(5, 15));
    EXPECT_TRUE(list.Covers(7, 7));
    EXPECT_EQ(list.Overlap(0, 100), 20u);
    // The arguments are start and length, so this asks about [15, 35) and finds 5 positions in
    // each entry.
    EXPECT_EQ(list.Overlap(15, 20), 10u);
    RangeList copy = list;
    // [15, 25) runs past the entry's end at 20, so the call must refuse and leave the list whole
    // for the next check.
    EXPECT_FALSE(copy.RemoveIfCovered(15, 10, nullptr));
    EXPECT_TRUE(copy.RemoveIfCovered(12, 4, nullptr));
    EXPECT_EQ(Contents(copy), (Ranges{{10, 12}, {16, 20}, {30, 40}}));
}

}  // namespace
}  // namespace vyr::win_filter
