#include "win-guest/service/replication-stop.h"

#include <gtest/gtest.h>

#include "async/test-executors.h"
#include "buffers/memory-limit.h"
#include "crypto/tls/tls-context.h"
#include "guest/disk/replication-storage.h"
#include "guest/disk/replicator-pool.h"
#include "guest/disk/replicator-test-support.h"
#include "guest/disk/restore-point-creator.h"
#include "guest/disk/short-term-ticker.h"
#include "guest/disk/transport-replicators.h"
#include "platform/temp-dir-test-util.h"
#include "threading/asio-service.h"
#include "threading/test-log-capture.h"

namespace vyr::win_daemon {
namespace {

using namespace std::chrono_literals;
using guest::testing::FakeReplicator;

// The replication side as the service composes it, on a manual executor and manual timers: the
// transport replicators, a pool over them whose state file lies in a temporary folder, the
// restore-point creator and a ticker whose loop runs.
class ReplicationStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::vyr::testing::ClearLog();
        transport = std::make_shared<guest::TransportReplicators>(
            *service::config::ServiceConfig::Instance(), std::make_shared<AsioService>(),
            std::make_shared<AsioService>(), nullptr,
            MemoryLimit::Create(1 << 20, 50, 90, "test").limit, std::make_shared<TlsCiphers>());
        guest::GuestReplicatorComponents shared;
        shared.storage = std::make_shared<guest::ReplicationStorage>(dir.Path().string());
        shared.timers = timers;
        pool = std::make_shared<guest::GuestReplicatorPool>(std::move(shared), transport);
        auto creator = std::make_shared<guest::GuestRestorePointCreator>(
            std::make_shared<guest::testing::FakeFilterControl>(), timers);
        ticker = std::make_shared<guest::GuestShortTermRestorePointTicker>(pool, creator, executor, timers,
                                                                           [] { return std::uint64_t{0}; });
        auto interval = guest::testing::StartTask(executor, [this] { return ticker->SetInterval(60000); });
        executor->RunAll();
        EXPECT_TRUE(interval->Succeeded());
    }

    // Starts the replication `id`, whose volume "v" saves a state with session `id` when stopped.
    std::shared_ptr<FakeReplicator> Replicate(const std::string& id) {
        auto fake = std::make_shared<FakeReplicator>(id, journal);
        auto outcome = guest::testing::StartTask(executor, [&] {
            return pool->InitReplicator(id, [fake, id](guest::GuestReplicatorComponents& components) {
                fake->onStore = [storage = components.storage, id] {
                    guest::ReplicationPersistentState state;
                    state.session = id;
                    state.mappingActive = true;
                    storage->SaveState(id, "v", state);
                };
                return fake;
            });
        });
        executor->RunAll();
        EXPECT_TRUE(outcome->Succeeded()) << id;
        return fake;
    }

    // Each wait runs what the executor holds, then moves the clock on by the slice when the task
    // has not finished.
    StopTaskWait Wait() {
        return [this](std::future<void>& done, std::chrono::milliseconds slice) {
            executor->RunAll();
            const bool ready = done.wait_for(0s) == std::future_status::ready;
            if (!ready) {
                now += slice;
            }
            return ready;
        };
    }
    StopSequence::Clock Clock() {
        return [this] { return now; };
    }

    // The saved session of replication `id`'s volume "v" in the state file, empty when none.
    std::string SavedSession(const std::string& id) const {
        guest::ReplicationStorage reread(dir.Path().string());
        const std::optional<guest::ReplicationPersistentState> state = reread.LoadState(id, "v");
        return state ? state->session : std::string();
    }

    // The ticker's and the pool's start and end lines, in order.
    static std::vector<std::string> StopLines() {
        std::vector<std::string> lines;
        for (const std::string& line : ::vyr::testing::LogLines(kLogInfo, "")) {
            for (const char* tag : {"[ShortTermTicker] Stopping", "[ShortTermTicker] Stopped.",
                                    "[Replicators] Clearing", "[Replicators] Cleared"}) {
                if (line.rfind(tag, 0) == 0) {
                    lines.push_back(line);
                }
            }
        }
        return lines;
    }

    platform::TempDir dir;
    std::chrono::steady_clock::time_point now{};
    std::shared_ptr<::vyr::testing::ManualExecutor> executor = std::make_shared<::vyr::testing::ManualExecutor>();
    std::shared_ptr<guest::testing::SharedManualTimers> timers = std::make_shared<guest::testing::SharedManualTimers>();
    std::shared_ptr<guest::testing::Journal> journal = std::make_shared<guest::testing::Journal>();
    std::shared_ptr<guest::GuestReplicatorPool> pool;
    std::shared_ptr<guest::GuestShortTermRestorePointTicker> ticker;
    std::shared_ptr<guest::TransportReplicators> transport;
};

// The ticker stops before the replications go, each replication stops and keeps its volume's state,
// the state file is written, and every part leaves the service's slots and is released.
TEST_F(ReplicationStopTest, TheTickerStopsFirstThenEveryReplicationSavesItsStateIntoTheFile) {
    Replicate("r1");
    Replicate("r2");
    const std::weak_ptr<guest::GuestReplicatorPool> poolLeft = pool;
    const std::weak_ptr<guest::TransportReplicators> transportLeft = transport;
    StopSequence steps(30s, Clock());

    StopReplication(steps, executor, {ticker, pool, transport}, Wait());
    executor->RunAll();

    EXPECT_TRUE(steps.FailedSteps().empty());
    EXPECT_EQ(StopLines(), (std::vector<std::string>{"[ShortTermTicker] Stopping...", "[ShortTermTicker] Stopped.",
                                                      "[Replicators] Clearing...", "[Replicators] Cleared."}));
    // The loop had ended before the ticker's stop returned.
    EXPECT_EQ(::vyr::testing::LogLines(kLogInfo, "[ShortTermTicker] Stopped, interval: 30000ms").size(), 1u);
    EXPECT_EQ(journal->With("store").size(), 2u);
    EXPECT_EQ(SavedSession("r1"), "r1");
    EXPECT_EQ(SavedSession("r2"), "r2");
    EXPECT_EQ(ticker, nullptr);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(transport, nullptr);
    EXPECT_TRUE(poolLeft.expired());
    EXPECT_TRUE(transportLeft.expired());
    EXPECT_TRUE(::vyr::testing::LogLines(kLogInfo, "Waiting for task").empty());
}

// A replication that does not stop holds "stop-replicators" up to the stop's deadline: that step
// fails, the transport replicators are still released, and the clearing goes on alone, writing the
// state file once the replication has stopped.
TEST_F(ReplicationStopTest, AReplicationThatDoesNotStopFailsItsStepAndTheStopGoesOn) {
    const std::shared_ptr<FakeReplicator> stuck = Replicate("stuck");
    stuck->stopsAtOnce = false;
    StopSequence steps(30s, Clock());

    StopReplication(steps, executor, {ticker, pool, transport}, Wait());

    EXPECT_EQ(steps.FailedSteps(), std::vector<std::string>{"stop-replicators"});
    EXPECT_EQ(transport, nullptr);
    EXPECT_EQ(::vyr::testing::LogLines(kLogError, "Step 'stop-replicators' failed").size(), 1u);
    EXPECT_FALSE(::vyr::testing::LogLines(kLogInfo, "Waiting for task stop-replicators...").empty());
    EXPECT_EQ(SavedSession("stuck"), "");

    stuck->stopped.Set();
    executor->RunAll();
    EXPECT_EQ(SavedSession("stuck"), "stuck");
    EXPECT_EQ(::vyr::testing::LogLines(kLogInfo, "[Replicators] Cleared.").size(), 1u);
}

// A replication that does not stop keeps the clearing from writing the state file; the replication
// stopped before it still has its latest state there once the stop has gone on.
TEST_F(ReplicationStopTest, AClearingLeftAtTheDeadlineStillWritesTheStatesItHasStored) {
    // "r2" comes before "stuck" in table order, so the clearing stops it first.
    Replicate("r2");
    const std::shared_ptr<FakeReplicator> stuck = Replicate("stuck");
    stuck->stopsAtOnce = false;
    StopSequence steps(30s, Clock());

    StopReplication(steps, executor, {ticker, pool, transport}, Wait());

    EXPECT_EQ(steps.FailedSteps(), std::vector<std::string>{"stop-replicators"});
    EXPECT_TRUE(::vyr::testing::LogLines(kLogInfo, "[Replicators] Cleared.").empty());
    EXPECT_EQ(SavedSession("r2"), "r2");
    EXPECT_EQ(SavedSession("stuck"), "");

    stuck->stopped.Set();
    executor->RunAll();
    EXPECT_EQ(SavedSession("stuck"), "stuck");
}

}  // namespace
}  // namespace vyr::win_daemon
