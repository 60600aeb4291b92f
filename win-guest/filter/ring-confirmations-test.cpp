/*
 * Checks which ring packet each confirmation reports, building a fresh tracker per case from one
 * fixed send sequence and comparing the whole list of answers.
 */
#include "win-guest/filter/ring-confirmations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vyr::win_guest {
namespace {

// Ring packets 10 (a marker and its write: messages 1, 2), 11 (message 3), 12 (a long zero write in
// three records: messages 4, 5, 6) and 13 (message 7).
RingConfirmations Sent() {
    RingConfirmations confirmations;
    const std::pair<std::uint64_t, std::uint64_t> sent[] = {{1, 10}, {2, 10}, {3, 11}, {4, 12},
                                                            {5, 12}, {6, 12}, {7, 13}};
    for (const auto& [message, ring] : sent) {
        confirmations.Sent(message, ring);
    }
    return confirmations;
}

TEST(RingConfirmationsTest, ARingPacketIsDeliveredOnlyWithItsLastMessage) {
    struct Case {
        const char* label;
        std::vector<std::uint64_t> confirmed;  // the node's confirmations, in order
        std::vector<std::optional<std::uint64_t>> rings;
    };
    // With {5, 6}, the first call removes messages 1 to 5 and passes packets 10 and 11, but
    // message 6 still waits for packet 12, so the answer is 11; the second call gives 12. With {3,
    // 3, 9, 9}, the repeated 3 finds message 4 in front and gives nothing, 9 drains the queue up
    // to 13, and the last call finds it empty.
    const Case cases[] = {
        {"nothing yet", {0}, {std::nullopt}},
        {"the marker before its write", {1, 2}, {std::nullopt, 10}},
        {"the first record of a long zero write", {4}, {11}},
        {"two of its three records, then the last", {5, 6}, {11, 12}},
        {"everything at once", {7}, {13}},
        {"a confirmation again and past the end",
         {3, 3, 9, 9},
         {11, std::nullopt, 13, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RingConfirmations confirmations = Sent();
        std::vector<std::optional<std::uint64_t>> rings;
        for (const std::uint64_t message : c.confirmed) {
            rings.push_back(confirmations.Confirmed(message));
        }
        EXPECT_EQ(rings, c.rings);
    }
}

}  // namespace
}  // namespace vyr::win_guest
