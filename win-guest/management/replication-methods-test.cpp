/*
 * Tests the replication methods at two levels. The first fixture runs handlers directly on a
 * manual executor with manual timers and fake replications, so that a test decides when work
 * advances and can inspect a half-finished request. The second posts JSON with curl to a real
 * management server over loopback TCP, with real threads behind it. Both build a real replicator
 * pool whose transports are recording fakes, and both save the process-wide configuration and
 * restore it in TearDown, since tests change it.
 */
#include "win-guest/management/replication-methods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/async-timers.h"
#include "async/test-executors.h"
#include "crypto/test-pki.h"
#include "guest/disk/replication-storage.h"
#include "guest/disk/replicator-pool.h"
#include "guest/disk/replicator-test-support.h"
#include "guest/disk/short-term-ticker.h"
#include "guest/disk/source-proxy-test-support.h"
#include "guest/volume/volume-replicator-test-support.h"
#include "guest/disk/restore-point-creator.h"
#include "platform/temp-dir-test-util.h"
#include "service/config-impl.h"
#include "threading/test-log-capture.h"
#include "threading/thread-pool-executor.h"
#include "transport/management/management-test-support.h"
#include "transport/socket-test-support.h"
#include "win-guest/management/management-server.h"
#include "win-guest/management/management-session-components.h"

namespace vyr::win_guest::replication_methods_test {

using guest::testing::FakeReplicator;
using guest::testing::Journal;
using Components = std::shared_ptr<const ManagementSessionComponents>;
using Json = nlohmann::json;

// What a handler's task leaves behind for the test. It is shared between the two, because the task
// may still be suspended when the test looks at it.
template <class Handler>
struct Outcome {
    // Set for success and failure alike; false means that the task is still waiting for something.
    bool ended = false;
    std::optional<typename Handler::Response> response;
    std::exception_ptr error;
    // The root of the task's interruption, with which a test can stop one request the way a server
    // shutdown would.
    InterruptionContextRef interruption;

    // The texts of the error, outermost first.
    std::vector<std::string> Error() const {
        // The placeholder keeps the list non-empty, so a failure message can call front() even
        // when there was no error.
        return error ? ExceptionInfo::FromException(error).msg : std::vector<std::string>{"(none)"};
    }
};

// Wraps a handler so that its result or exception ends up in the outcome instead of leaving the
// detached task. The components are taken by value, so the reference given to the handler stays
// valid across its suspensions.
template <class Handler>
AsyncTask<Unit> Execute(std::shared_ptr<Outcome<Handler>> outcome, Components components,
                        typename Handler::Request request) {
    try {
        outcome->response = co_await Handler::Execute(*components, std::move(request));
    } catch (...) {
        outcome->error = std::current_exception();
    }
    // Set last, after either path, so that a test seeing it also sees the response or the error.
    outcome->ended = true;
}

// The transport replicators the pool makes for the replications it builds: recording ones, so
// that a replication runs without a next node.
class Transports {
public:
    // The maker captures a raw pointer to this object, which must therefore stay alive for as long
    // as the pool may build a transport. The recorded ids let a test prove that a rejected entry
    // never got this far.
    guest::TransportMaker Maker() {
        return [this](const std::string& id, std::shared_ptr<IReplicatorOwner>) {
            auto transport = std::make_shared<guest::testing::RecordingReplicator>();
            transport->name = id;
            // The server fixture runs the pool on two threads, so makers may be called at the same
            // time.
            std::lock_guard lock(mMutex);
            mMade.push_back(id);
            return guest::TransportReplicatorParts{transport, mAllocator};
        };
    }
    std::vector<std::string> Made() {
        std::lock_guard lock(mMutex);
        return mMade;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mMade;
    std::shared_ptr<guest::replicator_testing::FencedAllocator> mAllocator =
        std::make_shared<guest::replicator_testing::FencedAllocator>();
};

// An entry for a 64 MiB GPT disk whose one partition holds nothing replicated, so that the
// replication runs without a filter.
VyrGuestContracts::InitReplicatorEntry InitEntry(std::string id,
                                                 std::vector<std::string> addresses = {"10.0.0.5"}) {
    // Everything is derived from the id where it can be, so "r-2" gets the disk "disk-r-2" and the
    // connection "conn-r-2"; expected error texts below rely on this. Passing an empty address
    // list makes an entry that is refused for its missing target.
    VyrGuestContracts::InitReplicatorEntry entry;
    entry.replicationId = std::move(id);
    entry.config.connection.targetAddresses = std::move(addresses);
    entry.config.connection.targetPort = 33000;
    entry.config.connection.connectionId = "conn-" + entry.replicationId;
    entry.syntheticDisk.diskId = "disk-" + entry.replicationId;
    entry.syntheticDisk.capacity = 64 << 20;
    entry.syntheticDisk.logicalSectorSize = 512;
    VyrGuestContracts::SyntheticGptDriveLayout layout;
    layout.diskId = Guid::Parse("6f1d1e34-0a37-4c5b-9d0e-3f7a5a1c2b20");
    VyrGuestContracts::SyntheticGptPartition partition;
    // The partition starts at 1 MiB (1048576) and is 8 MiB long (8388608); the overlap test
    // expects exactly these numbers in its message.
    partition.offset = 1 << 20;
    partition.length = 8 << 20;
    partition.id = Guid::Parse("11111111-2222-3333-4444-555555555520");
    partition.type = Guid::Parse("0fc63daf-8483-4772-8e79-3d69d8477de4");
    layout.partitions.push_back(partition);
    entry.syntheticDisk.driveLayout = layout;
    return entry;
}

// The default of 30 seconds is a valid RPO, so tests about single entries are not refused for the
// common configuration.
VyrGuestContracts::InitReplicationRequest Init(std::vector<VyrGuestContracts::InitReplicatorEntry> entries,
                                               std::uint32_t rpo = 30) {
    VyrGuestContracts::InitReplicationRequest request;
    request.replicators = std::move(entries);
    request.commonConfig.rpo = rpo;
    return request;
}

// The id and the texts after the method name of each error.
std::vector<std::string> Described(const std::vector<VyrGuestContracts::ReplicationError>& errors,
                                   const std::string& method) {
    // Only a leading text equal to the method name is replaced. Id "r-2" with the texts
    // "Replication.InitReplication" and "Target IP address is missing." becomes "r-2: <method>
    // Target IP address is missing.", while an error lacking the method name would show up as a
    // mismatch.
    std::vector<std::string> described;
    for (const auto& error : errors) {
        std::string text = error.replicationId + ":";
        for (std::size_t i = 0; i < error.error.msg.size(); ++i) {
            text += " " + (i == 0 && error.error.msg[i] == method ? std::string("<method>")
                                                                  : error.error.msg[i]);
        }
        described.push_back(text);
    }
    return described;
}

// A real replicator pool of fake replications, a real restore point creator over a fake driver,
// all on a manual executor and manual timers.
class ReplicationMethodsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests count log lines, so lines from an earlier test must not remain.
        vyr::testing::ClearLog();
        guest::GuestReplicatorComponents shared;
        shared.storage = std::make_shared<guest::ReplicationStorage>(dir.Path().string());
        shared.timers = timers;
        pool = std::make_shared<guest::GuestReplicatorPool>(std::move(shared), transports.Maker());
        creator = std::make_shared<guest::GuestRestorePointCreator>(driver, timers);
        ticker = std::make_shared<guest::GuestShortTermRestorePointTicker>(pool, creator, executor,
                                                                           timers);
        components = Make(pool, creator, ticker);
        // Saved before a test can change the process-wide configuration; TearDown puts it back.
        saved = service::config::ServiceConfig::Instance()->Get();
    }
    void TearDown() override {
        // A fake told not to stop at once would hold up the pool's Clear below, so every fake is
        // released first.
        for (const auto& fake : fakes) {
            fake->stopped.Set();
        }
        // The ticker works on the pool and is therefore stopped before the pool is cleared. Both
        // tasks are only queued here; RunAll is what carries them out.
        guest::testing::StartTask(executor, [ticker = ticker] { return ticker->Stop(); });
        guest::testing::StartTask(executor, [pool = pool] { return pool->Clear(); });
        executor->RunAll();
        service::config::ServiceConfig::Instance()->Set(saved);
    }

    // Builds the components with chosen parts, so that a test can leave one out by passing null.
    // The event store is an expired reference, as none of these handlers is tested with events.
    Components Make(std::shared_ptr<guest::GuestReplicatorPool> replicators,
                    std::shared_ptr<guest::GuestRestorePointCreator> restorePoints,
                    std::shared_ptr<guest::GuestShortTermRestorePointTicker> shortTerm = nullptr) {
        return std::make_shared<ManagementSessionComponents>(
            timers, executor, std::move(replicators), std::weak_ptr<events::EventStorage>(),
            std::move(restorePoints), std::move(shortTerm));
    }

    // A running replication `id` in the pool.
    std::shared_ptr<FakeReplicator> Add(const std::string& id) {
        // The replication enters the pool through the normal InitReplicator path; its factory
        // ignores the offered components and hands back the fake. The fake is also kept in a list
        // for TearDown and returned, so that a test can change its behaviour after it has been
        // added.
        auto fake = std::make_shared<FakeReplicator>(id, journal);
        fakes.push_back(fake);
        auto made = guest::testing::StartTask(executor, [pool = pool, id, fake] {
            return pool->InitReplicator(id, [fake](guest::GuestReplicatorComponents&) { return fake; });
        });
        // The manual executor does nothing by itself; without this call the replication would not
        // be in the pool yet.
        executor->RunAll();
        EXPECT_TRUE(made->Succeeded()) << id;
        return fake;
    }

    // Starts the handler's task; the test runs the executor.
    template <class Handler>
    std::shared_ptr<Outcome<Handler>> Start(typename Handler::Request request,
                                            Components with = nullptr) {
        auto outcome = std::make_shared<Outcome<Handler>>();
        AsyncContextPtr context = MakeTaskContext(executor, Handler::kMethod);
        // Taken before the context is moved into the launch below, after which it can no longer be
        // reached from here.
        outcome->interruption = context->interruption;
        LaunchDetached(std::move(context),
                       [outcome, with = with ? with : components, request]() mutable {
                           return Execute<Handler>(outcome, with, std::move(request));
                       });
        return outcome;
    }
    template <class Handler>
    std::shared_ptr<Outcome<Handler>> Run(typename Handler::Request request,
                                          Components with = nullptr) {
        // For handlers expected to finish without outside help: after the executor has drained,
        // one still waiting is reported as a failure. Tests that want to look at a waiting handler
        // use Start.
        auto outcome = Start<Handler>(std::move(request), std::move(with));
        executor->RunAll();
        EXPECT_TRUE(outcome->ended);
        return outcome;
    }

    // Lists the ids in the order the pool gives them, so tests that expect several sort the
    // result.
    std::vector<std::string> Running() {
        std::vector<std::string> ids;
        // Capturing by reference is sound here because RunAll below drives the task before the
        // local list goes out of scope.
        guest::testing::StartTask(executor, [&]() -> AsyncTask<Unit> {
            for (const auto& replicator : co_await pool->GetReplicators()) {
                ids.push_back(replicator->GetReplicationId());
            }
        });
        executor->RunAll();
        return ids;
    }

    platform::TempDir dir;
    // Runs queued work only when a test calls RunAll, which makes each intermediate state
    // observable without sleeping.
    std::shared_ptr<vyr::testing::ManualExecutor> executor =
        std::make_shared<vyr::testing::ManualExecutor>();
    std::shared_ptr<guest::testing::SharedManualTimers> timers =
        std::make_shared<guest::testing::SharedManualTimers>();
    std::shared_ptr<guest::testing::FakeFilterControl> driver =
        std::make_shared<guest::testing::FakeFilterControl>();
    // One journal for all fakes, so a test can count events across replications as well as for one
    // id.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<guest::GuestReplicatorPool> pool;
    std::shared_ptr<guest::GuestRestorePointCreator> creator;
    std::shared_ptr<guest::GuestShortTermRestorePointTicker> ticker;
    Transports transports;
    Components components;
    // Keeps the fakes reachable after a reset has taken them out of the pool, as TearDown must
    // still release them.
    std::vector<std::shared_ptr<FakeReplicator>> fakes;
    VyrGuestContracts::Config saved;
};

VyrGuestContracts::ResetReplicationRequest Reset(std::vector<std::string> ids) {
    VyrGuestContracts::ResetReplicationRequest request;
    request.replicationIds = std::move(ids);
    return request;
}

VyrGuestContracts::CreateLongTermRestorePointRequest Point(std::string id, RestorePointType type) {
    VyrGuestContracts::CreateLongTermRestorePointRequest request;
    request.pointId = std::move(id);
    request.pointType = type;
    return request;
}

TEST_F(ReplicationMethodsTest, ResetRemovesTheNamedReplicationsAndTakesUnknownIdsAsRemoved) {
    Add("a");
    Add("b");
    Add("c");
    // The id "zz" was never added. Removal is treated as reaching a state, so an absent
    // replication counts as done and brings no error.
    const auto outcome = Run<ResetReplication>(Reset({"a", "zz", "c"}));
    ASSERT_TRUE(outcome->response) << outcome->Error().front();
    EXPECT_TRUE(outcome->response->errors.empty());
    EXPECT_EQ(Running(), std::vector<std::string>{"b"});
    // Two entries, for "a" and "c": the unknown id stores nothing and "b" is left alone.
    EXPECT_EQ(journal->With("store").size(), 2u);
    EXPECT_EQ(vyr::testing::LogLines(3, "[Management] (Replication.ResetReplication) replicationIds: a,zz,c")
                  .size(),
              1u);

    // An empty list is a valid request that does nothing; it is not taken to mean every
    // replication.
    const auto none = Run<ResetReplication>(Reset({}));
    ASSERT_TRUE(none->response);
    EXPECT_TRUE(none->response->errors.empty());
}

// Every entry runs in a task of its own: one that cannot end holds up the reply, not the others,
// and stopping the request reports it as failed while the reply still comes.
TEST_F(ReplicationMethodsTest, AnInterruptedEntryIsReportedAndTheOthersAreDone) {
    // This fake does not finish stopping by itself, which keeps its entry waiting until the test
    // interrupts the request.
    Add("slow")->stopsAtOnce = false;
    Add("quick");
    const auto outcome = Start<ResetReplication>(Reset({"slow", "quick"}));
    executor->RunAll();
    // The reply waits for all entries, although "quick" has already stopped. The pool is empty by
    // now, so a replication leaves it before its stop has completed.
    EXPECT_FALSE(outcome->ended);
    EXPECT_EQ(Running(), std::vector<std::string>{});
    EXPECT_EQ(journal->With("quick stopped").size(), 1u);

    // Interrupts the request as a whole. The entry still waiting turns into an error in the list,
    // and the request itself ends with a response and not with an exception.
    outcome->interruption->Interrupt();
    executor->RunAll();
    ASSERT_TRUE(outcome->ended);
    ASSERT_TRUE(outcome->response) << outcome->Error().front();
    ASSERT_EQ(outcome->response->errors.size(), 1u);
    const auto& error = outcome->response->errors.front();
    EXPECT_EQ(error.replicationId, "slow");
    // The method name comes first, followed by at least one text for the cause; the exact wording
    // of the interruption is left open.
    ASSERT_GE(error.error.msg.size(), 2u);
    EXPECT_EQ(error.error.msg.front(), "Replication.ResetReplication");
}

TEST_F(ReplicationMethodsTest, LongTermRestorePointCoversEveryReplication) {
    Add("a");
    Add("b");
    const auto outcome =
        Run<CreateLongTermRestorePoint>(Point("p-1", RestorePointType::APP_CONSISTENT));
    ASSERT_TRUE(outcome->response) << outcome->Error().front();
    const auto prepared = journal->With("prepare");
    // One preparation for each replication, both naming the same point id and type.
    ASSERT_EQ(prepared.size(), 2u);
    for (const std::string& entry : prepared) {
        EXPECT_NE(entry.find("long-term restore point, id: p-1, type: APP_CONSISTENT"),
                  std::string::npos)
            << entry;
    }
    EXPECT_EQ(journal->With("created").size(), 2u);
    // A single driver tag serves both replications: the point is cut once for all of them and not
    // once for each.
    EXPECT_EQ(driver->Tags().size(), 1u);
    // Exactly one timer wait was requested, with the long-term limit, so the whole operation has
    // one deadline.
    EXPECT_EQ(timers->timer->waits, std::vector<std::uint64_t>{kLongTermRestorePointTimeoutMs});
    EXPECT_EQ(vyr::testing::LogLines(3, "[Management] (Replication.CreateLongTermRestorePoint) "
                                        "pointId: p-1, pointType: APP_CONSISTENT")
                  .size(),
              1u);
}

TEST_F(ReplicationMethodsTest, LongTermRestorePointFailures) {
    // With an empty pool there is nothing to cut a point on, and that is an error of the request
    // and not an empty success.
    const auto none = Run<CreateLongTermRestorePoint>(Point("p-2", RestorePointType::TECHNICAL));
    EXPECT_FALSE(none->response);
    EXPECT_EQ(none->Error().front(), "No active replicators found.");

    // When preparing a replication fails, the whole request fails; unlike reset, this method has
    // no list of errors by entry here.
    Add("a")->prepare = guest::testing::Step::Fail;
    const auto failed = Run<CreateLongTermRestorePoint>(Point("p-3", RestorePointType::TECHNICAL));
    EXPECT_FALSE(failed->response);
    EXPECT_TRUE(failed->error);
}

TEST_F(ReplicationMethodsTest, InitWithoutEntriesStillSetsTheTicker) {
    const auto outcome = Run<InitReplication>(Init({}, 30));
    ASSERT_TRUE(outcome->response) << outcome->Error().front();
    EXPECT_TRUE(outcome->response->errors.empty());
    // The interval is half the RPO: 30 seconds give 15000 ms. It is set even though the request
    // created no replication.
    EXPECT_EQ(vyr::testing::LogLines(3, "[ShortTermTicker] Setting interval to 15000ms").size(), 1u);
    EXPECT_EQ(
        vyr::testing::LogLines(3, "[Management] (Replication.InitReplication) Initializing ").size(),
        1u);
}

// A failed entry is reported under its id; the entries beside it are created and run.
TEST_F(ReplicationMethodsTest, InitReportsEachFailedEntryAndCreatesTheOthers) {
    // Duplicating the only partition gives two with the same offset and length, the simplest
    // overlap.
    auto overlapping = InitEntry("r-2");
    auto& partitions =
        std::get<VyrGuestContracts::SyntheticGptDriveLayout>(overlapping.syntheticDisk.driveLayout)
            .partitions;
    partitions.push_back(partitions.front());
    auto unverified = InitEntry("r-2");
    // The first field, the node's own certificate and key, is left empty while a trusted peer
    // certificate is given; the entry must be refused for this half-filled configuration.
    unverified.config.connection.outgoingTls =
        VyrGuestContracts::OutgoingTlsConfig{std::nullopt, vyr::testing::Chain().root.Pem()};
    // One request with the ids expected to run afterwards and the errors expected in the reply, in
    // the shortened form Described makes.
    struct Case {
        const char* name;
        std::vector<VyrGuestContracts::InitReplicatorEntry> entries;
        std::vector<std::string> running;
        std::vector<std::string> errors;
    };
    // In each failing case the first entry is valid, so the table also shows that a refused
    // neighbour does not take it down. Where one id appears twice, one entry wins and the other is
    // told that it already exists.
    const Case cases[] = {
        {"two entries", {InitEntry("r-1"), InitEntry("r-2")}, {"r-1", "r-2"}, {}},
        {"the second has no target",
         {InitEntry("r-1"), InitEntry("r-2", {})},
         {"r-1"},
         {"r-2: <method> Target IP address is missing."}},
        {"one id twice",
         {InitEntry("r-1"), InitEntry("r-1")},
         {"r-1"},
         {"r-1: <method> Replicator r-1 has been already initialized."}},
        {"the second disk's partitions overlap",
         {InitEntry("r-1"), overlapping},
         {"r-1"},
         {"r-2: <method> Invalid synthetic disk 'disk-r-2': partition 1 (offset 1048576, length "
          "8388608) and partition 2 (offset 1048576, length 8388608) overlap"}},
        {"the second trusts a peer but has no identity of its own",
         {InitEntry("r-1"), unverified},
         {"r-1"},
         {"r-2: <method> Incomplete TLS configuration: a trusted peer certificate is set but no "
          "node certificate and key"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = Run<InitReplication>(Init(c.entries));
        // A response is required even when entries failed: their errors travel inside it.
        ASSERT_TRUE(outcome->response) << outcome->Error().front();
        EXPECT_EQ(Described(outcome->response->errors, "Replication.InitReplication"), c.errors);
        std::vector<std::string> running = Running();
        // Entries run in tasks of their own, so the order in which they enter the pool is not part
        // of the contract.
        std::sort(running.begin(), running.end());
        EXPECT_EQ(running, c.running);
        // Empties the pool for the next case, which uses the same ids. Naming both is fine even
        // when "r-2" was never created, because unknown ids count as removed.
        const auto reset = Run<ResetReplication>(Reset({"r-1", "r-2"}));
        ASSERT_TRUE(reset->response);
        EXPECT_TRUE(Running().empty());
    }
}

TEST_F(ReplicationMethodsTest, InitReadsTheFilterBlockSizeForEveryEntry) {
    VyrGuestContracts::Config changes;
    // The block size comes from the service configuration and not from the request, yet a bad one
    // is reported under the entry's id like any other entry error.
    changes.FilterBlockSize = 12288;
    service::config::ServiceConfig::Instance()->Set(changes);
    const auto outcome = Run<InitReplication>(Init({InitEntry("r-1")}));
    ASSERT_TRUE(outcome->response) << outcome->Error().front();
    EXPECT_EQ(Described(outcome->response->errors, "Replication.InitReplication"),
              std::vector<std::string>{"r-1: <method> Invalid filter driver block size: 12288"});
    EXPECT_TRUE(Running().empty());
    // No transport was made, so the block size is checked before the replication's parts are
    // built.
    EXPECT_TRUE(transports.Made().empty());
}

// An RPO of 0 would have restore points cut without pause: refused before the ticker or any
// replication is touched.
TEST_F(ReplicationMethodsTest, AnRpoOfZeroRefusesTheRequestBeforeAnythingChanges) {
    // The entry itself is valid, so the refusal can come only from the RPO. It fails the request
    // as a whole and is not listed under the entry.
    const auto init = Run<InitReplication>(Init({InitEntry("r-1")}, 0));
    EXPECT_FALSE(init->response);
    EXPECT_EQ(init->Error().front(), "Invalid RPO: 0 seconds.");

    Add("r-2");
    // The common configuration is left untouched; the expected message shows that the RPO then
    // counts as 0 and is refused as well.
    VyrGuestContracts::SetReplicationConfigRequest set;
    set.replicators = {{"r-2", InitEntry("r-2").config}};
    const auto changed = Run<SetReplicationConfig>(set);
    EXPECT_FALSE(changed->response);
    EXPECT_EQ(changed->Error().front(), "Invalid RPO: 0 seconds.");

    // Nothing may have happened before the check: no ticker line in the log, no transport built,
    // and no configuration handed to the running "r-2".
    EXPECT_TRUE(vyr::testing::LogLines(3, "[ShortTermTicker]").empty());
    EXPECT_TRUE(transports.Made().empty());
    EXPECT_TRUE(journal->With("config").empty());
}

TEST_F(ReplicationMethodsTest, SetReplicationConfigChangesKnownReplicationsAndNamesUnknownOnes) {
    Add("r-1");
    VyrGuestContracts::SetReplicationConfigRequest request;
    // One known and one unknown id in a single request: the unknown one is reported by name, and
    // the known one still gets its configuration.
    request.replicators = {{"r-1", InitEntry("r-1").config}, {"zz", InitEntry("zz").config}};
    request.commonConfig.rpo = 60;
    const auto outcome = Run<SetReplicationConfig>(request);
    ASSERT_TRUE(outcome->response) << outcome->Error().front();
    EXPECT_EQ(Described(outcome->response->errors, "Replication.SetReplicationConfig"),
              std::vector<std::string>{"zz: <method> Cannot find replicator zz."});
    EXPECT_EQ(journal->With("r-1 config").size(), 1u);
    // Half of the new RPO of 60 seconds, by the same rule that turns 30 seconds into 15000 ms.
    EXPECT_EQ(vyr::testing::LogLines(3, "[ShortTermTicker] Setting interval to 30000ms").size(), 1u);
    EXPECT_EQ(vyr::testing::LogLines(3, "[Management] (Replication.SetReplicationConfig) Setting "
                                        "configuration for r-1,zz")
                  .size(),
              1u);
}

// A replication that reports synchronisation progress.
class SyncingReplicator final : public guest::IReplicatorHandle {
public:
    // Implements the handle directly, with fixed answers. Its tasks return at once, so the pool
    // can remove it in TearDown without being released first like the other fakes.
    explicit SyncingReplicator(std::string id) : mId(std::move(id)) {}
    const std::string& GetReplicationId() const override { return mId; }
    const std::string& GetDiskId() const override { return mDisk; }
    TrafficType GetTrafficState() const override { return TrafficType::CLEAN_TRAFFIC; }
    // The pair is total bytes and then dirty bytes; it appears in the expected text as "1000/24".
    SyncState GetSyncState() override { return std::pair<std::uint64_t, std::uint64_t>{1000, 24}; }
    AsyncTask<Unit> SetConfig(const guest::GuestReplicatorConfig&) override { co_return; }
    AsyncTask<Unit> PrepareRestorePoint(std::uint64_t, const guest::RestorePoint&) override {
        co_return;
    }
    AsyncTask<Unit> WaitRestorePoint(std::uint64_t) override { co_return; }
    AsyncTask<Unit> CancelRestorePoint(std::uint64_t) override { co_return; }
    void Start() override {}
    void RequestStop() override {}
    AsyncTask<Unit> WaitStopped() override { co_return; }
    AsyncTask<Unit> StoreState() override { co_return; }

private:
    const std::string mId;
    const std::string mDisk = "disk-s";
};

TEST_F(ReplicationMethodsTest, GetReplicationStateReadsTheNamedReplicationsOrAll) {
    Add("a")->diskId = "disk-a";
    // Added by hand because the fixture's Add makes only the standard fake.
    auto made = guest::testing::StartTask(executor, [pool = pool] {
        return pool->InitReplicator("s", [](guest::GuestReplicatorComponents&) {
            return std::make_shared<SyncingReplicator>("s");
        });
    });
    executor->RunAll();
    ASSERT_TRUE(made->Succeeded());

    // Flattens each state to one line: id, disk, traffic state as a number, then "total/dirty" or
    // "-" without sync progress. The syncing replication gives "s disk-s 0 1000/24".
    const auto describe = [](const VyrGuestContracts::GetReplicationStateResponse& response) {
        std::vector<std::string> states;
        for (const auto& state : response.states) {
            states.push_back(state.replicationId + " " + state.diskId + " " +
                             std::to_string(static_cast<int>(state.trafficState)) +
                             (state.syncState ? " " + std::to_string(state.syncState->totalBytes) +
                                                    "/" + std::to_string(state.syncState->dirtyBytes)
                                              : std::string(" -")));
        }
        return states;
    };
    // No ids in the request means all replications, in whatever order the pool holds them; hence
    // the sort before comparing.
    VyrGuestContracts::GetReplicationStateRequest request;
    const auto all = Run<GetReplicationState>(request);
    ASSERT_TRUE(all->response) << all->Error().front();
    std::vector<std::string> states = describe(*all->response);
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<std::string>{"a disk-a 1 -", "s disk-s 0 1000/24"}));
    EXPECT_EQ(vyr::testing::LogLines(
                  4, "[Management] (Replication.GetReplicationState) for all replicators")
                  .size(),
              1u);

    // With ids given, the reply follows the request: the same order, and an id named twice is
    // answered twice. The result is therefore compared unsorted.
    request.replicationIds = {"s", "a", "s"};
    const auto named = Run<GetReplicationState>(request);
    ASSERT_TRUE(named->response) << named->Error().front();
    EXPECT_EQ(describe(*named->response),
              (std::vector<std::string>{"s disk-s 0 1000/24", "a disk-a 1 -", "s disk-s 0 1000/24"}));

    // One unknown id fails the whole request, and the state of "a" is not returned. Reset accepts
    // such an id, and setting a configuration reports it beside the others.
    request.replicationIds = {"a", "zz"};
    const auto unknown = Run<GetReplicationState>(request);
    EXPECT_FALSE(unknown->response);
    EXPECT_EQ(unknown->Error(), std::vector<std::string>{"Cannot find replicator zz."});
}

// A service that has not set up a part gets a clear error, and nothing else is touched.
TEST_F(ReplicationMethodsTest, MissingServicePartsAreNamed) {
    Add("a");
    // Each request below lacks exactly one part, so the message must name that part and no other.
    const auto noPool = Run<ResetReplication>(Reset({"a"}), Make(nullptr, creator));
    EXPECT_EQ(noPool->Error().front(),
              "The replicator pool is not available: the service has not set it up.");
    const auto noCreator = Run<CreateLongTermRestorePoint>(
        Point("p", RestorePointType::CRASH_CONSISTENT), Make(pool, nullptr));
    EXPECT_EQ(noCreator->Error().front(),
              "The restore point creator is not available: the service has not set it up.");
    // The third argument of Make defaults to null, which leaves out the ticker. The entry is
    // valid, so the missing ticker must be noticed before any replication is created.
    const auto noTicker = Run<InitReplication>(Init({InitEntry("r-1")}), Make(pool, creator));
    EXPECT_EQ(noTicker->Error().front(),
              "The short-term restore point ticker is not available: the service has not set it "
              "up.");
    // The replication added at the start is still there: the refused reset did not remove it, and
    // no restore point was prepared.
    EXPECT_EQ(Running(), std::vector<std::string>{"a"});
    EXPECT_TRUE(journal->With("prepare").empty());
    EXPECT_TRUE(transports.Made().empty());
}

// The methods as a client reaches them: curl posting to a management server over plain TCP, with
// a replicator pool on a real thread pool.
class ReplicationMethodsServerTest : public vyr::testing::ServiceFixture {
protected:
    // The configuration is saved at construction, before StartServer turns TLS off in it.
    ReplicationMethodsServerTest() : mSaved(service::config::ServiceConfig::Instance()->Get()) {}

    void TearDown() override {
        // The server goes first, so that no new request reaches the ticker or the replicators
        // while they are shut down. Those two then end through tasks that need the executor and
        // the timers still working, which is why the inherited pool is stopped after them.
        server.reset();
        RunTaskAndWait(MakeTaskContext(executors.Handle(), "stop-short-term-ticker"),
                       [ticker = ticker] { return ticker->Stop(); });
        // Null in the test that runs without a replicator pool.
        if (replicators) {
            RunTaskAndWait(MakeTaskContext(executors.Handle(), "stop-replicators"),
                           [replicators = replicators] { return replicators->Clear(); });
        }
        pool.Stop();
        service::config::ServiceConfig::Instance()->Set(mSaved);
    }

    void StartServer(std::shared_ptr<guest::GuestReplicatorPool> with) {
        replicators = with;
        VyrGuestContracts::Config changes;
        // Must be in the configuration before the server is constructed, because its constructor
        // chooses the transport. Plain TCP also lets the server be built without a TLS identity.
        changes.UseTlsManagementProtocol = false;
        service::config::ServiceConfig::Instance()->Set(changes);
        auto creator = std::make_shared<guest::GuestRestorePointCreator>(
            std::make_shared<guest::testing::FakeFilterControl>(), timers);
        ticker = std::make_shared<guest::GuestShortTermRestorePointTicker>(
            replicators, creator, executors.Handle(), timers);
        auto components = std::make_shared<ManagementSessionComponents>(
            timers, executors.Handle(), replicators, std::weak_ptr<events::EventStorage>(),
            creator, ticker);
        ManagementServerOptions options;
        // Shorter than the default of 30 seconds, so a session that hangs delays a failing test by
        // one second at most before it is closed.
        options.destructorWaitMs = 1000;
        // Port 0 lets the system choose a free port, so parallel test runs do not collide; Post
        // asks the server which one it got.
        server = std::make_unique<ManagementServer>(service, 0, components, nullptr, options);
        server->Start();
    }

    // The arguments are inserted as raw JSON and must already be valid: method "M" with "{}" sends
    // {"method":"M","args":{}}. The server must have been started, since the port is read from it.
    vyr::testing::HttpReply Post(const std::string& method, const std::string& args) {
        return vyr::testing::Curl("http://127.0.0.1:" + std::to_string(server->Port()) + "/",
                                  R"({"method":")" + method + R"(","args":)" + args + "}");
    }

    std::shared_ptr<guest::GuestReplicatorPool> MakePool() {
        guest::GuestReplicatorComponents shared;
        shared.storage = std::make_shared<guest::ReplicationStorage>(dir.Path().string());
        shared.timers = timers;
        return std::make_shared<guest::GuestReplicatorPool>(std::move(shared), transports.Maker());
    }

    platform::TempDir dir;
    // Two threads, so handlers and the tasks they start can really overlap, unlike on the manual
    // executor.
    ThreadPoolExecutor executors{2};
    // Depends on the base fixture's I/O service, which exists by then because base classes are
    // constructed before members.
    std::shared_ptr<AsyncAsioTimers> timers = std::make_shared<AsyncAsioTimers>(service->io_context());
    Transports transports;
    std::shared_ptr<guest::GuestReplicatorPool> replicators;
    std::shared_ptr<guest::GuestShortTermRestorePointTicker> ticker;
    std::unique_ptr<ManagementServer> server;

private:
    VyrGuestContracts::Config mSaved;
};

TEST_F(ReplicationMethodsServerTest, TheServerDispatchesTheReplicationMethods) {
    StartServer(MakePool());
    // Nothing was created, so the reset succeeds with an empty error list, which is enough to show
    // that the method was found and its arguments were read.
    const auto reset = Post("Replication.ResetReplication", R"({"replicationIds":["r-1"]})");
    EXPECT_EQ(reset.statusLine, "HTTP/1.1 200 OK") << reset.body;
    // Parsing with exceptions turned off makes a malformed body a plain mismatch and not an
    // aborted test.
    EXPECT_EQ(Json::parse(reset.body, nullptr, false), Json::parse(R"({"result":{"errors":[]}})"));

    const auto point = Post("Replication.CreateLongTermRestorePoint",
                            R"({"pointId":"p","pointType":"CRASH_CONSISTENT"})");
    // A handler that fails is answered with status 206 and an "error" object in place of "result".
    EXPECT_EQ(point.statusLine, "HTTP/1.1 206 Partial Content") << point.body;
    const Json body = Json::parse(point.body, nullptr, false);
    // Checked as an assertion because the lookup below assumes an object with that key.
    ASSERT_TRUE(body.is_object() && body.contains("error")) << point.body;
    EXPECT_EQ(body["error"]["msg"], Json::array({"No active replicators found."}));
}

// The JSON counterpart of InitEntry, with the same disk and partition, as a client would send it.
// Json::array is written out where a list is meant, because nlohmann reads a braced list of name
// and value pairs as an object.
Json EntryJson(const std::string& id, Json addresses) {
    return Json{
        {"replicationId", id},
        {"config",
         {{"connection",
           {{"targetAddresses", std::move(addresses)}, {"targetPort", 33000}, {"connectionId", "c-" + id}}},
          {"digestPolicy", "USE_ON_MAPPING"}}},
        {"syntheticDisk",
         {{"diskId", "disk-" + id},
          {"capacity", 64 << 20},
          {"logicalSectorSize", 512},
          {"driveLayout",
           {{"partitionStyle", "GPT"},
            {"diskId", "6f1d1e34-0a37-4c5b-9d0e-3f7a5a1c2b20"},
            {"partitions",
             Json::array({{{"offset", 1 << 20},
                           {"length", 8 << 20},
                           {"id", "11111111-2222-3333-4444-555555555520"},
                           {"type", "0fc63daf-8483-4772-8e79-3d69d8477de4"},
                           {"attributes", 0},
                           {"name", "data"}}})}}}}}};
}

// A client creates replications, reads their state and removes them.
TEST_F(ReplicationMethodsServerTest, ReplicationsAreMadeReadAndRemovedOverTheManagementPort) {
    StartServer(MakePool());
    // The second entry has no target address, so a single request shows one success and one
    // failure.
    const Json init{{"replicators", Json::array({EntryJson("r-1", Json::array({"127.0.0.1"})),
                                                 EntryJson("r-2", Json::array())})},
                    {"commonConfig", {{"rpo", 30}}}};
    const auto made = Post("Replication.InitReplication", init.dump());
    // The status is 200 although "r-2" failed: errors of single entries are part of a successful
    // result.
    EXPECT_EQ(made.statusLine, "HTTP/1.1 200 OK") << made.body;
    const Json errors = Json::parse(made.body, nullptr, false)["result"]["errors"];
    ASSERT_EQ(errors.size(), 1u) << made.body;
    EXPECT_EQ(errors[0]["replicationId"], "r-2");
    EXPECT_EQ(errors[0]["error"]["msg"],
              Json::array({"Replication.InitReplication", "Target IP address is missing."}));
    // The refused entry never reached the transport maker.
    EXPECT_EQ(transports.Made(), std::vector<std::string>{"r-1"});

    const auto state = Post("Replication.GetReplicationState", R"({"replicationIds":["r-1"]})");
    EXPECT_EQ(state.statusLine, "HTTP/1.1 200 OK") << state.body;
    const Json states = Json::parse(state.body, nullptr, false)["result"]["states"];
    ASSERT_EQ(states.size(), 1u) << state.body;
    EXPECT_EQ(states[0]["replicationId"], "r-1");
    EXPECT_EQ(states[0]["diskId"], "disk-r-1");

    // Here the unknown id fails the whole request, so the status becomes 206, in contrast to the
    // entry error above.
    const auto unknown = Post("Replication.GetReplicationState", R"({"replicationIds":["zz"]})");
    EXPECT_EQ(unknown.statusLine, "HTTP/1.1 206 Partial Content") << unknown.body;
    EXPECT_EQ(Json::parse(unknown.body, nullptr, false)["error"]["msg"],
              Json::array({"Cannot find replicator zz."}));

    const auto reset = Post("Replication.ResetReplication", R"({"replicationIds":["r-1"]})");
    EXPECT_EQ(reset.statusLine, "HTTP/1.1 200 OK") << reset.body;
    // Empty arguments ask for all replications, so an empty list proves that the reset removed the
    // last one.
    const auto none = Post("Replication.GetReplicationState", "{}");
    EXPECT_EQ(Json::parse(none.body, nullptr, false), Json::parse(R"({"result":{"states":[]}})"))
        << none.body;
}

TEST_F(ReplicationMethodsServerTest, WithoutAPoolTheMethodsAnswerAnError) {
    // The server still starts without a pool; the gap shows when a method asks for it, and the
    // client gets an ordinary error reply and not a dropped connection.
    StartServer(nullptr);
    const auto reset = Post("Replication.ResetReplication", R"({"replicationIds":["r-1"]})");
    EXPECT_EQ(reset.statusLine, "HTTP/1.1 206 Partial Content") << reset.body;
    const Json body = Json::parse(reset.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error")) << reset.body;
    EXPECT_EQ(body["error"]["msg"][0],
              "The replicator pool is not available: the service has not set it up.");
}

}  // namespace vyr::win_guest::replication_methods_test
