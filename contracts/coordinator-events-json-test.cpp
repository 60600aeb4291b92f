/*
 * Checks the exact JSON text and the type name of the coordinator events, and what happens when an
 * event cannot be written. Each test builds records as aggregates and compares the result of
 * Written, which is the JSON text or the message of the failure, with a literal. The comparison
 * covers whole strings, so a missing, extra or misplaced key fails it. The expected keys stand in
 * alphabetical order, not in the order in which the writers assign them.
 */
#include "contracts/coordinator-events-json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "contracts/json-test-support.h"

namespace {

using namespace VYR::CoordinatorContracts;
using vyr::contracts::test::Written;

// Parsed from upper-case digits, while the expected texts hold lower-case ones, so the cases also
// pin the letter case that ToString writes.
const vyr::Uuid kUuid = vyr::Uuid::Parse("0C4D1F1E-7A57-4D2B-9C1E-2F0D6C0B9A11");
// 2025-03-01T13:05:09Z
const vyr::Datetime kTime{1740834309LL * vyr::Datetime::kTicksPerSecond};

class CoordinatorEventsJson : public ::testing::Test {
protected:
    // Timestamps are written with a zone offset. Holding the zone at UTC for the length of a test
    // makes the expected "+00:00" independent of the machine's own setting.
    vyr::contracts::test::ScopedTimeZone mZone{"UTC"};
};

TEST_F(CoordinatorEventsJson, EveryRecordByIndex) {
    // The code has its top bit set: 0xF0000007 must appear as 4026531847, not as a negative
    // number.
    vyr::ExceptionInfo error{
        "zqk", 0xF0000007, {"Failed to create restore point", "Timeout exceeded"}};
    ErrorContext context{vyr::VyrNode::PROXY, vyr::VyrComponent::MANAGEMENT_SERVER, "r-1", kUuid};
    struct Case {
        EventVariant event;
        const char* type;
        std::string expected;
    };
    // The records follow the order of the variant, with a second case where an optional member or
    // a default matters. The largest 64-bit quota must keep all its digits. State 5 has no name
    // and is still written, as "Unknown(5)"; its literal uses the x delimiter because the text
    // contains a parenthesis followed by a quote, which would end a plain raw string.
    const Case cases[] = {
        {RequireDiskSourceConfigRequest{"r-1", "d-1",
                                        vyr::RequireConfigReason::CONNECTION_ESTABLISHED},
         "require-disk-source-config",
         R"({"daemon-id":"d-1","reason":"CONNECTION_ESTABLISHED","source-replication-id":"r-1"})"},
        {RequireDiskTargetConfigRequest{"/dev/x", "d-1", vyr::RequireConfigReason::NO_CONFIG},
         "require-disk-target-config",
         R"({"daemon-id":"d-1","disk-path":"/dev/x","reason":"NO_CONFIG"})"},
        {RequireDiskSourceProxyConfigRequest{"r-1", "p-1",
                                             vyr::RequireConfigReason::ENCRYPTION_FAILED},
         "require-disk-source-proxy-config",
         R"({"proxy-id":"p-1","reason":"ENCRYPTION_FAILED","source-replication-id":"r-1"})"},
        {RequireDiskTargetProxyConfigRequest{"", "", vyr::RequireConfigReason::CONNECTION_LOST},
         "require-disk-target-proxy-config",
         R"({"proxy-id":"","reason":"CONNECTION_LOST","source-replication-id":""})"},
        {RequireTargetQuotaRequest{"d-1", "q-1", 18446744073709551615ull}, "require-target-quota",
         R"({"daemon-id":"d-1","quota-id":"q-1","quota-size":18446744073709551615})"},
        {SourceHostConfigureRequest{"h-1", "d-1", "r-1"}, "source-host-configure",
         R"({"daemon-id":"d-1","source-host-id":"h-1","source-replication-id":"r-1"})"},
        {OnRestorePointCreatedRequest{kUuid, "pt-1", kTime}, "on-restore-point-created",
         R"({"point-id":"pt-1","target-disk-uuid":"0c4d1f1e-7a57-4d2b-9c1e-2f0d6c0b9a11",)"
         R"("timestamp":"2025-03-01T13:05:09+00:00"})"},
        {OnSwitchSourceProxyCompleteRequest{"r-1", "p-0"}, "on-switch-source-proxy-complete",
         R"({"ex-proxy-id":"p-0","source-replication-id":"r-1"})"},
        {OnFirstSyncCompletedRequest{"r-1", static_cast<vyr::FirstSyncState>(5)},
         "on-first-sync-completed", R"x({"source-replication-id":"r-1","state":"Unknown(5)"})x"},
        {OnVmConfigSaveCompleteRequest{"pt-1", kUuid, std::nullopt}, "on-vm-config-save-complete",
         R"({"point-id":"pt-1","target-disk-uuid":"0c4d1f1e-7a57-4d2b-9c1e-2f0d6c0b9a11"})"},
        {OnVmConfigSaveCompleteRequest{"pt-1", kUuid, error}, "on-vm-config-save-complete",
         R"({"error":{"category":"zqk","code":4026531847,"msg":["Failed to create restore point",)"
         R"("Timeout exceeded"]},"point-id":"pt-1","target-disk-uuid":"0c4d1f1e-7a57-4d2b-9c1e-2f0d6c0b9a11"})"},
        {OnErrorOccurredRequest{kTime, error, context}, "on-error-occured",
         R"({"context":{"component":"MANAGEMENT_SERVER","node":"PROXY","source-replication-id":"r-1",)"
         R"("target-disk-uuid":"0c4d1f1e-7a57-4d2b-9c1e-2f0d6c0b9a11"},"error":{"category":"zqk",)"
         R"("code":4026531847,"msg":["Failed to create restore point","Timeout exceeded"]},)"
         R"("time":"2025-03-01T13:05:09+00:00"})"},
        {OnDeviceNotificationRequest{OnDeviceNotificationRequest::NotificationType::Net},
         "on-device-notification", R"({"notification-type":"Net"})"},
        {OnDeviceNotificationRequest{}, "on-device-notification",
         R"({"notification-type":"Disk"})"},
    };
    for (const Case& c : cases) {
        // The type name is added to the failure message because several cases differ only in their
        // values.
        EXPECT_EQ(Written(c.event), c.expected) << c.type;
        EXPECT_EQ(GetEventTypeName(c.event), c.type);
    }
}

// The node is not optional, so even a default context writes it. The last two cases use the first
// number past each table, 2 for the node and 5 for the component, and expect the message of the
// exception in place of JSON.
TEST_F(CoordinatorEventsJson, ErrorContextWritesOnlyWhatIsSet) {
    struct Case {
        ErrorContext context;
        std::string expected;
    };
    const Case cases[] = {
        {ErrorContext{}, R"({"node":"DAEMON"})"},
        {ErrorContext{vyr::VyrNode::DAEMON, std::nullopt, "r-1", std::nullopt},
         R"({"node":"DAEMON","source-replication-id":"r-1"})"},
        {ErrorContext{vyr::VyrNode::PROXY, std::nullopt, std::nullopt, kUuid},
         R"({"node":"PROXY","target-disk-uuid":"0c4d1f1e-7a57-4d2b-9c1e-2f0d6c0b9a11"})"},
        {ErrorContext{static_cast<vyr::VyrNode>(2)}, "invalid array<T, N> subscript"},
        {ErrorContext{vyr::VyrNode::DAEMON, static_cast<vyr::VyrComponent>(5)},
         "invalid array<T, N> subscript"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Written(c.context), c.expected);
    }
}

// Unlike the first sync state, these enumerations have no fallback text. Six reasons are numbered
// 0 to 5, so 6 is the first that fails, and 7 fails as well; the notification type has two names
// and fails at 2.
TEST_F(CoordinatorEventsJson, ValuesPastTheirTablesCannotBeWritten) {
    const EventVariant events[] = {
        RequireDiskSourceConfigRequest{"r", "d", static_cast<vyr::RequireConfigReason>(7)},
        RequireDiskTargetConfigRequest{"p", "d", static_cast<vyr::RequireConfigReason>(6)},
        OnDeviceNotificationRequest{static_cast<OnDeviceNotificationRequest::NotificationType>(2)},
    };
    for (const EventVariant& event : events) {
        EXPECT_EQ(Written(event), "invalid array<T, N> subscript") << event.index();
    }
}

// Becomes a record only by throwing, which leaves the variant it is emplaced into without a value.
struct FailingSource {
    operator RequireDiskSourceConfigRequest() const { throw std::runtime_error("no record"); }
};

TEST_F(CoordinatorEventsJson, AnEventWithoutAValueFails) {
    EventVariant event = OnDeviceNotificationRequest{};
    // The variant destroys the notification it holds before it builds the new record, so the
    // throwing conversion leaves nothing to fall back on.
    EXPECT_THROW(event.emplace<RequireDiskSourceConfigRequest>(FailingSource{}),
                 std::runtime_error);
    // An assertion that stops the test, since the two checks below mean something only for a
    // variant without a value.
    ASSERT_TRUE(event.valueless_by_exception());
    EXPECT_THROW(GetEventTypeName(event), std::bad_variant_access);
    EXPECT_THROW(static_cast<void>(nlohmann::json(event)), std::bad_variant_access);
}

}  // namespace
