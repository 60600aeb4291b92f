/*
 * Exercises the tracker's ring through its public interface, comparing the exact entries and byte
 * totals after each sequence of calls. The cases cover the sizing rule, halving of a full ring,
 * recovery from packet numbers that do not rise, release from either end, and wrap-around. The
 * property checked throughout is that bytes are never lost or counted twice: what was added equals
 * what was released plus what is outstanding.
 */
#include "guest/volume/congestion-window-tracker.h"

#include <gtest/gtest.h>

#include <vector>

#include "threading/test-log-capture.h"

namespace vyr::guest {
namespace {

using Entry = CongestionWindowTracker::Entry;

// Copies the entries oldest first, whatever slot the ring currently starts at, so that tests
// compare logical order and not storage layout.
std::vector<Entry> Entries(const CongestionWindowTracker& tracker) {
    std::vector<Entry> entries;
    for (std::uint64_t i = 0; i < tracker.Count(); ++i) {
        entries.push_back(tracker.At(i));
    }
    return entries;
}

TEST(CongestionWindowTracker, CapacityIsTwoPerMibClampedTo64And8192) {
    constexpr std::uint64_t kMiB = 1048576;
    struct Case {
        std::uint64_t window;
        std::uint64_t capacity;
    };
    // Partial MiB are dropped before doubling: 300 MiB plus all but one byte of another still
    // gives 600. The lower clamp stops mattering above 32 MiB, the upper one takes over at 4096
    // MiB.
    const Case cases[] = {
        {0, 64},
        {kMiB, 64},
        {32 * kMiB - 1, 64},  // 31 whole MiB
        {32 * kMiB, 64},
        {33 * kMiB, 66},
        {256 * kMiB, 512},
        {300 * kMiB, 600},
        {300 * kMiB + kMiB - 1, 600},
        {4096 * kMiB, 8192},
        {10240 * kMiB, 8192},
        {UINT64_MAX, 8192},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CongestionWindowTracker::CapacityFor(c.window), c.capacity) << c.window;
    }
}

TEST(CongestionWindowTracker, FullRingIsHalvedInPlaceBeforeTheNextEntry) {
    CongestionWindowTracker tracker(64);
    for (std::uint64_t p = 1; p <= 64; ++p) {
        tracker.Add(p, 10);
    }
    EXPECT_EQ(tracker.Count(), 64U);
    // The 65th entry finds the ring full. The 64 entries become 32 pairs, {1, 10} and {2, 10}
    // giving {2, 20}, and then {65, 10} is appended.
    tracker.Add(65, 10);
    std::vector<Entry> expected;
    for (std::uint64_t p = 2; p <= 64; p += 2) {
        expected.push_back({p, 20});
    }
    expected.push_back({65, 10});
    EXPECT_EQ(Entries(tracker), expected);
    EXPECT_EQ(tracker.Outstanding(), 650U);
    // Packet 3 now shares the entry {4, 20}, so its bytes stay held until packet 4 is confirmed.
    // The two calls release 40 of the 650 bytes, which leaves 610.
    EXPECT_EQ(tracker.Confirm(3), 20U);  // only the entry ending at packet 2
    EXPECT_EQ(tracker.Confirm(4), 20U);
    EXPECT_EQ(tracker.Outstanding(), 610U);
}

TEST(CongestionWindowTracker, HalvingAfterWrapKeepsOrderAndTotal) {
    // Move the first index so the halving reads and writes across the ring's end.
    CongestionWindowTracker tracker(64);
    for (std::uint64_t p = 1; p <= 40; ++p) {
        tracker.Add(p, 1);
    }
    // Confirming 40 entries moves the first index to slot 40, so the next 64 entries fill slots 40
    // to 63 and then 0 to 39.
    EXPECT_EQ(tracker.Confirm(40), 40U);
    for (std::uint64_t p = 41; p <= 104; ++p) {
        tracker.Add(p, p);
    }
    ASSERT_EQ(tracker.Count(), 64U);
    tracker.Add(105, 105);
    // 64 entries halve to 32, and the new one makes 33.
    ASSERT_EQ(tracker.Count(), 33U);
    EXPECT_EQ(tracker.At(0), (Entry{42, 41 + 42}));
    EXPECT_EQ(tracker.At(31), (Entry{104, 103 + 104}));
    EXPECT_EQ(tracker.At(32), (Entry{105, 105}));
    std::uint64_t total = 0;
    for (std::uint64_t p = 41; p <= 105; ++p) {
        total += p;
    }
    EXPECT_EQ(tracker.Outstanding(), total);
    // Every packet number is at least 0, so this empties the ring and must return the whole total.
    EXPECT_EQ(tracker.Rollback(0), total);
    EXPECT_EQ(tracker.Count(), 0U);
}

TEST(CongestionWindowTracker, RepeatedHalvingCarriesAnOddLastEntry) {
    // With three entries a halving merges the first two and moves the third down unmerged, leaving
    // one free slot for the new entry.
    CongestionWindowTracker tracker(3);
    tracker.Add(1, 1);
    tracker.Add(2, 2);
    tracker.Add(3, 4);
    tracker.Add(4, 8);  // {2, 3}, {3, 4}, then {4, 8}
    EXPECT_EQ(Entries(tracker), (std::vector<Entry>{{2, 3}, {3, 4}, {4, 8}}));
    tracker.Add(5, 16);  // {3, 7}, {4, 8}, then {5, 16}
    EXPECT_EQ(Entries(tracker), (std::vector<Entry>{{3, 7}, {4, 8}, {5, 16}}));
}

TEST(CongestionWindowTracker, OutOfOrderPacketMergesEverythingIntoOneEntry) {
    // The log is shared between tests; clearing it makes the count of one below refer to this test
    // alone.
    testing::ClearLog();
    CongestionWindowTracker tracker(64);
    tracker.Add(5, 1);
    tracker.Add(10, 2);
    // An equal packet number already breaks the order. The held 1 + 2 bytes join the new 4, giving
    // {10, 7}.
    tracker.Add(10, 4);
    EXPECT_EQ(Entries(tracker), (std::vector<Entry>{{10, 7}}));
    EXPECT_EQ(testing::LogLines(kLogWarning,
                                "[CongestionWindowTracker] Packet number monotonicity violated; "
                                "resetting state. Previous: 10, next: 10")
                  .size(),
              1U);
    tracker.Add(3, 8);  // lower than the last: the same reset
    EXPECT_EQ(Entries(tracker), (std::vector<Entry>{{3, 15}}));
}

TEST(CongestionWindowTracker, ConfirmAndRollbackTakeOnlyTheirSide) {
    struct Case {
        const char* name;
        bool confirm;
        std::uint64_t packet;
        std::uint64_t returned;
        std::vector<Entry> left;
    };
    // The byte counts are distinct powers of two, so a returned sum identifies the entries taken:
    // 3 can only be the first two, 6 only the last two.
    const std::vector<Entry> start = {{10, 1}, {20, 2}, {30, 4}};
    const Case cases[] = {
        {"confirm below the first", true, 9, 0, start},
        {"confirm at the first", true, 10, 1, {{20, 2}, {30, 4}}},
        {"confirm between", true, 25, 3, {{30, 4}}},
        {"confirm beyond the last", true, 99, 7, {}},
        {"rollback above the last", false, 31, 0, start},
        {"rollback at the last", false, 30, 4, {{10, 1}, {20, 2}}},
        {"rollback between", false, 15, 6, {{10, 1}}},
        {"rollback from 0", false, 0, 7, {}},
    };
    for (const auto& c : cases) {
        CongestionWindowTracker tracker(64);
        for (const auto& e : start) {
            tracker.Add(e.packetNumber, e.bytes);
        }
        const std::uint64_t got = c.confirm ? tracker.Confirm(c.packet) : tracker.Rollback(c.packet);
        EXPECT_EQ(got, c.returned) << c.name;
        EXPECT_EQ(Entries(tracker), c.left) << c.name;
    }
    CongestionWindowTracker empty(64);
    EXPECT_EQ(empty.Confirm(UINT64_MAX), 0U);
    EXPECT_EQ(empty.Rollback(0), 0U);
}

TEST(CongestionWindowTracker, ConfirmWrapsTheFirstIndexAroundTheRing) {
    CongestionWindowTracker tracker(64);
    std::uint64_t next = 1;
    std::uint64_t confirmed = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 50; ++i) {
            tracker.Add(next++, 3);
        }
        // Leaves the four newest entries: after the first round next is 51, so packets up to 46
        // are confirmed and 47 to 50 remain. At most 54 entries are held at once, so the ring of
        // 64 wraps without ever halving.
        confirmed += tracker.Confirm(next - 5);
        EXPECT_EQ(tracker.Count(), 4U);
    }
    // 246 confirmed entries and 4 outstanding ones, of 3 bytes each, make 750.
    EXPECT_EQ(confirmed + tracker.Outstanding(), 250U * 3);
}

TEST(CongestionWindowTracker, SingleEntryRingKeepsTheTotal) {
    CongestionWindowTracker tracker(1);
    tracker.Add(1, 5);
    tracker.Add(2, 7);
    // There is no pair to merge in a ring of one, so the old 5 bytes join the new 7 under the
    // newer packet number.
    EXPECT_EQ(Entries(tracker), (std::vector<Entry>{{2, 12}}));
    EXPECT_EQ(tracker.Confirm(2), 12U);
}

}  // namespace
}  // namespace vyr::guest
