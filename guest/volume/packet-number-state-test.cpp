/*
 * Checks how confirmations and rewinds move the packet state, and how the persistent state around
 * it is printed, saved and loaded. StateOf sets up a state directly, Confirm or Rewind changes it,
 * and the history, the last pair and lastConfirmed show the result. A confirmation names a disk
 * packet but releases a volume packet, so the recorded pairs are what ties the two together. The
 * random walk repeats this against a plain list of everything sent.
 */
#include "guest/volume/packet-number-state.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/exception.h"
#include "common/windows/win-test-support.h"
#include "guest/volume/replication-persistent-state.h"

namespace vyr::guest {
namespace {

using Pairs = std::vector<PacketNumberPair>;

// The history goes through Add, so its pairs must rise and number at most five to arrive
// unchanged. The last pair is assigned as given, without Update's check, and is not put into the
// history.
PacketNumberState StateOf(const Pairs& history, PacketNumberPair last,
                          std::uint64_t lastConfirmed) {
    PacketNumberState state;
    for (const PacketNumberPair& pair : history) {
        state.map.history.Add(pair.packet, pair.value);
    }
    state.map.last = last;
    state.lastConfirmed = lastConfirmed;
    return state;
}

Pairs History(const PacketNumberState& state) {
    return Pairs(state.map.history.begin(), state.map.history.end());
}

TEST(PacketNumberState, ConfirmReleasesOnlyAtRecordedPairs) {
    PacketNumberState state = StateOf({{10, 100}, {20, 200}}, {25, 260}, 0);
    // Between two entries: the older one goes, nothing is released.
    EXPECT_FALSE(state.Confirm(15));
    EXPECT_EQ(History(state), (Pairs{{20, 200}}));
    EXPECT_EQ(state.lastConfirmed, 0u);
    // Packet 20 is recorded with value 200, so lastConfirmed goes from 0 to 200. Repeating the
    // confirmation must return false, because nothing new is released.
    EXPECT_TRUE(state.Confirm(20));
    EXPECT_EQ(state.lastConfirmed, 200u);
    EXPECT_FALSE(state.Confirm(20));
    // No history entry has packet 25, but the last pair does, and that is enough to release 260.
    EXPECT_TRUE(state.Confirm(25));
    EXPECT_EQ(History(state), (Pairs{{25, 260}}));
    EXPECT_EQ(state.lastConfirmed, 260u);
    // An older confirmation never moves lastConfirmed back.
    EXPECT_FALSE(state.Confirm(10));
    EXPECT_EQ(state.lastConfirmed, 260u);
}

TEST(PacketNumberState, ConfirmBeyondTheNewestPairMovesLastUp) {
    PacketNumberState state = StateOf({}, {25, 260}, 0);
    // Nothing is recorded between 25 and 40, so the newest value, 260, is expected to stand for
    // packet 40 too.
    EXPECT_TRUE(state.Confirm(40));
    EXPECT_EQ(state.map.last, (PacketNumberPair{40, 260}));
    EXPECT_EQ(History(state), (Pairs{{40, 260}}));
    EXPECT_EQ(state.lastConfirmed, 260u);
}

TEST(PacketNumberState, RewindTable) {
    struct Case {
        const char* name;
        PacketNumberState before;
        std::uint64_t to;
        Pairs history;
        PacketNumberPair last;
        std::uint64_t lastConfirmed;
    };
    // A rewind is expected to take the value of the newest pair at or below the target and keep it
    // as the only entry, at the target packet. Going to 15 finds {10, 100} and gives {15, 100};
    // with no pair at or below 0 the result is {0, 0}. The confirmed number follows both ways: 200
    // falls to 100 in the second case, and 100 rises to 260 in the last.
    const Case cases[] = {
        {"to 0 with every entry above 0", StateOf({{10, 100}, {20, 200}}, {25, 260}, 200), 0,
         {{0, 0}}, {0, 0}, 0},
        {"to a packet between entries", StateOf({{10, 100}, {20, 200}}, {25, 260}, 200), 15,
         {{15, 100}}, {15, 100}, 100},
        {"to an entry", StateOf({{10, 100}, {20, 200}}, {25, 260}, 0), 20, {{20, 200}},
         {20, 200}, 200},
        {"to the last packet", StateOf({{10, 100}}, {25, 260}, 0), 25, {{25, 260}}, {25, 260},
         260},
        {"beyond the last packet", StateOf({{10, 100}}, {25, 260}, 100), 30, {{30, 260}},
         {30, 260}, 260},
    };
    for (const Case& c : cases) {
        PacketNumberState state = c.before;
        state.Rewind(c.to);
        EXPECT_EQ(History(state), c.history) << c.name;
        EXPECT_EQ(state.map.last, c.last) << c.name;
        EXPECT_EQ(state.lastConfirmed, c.lastConfirmed) << c.name;
    }
}

// Once the confirmations have dropped every history entry, a confirmation below the newest pair
// does not know which volume packet its disk packet carried: it releases nothing, and the newest
// pair stays where it is.
TEST(PacketNumberState, ConfirmBelowTheNewestPairWithNoEntryLeftReleasesNothing) {
    PacketNumberState state = StateOf({{10, 100}}, {25, 260}, 0);
    EXPECT_FALSE(state.Confirm(15));
    EXPECT_EQ(state.lastConfirmed, 0u);
    EXPECT_EQ(state.map.last, (PacketNumberPair{25, 260}));
    EXPECT_TRUE(History(state).empty());
    // The last pair is still there, so confirming its own packet releases 260 as usual.
    EXPECT_TRUE(state.Confirm(25));
    EXPECT_EQ(state.lastConfirmed, 260u);
    EXPECT_EQ(History(state), (Pairs{{25, 260}}));
}

TEST(PacketNumberState, TheBaseEntryOfARewindToZeroSurvivesAReset) {
    PacketNumberState state = StateOf({{10, 100}}, {25, 260}, 0);
    state.Rewind(0);
    // Rewind(0) leaves {0, 0}, and {5, 50} goes on top of it. {4, 40} is then a step back: the
    // reset removes {5, 50} and keeps the entry at packet 0.
    state.map.history.Add(5, 50);
    test::ThreadLogCapture log;
    state.map.history.Add(4, 40);
    EXPECT_EQ(History(state), (Pairs{{0, 0}, {4, 40}}));
    EXPECT_EQ(log.backend->Lines().size(), 1u);
}

// A random walk of the multiplexer's use against a plain model: a confirmation never releases a
// volume packet that was not recorded at or below the confirmed disk packet.
TEST(PacketNumberState, RandomWalkNeverReleasesUnsentPackets) {
    std::mt19937_64 random(11);
    for (int round = 0; round < 50; ++round) {
        PacketNumberState state;
        std::vector<PacketNumberPair> sent;  // every pair recorded, in order
        std::uint64_t disk = 0;
        std::uint64_t volume = 0;
        std::uint64_t highest = 0;  // highest disk packet confirmed so far
        for (int step = 0; step < 200; ++step) {
            // Actions 0 and 1 send a packet, and 1 also records it in the history; 2 and 3
            // confirm, or do nothing while no packet has been sent.
            const auto action = random() % 4;
            if (action < 2) {
                disk += 1;
                volume += random() % 3;
                ASSERT_TRUE(state.map.Update(disk, volume));
                if (action == 1) {
                    state.map.history.Add(disk, volume);
                }
                sent.push_back({disk, volume});
            } else if (disk > 0) {
                // Kept from 1 to disk: a confirmation past the newest pair would move last up, and
                // the next Update, just one packet further, could then count as a step back and
                // fail its assertion. The number may be lower than an earlier one, which is why
                // highest is tracked apart.
                const std::uint64_t confirmed = 1 + random() % disk;
                state.Confirm(confirmed);
                highest = std::max(highest, confirmed);
                std::uint64_t bound = 0;
                for (const PacketNumberPair& pair : sent) {
                    if (pair.packet <= highest) {
                        bound = std::max(bound, pair.value);
                    }
                }
                // This is an upper limit only; lastConfirmed may lag, since a packet sent without
                // a history entry can be confirmed without releasing anything. With {1, 2} and {2,
                // 3} sent and packet 1 confirmed, it may be at most 2.
                ASSERT_LE(state.lastConfirmed, bound) << "round " << round << " step " << step;
            }
        }
    }
}

std::string StateText(const ReplicationPersistentState& state) {
    std::ostringstream text;
    text << state;
    return text.str();
}

TEST(ReplicationPersistentState, TextForm) {
    ReplicationPersistentState state{"S", StateOf({{20, 200}, {30, 310}}, {35, 360}, 200), true};
    EXPECT_EQ(StateText(state),
              "session: S, packets: confirmed: 200, map: {20 -> 200, 30 -> 310}, 35 -> 360, "
              "mapping: 1");
    EXPECT_EQ(StateText({}), "session: , packets: confirmed: 0, map: {}, 0 -> 0, mapping: 0");
}

TEST(ReplicationPersistentState, SerializedKeysAndRoundTrip) {
    // The largest 64-bit value shows that no bits are lost in the text, in the json object or in
    // CBOR. Reading back also needs the numbers to arrive as unsigned ones, because the pair
    // reader refuses other types.
    const ReplicationPersistentState state{
        "{6f1c2d3e-0000-4000-8000-000000000001}",
        StateOf({{0, 0}, {20, 200}}, {35, ~std::uint64_t{0}}, 200), true};
    nlohmann::json json;
    state.Serialize(json);
    // The json object keeps its keys sorted, so the expected text is alphabetical whatever the
    // order of writing.
    EXPECT_EQ(json.dump(),
              R"({"mappingActive":true,"packetNumbers":{"lastConfirmed":200,"map":{"history":)"
              R"([[0,0],[20,200]],"last":[35,18446744073709551615]}},"session":)"
              R"("{6f1c2d3e-0000-4000-8000-000000000001}"})");
    EXPECT_EQ(ReplicationPersistentState::Deserialize(json), state);
    EXPECT_EQ(ReplicationPersistentState::Deserialize(nlohmann::json::from_cbor(
                  nlohmann::json::to_cbor(json))),
              state);
}

// The outer message, then the messages nested in it, outermost first.
std::vector<std::string> FailureChain(const nlohmann::json& json) {
    // Everything is caught, so the JSON library's errors give a chain too, and a load that
    // succeeds gives a marker to compare with.
    try {
        (void)ReplicationPersistentState::Deserialize(json);
    } catch (...) {
        return ExceptionInfo::FromException(std::current_exception()).msg;
    }
    return {"(no failure)"};
}

TEST(ReplicationPersistentState, DeserializeNamesTheFailingField) {
    nlohmann::json good;
    ReplicationPersistentState{"s", StateOf({{1, 1}}, {2, 2}, 1), false}.Serialize(good);
    struct Case {
        const char* name;
        const char* pointer;    // member to change
        nlohmann::json value;   // null: remove it
        std::vector<std::string> leading;  // leading messages of the chain
    };
    const Case cases[] = {
        {"no session", "/session", nullptr, {"Failed to deserialize session ID."}},
        {"numeric session", "/session", 5, {"Failed to deserialize session ID."}},
        {"no mapping flag", "/mappingActive", nullptr,
         {"Failed to deserialize packet mapping state."}},
        {"no map", "/packetNumbers/map", nullptr,
         {"Failed to deserialize packet number state.",
          "Failed to deserialize packet number mapping."}},
        {"broken map", "/packetNumbers/map/history", nlohmann::json::parse("[[5, 1], [3, 2]]"),
         {"Failed to deserialize packet number state.",
          "Failed to deserialize packet number mapping.",
          "Invalid packet sequence. Previous packet number: 5. Current packet number: 3"}},
        {"negative confirmation", "/packetNumbers/lastConfirmed", -1,
         {"Failed to deserialize packet number state.",
          "Failed to deserialize last confirmed packet number."}},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so the changes do not add up.
        nlohmann::json json = good;
        const nlohmann::json::json_pointer pointer(c.pointer);
        if (c.value.is_null()) {
            // Erasing needs the object that holds the member: for /packetNumbers/map that is
            // /packetNumbers, with map as the key.
            json[pointer.parent_pointer()].erase(pointer.back());
        } else {
            json[pointer] = c.value;
        }
        const std::vector<std::string> chain = FailureChain(json);
        // The size is asserted first because the range below must stay inside the chain. Messages
        // after the leading ones are not compared, so a case need not state the JSON library's
        // wording.
        ASSERT_GE(chain.size(), c.leading.size()) << c.name;
        EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + c.leading.size()),
                  c.leading)
            << c.name;
    }
    // The unchanged state loads, so the failures above come from the single change made in each
    // case.
    EXPECT_EQ(FailureChain(good), std::vector<std::string>{"(no failure)"});
    EXPECT_EQ(FailureChain(nlohmann::json::array()).front(), "Failed to deserialize session ID.");
}

}  // namespace
}  // namespace vyr::guest
