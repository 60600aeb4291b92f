/*
 * Runs a Coordinator against an EventStorage and checks what each operation leaves in the storage
 * and in the captured log. Operations() is the shared table: each row pairs a call with the
 * storing mode, request type, JSON arguments and log line expected of it, and four of the tests
 * walk it row by row. Two of those build a fresh storage per row, so event ids start again at 1;
 * the other two use the storage and coordinator of the base fixture. The remaining tests cover the
 * time kept for a repeated error, the lines logged at construction and destruction, and the
 * process-wide registration.
 */
#include "events/coordinator.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "contracts/coordinator-events-json.h"
#include "contracts/json-test-support.h"
#include "events/test-support.h"
#include "threading/test-log-capture.h"

namespace vyr::events {
namespace {

namespace cc = VYR::CoordinatorContracts;
using namespace std::chrono_literals;
using testing::Id;
using testing::Ids;
using testing::kDisk;

// 2025-03-01T13:05:09Z
const Datetime kTime{testing::kFakeStart};
// The two messages stay separate strings in the request's JSON array but are joined by a comma in
// the log line: "generic-138: Transmitter stream: connect, timed out".
const ExceptionInfo kError{"generic", 138, {"Transmitter stream: connect", "timed out"}};

class CoordinatorTest : public testing::CoordinatorStorageTest {
protected:
    // nlohmann::json keeps object keys sorted and dump() adds no spaces, so the expected strings
    // in the table list their keys alphabetically, whatever the field order of the request type.
    std::string Args(const EventPtr& event) const { return nlohmann::json(event->request).dump(); }

    // The expected JSON times end in +00:00, so the zone is fixed instead of being taken from the
    // machine.
    contracts::test::ScopedTimeZone zone{"UTC"};
};

// What a repeated call leaves behind: kPlain keeps both events, kUnique keeps the newer one, and
// kOwned does the same but also removes it once its owner is dropped. Coordinator's own AddMode is
// private, hence a separate enumeration.
enum class Mode { kPlain, kUnique, kOwned };

struct Operation {
    const char* label;
    // Each row returns an owner, empty for the void operations, so the tests can call them all
    // alike.
    std::function<EventOwner(ICoordinator&)> call;
    Mode mode;
    std::string type;
    std::string args;
    int level;
    // The whole expected line; the failing-add test also cuts the bracketed tag out of it.
    std::string line;
};

std::vector<Operation> Operations() {
    // Wraps a void operation so that it fits the signature of Operation::call.
    auto none = [](auto f) {
        return [f](ICoordinator& c) {
            f(c);
            return EventOwner();
        };
    };
    // The component "guest-1" appears as daemon-id or proxy-id, depending on the request. The
    // quota row uses 1 << 40 = 1099511627776, which does not fit in 32 bits, so a narrowed size
    // would show up in both the JSON and the log line.
    return {
        {"requireDiskTargetConfig", none([](ICoordinator& c) {
             // The raw string holds a single backslash; it is doubled by JSON escaping in the
             // arguments but stays single in the log line.
             c.requireDiskTargetConfig(R"(D:\disk)", RequireConfigReason::CONNECTION_LOST);
         }),
         Mode::kUnique, "require-disk-target-config",
         R"({"daemon-id":"guest-1","disk-path":"D:\\disk","reason":"CONNECTION_LOST"})", kLogInfo,
         R"([Coordinator::requireDiskTargetConfig]: diskPath: D:\disk, reason: CONNECTION_LOST)"},
        {"requireDiskSourceConfig",
         [](ICoordinator& c) {
             return c.requireDiskSourceConfig("r-1", RequireConfigReason::NO_CONFIG);
         },
         Mode::kOwned, "require-disk-source-config",
         R"({"daemon-id":"guest-1","reason":"NO_CONFIG","source-replication-id":"r-1"})", kLogInfo,
         "[Coordinator::requireDiskSourceConfig]: replicationId: r-1, reason: NO_CONFIG"},
        {"requireDiskSourceProxyConfig",
         [](ICoordinator& c) {
             return c.requireDiskSourceProxyConfig("r-1",
                                                   RequireConfigReason::CONNECTION_ESTABLISHED);
         },
         Mode::kOwned, "require-disk-source-proxy-config",
         R"({"proxy-id":"guest-1","reason":"CONNECTION_ESTABLISHED","source-replication-id":"r-1"})",
         kLogInfo,
         "[Coordinator::requireDiskSourceProxyConfig]: replicationId: r-1, reason: "
         "CONNECTION_ESTABLISHED"},
        {"requireDiskTargetProxyConfig",
         [](ICoordinator& c) {
             // The replication id is expected under source-replication-id here too, although the
             // operation concerns the target's proxy.
             return c.requireDiskTargetProxyConfig("r-2",
                                                   RequireConfigReason::REMOTE_NODE_DISABLED);
         },
         Mode::kOwned, "require-disk-target-proxy-config",
         R"({"proxy-id":"guest-1","reason":"REMOTE_NODE_DISABLED","source-replication-id":"r-2"})",
         kLogInfo,
         "[Coordinator::requireDiskTargetProxyConfig]: replicationId: r-2, reason: "
         "REMOTE_NODE_DISABLED"},
        {"requireTargetQuota",
         none([](ICoordinator& c) { c.requireTargetQuota("q-1", 1ull << 40); }), Mode::kPlain,
         "require-target-quota",
         R"({"daemon-id":"guest-1","quota-id":"q-1","quota-size":1099511627776})", kLogInfo,
         "[Coordinator::requireTargetQuota]: daemonId: guest-1, quotaId: q-1, quotaSize: "
         "1099511627776"},
        {"onRestorePointCreated",
         none([](ICoordinator& c) { c.onRestorePointCreated(kDisk, "pt-1", kTime); }), Mode::kPlain,
         "on-restore-point-created",
         R"({"point-id":"pt-1","target-disk-uuid":"0c4d1f1e-7a57-4d2b-9c1e-2f0d6c0b9a11",)"
         R"("timestamp":"2025-03-01T13:05:09+00:00"})",
         kLogInfo,
         "[Coordinator::onRestorePointCreated]: diskId: 0c4d1f1e-7a57-4d2b-9c1e-2f0d6c0b9a11, "
         "pointId: pt-1, "
         "timestamp: 2025-03-01T13:05:09.000Z"},
        {"onVmConfigSaveComplete",
         none([](ICoordinator& c) { c.onVmConfigSaveComplete("pt-1", kDisk); }), Mode::kPlain,
         "on-vm-config-save-complete",
         R"({"point-id":"pt-1","target-disk-uuid":"0c4d1f1e-7a57-4d2b-9c1e-2f0d6c0b9a11"})",
         kLogInfo,
         "[Coordinator::onVmConfigSaveComplete]: pointId: pt-1, diskId: "
         "0c4d1f1e-7a57-4d2b-9c1e-2f0d6c0b9a11"},
        {"onSwitchSourceProxyComplete",
         none([](ICoordinator& c) { c.onSwitchSourceProxyComplete("r-1", "p-0"); }), Mode::kPlain,
         "on-switch-source-proxy-complete",
         R"({"ex-proxy-id":"p-0","source-replication-id":"r-1"})", kLogInfo,
         "[Coordinator::onSwitchSourceProxyComplete]: replicationId: r-1, ex-proxyId: p-0"},
        {"sourceHostConfigure", none([](ICoordinator& c) { c.sourceHostConfigure("h-1", "r-1"); }),
         Mode::kPlain, "source-host-configure",
         R"({"daemon-id":"guest-1","source-host-id":"h-1","source-replication-id":"r-1"})",
         kLogInfo, "[Coordinator::sourceHostConfigure]: hostId: h-1, replicationId: r-1"},
        {"onFirstSyncCompleted",
         none([](ICoordinator& c) { c.onFirstSyncCompleted("r-1", FirstSyncState::SUCCEED); }),
         Mode::kPlain, "on-first-sync-completed",
         R"({"source-replication-id":"r-1","state":"SUCCEED"})", kLogInfo,
         "[Coordinator::onFirstSyncCompleted]: sourceReplicationId: r-1, state: SUCCEED"},
        {"onErrorOccurred for a replication", none([](ICoordinator& c) {
             // The literal selects the string alternative of the subject, so the context has
             // source-replication-id and no key at all for the disk.
             c.onErrorOccurred(kError, kTime,
                               {VyrNode::DAEMON, VyrComponent::SOURCE_REPLICATOR, "r-1"});
         }),
         Mode::kUnique, "on-error-occured",
         R"({"context":{"component":"SOURCE_REPLICATOR","node":"DAEMON","source-replication-id":"r-1"},)"
         R"("error":{"category":"generic","code":138,"msg":["Transmitter stream: connect","timed out"]},)"
         R"("time":"2025-03-01T13:05:09+00:00"})",
         kLogError,
         "[Coordinator::onErrorOccurred]: error: generic-138: Transmitter stream: connect, timed "
         "out, node: DAEMON, "
         "component: SOURCE_REPLICATOR, replicationId: r-1"},
        {"onErrorOccurred for a disk", none([](ICoordinator& c) {
             // With a Uuid as the subject it is the other way round: target-disk-uuid is present
             // and the replication key is left out.
             c.onErrorOccurred(kError, kTime,
                               {VyrNode::PROXY, VyrComponent::TARGET_REPLICATOR, kDisk});
         }),
         Mode::kUnique, "on-error-occured",
         R"({"context":{"component":"TARGET_REPLICATOR","node":"PROXY",)"
         R"("target-disk-uuid":"0c4d1f1e-7a57-4d2b-9c1e-2f0d6c0b9a11"},)"
         R"("error":{"category":"generic","code":138,"msg":["Transmitter stream: connect","timed out"]},)"
         R"("time":"2025-03-01T13:05:09+00:00"})",
         kLogError,
         "[Coordinator::onErrorOccurred]: error: generic-138: Transmitter stream: connect, timed "
         "out, node: PROXY, "
         "component: TARGET_REPLICATOR, targetDiskUuid: 0c4d1f1e-7a57-4d2b-9c1e-2f0d6c0b9a11"},
        {"onBlockDeviceNotification",
         none([](ICoordinator& c) { c.onBlockDeviceNotification("unspecified"); }), Mode::kPlain,
         "on-device-notification", R"({"notification-type":"Disk"})", kLogInfo,
         "[Coordinator::onBlockDeviceNotification]: Sending disk notification: unspecified"},
        {"onNetworkDeviceNotification",
         none([](ICoordinator& c) { c.onNetworkDeviceNotification("eth0 is up"); }), Mode::kPlain,
         "on-device-notification", R"({"notification-type":"Net"})", kLogInfo,
         "[Coordinator::onNetworkDeviceNotification]: Sending net notification: eth0 is up"},
    };
}

TEST_F(CoordinatorTest, EachOperationStoresItsRequestAndLogsItsLine) {
    for (const Operation& op : Operations()) {
        SCOPED_TRACE(op.label);
        auto store = EventStorage::Create(config, timers, clock.Function());
        Coordinator target(store, "guest-1", clock.Function());
        // The constructor logs a line that starts with "[Coordinator::" too, so the log is cleared
        // after it, or the exact comparison below would see two lines.
        vyr::testing::ClearLog();
        // The owner must outlive the TakePending call: dropping it earlier would withdraw an owned
        // event.
        EventOwner owner = op.call(target);
        EXPECT_EQ(static_cast<bool>(owner), op.mode == Mode::kOwned);
        // After id 0 with a count of 0 means every stored event, without a limit.
        const EventList stored = store->TakePending(0, 0);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(cc::GetEventTypeName(stored[0]->request), op.type);
        EXPECT_EQ(Args(stored[0]), op.args);
        // Holds for the error rows through the time they pass in, and for the others through the
        // clock, which has not moved yet.
        EXPECT_EQ(stored[0]->createdAt, kTime);
        EXPECT_EQ(vyr::testing::LogLines(op.level, "[Coordinator::"),
                  std::vector<std::string>{op.line});
    }
}

// Each operation twice with the same arguments, the clock moving on in between.
TEST_F(CoordinatorTest, EachOperationAddsPlainlyUniquelyOrOwned) {
    for (const Operation& op : Operations()) {
        SCOPED_TRACE(op.label);
        auto store = EventStorage::Create(config, timers, clock.Function());
        Coordinator target(store, "guest-1", clock.Function());
        EventOwner first = op.call(target);
        // The two calls now differ in creation time, which must not stop the second from counting
        // as a repeat.
        clock.Advance(1s);
        EventOwner second = op.call(target);
        // Both owners are still held here, so the ids show the effect of the add mode alone.
        const Id stored = Ids(store->TakePending(0, 0));
        switch (op.mode) {
            case Mode::kPlain:
                EXPECT_EQ(stored, (Id{1, 2}));
                break;
            case Mode::kUnique:
            case Mode::kOwned:
                // The replacement gets a new id instead of taking over id 1, so a reader that has
                // already seen 1 still receives it.
                EXPECT_EQ(stored, (Id{2}));
                break;
        }
        first = EventOwner();  // its event was replaced: nothing happens
        EXPECT_EQ(Ids(store->TakePending(0, 0)), stored);
        // For an owned row this withdraws event 2 and empties the storage; for the other rows the
        // owner was empty, so their events must remain.
        second = EventOwner();
        EXPECT_EQ(store->TakePending(0, 0).empty(), op.mode == Mode::kOwned);
    }
}

TEST_F(CoordinatorTest, AnErrorKeepsTheTimeOfItsLatestReport) {
    // 90 seconds on, expressed in ticks: 13:05:09 becomes 13:06:39.
    const Datetime later{kTime.ticks + 90 * Datetime::kTicksPerSecond};
    const ErrorOrigin origin{VyrNode::DAEMON, VyrComponent::SOURCE_REPLICATOR, "r-1"};
    coordinator->onErrorOccurred(kError, kTime, origin);
    coordinator->onErrorOccurred(kError, later, origin);
    const EventList stored = storage->TakePending(0, 0);
    // The reports differ in time alone, so they count as the same error and the second replaces
    // the first.
    ASSERT_EQ(Ids(stored), (Id{2}));
    EXPECT_EQ(stored[0]->createdAt, later);
    // The time is kept twice, as the event's creation time and inside the request, and both must
    // move on.
    EXPECT_EQ(std::get<cc::OnErrorOccurredRequest>(stored[0]->request).time, later);
}

TEST_F(CoordinatorTest, WithoutItsStorageEveryOperationDoesNothing) {
    // The coordinator holds only a weak pointer, so this leaves it alive without a storage.
    storage.reset();
    vyr::testing::ClearLog();
    for (const Operation& op : Operations()) {
        SCOPED_TRACE(op.label);
        EXPECT_FALSE(op.call(*coordinator));
    }
    // Checks the whole log, not just lines with the coordinator's prefix: neither the operation's
    // line nor a warning may appear.
    EXPECT_TRUE(vyr::testing::CapturedLog().Lines().empty());
}

TEST_F(CoordinatorTest, AFailingAddIsLoggedAsAWarningAndSwallowed) {
    // Makes the configured count unreadable, so that adding to the storage throws "count is not
    // set".
    config->FailCount(true);
    for (const Operation& op : Operations()) {
        SCOPED_TRACE(op.label);
        vyr::testing::ClearLog();
        EventOwner owner;
        EXPECT_NO_THROW(owner = op.call(*coordinator));
        EXPECT_FALSE(owner);
        // Keeps the tag up to and including the bracket, for example
        // "[Coordinator::requireTargetQuota]"; the warning has no colon after it, unlike the
        // normal line.
        const std::string name = std::string(op.line, 0, op.line.find("]:") + 1);
        // The operation's normal line is still logged before the add fails, but at another level,
        // so this filter passes over it.
        EXPECT_EQ(vyr::testing::LogLines(kLogWarning, "[Coordinator::"),
                  std::vector<std::string>{name + " count is not set"});
    }
    // No row may leave an event behind after its failure.
    EXPECT_TRUE(storage->TakePending(0, 0).empty());
}

TEST_F(CoordinatorTest, ConstructionAndDestructionAreLogged) {
    // Drops the fixture's coordinator, which must be the last reference for the destructor to run
    // here.
    coordinator.reset();
    EXPECT_EQ(vyr::testing::LogLines(kLogInfo, "[Coordinator::"),
              (std::vector<std::string>{"[Coordinator::~Coordinator] component: guest-1"}));
    Coordinator other(storage, "guest-2");
    // Takes the latest match, since the log may hold constructor lines from before.
    EXPECT_EQ(vyr::testing::LogLines(kLogInfo, "[Coordinator::Coordinator]").back(),
              "[Coordinator::Coordinator] component: guest-2");
}

TEST_F(CoordinatorTest, TheProcessWideCoordinatorMustBeRegistered) {
    // The slot is shared by the whole process, so the test first makes sure that no earlier
    // registration is left in it.
    ASSERT_EQ(Coordinator::Register(nullptr), nullptr);
    try {
        Coordinator::Instance();
        // Reached only if Instance() returned; EXPECT_THROW would not allow the message to be
        // compared.
        FAIL() << "no coordinator is registered";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Coordinator has not been inited");
    }
    Coordinator::Register(coordinator);
    EXPECT_EQ(Coordinator::Instance(), coordinator);
    // Hands back the registered coordinator and empties the slot again, so later tests in the
    // process don't find this one.
    EXPECT_EQ(Coordinator::Register(nullptr), coordinator);
    EXPECT_THROW(Coordinator::Instance(), RuntimeException);
}

}  // namespace
}  // namespace vyr::events
