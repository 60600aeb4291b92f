/*
 * Checks the JSON made from the filter's status, metrics and active volumes, and the activation
 * request built from optional arguments. The tests fill the structures by hand, so no device is
 * needed, and mostly compare the whole dumped text, which fixes key names and order as well as
 * values.
 */
#include "tool/filter-output.h"

#include <gtest/gtest.h>

#include "common/exception.h"
#include "win-guest/filter/filter-guid.h"

namespace vyr::tool {
namespace {

namespace fa = filter_api;

// Only the flags vary between tests. The session id is given in upper case so that the printed
// form shows the change to lower case.
fa::IoctlVyrGetStatusResponse Status(std::uint64_t flags) {
    fa::IoctlVyrGetStatusResponse status{};
    status.flags = flags;
    status.blockSize = 16384;
    status.sessionId = win_guest::ToFilterGuid(Guid::Parse("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"));
    status.protocolVersion = 3;
    return status;
}

// Bit 1 is active and bit 2 is persistent-state-ready. Bit 4 must change nothing: 4 reads like 0
// and 7 like 3, and the count of five members shows that it adds no key either.
TEST(FilterOutputTest, StatusFlagsAreTwoBooleansAndTheValidityFlagIsNeverPrinted) {
    const struct {
        std::uint64_t flags;
        bool active;
        bool ready;
    } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {4, false, false}, {7, true, true}};
    for (const auto& c : cases) {
        const nlohmann::json json = FilterStatusJson(Status(c.flags));
        EXPECT_EQ(json["active"], c.active) << c.flags;
        EXPECT_EQ(json["persistent-state-ready"], c.ready) << c.flags;
        EXPECT_EQ(json.size(), 5u);
    }
}

TEST(FilterOutputTest, TheStatusPrintsInKeyOrderWithTheSessionInLowerCase) {
    EXPECT_EQ(FilterStatusJson(Status(3)).dump(4),
              "{\n"
              "    \"active\": true,\n"
              "    \"block-size\": 16384,\n"
              "    \"persistent-state-ready\": true,\n"
              "    \"protocol-version\": 3,\n"
              "    \"session-id\": \"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\"\n"
              "}");
}

// Ids 1 to 7 get 100 to 700, so each name can be matched to its id by its value; 300 under
// confirmed-packet-number means id 3. Id 9 has no name and appears as "9", which sorts before the
// letters.
TEST(FilterOutputTest, MetricsAreNamedAndUnknownIdsKeepTheirNumber) {
    std::vector<fa::FilterMetricEntry> metrics;
    for (std::uint64_t id = 1; id <= 7; ++id) {
        metrics.push_back({id, id * 100});
    }
    metrics.push_back({9, 5});
    metrics.push_back({1, 4096});  // the last value of an id wins
    EXPECT_EQ(FilterMetricsJson(metrics).dump(),
              R"({"9":5,"confirmed-packet-number":300,"dirty-bytes":4096,"sent-packet-number":200,)"
              R"("total-bytes":400,"traffic-state-changes":500,"transactions-total-bytes":600,)"
              R"("transactions-total-count":700})");
    // No metrics give null and not an empty object, unlike the active filters, where an empty list
    // stays an array.
    EXPECT_TRUE(FilterMetricsJson({}).is_null());
}

TEST(FilterOutputTest, ActiveFiltersAreListedInOrder) {
    EXPECT_EQ(ActiveFiltersJson({}).dump(), "[]");
    // Sorting would put the second name first, since a dot comes before a question mark, so this
    // shows that the given order is kept. The dump doubles every backslash.
    EXPECT_EQ(ActiveFiltersJson({uR"(\\?\Volume{B})", uR"(\\.\HarddiskVolume2)"}).dump(),
              R"(["\\\\?\\Volume{B}","\\\\.\\HarddiskVolume2"])");
    // A low surrogate on its own is not valid UTF-16 and has no UTF-8 form, so the conversion must
    // throw.
    EXPECT_THROW(ActiveFiltersJson({std::u16string(1, static_cast<char16_t>(0xDC00))}), RuntimeException);
}

TEST(FilterOutputTest, TheActivationTakesTheGivenSessionAndBlockSizeOrItsDefaults) {
    const fa::IoctlVyrActivateRequest given = MakeActivateRequest("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", 4096);
    EXPECT_EQ(win_guest::ToGuid(given.sessionId).ToString(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    // Comparing the first field as a number shows that it holds the value as written, not with its
    // bytes reversed.
    EXPECT_EQ(given.sessionId.data1, 0x0A1B2C3Du);
    EXPECT_EQ(given.blockSize, 4096u);
    EXPECT_EQ(given.optionCount, 0u);

    // Two requests without arguments share the default block size of 16384 but must differ in
    // session id, so the id is made anew on each call.
    const fa::IoctlVyrActivateRequest first = MakeActivateRequest(std::nullopt, std::nullopt);
    const fa::IoctlVyrActivateRequest second = MakeActivateRequest(std::nullopt, std::nullopt);
    EXPECT_EQ(first.blockSize, 16384u);
    EXPECT_NE(win_guest::ToGuid(first.sessionId), win_guest::ToGuid(second.sessionId));

    // The message must quote the rejected text, which tells the user which argument was wrong.
    try {
        MakeActivateRequest("not-a-guid", std::nullopt);
        FAIL() << "a bad session id was accepted";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Unable to parse GUID: invalid string format 'not-a-guid'");
    }
}

}  // namespace
}  // namespace vyr::tool
