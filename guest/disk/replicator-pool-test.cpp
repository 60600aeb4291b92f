#include "guest/disk/replicator-pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "async/test-executors.h"
#include "guest/disk/replication-storage.h"
#include "guest/disk/replicator-test-support.h"
#include "platform/temp-dir-test-util.h"
#include "threading/test-log-capture.h"

namespace vyr::guest {
namespace {

using testing::FakeReplicator;
using testing::Journal;

ReplicationPersistentState StateOf(const std::string& session) {
    ReplicationPersistentState state;
    state.session = session;
    state.mappingActive = true;
    return state;
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        vyr::testing::ClearLog();
        GuestReplicatorComponents shared;
        shared.storage = std::make_shared<ReplicationStorage>(dir.Path().string());
        shared.timers = timers;
        shared.congestionWindowSize = 256u << 20;
        pool = std::make_shared<GuestReplicatorPool>(std::move(shared));
    }

    // Creates the replication `id`, whose removal stores one volume state "v" with session `id`.
    std::shared_ptr<FakeReplicator> Init(const std::string& id) {
        auto fake = std::make_shared<FakeReplicator>(id, journal);
        auto outcome = testing::StartTask(executor, [&] {
            return pool->InitReplicator(id, [&, fake](GuestReplicatorComponents& components) {
                seen = components;
                fake->onStore = [storage = components.storage, id] { storage->SaveState(id, "v", StateOf(id)); };
                return fake;
            });
        });
        executor->RunAll();
        EXPECT_TRUE(outcome->Succeeded()) << id;
        return fake;
    }
    std::shared_ptr<testing::Outcome> Clear() {
        auto outcome = testing::StartTask(executor, [&] { return pool->Clear(); }, "stop-replicators");
        executor->RunAll();
        return outcome;
    }
    std::filesystem::path File() const { return dir.Path() / kReplicationStateFileName; }
    std::size_t Lines(int level, const std::string& part) { return vyr::testing::LogLines(level, part).size(); }

    platform::TempDir dir;
    std::shared_ptr<vyr::testing::ManualExecutor> executor = std::make_shared<vyr::testing::ManualExecutor>();
    std::shared_ptr<testing::SharedManualTimers> timers = std::make_shared<testing::SharedManualTimers>();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<GuestReplicatorPool> pool;
    GuestReplicatorComponents seen;
};

TEST_F(PoolTest, AReplicationGetsTheSharedPartsAndThePoolAsOwner) {
    Init("r");
    EXPECT_EQ(seen.storage, pool->Storage());
    EXPECT_EQ(seen.timers, timers);
    EXPECT_EQ(seen.congestionWindowSize, 256u << 20);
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
    pool->QueueRemoval("r", IReplicatorOwner::NodeConfigured);
    EXPECT_EQ(Lines(3, "Queueing replication removal"), 0u) << "reason 2 is ignored";
    EXPECT_EQ(fake->stopRequests, 0);

    pool->QueueRemoval("r", IReplicatorOwner::ClientDisconnected);
    pool->QueueRemoval("r", IReplicatorOwner::ClientDisconnected);
    executor->RunAll();
    EXPECT_EQ(Lines(3, "[Replicators] Queueing replication removal, reason: CLIENT_DISCONNECTED"), 2u);
    EXPECT_EQ(Lines(3, "[Replicators] Removed replicator r"), 1u);
    EXPECT_EQ(Lines(3, "[Replicators] Replicator r is already removed"), 1u);
    EXPECT_EQ(fake->stores, 1);
    EXPECT_EQ(pool->Storage()->LoadState("r", "v"), StateOf("r"));
    EXPECT_FALSE(std::filesystem::exists(File())) << "the state file waits for the writer";
}

TEST_F(PoolTest, ClearStopsEveryReplicationAndWritesTheStateFileOnce) {
    Init("a");
    Init("b");
    auto cleared = Clear();
    ASSERT_TRUE(cleared->Succeeded());
    ReplicationStorage reread(dir.Path().string());
    EXPECT_EQ(reread.LoadState("a", "v"), StateOf("a"));
    EXPECT_EQ(reread.LoadState("b", "v"), StateOf("b"));

    // Removals that arrive afterwards end in the stopped error inside their own task.
    pool->QueueRemoval("a", IReplicatorOwner::ClientDisconnected);
    executor->RunAll();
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
    const std::string stuck = all[0]->GetReplicationId();
    const std::string other = all[1]->GetReplicationId();
    all.clear();
    fakes[stuck]->stopsAtOnce = false;

    auto cleared = testing::StartTask(executor, [&] { return pool->Clear(); }, "stop-replicators");
    executor->RunAll();
    ASSERT_FALSE(cleared->ended);
    cleared->interruption->Interrupt();
    executor->RunAll();
    ASSERT_TRUE(cleared->ended);
    EXPECT_TRUE(IsInterruption(cleared->error));
    ReplicationStorage reread(dir.Path().string());
    EXPECT_EQ(reread.LoadState(other, "v"), StateOf(other));
    EXPECT_EQ(reread.LoadState(stuck, "v"), std::nullopt);
}

TEST_F(PoolTest, TheStateWriterWritesChangesUntilClearEndsIt) {
    pool->StartStateWrites(executor, 30000);
    executor->RunAll();
    EXPECT_EQ(timers->timer->waits, std::vector<std::uint64_t>{30000});
    Init("r");
    testing::StartTask(executor, [&] { return pool->Remove("r"); });
    executor->RunAll();
    timers->timer->Fire();
    executor->RunAll();
    EXPECT_EQ(ReplicationStorage(dir.Path().string()).LoadState("r", "v"), StateOf("r"));

    auto cleared = Clear();
    EXPECT_TRUE(cleared->Succeeded());
    EXPECT_EQ(timers->timer->waits.size(), 2u) << "the writer ended with the pool";
}

}  // namespace
}  // namespace vyr::guest
