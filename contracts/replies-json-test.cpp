/*
 * Builds reply records, writes them through the to_json overloads and compares the JSON text
 * character by character. Written hands back that text or, when a writer throws, the exception's
 * message, so successes and failures are checked the same way. Timestamps come out in local time,
 * so the fixture fixes the zone for the length of a test. Keys appear in alphabetical order,
 * whatever order the writer sets them in.
 */
#include "contracts/replies-json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "contracts/json-test-support.h"
#include "contracts/metrics-response.h"

namespace replies_json_test {
namespace {

using namespace VyrGuestContracts;
using vyr::contracts::test::Written;

// 2025-07-01T12:00:00Z
const vyr::Datetime kTime{1751371200LL * vyr::Datetime::kTicksPerSecond};

class RepliesJson : public ::testing::Test {
protected:
    // Must be in place before Written runs, since the local offset is applied then: noon UTC in
    // July is 14:00 in Berlin, where summer time adds two hours.
    vyr::contracts::test::ScopedTimeZone mZone{"Europe/Berlin"};
};

TEST_F(RepliesJson, EveryReply) {
    Config config;
    config.LoggingLevel = 3;
    vyr::ExceptionInfo error{
        "win_guest", 1, {"Failed to activate filter", "I/O filter is not installed"}};
    GetMetricsResponse metrics;
    metrics.metrics = nlohmann::json::parse(R"({"a/b": ["<N/A>"], "c": {"d": 1}})");
    // Only etag is given, so the optional sections stay unset and their keys are missing from the
    // text.
    GetGuestInfoResponse unchanged{"etag-1"};
    // An empty but present adapter list is written as [], unlike an unset one, which leaves no
    // key.
    GetGuestInfoResponse full{"etag-2",
                              GuestOsInfo{},
                              GuestSystemInfo{1, 2},
                              std::vector<GuestNetworkAdapter>{},
                              GuestStorageLayout{},
                              GuestFilterInfo{GuestFilterStatus::NOT_INSTALLED}};
    GuestEvent event{
        "4242:7", "on-device-notification", kTime,
        VYR::CoordinatorContracts::OnDeviceNotificationRequest{
            VYR::CoordinatorContracts::OnDeviceNotificationRequest::NotificationType::Net}};
    struct Case {
        std::string written;
        std::string expected;
    };
    // Written runs while this table is initialized, so the records above must be complete by then.
    // Traffic state 9 has no name and is still written, as Unknown(9); the parenthesis and quote
    // ending that text are why its raw string needs a longer delimiter.
    const Case cases[] = {
        {Written(GetConfigResponse{config}), R"({"config":{"LoggingLevel":3}})"},
        {Written(SetConfigResponse{}), "{}"},
        {Written(VoidResponse{}), "{}"},
        {Written(GetTimeResponse{kTime}), R"({"timestamp":"2025-07-01T14:00:00+02:00"})"},
        {Written(GetActiveIoFiltersResponse{}), R"({"devIds":[]})"},
        {Written(GetActiveIoFiltersResponse{{"C:", "D:"}}), R"({"devIds":["C:","D:"]})"},
        {Written(IoFilterOperationResponse{}), R"({"errors":[]})"},
        {Written(IoFilterOperationResponse{{{"C:", error}}}),
         R"({"errors":[{"devId":"C:","error":{"category":"win_guest","code":1,)"
         R"("msg":["Failed to activate filter","I/O filter is not installed"]}}]})"},
        {Written(ReplicationOperationResponse{{{"r-1", vyr::ExceptionInfo{}}}}),
         R"({"errors":[{"error":{"category":"","code":0,"msg":[]},"replicationId":"r-1"}]})"},
        {Written(GetReplicationStateResponse{
             {{"r-1", "d-1", vyr::TrafficType::DIRTY_TRAFFIC, std::nullopt},
              {"r-2", "d-2", static_cast<vyr::TrafficType>(9), SyncState{10, 4}}}}),
         R"({"states":[{"diskId":"d-1","replicationId":"r-1","trafficState":"DIRTY_TRAFFIC"},)"
         R"({"diskId":"d-2","replicationId":"r-2","syncState":{"dirtyBytes":4,"totalBytes":10},)"
         R"x("trafficState":"Unknown(9)"}]})x"},
        {Written(metrics), R"({"metrics":{"a/b":["<N/A>"],"c":{"d":1}}})"},
        {Written(unchanged), R"({"etag":"etag-1"})"},
        {Written(full),
         R"({"etag":"etag-2","filterInfo":{"status":"NOT_INSTALLED"},"networkAdapters":[],"osInfo":{"type":"Windows"},)"
         R"("storageLayout":{"disks":[],"volumes":[]},"systemInfo":{"cpuCoresCount":2,"totalMemoryBytes":1}})"},
        {Written(GetEventsResponse{{event}}),
         R"({"events":[{"args":{"notification-type":"Net"},"createdAt":"2025-07-01T14:00:00+02:00",)"
         R"("id":"4242:7","type":"on-device-notification"}]})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.written, c.expected);
    }
}

TEST_F(RepliesJson, AFailingNestedWriterFailsTheReply) {
    GetConfigResponse config;
    // Value 3 lies past the config writer's table, so the throw comes from one level below the
    // reply.
    config.config.ProcessPriority = static_cast<Config::ProcessPriorityLevel>(3);
    EXPECT_EQ(Written(config), "invalid array<T, N> subscript");
    GetGuestInfoResponse guestInfo{"e"};
    // The etag is valid, yet the bad status leaves only the message and no partial reply.
    guestInfo.filterInfo = GuestFilterInfo{static_cast<GuestFilterStatus>(7)};
    EXPECT_EQ(Written(guestInfo), "invalid array<T, N> subscript");
}

}  // namespace
}  // namespace replies_json_test
