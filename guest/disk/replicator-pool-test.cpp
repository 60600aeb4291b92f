/*
 * These tests drive a GuestReplicatorPool through tasks on a manual executor and check what comes
 * out: the outcome of each task, the log lines and the state file. PoolTest registers fake
 * replications through the maker overload of InitReplicator, while PoolReplicationTest lets the
 * pool build guest replicators over recording transports. A test starts a task, calls RunAll and
 * then looks at the results; periodic work moves on when the test fires the shared manual timer.
 * State travels from a replication into the pool's storage document and from there into a file in
 * a temporary directory, so tests check the two places separately.
 */
#include "guest/disk/replicator-pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "async/test-executors.h"
#include "crypto/tls/tls-components.h"
#include "guest/disk/replication-storage.h"
#include "guest/disk/replicator-test-support.h"
#include "guest/disk/source-proxy-test-support.h"
#include "guest/volume/volume-replicator-test-support.h"
#include "metrics/fake-timer.h"
#include "platform/temp-dir-test-util.h"
#include "threading/test-log-capture.h"

namespace vyr::guest {
namespace {

using testing::FakeReplicator;
using testing::Journal;

// The session is what tells one state from another: comparing with StateOf("a") fails for a state
// saved under "b" or "b-later".
ReplicationPersistentState StateOf(const std::string& session) {
    ReplicationPersistentState state;
    state.session = session;
    state.mappingActive = true;
    return state;
}

class PoolTest : public ::testing::Test {
protected:
    // The log is cleared before the pool exists, because the tests compare exact counts of log
    // lines and must not see those of an earlier test.
    void SetUp() override {
        vyr::testing::ClearLog();
        GuestReplicatorComponents shared;
        shared.storage = std::make_shared<ReplicationStorage>(dir.Path().string());
        shared.timers = timers;
        shared.timerFactory = std::make_shared<metrics::testing::FakeTimerFactory>();
        // This is 256 * 1,048,576 = 268,435,456, a value the first test looks for in the
        // components handed to a replication.
        shared.congestionWindowSize = 256u << 20;
        // Transport() is called here and not in a constructor, so that the override of a derived
        // fixture is the one used. The base version gives an empty maker, with which only the
        // maker overload of InitReplicator works.
        pool = std::make_shared<GuestReplicatorPool>(std::move(shared), Transport());
    }
    // How the pool makes its replications' transport replicators.
    virtual TransportMaker Transport() { return {}; }

    // Creates the replication `id`, whose removal stores one volume state "v" with session `id`.
    std::shared_ptr<FakeReplicator> Init(const std::string& id) {
        auto fake = std::make_shared<FakeReplicator>(id, journal);
        // The lambdas refer to this function's parameter and to the fixture, so the task has to
        // get through the maker in the RunAll below, before Init returns.
        auto outcome = testing::StartTask(executor, [&] {
            return pool->InitReplicator(id, [&, fake](GuestReplicatorComponents& components) {
                seen = components;
                // The hook runs long after Init has returned, so it owns its copies of the storage
                // pointer and the id instead of referring to them.
                fake->onStore = [storage = components.storage, id] { storage->SaveState(id, "v", StateOf(id)); };
                return fake;
            });
        });
        executor->RunAll();
        EXPECT_TRUE(outcome->Succeeded()) << id;
        return fake;
    }
    // The returned outcome may still be waiting: RunAll stops when no work is queued, not when
    // Clear has ended. Callers therefore check `ended` or Succeeded().
    std::shared_ptr<testing::Outcome> Clear() {
        auto outcome = testing::StartTask(executor, [&] { return pool->Clear(); }, "stop-replicators");
        executor->RunAll();
        return outcome;
    }
    // Runs Clear until it waits, then interrupts it, as the service does when it gives up waiting.
    void ClearInterrupted() {
        auto cleared = testing::StartTask(executor, [&] { return pool->Clear(); }, "stop-replicators");
        executor->RunAll();
        // Clear has to be blocked at this point, otherwise the interruption would arrive after the
        // end and the test would prove nothing.
        ASSERT_FALSE(cleared->ended);
        cleared->interruption->Interrupt();
        executor->RunAll();
        ASSERT_TRUE(cleared->ended);
        // The pool catches the interruption from the registry, writes the state file and then
        // rethrows, so the caller still sees it as an interruption.
        EXPECT_TRUE(IsInterruption(cleared->error));
    }
    std::filesystem::path File() const { return dir.Path() / kReplicationStateFileName; }
    // Level 3 matches what the pool logs as kLogInfo, such as the queueing line, and level 2 what
    // it logs as kLogWarning, such as a failed save.
    std::size_t Lines(int level, const std::string& part) { return vyr::testing::LogLines(level, part).size(); }

    // Declared first and so destroyed last: the pool and its storage are gone before the directory
    // that holds their file.
    platform::TempDir dir;
    std::shared_ptr<vyr::testing::ManualExecutor> executor = std::make_shared<vyr::testing::ManualExecutor>();
    std::shared_ptr<testing::SharedManualTimers> timers = std::make_shared<testing::SharedManualTimers>();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<GuestReplicatorPool> pool;
    // The components given to the latest Init; each further Init overwrites them. The owner in it
    // is a weak pointer, so this copy does not keep the pool alive.
    GuestReplicatorComponents seen;
};

TEST_F(PoolTest, AReplicationGetsTheSharedPartsAndThePoolAsOwner) {
    Init("r");
    EXPECT_EQ(seen.storage, pool->Storage());
    EXPECT_EQ(seen.timers, timers);
    EXPECT_EQ(seen.congestionWindowSize, 256u << 20);
    // The pool has several base classes, so its address is converted to the owner base before the
    // two pointers are compared.
    EXPECT_EQ(seen.owner.lock().get(), static_cast<IReplicatorOwner*>(pool.get()));

    std::shared_ptr<IReplicatorHandle> found;
    testing::StartTask(executor, [&]() -> AsyncTask<Unit> { found = co_await pool->GetReplicator("r"); });
    ReplicatorHandles all;
    testing::StartTask(executor, [&]() -> AsyncTask<Unit> { all = co_await pool->GetReplicators(); });
    executor->RunAll();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetReplicationId(), "r");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].get(), found.get());
}

TEST_F(PoolTest, ARemovalQueuedByTheReplicationRunsAsItsOwnTask) {
    auto fake = Init("r");
    // QueueRemoval returns on this reason before it logs or launches anything, which is why even
    // the queueing line is absent.
    pool->QueueRemoval("r", IReplicatorOwner::NodeConfigured);
    EXPECT_EQ(Lines(3, "Queueing replication removal"), 0u) << "reason 2 is ignored";
    EXPECT_EQ(fake->stopRequests, 0);

    pool->QueueRemoval("r", IReplicatorOwner::ClientDisconnected);
    pool->QueueRemoval("r", IReplicatorOwner::ClientDisconnected);
    executor->RunAll();
    // The queueing line is logged before the removal task starts, so both requests count. Of the
    // two tasks one removes the replication and the other finds it gone, which gives 2 queueing
    // lines, 1 removal and 1 "already removed".
    EXPECT_EQ(Lines(3, "[Replicators] Queueing replication removal, reason: CLIENT_DISCONNECTED"), 2u);
    EXPECT_EQ(Lines(3, "[Replicators] Removed replicator r"), 1u);
    EXPECT_EQ(Lines(3, "[Replicators] Replicator r is already removed"), 1u);
    EXPECT_EQ(fake->stores, 1);
    // Remove brings the state as far as the document in memory. Writing the file is left to the
    // periodic writer, which this test never starts, or to Clear.
    EXPECT_EQ(pool->Storage()->LoadState("r", "v"), StateOf("r"));
    EXPECT_FALSE(std::filesystem::exists(File())) << "the state file waits for the writer";
}

TEST_F(PoolTest, ClearStopsEveryReplicationAndWritesTheStateFileOnce) {
    Init("a");
    Init("b");
    auto cleared = Clear();
    ASSERT_TRUE(cleared->Succeeded());
    // A second storage on the same directory starts from the file, so what it loads was really
    // written and is not just present in the pool's own document.
    ReplicationStorage reread(dir.Path().string());
    EXPECT_EQ(reread.LoadState("a", "v"), StateOf("a"));
    EXPECT_EQ(reread.LoadState("b", "v"), StateOf("b"));

    // Removals that arrive afterwards end in the stopped error inside their own task.
    pool->QueueRemoval("a", IReplicatorOwner::ClientDisconnected);
    executor->RunAll();
    // The removal is launched detached, with no caller to receive its error, so the error shows up
    // in the log: one line names the task and one gives the cause.
    EXPECT_EQ(Lines(1, "Unhandled error in task 'erase-replicator'"), 1u);
    EXPECT_EQ(Lines(1, "VYR agent has been stopped."), 1u);
}

// A replication that cannot be stopped does not cost the others their saved state.
TEST_F(PoolTest, ClearWritesTheStatesItHasAlsoWhenOneReplicationCannotBeStopped) {
    std::map<std::string, std::shared_ptr<FakeReplicator>> fakes{{"a", Init("a")}, {"b", Init("b")}};
    ReplicatorHandles all;
    testing::StartTask(executor, [&]() -> AsyncTask<Unit> { all = co_await pool->GetReplicators(); });
    executor->RunAll();
    ASSERT_EQ(all.size(), 2u);
    // The test does not assume an order of the pool's list. Whichever replication is listed first
    // becomes the stuck one, and the one listed after it must still be saved.
    const std::string stuck = all[0]->GetReplicationId();
    const std::string other = all[1]->GetReplicationId();
    // These handles have to go before Clear: a handle held outside keeps its replication from
    // being stopped, and then both would be stuck.
    all.clear();
    fakes[stuck]->stopsAtOnce = false;

    ClearInterrupted();
    ReplicationStorage reread(dir.Path().string());
    EXPECT_EQ(reread.LoadState(other, "v"), StateOf(other));
    // The stuck replication never stored a state and the file had no earlier one for it, so
    // nothing is found.
    EXPECT_EQ(reread.LoadState(stuck, "v"), std::nullopt);
}

// A replication still held by a management call when Clear gives up waiting for it is stopped once
// released; its state still reaches the file, though Clear has written the file before.
TEST_F(PoolTest, AReplicationStoppedAfterAnInterruptedClearStillReachesTheStateFile) {
    Init("a");
    Init("b");
    std::shared_ptr<IReplicatorHandle> held;
    testing::StartTask(executor, [&]() -> AsyncTask<Unit> { held = co_await pool->GetReplicator("a"); });
    executor->RunAll();
    ASSERT_TRUE(held);

    ClearInterrupted();
    // The interrupted Clear has written the file, but "a" was still held and had not stored its
    // state by then.
    EXPECT_EQ(ReplicationStorage(dir.Path().string()).LoadState("a", "v"), std::nullopt);

    // Releasing the last outside handle lets the stop go on. The state is stored, and the callback
    // that Clear gave the registry writes the file a second time.
    held.reset();
    executor->RunAll();
    ReplicationStorage reread(dir.Path().string());
    EXPECT_EQ(reread.LoadState("a", "v"), StateOf("a"));
    // The second write puts out the whole document, so "b" must survive it.
    EXPECT_EQ(reread.LoadState("b", "v"), StateOf("b"));
}

TEST_F(PoolTest, TheStateWriterWritesChangesUntilClearEndsIt) {
    pool->StartStateWrites(executor, 30000);
    executor->RunAll();
    // The writer waits before its first save, so at this point there is one recorded wait, with
    // the period passed in.
    EXPECT_EQ(timers->timer->waits, std::vector<std::uint64_t>{30000});
    Init("r");
    testing::StartTask(executor, [&] { return pool->Remove("r"); });
    executor->RunAll();
    // No replication is running any more, so this period saves no new state. The file is written
    // because Remove had already changed the document.
    timers->timer->Fire();
    executor->RunAll();
    EXPECT_EQ(ReplicationStorage(dir.Path().string()).LoadState("r", "v"), StateOf("r"));

    auto cleared = Clear();
    EXPECT_TRUE(cleared->Succeeded());
    // The first wait is the one that was fired and the second is the one Clear interrupted. A
    // third would mean that the loop had gone on.
    EXPECT_EQ(timers->timer->waits.size(), 2u) << "the writer ended with the pool";
}


// A state writer that could not even make its timer has ended; Clear does not wait for it for ever.
TEST_F(PoolTest, ClearEndsWhenTheStateWriterCouldNotStart) {
    timers->createFails = true;
    pool->StartStateWrites(executor, 30000);
    // The writer fails here while creating its timer. Its notifier was built before that, so
    // leaving the task still sets the event that Clear awaits.
    executor->RunAll();
    auto running = Init("r");
    auto cleared = Clear();
    ASSERT_TRUE(cleared->ended);
    EXPECT_TRUE(cleared->Succeeded());
    // With no writer running, this single store comes from Clear stopping the replication.
    EXPECT_EQ(running->stores, 1);
    EXPECT_EQ(ReplicationStorage(dir.Path().string()).LoadState("r", "v"), StateOf("r"));
}


// A service killed while it runs finds the states of its running replications in the file, no older
// than one period; one replication whose state cannot be saved does not cost the others theirs.
TEST_F(PoolTest, TheStateWriterSavesTheStatesOfRunningReplications) {
    // The writer starts before either replication exists. It asks the registry for the list anew
    // in every period, so later ones are included.
    pool->StartStateWrites(executor, 30000);
    auto failing = Init("a");
    auto running = Init("b");
    // This replaces the hook that Init installed, so from now on each attempt to store the state
    // of "a" throws.
    failing->onStore = [] { throw std::runtime_error("the disk is gone"); };
    executor->RunAll();
    timers->timer->Fire();
    executor->RunAll();
    EXPECT_EQ(running->stores, 1);
    // The failed attempt counts as well, which shows that "a" was tried and not skipped.
    EXPECT_EQ(failing->stores, 1);
    EXPECT_EQ(running->stopRequests, 0) << "saving does not stop a replication";
    EXPECT_EQ(ReplicationStorage(dir.Path().string()).LoadState("b", "v"), StateOf("b"));
    // The error is caught for each replication separately and logged as a warning; an interruption
    // would be rethrown instead and end the writer.
    EXPECT_EQ(Lines(2, "[Replicators] Failed to save the state of replicator a"), 1u);

    // Next period: saved again, so a later state replaces the earlier one in the file.
    running->onStore = [storage = pool->Storage()] { storage->SaveState("b", "v", StateOf("b-later")); };
    timers->timer->Fire();
    executor->RunAll();
    EXPECT_EQ(running->stores, 2);
    EXPECT_EQ(ReplicationStorage(dir.Path().string()).LoadState("b", "v"), StateOf("b-later"));
    // Clear stores states too, so the throwing hook is taken away before Clear is expected to
    // succeed.
    failing->onStore = nullptr;
    EXPECT_TRUE(Clear()->Succeeded());
}

// The replications the agent runs: the pool makes each one's transport replicator, builds the guest
// replicator of the disk over it and starts it.
class PoolReplicationTest : public PoolTest {
protected:
    // The maker reads the fixture each time it is called, so a test can change transportFails
    // between two calls of Make.
    TransportMaker Transport() override {
        return [this](const std::string& id, std::shared_ptr<IReplicatorOwner> owner) {
            // Recorded before the possible throw, so `made` lists attempts, including failed ones,
            // while `transports` lists those that succeeded.
            made.push_back(id);
            owners.push_back(owner);
            if (transportFails) {
                throw std::runtime_error("no transport for " + id);
            }
            auto transport = std::make_shared<testing::RecordingReplicator>();
            transport->name = id;
            transports.push_back(transport);
            return TransportReplicatorParts{transport, allocator};
        };
    }
    void SetUp() override {
        PoolTest::SetUp();
        config.connection = MakeGuestReplicatorConnection("conn-1", {"10.0.0.5:3260"});
        config.nodeTls = std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, nullptr, nullptr);
        config.rpo = 60;
    }
    void TearDown() override {
        // These are strong pointers to the pool, which the pool passes to the transport maker, and
        // they are dropped before the final Clear.
        owners.clear();
        // Every test of this fixture must leave its replications stoppable: a handle still held
        // here would leave Clear waiting and fail the check.
        EXPECT_TRUE(Clear()->Succeeded());
    }

    // The config is copied into the call, so the pool can move from its own copy and the fixture's
    // stays usable for the next Make. The disk is moved out of the lambda, which therefore serves
    // for one call.
    std::shared_ptr<testing::Outcome> Make(const std::string& id, SyntheticDiskConfig disk) {
        auto outcome = testing::StartTask(executor, [this, id, disk = std::move(disk)]() mutable {
            return pool->InitReplicator(id, config, std::move(disk));
        });
        executor->RunAll();
        return outcome;
    }
    // Gives null when the lookup fails. The first message of the error chain then goes to `error`
    // if the caller passed one; on success `error` is left as it was.
    std::shared_ptr<IReplicatorHandle> Find(const std::string& id, std::string* error = nullptr) {
        std::shared_ptr<IReplicatorHandle> found;
        auto outcome = testing::StartTask(executor, [&]() -> AsyncTask<Unit> { found = co_await pool->GetReplicator(id); });
        executor->RunAll();
        if (error != nullptr && !outcome->Chain().empty()) {
            *error = outcome->Chain().front();
        }
        return found;
    }

    GuestReplicatorConfig config;
    std::shared_ptr<replicator_testing::FencedAllocator> allocator =
        std::make_shared<replicator_testing::FencedAllocator>();
    bool transportFails = false;
    std::vector<std::string> made;
    std::vector<std::shared_ptr<IReplicatorOwner>> owners;
    std::vector<std::shared_ptr<testing::RecordingReplicator>> transports;
};

TEST_F(PoolReplicationTest, InitReplicatorRunsTheDiskOverItsOwnTransportReplicator) {
    ASSERT_TRUE(Make("rep-g", testing::OnePartitionDisk("disk-g"))->Succeeded());
    EXPECT_EQ(made, std::vector<std::string>{"rep-g"});
    EXPECT_EQ(owners.at(0).get(), static_cast<IReplicatorOwner*>(pool.get()));
    EXPECT_EQ(Lines(3, "[Replicators] Initialized replicator rep-g"), 1u);

    // Started: its disk replicator opened a stream through the source proxy to its transport.
    ASSERT_EQ(transports.size(), 1u);
    ASSERT_EQ(transports[0]->hellos.size(), 1u);
    ASSERT_EQ(transports[0]->applied.size(), 1u);
    // The connection set in the fixture's config has come through the guest replicator to the
    // transport unchanged.
    EXPECT_EQ(transports[0]->applied[0]->node, config.connection);

    std::shared_ptr<IReplicatorHandle> found = Find("rep-g");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetReplicationId(), "rep-g");
    EXPECT_EQ(found->GetDiskId(), "disk-g");
    EXPECT_EQ(found->GetTrafficState(), TrafficType::DIRTY_TRAFFIC);
    found.reset();

    // Removed: its task ends and its transport's stream is closed.
    testing::StartTask(executor, [&] { return pool->Remove("rep-g"); });
    executor->RunAll();
    EXPECT_EQ(Lines(3, "[Replicators] Removed replicator rep-g"), 1u);
    std::string error;
    EXPECT_FALSE(Find("rep-g", &error));
    EXPECT_EQ(error, "Cannot find replicator rep-g.");
}

TEST_F(PoolReplicationTest, ASecondInitOfARunningIdFailsAndLeavesTheFirstRunning) {
    ASSERT_TRUE(Make("rep-g", testing::OnePartitionDisk())->Succeeded());
    // The disk differs from the first one, whose default id is "disk-g", so the disk id found
    // below tells which replication is running.
    auto second = Make("rep-g", testing::OnePartitionDisk("other-disk"));
    ASSERT_TRUE(second->ended);
    EXPECT_EQ(second->Chain(), std::vector<std::string>{"Replicator rep-g has been already initialized."});
    EXPECT_EQ(made, std::vector<std::string>{"rep-g"}) << "nothing is made under the running replication's name";
    ASSERT_EQ(transports.size(), 1u);

    std::shared_ptr<IReplicatorHandle> found = Find("rep-g");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetDiskId(), "disk-g");
    EXPECT_EQ(Lines(3, "Requesting stop"), 0u);
}

// Whatever step fails, the caller gets that one error and the id stays free.
TEST_F(PoolReplicationTest, AFailedConstructionLeavesNothingRegistered) {
    SyntheticDiskConfig badSector = testing::OnePartitionDisk();
    // 1000 lies between the powers of two 512 and 1024, so the disk is refused.
    std::get<SyntheticGptDiskConfig>(badSector.layout).sectorSize = 1000;
    struct Case {
        const char* name;
        bool transportFails;
        SyntheticDiskConfig disk;
        std::string error;
    };
    // The cases fail on either side of the transport: in the first none is made, in the second it
    // already exists when the disk is refused and has to be let go.
    const Case cases[] = {
        {"the transport replicator cannot be made", true, testing::OnePartitionDisk(), "no transport for rep-x"},
        {"the disk is invalid", false, badSector,
         "Invalid sector size value: 1000 value must be a power of two."},
    };
    // All cases use the same id on the same pool, so a case that left "rep-x" registered would
    // also spoil the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transportFails = c.transportFails;
        auto outcome = Make("rep-x", c.disk);
        ASSERT_TRUE(outcome->ended);
        ASSERT_FALSE(outcome->Chain().empty());
        EXPECT_EQ(outcome->Chain().front(), c.error);
        std::string error;
        EXPECT_FALSE(Find("rep-x", &error));
        EXPECT_EQ(error, "Cannot find replicator rep-x.");
        // The list starts with one entry, so finding it empty shows that GetReplicators really ran
        // and replaced it.
        ReplicatorHandles all{std::make_shared<FakeReplicator>("x", journal)};
        testing::StartTask(executor, [&]() -> AsyncTask<Unit> { all = co_await pool->GetReplicators(); });
        executor->RunAll();
        EXPECT_TRUE(all.empty());
    }
    // The id can be used once the cause is gone.
    transportFails = false;
    EXPECT_TRUE(Make("rep-x", testing::OnePartitionDisk())->Succeeded());
    EXPECT_TRUE(Find("rep-x"));
}

TEST(PoolWithoutTransportTest, InitReplicatorFailsWithoutTransportReplicators) {
    platform::TempDir dir;
    auto executor = std::make_shared<vyr::testing::ManualExecutor>();
    GuestReplicatorComponents shared;
    shared.storage = std::make_shared<ReplicationStorage>(dir.Path().string());
    // Leaving out the second argument gives the pool an empty transport maker.
    auto pool = std::make_shared<GuestReplicatorPool>(std::move(shared));
    auto outcome = testing::StartTask(
        executor, [&] { return pool->InitReplicator("rep-n", GuestReplicatorConfig{}, testing::OnePartitionDisk()); });
    executor->RunAll();
    ASSERT_TRUE(outcome->ended);
    // The pool checks for the maker before it turns to the registry, and since InitReplicator is a
    // coroutine the error arrives in the task's outcome.
    EXPECT_EQ(outcome->Chain(), std::vector<std::string>{"No transport replicators to replicate rep-n"});
}

}  // namespace
}  // namespace vyr::guest
