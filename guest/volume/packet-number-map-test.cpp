/*
 * Checks how the packet maps add, trim, load and save their pairs. MapOf builds a map through Add
 * and Entries reads it back, so an expected list shows what is left after Add's rules for
 * duplicates, capacity and resets. Tests that break the order capture the log as well, because a
 * reset also has to leave a warning. Loading is checked by the exact failure text, and a seeded
 * random test compares maps before saving and after loading.
 */
#include "guest/volume/packet-number-map.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/exception.h"
#include "common/windows/win-test-support.h"

namespace vyr::guest {
namespace {

using Pairs = std::vector<PacketNumberPair>;

Pairs Entries(const PacketNumberMap& map) {
    return Pairs(map.begin(), map.end());
}

PacketNumberMap MapOf(const Pairs& pairs) {
    PacketNumberMap map;
    for (const PacketNumberPair& pair : pairs) {
        map.Add(pair.packet, pair.value);
    }
    return map;
}

std::string BrokenText(std::uint64_t oldPacket, std::uint64_t oldValue, std::uint64_t packet,
                       std::uint64_t value) {
    return "[PacketNumberMap] monotonicity is broken; resetting. Old: {" +
           std::to_string(oldPacket) + ", " + std::to_string(oldValue) + "}, new: {" +
           std::to_string(packet) + ", " + std::to_string(value) + "}";
}

TEST(PacketNumberMap, AddKeepsOrderDropsDuplicatesAndTheOldest) {
    test::ThreadLogCapture log;
    EXPECT_EQ(Entries(MapOf({{5, 10}, {5, 10}})), (Pairs{{5, 10}}));
    // Six pairs go into five slots, so adding {6, 6} pushes {1, 1} out.
    EXPECT_EQ(Entries(MapOf({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}})),
              (Pairs{{2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}));
    // Equal packets with a larger value, and the reverse, are still monotonic.
    EXPECT_EQ(Entries(MapOf({{5, 10}, {5, 11}, {6, 11}})), (Pairs{{5, 10}, {5, 11}, {6, 11}}));
    EXPECT_TRUE(log.backend->Lines().empty());
}

TEST(PacketNumberMap, AddBelowTheNewestResetsAllButLeadingZeroPackets) {
    test::ThreadLogCapture log;
    struct Case {
        Pairs added;
        Pairs expected;
    };
    // The final pair of each case falls below the newest in packet or value. In the third case {3,
    // 3} is below {7, 12}, so everything from {5, 10} on is dropped, while {0, 0} stays because
    // its packet is not above 0.
    const Case cases[] = {
        {{{5, 10}, {4, 11}}, {{4, 11}}},
        {{{5, 10}, {6, 9}}, {{6, 9}}},
        {{{0, 0}, {5, 10}, {7, 12}, {3, 3}}, {{0, 0}, {3, 3}}},
        {{{0, 0}, {0, 4}, {5, 10}, {0, 2}}, {{0, 0}, {0, 4}, {0, 2}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Entries(MapOf(c.added)), c.expected);
    }
    // The table has already logged warnings, and the list compared below must hold just the one
    // from the next call.
    log.backend->Clear();
    MapOf({{5, 10}, {4, 11}});
    EXPECT_EQ(log.backend->Lines(),
              (std::vector<MemoryLoggerBackend::Line>{{2, BrokenText(5, 10, 4, 11)}}));
}

TEST(PacketNumberMap, TruncateAndDropBelow) {
    PacketNumberMap map = MapOf({{10, 100}, {20, 200}, {30, 300}});
    map.DropBelow(20);
    EXPECT_EQ(Entries(map), (Pairs{{20, 200}, {30, 300}}));
    // An entry equal to the argument stays: 20 kept packet 20, and 21 removes it. TruncateAbove
    // treats equality the same way, and with 0 it empties this map because no entry has packet 0.
    map.DropBelow(21);
    EXPECT_EQ(Entries(map), (Pairs{{30, 300}}));
    map = MapOf({{10, 100}, {20, 200}, {30, 300}});
    map.TruncateAbove(20);
    EXPECT_EQ(Entries(map), (Pairs{{10, 100}, {20, 200}}));
    map.TruncateAbove(0);
    EXPECT_TRUE(map.Empty());
}

TEST(TrackingPacketNumberMap, UpdateReportsBrokenMonotonicityButRecordsThePair) {
    TrackingPacketNumberMap map;
    map.history = MapOf({{0, 0}, {10, 100}});
    EXPECT_TRUE(map.Update(20, 200));
    EXPECT_TRUE(map.Update(20, 200));
    test::ThreadLogCapture log;
    // A larger packet with a smaller value.
    EXPECT_FALSE(map.Update(25, 150));
    EXPECT_EQ(map.last, (PacketNumberPair{25, 150}));
    EXPECT_EQ(Entries(map.history), (Pairs{{0, 0}}));
    EXPECT_EQ(log.backend->Lines(),
              (std::vector<MemoryLoggerBackend::Line>{{2, BrokenText(20, 200, 25, 150)}}));
    // The pair {25, 150} is now the one compared against, so packet 24 is a step back although its
    // value 160 is larger.
    EXPECT_FALSE(map.Update(24, 160));
}

std::string DeserializeFailure(const std::string& text) {
    // The map's own failures come back as bare text and other exceptions get a prefix, so a case
    // can tell a deliberate error from a library one.
    try {
        (void)TrackingPacketNumberMap::Deserialize(nlohmann::json::parse(text));
    } catch (const RuntimeException& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "(no failure)";
}

TEST(PacketNumberMap, DeserializeRejectsBrokenSequencesAndSizes) {
    // The last pair lies above every history pair used with this helper, so a failure can come
    // only from the history.
    const auto history = [](const std::string& array) {
        return R"({"history": )" + array + R"(, "last": [100, 100]})";
    };
    struct Case {
        std::string json;
        std::string failure;
    };
    const Case cases[] = {
        {history("[[5, 1], [3, 2]]"),
         "Invalid packet sequence. Previous packet number: 5. Current packet number: 3"},
        {history("[[1, 5], [2, 3]]"),
         "Invalid packet sequence. Previous packet number: 1. Current packet number: 2"},
        {history("[[1, 1], [2, 2], [3, 3], [4, 4], [5, 5], [6, 6]]"),
         "Invalid packet sequence: the size 6 exceeds the supported limit."},
        {history("{}"), "Failed to deserialize packet sequence."},
        {R"({"history": [[10, 100]], "last": [9, 100]})",
         "Invalid packet sequence. Previous packet number: 10. Current packet number: 9"},
        {R"({"history": [[10, 100]], "last": [10, 99]})",
         "Invalid packet sequence. Previous packet number: 10. Current packet number: 10"},
        {history("[[1]]"), "Invalid packet number pair: expected an array of 2 numbers, found "
                           "array of 1"},
        {history("[[1, -2]]"),
         "Invalid packet number: expected an unsigned integer, found number"},
        {history("[[1, 2.5]]"),
         "Invalid packet number: expected an unsigned integer, found number"},
        {R"({"history": [], "last": 7})",
         "Invalid packet number pair: expected an array of 2 numbers, found number"},
        {R"({"history": [[1, 1], [1, 1]], "last": [1, 1]})", "(no failure)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeserializeFailure(c.json), c.failure) << c.json;
    }
    // A missing key is the JSON library's own error.
    EXPECT_EQ(DeserializeFailure(R"({"history": []})").rfind("other: ", 0), 0u);
}

TEST(TrackingPacketNumberMap, SerializeRoundTripsRandomMaps) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 200; ++round) {
        TrackingPacketNumberMap map;
        std::uint64_t packet = 0;
        std::uint64_t value = 0;
        // Up to 7 pairs go in, so some maps overflow the 5 slots. Steps of 0 to 2 can repeat a
        // pair but never go back, so no reset takes place.
        for (int i = random() % 8; i > 0; --i) {
            packet += random() % 3;
            value += random() % 3;
            map.history.Add(packet, value);
        }
        // The last pair must not lie below the newest entry, or loading would refuse it. In about
        // half the rounds value + (max - value) makes it exactly 2^64 - 1, which checks that large
        // numbers keep all their bits.
        map.last = {packet + random() % 5, value + (random() % 2 ? ~std::uint64_t{0} - value : 0)};
        nlohmann::json json;
        map.Serialize(json);
        EXPECT_EQ(TrackingPacketNumberMap::Deserialize(json), map) << json.dump();
    }
    TrackingPacketNumberMap empty;
    nlohmann::json json;
    empty.Serialize(json);
    EXPECT_EQ(json.dump(), R"({"history":[],"last":[0,0]})");
}

}  // namespace
}  // namespace vyr::guest
