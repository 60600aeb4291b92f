/*
 * Runs the client against a coordinator backed by an event storage and a hand-set clock, then
 * judges it by two visible effects: the events still pending in the storage and the lines Discard
 * logs. Requests go through the client to the coordinator, which stores an event; discards,
 * established requests and the client's destruction withdraw it again. Reading with TakePending
 * leaves the events where they are, so a test can look at the same storage repeatedly. Tests that
 * need another coordinator, or none, build their own client beside the fixture's.
 */
#include "events/coordinator-client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "events/test-support.h"
#include "threading/test-log-capture.h"

namespace vyr::events {
namespace {

namespace cc = VYR::CoordinatorContracts;
using namespace std::chrono_literals;
using testing::Id;
using testing::Ids;
using testing::kDisk;
using Reason = RequireConfigReason;

class CoordinatorClientTest : public testing::CoordinatorStorageTest {
protected:
    // An early return in Discard logs nothing, so the number of lines tells how many discards
    // really removed entries.
    std::vector<std::string> DiscardLines() const {
        return vyr::testing::LogLines(kLogInfo, "[CoordinatorClient::Discard]");
    }
    // Names the types of the pending events in storage order, which the tests compare with the
    // order of the calls.
    std::vector<std::string> Types() const {
        std::vector<std::string> types;
        for (const EventPtr& event : storage->TakePending(0, 0)) {
            types.emplace_back(cc::GetEventTypeName(event->request));
        }
        return types;
    }

    // Initialised after the base class, whose coordinator and clock it takes. Sharing that clock
    // lets a test choose the insertion stamps and the discard times.
    std::shared_ptr<CoordinatorClient> client = std::make_shared<CoordinatorClient>(
        std::make_shared<CoordinatorClientSettings>(VyrNode::DAEMON,
                                                    VyrComponent::SOURCE_REPLICATOR, coordinator),
        clock.Function());
};

// Follows one replication through two lost connections and a re-established one, watching storage
// and queue side by side because they can hold different counts.
TEST_F(CoordinatorClientTest, AnEstablishedConnectionDiscardsTheOlderRequestsOfItsKind) {
    client->requireDiskSourceConfig("r-1", Reason::CONNECTION_LOST);  // 13:05:09.000
    clock.Advance(250ms);
    client->requireDiskSourceConfig("r-1",
                                    Reason::CONNECTION_LOST);  // replaces the first one's event
    EXPECT_EQ(Ids(storage->TakePending(0, 0)), (Id{2}));
    clock.Advance(250ms);
    client->requireDiskSourceConfig("r-1", Reason::CONNECTION_ESTABLISHED);
    // Two entries are reported although one event was pending: the queue counts requests, and the
    // first entry's event had already been replaced. The range runs from the first stamp, 09.000,
    // to the second, 09.250; the discard itself came at 09.500.
    EXPECT_EQ(
        DiscardLines(),
        (std::vector<std::string>{
            "[CoordinatorClient::Discard] [r-1] Removed 2 elements from 'requireDiskSourceConfig' "
            "request queue, inserted from 2025-03-01T13:05:09.000Z to 2025-03-01T13:05:09.250Z"}));
    // The older requests were discarded before the new one was queued, so event 3 survives. In the
    // reverse order it would have been withdrawn with them.
    const EventList stored = storage->TakePending(0, 0);
    ASSERT_EQ(Ids(stored), (Id{3}));
    EXPECT_EQ(std::get<cc::RequireDiskSourceConfigRequest>(stored[0]->request).reason,
              Reason::CONNECTION_ESTABLISHED);
    // The lone established request is what the replicator waits on: a discard keeps it.
    client->discardDiskSourceConfig("r-1");
    EXPECT_EQ(Ids(storage->TakePending(0, 0)), (Id{3}));
    // Still the one line from before: keeping the lone request returns before anything is logged.
    EXPECT_EQ(DiscardLines().size(), 1u);
    // Destroying the client withdraws it.
    client.reset();
    EXPECT_TRUE(storage->TakePending(0, 0).empty());
}

// Crosses the three queues with five states a queue can be in. The expectations are the same for
// each queue, since the queues differ only in their name and in the coordinator method behind
// them.
TEST_F(CoordinatorClientTest, DiscardTakesEveryPendingRequestOfItsQueueButALoneEstablishedOne) {
    struct Queue {
        const char* name;
        const char* type;
        std::function<void(ICoordinatorClient&, const std::string&, Reason)> require;
        std::function<void(ICoordinatorClient&, const std::string&)> discard;
    };
    // Each row ties a queue's require call to its discard call. A mix-up of queues inside the
    // client would show as events left over or as a wrong queue name in the log.
    const Queue queues[] = {
        {"requireDiskSourceProxyConfig", "require-disk-source-proxy-config",
         [](ICoordinatorClient& c, const std::string& r, Reason n) {
             c.requireDiskSourceProxyConfig(r, n);
         },
         [](ICoordinatorClient& c, const std::string& r) { c.discardDiskSourceProxyConfig(r); }},
        {"requireDiskTargetProxyConfig", "require-disk-target-proxy-config",
         [](ICoordinatorClient& c, const std::string& r, Reason n) {
             c.requireDiskTargetProxyConfig(r, n);
         },
         [](ICoordinatorClient& c, const std::string& r) { c.discardDiskTargetProxyConfig(r); }},
        {"requireDiskSourceConfig", "require-disk-source-config",
         [](ICoordinatorClient& c, const std::string& r, Reason n) {
             c.requireDiskSourceConfig(r, n);
         },
         [](ICoordinatorClient& c, const std::string& r) { c.discardDiskSourceConfig(r); }},
    };
    struct Pending {
        const char* replication;
        Reason reason;
    };
    struct Case {
        const char* label;
        std::vector<Pending> pending;
        std::chrono::milliseconds clockAtDiscard;  // against the last insertion
        std::size_t left;                          // events still stored afterwards
        std::string line;                          // "" when nothing is logged
    };
    // The two-request case discards at 09.100, the very stamp of its second entry, and so covers
    // the rule that equal times count as older. The last case moves the clock back 1 ms, from
    // 09.000 to 08.999, so its entry is newer than the discard and stays.
    const Case cases[] = {
        {"empty queue", {}, 0ms, 0, ""},
        {"lone established request", {{"r-1", Reason::CONNECTION_ESTABLISHED}}, 10ms, 1, ""},
        {"lone other request",
         {{"r-1", Reason::NO_CONFIG}},
         10ms,
         0,
         "[CoordinatorClient::Discard] [r-9] Removed 1 element from '%Q' request queue, inserted "
         "at "
         "2025-03-01T13:05:09.000Z"},
        {"requests of several replications",
         {{"r-1", Reason::CONNECTION_LOST}, {"r-2", Reason::ENCRYPTION_FAILED}},
         0ms,
         0,
         "[CoordinatorClient::Discard] [r-9] Removed 2 elements from '%Q' request queue, inserted "
         "from "
         "2025-03-01T13:05:09.000Z to 2025-03-01T13:05:09.100Z"},
        {"an entry stamped after the discard's time stays",
         {{"r-1", Reason::NO_CONFIG}},
         -1ms,
         1,
         ""},
    };
    for (const Queue& queue : queues) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(queue.name) + ": " + c.label);
            vyr::testing::ClearLog();
            clock.Set(testing::kFakeStart);
            // Each case gets its own store and client, so nothing left by an earlier case is
            // counted here.
            auto store = EventStorage::Create(config, timers, clock.Function());
            auto target = std::make_shared<CoordinatorClient>(
                std::make_shared<CoordinatorClientSettings>(
                    VyrNode::DAEMON, VyrComponent::SOURCE_REPLICATOR,
                    std::make_shared<Coordinator>(store, "guest-1")),
                clock.Function());
            for (std::size_t i = 0; i < c.pending.size(); ++i) {
                // Request i is stamped i * 100 ms after the start, so the second one lands at
                // 13:05:09.100.
                clock.Set(testing::kFakeStart +
                          static_cast<std::int64_t>(i) * 100 * Datetime::kTicksPerMillisecond);
                queue.require(*target, c.pending[i].replication, c.pending[i].reason);
            }
            // Requests of different replications do not replace each other's events, so here
            // events and requests match in number.
            EXPECT_EQ(store->TakePending(0, 0).size(), c.pending.size());
            clock.Advance(c.clockAtDiscard);
            // Drops whatever the requests logged, leaving the output of the discard alone.
            vyr::testing::ClearLog();
            // r-9 raised none of the requests, yet they are removed: the argument ends up in the
            // log line and selects nothing.
            queue.discard(*target, "r-9");
            const EventList left = store->TakePending(0, 0);
            EXPECT_EQ(left.size(), c.left);
            for (const EventPtr& event : left) {
                EXPECT_EQ(cc::GetEventTypeName(event->request), queue.type);
            }
            std::string line = c.line;
            // One expected line serves all three queues: %Q is replaced by the name of the queue
            // under test.
            if (const auto at = line.find("%Q"); at != std::string::npos) {
                line.replace(at, 2, queue.name);
            }
            // Comparing the whole list also proves that no second line was written, and that the
            // silent cases wrote none.
            EXPECT_EQ(vyr::testing::LogLines(kLogInfo, "[CoordinatorClient::Discard]"),
                      line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line});
            target.reset();  // whatever was kept is withdrawn now
            EXPECT_TRUE(store->TakePending(0, 0).empty());
        }
    }
}

// The same replication id is used in all three queues, so a discard that reached past its own
// queue would lose a second event.
TEST_F(CoordinatorClientTest, TheQueuesAreSeparate) {
    client->requireDiskSourceProxyConfig("r-1", Reason::NO_CONFIG);
    client->requireDiskTargetProxyConfig("r-1", Reason::NO_CONFIG);
    client->requireDiskSourceConfig("r-1", Reason::NO_CONFIG);
    client->discardDiskTargetProxyConfig("r-1");
    EXPECT_EQ(Types(), (std::vector<std::string>{"require-disk-source-proxy-config",
                                                 "require-disk-source-config"}));
    // The two queues the discard did not touch still hold their owners, and destroying the client
    // releases them.
    client.reset();
    EXPECT_TRUE(storage->TakePending(0, 0).empty());
}

// Two clients with different settings report into the same storage. Node and component in the
// stored context must come from the client that was called.
TEST_F(CoordinatorClientTest, ErrorsAreReportedInTheClientsOwnName) {
    auto proxy = std::make_shared<CoordinatorClient>(
        std::make_shared<CoordinatorClientSettings>(VyrNode::PROXY, VyrComponent::TARGET_REPLICATOR,
                                                    coordinator),
        clock.Function());
    const ExceptionInfo info{"gate", 1, {"Connection target is not recognized. No rule exists."}};
    // One second before the clock, so a report stamped with the current time instead of the given
    // one would fail.
    const Datetime earlier{testing::kFakeStart - Datetime::kTicksPerSecond};
    const std::error_code timedOut = std::make_error_code(std::errc::timed_out);
    struct Case {
        const char* label;
        std::function<void()> report;
        ExceptionInfo error;
        Datetime time;
        cc::ErrorContext context;
    };
    // The first two cases pass a time of their own; the third passes none and expects the client's
    // clock. Reading clock.Now() while the table is built is enough, because the clock is not
    // moved afterwards. Each context has either a replication or a disk set, depending on the
    // overload called.
    const Case cases[] = {
        {"with a target disk",
         [&] { proxy->onErrorOccurred(info, earlier, kDisk); },
         info,
         earlier,
         {VyrNode::PROXY, VyrComponent::TARGET_REPLICATOR, std::nullopt, kDisk}},
        {"with a replication",
         [&] { proxy->onErrorOccurred(info, earlier, std::string("r-1")); },
         info,
         earlier,
         {VyrNode::PROXY, VyrComponent::TARGET_REPLICATOR, "r-1", std::nullopt}},
        {"from an error code, now",
         [&] { client->onErrorOccurred(timedOut, "Transmitter stream: connect", "r-2"); },
         {"generic",
          // Generic codes leave the process in the peers' numbering: timed out is 138.
          138,
          {"Transmitter stream: connect", timedOut.message()}},
         clock.Now(),
         {VyrNode::DAEMON, VyrComponent::SOURCE_REPLICATOR, "r-2", std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Reports of earlier cases stay in the storage, so the check is for one more than before,
        // with the newest at the back.
        const std::uint64_t before = storage->TakePending(0, 0).size();
        c.report();
        const EventList stored = storage->TakePending(0, 0);
        // Must stop the test on a mismatch, because calling back() on an empty list is undefined.
        ASSERT_EQ(stored.size(), before + 1);
        const auto& request = std::get<cc::OnErrorOccurredRequest>(stored.back()->request);
        EXPECT_EQ(request.error, c.error);
        EXPECT_EQ(request.time, c.time);
        // The event's creation time follows the reported time, even when that lies in the past.
        EXPECT_EQ(stored.back()->createdAt, c.time);
        EXPECT_EQ(request.context.node, c.context.node);
        EXPECT_EQ(request.context.component, c.context.component);
        EXPECT_EQ(request.context.sourceReplicationId, c.context.sourceReplicationId);
        EXPECT_EQ(request.context.targetDiskUuid, c.context.targetDiskUuid);
    }
}

// Covers operations that bypass the client's queues, expecting one event from each, in call order.
TEST_F(CoordinatorClientTest, OtherOperationsAreForwarded) {
    client->requireDiskTargetConfig("D:", Reason::NO_CONFIG);
    client->requireTargetQuota("q-1", 5);
    client->onRestorePointCreated(kDisk, "pt-1", clock.Now());
    client->onVmConfigSaveComplete("pt-1", kDisk);
    client->onSwitchSourceProxyComplete("r-1", "p-0");
    client->sourceHostConfigure("h-1", "r-1");
    client->onFirstSyncCompleted("r-1", FirstSyncState::FAILED);
    EXPECT_EQ(Types(),
              (std::vector<std::string>{"require-disk-target-config", "require-target-quota",
                                        "on-restore-point-created", "on-vm-config-save-complete",
                                        "on-switch-source-proxy-complete", "source-host-configure",
                                        "on-first-sync-completed"}));
    // Passes over the first six events and takes one: the seventh, stored by the last call.
    const auto& sync =
        std::get<cc::OnFirstSyncCompletedRequest>(storage->TakePending(6, 1).front()->request);
    EXPECT_EQ(sync.sourceReplicationId, "r-1");
    EXPECT_EQ(sync.state, FirstSyncState::FAILED);
}

// A client whose settings hold no coordinator depends on the registered one. The fixture's client
// was given its own and keeps working without a registration.
TEST_F(CoordinatorClientTest, WithoutACoordinatorTheCallerGetsTheErrorAndNothingChanges) {
    ASSERT_EQ(Coordinator::Register(nullptr), nullptr);
    client->requireDiskSourceConfig("r-1", Reason::CONNECTION_LOST);
    auto orphan = std::make_shared<CoordinatorClient>(
        std::make_shared<CoordinatorClientSettings>(VyrNode::DAEMON,
                                                    VyrComponent::SOURCE_REPLICATOR, nullptr),
        clock.Function());
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    try {
        orphan->requireDiskSourceConfig("r-1", Reason::CONNECTION_ESTABLISHED);
        FAIL() << "no coordinator to report to";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Coordinator has not been inited");
    }
    // Plain forwarding calls look up the coordinator in the same way and fail alike.
    EXPECT_THROW(orphan->requireTargetQuota("q", 1), RuntimeException);
    // The registered coordinator is found at the time of the call.
    Coordinator::Register(coordinator);
    orphan->requireTargetQuota("q", 1);
    // The registration is process-wide, so it is undone here rather than left for later tests.
    Coordinator::Register(nullptr);
    // The first event comes from the fixture's client, the second from the orphan's successful
    // retry; its two failed calls stored nothing.
    EXPECT_EQ(Types(),
              (std::vector<std::string>{"require-disk-source-config", "require-target-quota"}));
}

// With the storage gone a request yields an empty owner, and Require returns before queueing it.
// The discard then finds an empty queue; an entry without an event would have been logged as one
// removed element.
TEST_F(CoordinatorClientTest, RequestsThatStoredNothingAreNotQueued) {
    storage.reset();
    client->requireDiskSourceConfig("r-1", Reason::CONNECTION_LOST);
    client->discardDiskSourceConfig("r-1");
    EXPECT_TRUE(DiscardLines().empty());
}

}  // namespace
}  // namespace vyr::events
