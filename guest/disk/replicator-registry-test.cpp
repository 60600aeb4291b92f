/*
 * Checks the replication registry against fake replicators that count and journal their starts,
 * stops and stores. Registry coroutines are started as tasks on a manually driven executor, so a
 * test can pause between two steps, change a fake or release a handle, and then let the rest
 * proceed with RunAll. Outcomes, log lines and pointer use counts are read only after such a run.
 * The last test replaces this setup with a thread pool and random operations, where only totals
 * can be checked.
 */
#include "guest/disk/replicator-registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "async/reschedule.h"
#include "async/test-executors.h"
#include "guest/disk/replicator-test-support.h"
#include "threading/test-log-capture.h"
#include "threading/thread-pool-executor.h"

namespace vyr::guest {
namespace {

using testing::FakeReplicator;
using testing::Journal;
using testing::StartTask;

class RegistryTest : public ::testing::Test {
protected:
    // The registry logs through a shared logger, and the tests count exact matches while reusing
    // ids such as "a" and "r", so lines left by an earlier test would spoil the counts.
    void SetUp() override { vyr::testing::ClearLog(); }

    // Makes and keeps a fake for `id`.
    GuestReplicatorRegistry::Maker MakerOf(const std::string& id) {
        // The fake is recorded here, not when the maker runs, so `fakes` also holds those whose
        // Init fails before making anything.
        auto fake = std::make_shared<FakeReplicator>(id, journal);
        fakes.push_back(fake);
        return [fake] { return fake; };
    }
    std::shared_ptr<testing::Outcome> Init(const std::string& id) {
        // The init-capture calls MakerOf at once, before the task runs, so indexes in `fakes`
        // follow the order of the Init calls: fakes[1] belongs to the second one. The lambda is
        // mutable because it moves the maker out, which makes it good for one run.
        return StartTask(executor, [this, id, make = MakerOf(id)]() mutable {
            return registry->Init(id, std::move(make));
        });
    }
    std::shared_ptr<testing::Outcome> Remove(const std::string& id) {
        return StartTask(executor, [this, id] { return registry->Remove(id); }, "erase-replicator");
    }
    std::vector<std::string> Ids(const ReplicatorHandles& handles) {
        std::vector<std::string> ids;
        for (const auto& handle : handles) {
            ids.push_back(handle->GetReplicationId());
        }
        return ids;
    }
    // Makes "a", "b" and "c"; returns the first in table order.
    std::string InitThree() {
        for (const char* id : {"a", "b", "c"}) {
            Init(id);
        }
        executor->RunAll();
        // Table order is by hash bucket, not by creation: "b" falls in bucket 5, "a" in 12 and "c"
        // in 18, so this returns "b". The handles from GetAll are temporaries that die with this
        // statement; kept longer, their shared locks would hold up a later Clear.
        return Ids(registry->GetAll()).front();
    }
    // Runs Clear until it waits (and once more after `whileWaiting`, when given), then interrupts it,
    // as the service does when it gives up waiting.
    void ClearInterrupted(const std::function<void()>& whileWaiting = {}) {
        auto clear = StartTask(executor, [&] { return registry->Clear(); }, "stop-replicators");
        executor->RunAll();
        // Clear has to be suspended here, or the interruption below would reach nothing. A failed
        // ASSERT returns from this helper only, so the calling test still runs its own checks.
        ASSERT_FALSE(clear->ended);
        if (whileWaiting) {
            whileWaiting();
            executor->RunAll();
            ASSERT_FALSE(clear->ended);
        }
        clear->interruption->Interrupt();
        executor->RunAll();
        ASSERT_TRUE(clear->ended);
        // Clear keeps the first failure and rethrows it after it has dealt with all records, so
        // the interruption surfaces only at the end.
        EXPECT_TRUE(IsInterruption(clear->error));
    }
    std::string GetError(const std::string& id) {
        try {
            // On success the discarded result dies at once and gives its shared lock back, so
            // probing an id does not block a later Remove.
            registry->Get(id);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    std::shared_ptr<vyr::testing::ManualExecutor> executor = std::make_shared<vyr::testing::ManualExecutor>();
    // Made through Create because the registry's operations call shared_from_this, which needs an
    // owning shared pointer.
    std::shared_ptr<GuestReplicatorRegistry> registry = GuestReplicatorRegistry::Create();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    // Keeps the fakes readable after the registry has dropped them. A use count of 1 then means
    // that this vector is the only owner left.
    std::vector<std::shared_ptr<FakeReplicator>> fakes;
};

// Pins the xor-then-multiply order of the hash; swapping the two steps changes the result for "a".
// Bucket choice, and with it the order of GetAll and Clear, depends on these values.
TEST(RegistryHashTest, IsFnv1a64) {
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"", 0xCBF29CE484222325ull},
        {"a", 0xAF63DC4C8601EC8Cull},
        {"foobar", 0x85944171F73967E8ull},
    };
    for (const auto& [text, hash] : cases) {
        EXPECT_EQ(GuestReplicatorRegistry::Hash(text), hash) << text;
    }
}

TEST_F(RegistryTest, InitStartsGetFindsRemoveStopsWaitsStoresAndDrops) {
    auto init = Init("r1");
    executor->RunAll();
    // The streamed message is evaluated only when the assertion fails, so front() is not called on
    // the chain of a successful task.
    ASSERT_TRUE(init->Succeeded()) << init->Chain().front();
    // The expected level follows the registry's calls: 3 for lines written at kLogInfo, 4 for
    // kLogVerbose and 1 for kLogError.
    EXPECT_EQ(vyr::testing::LogLines(3, "[Replicators] Initializing replicator r1...").size(), 1u);
    EXPECT_EQ(vyr::testing::LogLines(3, "[Replicators] Initialized replicator r1").size(), 1u);
    EXPECT_EQ(registry->Get("r1")->GetReplicationId(), "r1");
    EXPECT_EQ(GetError("r2"), "Cannot find replicator r2.");

    auto remove = Remove("r1");
    executor->RunAll();
    ASSERT_TRUE(remove->Succeeded());
    // The order matters: the state is stored only after the replication has reported its end.
    EXPECT_EQ(journal->Entries(), (std::vector<std::string>{"r1 start", "r1 stop", "r1 stopped", "r1 store"}));
    EXPECT_EQ(vyr::testing::LogLines(3, "[r1] [DiskReplicator] Waiting stop...").size(), 1u);
    EXPECT_EQ(vyr::testing::LogLines(3, "[Replicators] Removed replicator r1").size(), 1u);
    EXPECT_EQ(GetError("r1"), "Cannot find replicator r1.");
    // Dropping the replicator releases the reference kept for it, and the end of Remove releases
    // its own. The second release is the last, so it unlinks and frees the record.
    EXPECT_EQ(registry->Count(), 0u);
    EXPECT_EQ(fakes[0].use_count(), 1) << "the registry let the replication go";

    auto again = Remove("r1");
    executor->RunAll();
    EXPECT_TRUE(again->Succeeded());
    EXPECT_EQ(vyr::testing::LogLines(3, "[Replicators] Replicator r1 is already removed").size(), 1u);
}

// Both calls share one record and take its exclusive lock in turn. The second finds a replicator
// already there and throws before calling its maker, so its fake is never started.
TEST_F(RegistryTest, ASecondInitOfALiveIdFailsAndLeavesTheFirstRunning) {
    auto first = Init("r");
    auto second = Init("r");
    executor->RunAll();
    ASSERT_TRUE(first->Succeeded());
    ASSERT_TRUE(second->ended);
    EXPECT_EQ(second->Chain(), std::vector<std::string>{"Replicator r has been already initialized."});
    EXPECT_EQ(fakes[0]->starts, 1);
    EXPECT_EQ(fakes[1]->starts, 0);
    // The raw pointers match because a Get result shares ownership of an internal holder but
    // points at the replicator itself.
    EXPECT_EQ(registry->Get("r").get(), fakes[0].get());
}

TEST_F(RegistryTest, AFailedStartLeavesNoRecord) {
    auto fake = std::make_shared<FakeReplicator>("r", journal);
    fake->startFails = true;
    // The outer lambda captures by reference, so the maker is the only extra owner of the fake.
    // When Start throws, the record has no replicator yet, and Init's own reference is the last
    // one, which removes the record.
    auto init = StartTask(executor, [&] { return registry->Init("r", [fake] { return fake; }); });
    executor->RunAll();
    EXPECT_EQ(init->Chain(), std::vector<std::string>{"start failed"});
    EXPECT_EQ(registry->Count(), 0u);
    EXPECT_EQ(fake.use_count(), 1);
}

TEST_F(RegistryTest, RemoveWaitsForEveryGetResultAndGetFailsWhileItStops) {
    Init("r");
    executor->RunAll();
    fakes[0]->stopsAtOnce = false;
    std::shared_ptr<IReplicatorHandle> held = registry->Get("r");
    std::shared_ptr<IReplicatorHandle> copy = held;
    // Copies share one lock holder, so dropping the original releases nothing; Remove can go on
    // only after the last copy is gone.
    held.reset();

    auto remove = Remove("r");
    executor->RunAll();
    EXPECT_FALSE(remove->ended) << "a management call still uses the replication";
    EXPECT_TRUE(journal->With("stop").empty());

    copy.reset();
    executor->RunAll();
    EXPECT_EQ(journal->With("stop"), std::vector<std::string>{"r stop"});
    // The record is still in the table, but Remove now holds its lock exclusively, so the attempt
    // to share it fails and Get reports the id as not found.
    EXPECT_EQ(GetError("r"), "Cannot find replicator r.");
    fakes[0]->stopped.Set();
    executor->RunAll();
    EXPECT_TRUE(remove->Succeeded());
    EXPECT_EQ(journal->With("store").size(), 1u);
}

// The owner lets the registry go while a management call still uses a replication: the result
// keeps the registry, and the last of them frees every record.
TEST_F(RegistryTest, AGetResultOutlivesItsOwnersReference) {
    Init("a");
    Init("b");
    executor->RunAll();
    std::shared_ptr<IReplicatorHandle> held = registry->Get("a");
    // From here the fixture's pointer is null, so the helpers that use it can't be called again in
    // this test.
    registry.reset();
    EXPECT_EQ(held->GetReplicationId(), "a");
    // The lock goes first, then the replicator, then the last reference to the registry, whose
    // destructor drops the replicators of both records.
    held.reset();
    for (const auto& fake : fakes) {
        EXPECT_EQ(fake.use_count(), 1) << fake->GetReplicationId();
    }
}

// A replication that is being stopped (or made) is left out of the walk; before, one busy
// replication failed every restore point of the machine.
TEST_F(RegistryTest, GetAllSkipsAReplicationBeingRemoved) {
    for (const char* id : {"a", "b", "c"}) {
        Init(id);
    }
    executor->RunAll();
    // Keeps Remove waiting for the end of "b" with the exclusive lock held, which is the state
    // GetAll has to skip.
    fakes[1]->stopsAtOnce = false;
    auto remove = Remove("b");
    executor->RunAll();
    ASSERT_FALSE(remove->ended);

    const ReplicatorHandles all = registry->GetAll();
    std::vector<std::string> ids = Ids(all);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(vyr::testing::LogLines(4, "[Replicators] Skipping replicator b").size(), 1u);

    fakes[1]->stopped.Set();
    executor->RunAll();
    EXPECT_TRUE(remove->Succeeded());
}

TEST_F(RegistryTest, GetAllIsInTableOrder) {
    const std::vector<std::string> ids = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
    for (const std::string& id : ids) {
        Init(id);
    }
    executor->RunAll();
    // Bucket by bucket, and within a bucket the newest first.
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The second key shrinks as ids get newer (6 for "alpha", 1 for "zeta"), so in a shared
        // bucket the newest sorts first, as new records are linked at the head. The expected order
        // is delta, beta, gamma, alpha, epsilon, zeta, from buckets 1, 7, 10, 11, 29 and 31.
        order.emplace_back(GuestReplicatorRegistry::Hash(ids[i]) % 32, ids.size() - i);
    }
    std::vector<std::size_t> index(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        index[i] = i;
    }
    std::sort(index.begin(), index.end(), [&](std::size_t x, std::size_t y) { return order[x] < order[y]; });
    std::vector<std::string> expected;
    for (std::size_t i : index) {
        expected.push_back(ids[i]);
    }
    EXPECT_EQ(Ids(registry->GetAll()), expected);
}

TEST_F(RegistryTest, ClearStopsEveryReplicationAndThenRefusesEverything) {
    for (const char* id : {"a", "b", "c"}) {
        Init(id);
    }
    executor->RunAll();
    auto clear = StartTask(executor, [&] { return registry->Clear(); }, "stop-replicators");
    executor->RunAll();
    ASSERT_TRUE(clear->Succeeded());
    for (const auto& fake : fakes) {
        EXPECT_EQ(fake->stores, 1) << fake->GetReplicationId();
    }
    EXPECT_EQ(registry->Count(), 0u);
    EXPECT_EQ(vyr::testing::LogLines(3, "[Replicators] Cleared.").size(), 1u);

    const std::string stopped = "VYR agent has been stopped.";
    EXPECT_EQ(GetError("a"), stopped);
    EXPECT_THROW(registry->GetAll(), RuntimeException);
    auto init = Init("d");
    // Without the stopped check, removing an id that is gone would succeed with a log line; the
    // check comes before the lookup, so this fails instead.
    auto remove = Remove("a");
    executor->RunAll();
    EXPECT_EQ(init->Chain(), std::vector<std::string>{stopped});
    EXPECT_EQ(remove->Chain(), std::vector<std::string>{stopped});
}

// A replication whose stop cannot be awaited does not keep the others from stopping and storing.
TEST_F(RegistryTest, ClearGoesOnPastAReplicationThatCannotBeStopped) {
    const std::string stuck = InitThree();
    for (const auto& fake : fakes) {
        // The stuck one is first in table order, so Clear has to get past it to reach the other
        // two.
        fake->stopsAtOnce = fake->GetReplicationId() != stuck;
    }
    ClearInterrupted();
    for (const auto& fake : fakes) {
        // The interrupted wait throws before StoreState is reached, so the stuck replication is
        // dropped with no store.
        EXPECT_EQ(fake->stores, fake->GetReplicationId() == stuck ? 0 : 1) << fake->GetReplicationId();
    }
    EXPECT_EQ(vyr::testing::LogLines(1, "[Replicators] Failed to stop replicator " + stuck).size(), 1u);
    EXPECT_EQ(vyr::testing::LogLines(3, "[Replicators] Cleared.").size(), 1u);
}

// A replication that never ends does not keep the ones after it in table order running: every
// stop is requested before the first one is awaited, and the ones that end are stored.
TEST_F(RegistryTest, ClearAsksEveryReplicationToStopBeforeWaitingForAny) {
    const std::string stuck = InitThree();
    for (const auto& fake : fakes) {
        fake->stopsAtOnce = false;
    }
    ClearInterrupted([&] {
        for (const auto& fake : fakes) {
            EXPECT_EQ(fake->stopRequests, 1) << fake->GetReplicationId();
            if (fake->GetReplicationId() != stuck) {
                // Lets the others end while Clear is still waiting for the first, so their waits
                // are already satisfied when it reaches them after the interruption.
                fake->stopped.Set();
            }
        }
    });
    for (const auto& fake : fakes) {
        EXPECT_EQ(fake->stores, fake->GetReplicationId() == stuck ? 0 : 1) << fake->GetReplicationId();
    }
    EXPECT_EQ(registry->Count(), 0u);
    EXPECT_EQ(vyr::testing::LogLines(1, "[Replicators] Failed to stop replicator " + stuck).size(), 1u);
}

// Clear interrupted while management still holds a replication: that one is stopped and stored once
// released, and the others as usual.
TEST_F(RegistryTest, ClearInterruptedWaitingForAHeldReplicationStillStopsItOnceReleased) {
    const std::string held = InitThree();
    // Taken before Clear starts, since Get throws afterwards. Its shared lock makes Clear wait for
    // the exclusive lock on the very first record.
    std::shared_ptr<IReplicatorHandle> inUse = registry->Get(held);
    ClearInterrupted();
    // Clear unlinks a record before waiting for its lock, so the count is zero although the held
    // record is still alive.
    EXPECT_EQ(registry->Count(), 0u);
    for (const auto& fake : fakes) {
        const bool isHeld = fake->GetReplicationId() == held;
        EXPECT_EQ(fake->stopRequests, isHeld ? 0 : 1) << fake->GetReplicationId();
        EXPECT_EQ(fake->stores, isHeld ? 0 : 1) << fake->GetReplicationId();
    }

    inUse.reset();
    // The detached task left by Clear gets the lock now and runs on the same executor, so it needs
    // another run to stop and store the replication.
    executor->RunAll();
    for (const auto& fake : fakes) {
        EXPECT_EQ(fake->stopRequests, 1) << fake->GetReplicationId();
        EXPECT_EQ(fake->stores, 1) << fake->GetReplicationId();
    }
    EXPECT_EQ(vyr::testing::LogLines(3, "[Replicators] Stopped replicator " + held + " once released").size(), 1u);
}

// Many tasks on several threads create, use, walk and remove a few ids at random. Afterwards every
// replication that was started was stopped and stored exactly once, and nothing is left.
TEST_F(RegistryTest, ConcurrentUseKeepsEveryReplicationAccountedFor) {
    ThreadPoolExecutor pool(4);
    std::mutex made;
    std::vector<std::shared_ptr<FakeReplicator>> all;
    std::atomic<int> found{0};

    // A static coroutine with parameters, not a capturing lambda: parameters live in the coroutine
    // frame, while captures would go with the closure. The referenced objects outlive it because
    // the threads are joined before the test ends.
    struct Worker {
        static AsyncTask<Unit> Run(GuestReplicatorRegistry& registry, unsigned seed, std::mutex& made,
                                   std::vector<std::shared_ptr<FakeReplicator>>& all, std::atomic<int>& found) {
            // Fixed seeds, 1000 to 1003, repeat each worker's sequence of choices; how the workers
            // interleave still varies.
            std::mt19937 random(seed);
            for (int step = 0; step < 400; ++step) {
                const std::string id = "r" + std::to_string(random() % 4);
                try {
                    switch (random() % 4) {
                        case 0: {
                            auto fake = std::make_shared<FakeReplicator>(id, nullptr);
                            {
                                std::lock_guard lock(made);
                                // Recorded before Init, so a fake rejected as a duplicate is also
                                // checked, with zero starts, stops and stores. The mutex is
                                // released before the co_await, since the coroutine may resume on
                                // another thread.
                                all.push_back(fake);
                            }
                            GuestReplicatorRegistry::Maker make = [fake] { return fake; };
                            co_await registry.Init(id, std::move(make));
                            break;
                        }
                        case 1: {
                            std::shared_ptr<IReplicatorHandle> held = registry.Get(id);
                            EXPECT_EQ(held->GetReplicationId(), id);
                            ++found;
                            // Gives other tasks a chance to run while the shared lock is held. The
                            // handle ends with this case; kept until the same worker's Remove of
                            // that id, it would make that call wait for itself.
                            co_await RescheduleAwaiter{};
                            break;
                        }
                        case 2: {
                            ReplicatorHandles every = registry.GetAll();
                            found += static_cast<int>(every.size());
                            co_await RescheduleAwaiter{};
                            break;
                        }
                        default:
                            co_await registry.Remove(id);
                            break;
                    }
                } catch (const RuntimeException&) {
                    // Already initialized, or not found: both are expected outcomes of the race.
                }
            }
        }
    };

    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
        // `t` is copied because the loop changes it while the thread may still be starting.
        threads.emplace_back([&, t] {
            RunTaskAndWait(MakeTaskContext(pool.Handle(), "worker"),
                           [&, t] { return Worker::Run(*registry, 1000 + t, made, all, found); });
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Runs after the join, when the workers hold no handles that could keep Clear waiting.
    RunTaskAndWait(MakeTaskContext(pool.Handle(), "stop-replicators"), [&] { return registry->Clear(); });

    int started = 0;
    for (const auto& fake : all) {
        started += fake->starts;
        // Each fake is given to a single Init, so both sides are 0 or 1: a started one was stored
        // once, a rejected one not at all.
        EXPECT_EQ(fake->stores.load(), fake->starts.load()) << fake->GetReplicationId();
        EXPECT_EQ(fake->stopRequests.load(), fake->starts.load()) << fake->GetReplicationId();
    }
    // There are four ids and a live one can't be started again, so a fifth start proves that some
    // id was removed and made anew.
    EXPECT_GT(started, 4) << "the walk never re-created a removed id";
    EXPECT_GT(found.load(), 0);
    EXPECT_EQ(registry->Count(), 0u);
}

}  // namespace
}  // namespace vyr::guest
