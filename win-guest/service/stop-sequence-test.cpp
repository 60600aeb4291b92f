#include "win-guest/service/stop-sequence.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "async/async-mpsc-event.h"
#include "async/test-executors.h"
#include "common/exception.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "threading/thread-pool-executor.h"
#include "threading/test-log-capture.h"
#include "threading/test-wait.h"

namespace vyr::win_daemon {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

struct FakeClock {
    TimePoint now{};
    StopSequence::Clock Get() {
        return [this] { return now; };
    }
};

// Every step runs, also after failures, and the failures are reported together at the end.
TEST(StopSequenceTest, EveryStepRunsAndTheFailuresAreReportedTogether) {
    ::vyr::testing::ClearLog();
    FakeClock clock;
    StopSequence steps(30s, clock.Get());
    std::vector<std::string> ran;
    steps.Run("metrics-dumper", [&] { ran.push_back("metrics-dumper"); });
    steps.Run("management-server", [&] {
        ran.push_back("management-server");
        throw std::runtime_error("acceptor is stuck");
    });
    steps.Run("stop-replicators", [&] { ran.push_back("stop-replicators"); });
    steps.Run("worker-pool", [&] {
        ran.push_back("worker-pool");
        throw std::runtime_error("join failed");
    });
    EXPECT_EQ(ran, (std::vector<std::string>{"metrics-dumper", "management-server", "stop-replicators", "worker-pool"}));
    EXPECT_EQ(steps.FailedSteps(), (std::vector<std::string>{"management-server", "worker-pool"}));
    EXPECT_EQ(::vyr::testing::LogLines(kLogError, "[GuestService::Stop] Step '").size(), 2u);
    try {
        steps.Finish();
        FAIL() << "Finish must throw";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Failed to stop 2 of 4 step(s): management-server, worker-pool");
        try {
            std::rethrow_if_nested(e);
            FAIL() << "the first failure is nested";
        } catch (const std::exception& inner) {
            EXPECT_STREQ(inner.what(), "acceptor is stuck");
        }
    }
}

TEST(StopSequenceTest, NoFailureFinishesQuietlyAndTheDeadlineFollowsTheClock) {
    FakeClock clock;
    StopSequence steps(30s, clock.Get());
    steps.Run("a", [] {});
    EXPECT_NO_THROW(steps.Finish());
    EXPECT_EQ(steps.Remaining(), 30000ms);
    clock.now += 29999ms;
    EXPECT_FALSE(steps.DeadlinePassed());
    clock.now += 1ms;
    EXPECT_TRUE(steps.DeadlinePassed());
    clock.now += 1h;
    EXPECT_EQ(steps.Remaining(), 0ms);
}

// A stop task on a manual executor: each wait of the fake runs what the executor holds, then
// reports whether the task has finished, and moves the clock by the slice it was given.
struct StopTaskHarness {
    StopTaskWait Wait(int slicesBeforeRunning) {
        return [this, slicesBeforeRunning](std::future<void>& done, std::chrono::milliseconds slice) {
            slices.push_back(slice);
            if (static_cast<int>(slices.size()) > slicesBeforeRunning) {
                executor->RunAll();
            }
            const bool ready = done.wait_for(0s) == std::future_status::ready;
            if (!ready) {
                clock.now += slice;
            }
            return ready;
        };
    }

    std::shared_ptr<::vyr::testing::ManualExecutor> executor = std::make_shared<::vyr::testing::ManualExecutor>();
    FakeClock clock;
    std::vector<std::chrono::milliseconds> slices;
};

TEST(RunStopTaskTest, AQuickTaskEndsWithoutWaitingLines) {
    ::vyr::testing::ClearLog();
    StopTaskHarness h;
    bool stopped = false;
    RunStopTask(
        "stop-short-term-ticker",
        [&]() -> AsyncTask<Unit> {
            stopped = true;
            co_return;
        },
        h.executor, h.clock.now + 30s, h.clock.Get(), h.Wait(0));
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(::vyr::testing::LogLines(kLogInfo, "Waiting for task").empty());
}

// A task that takes two slices and more: one "Waiting for task" line per slice that ends without it.
TEST(RunStopTaskTest, ASlowTaskLogsOneWaitingLinePerSlice) {
    ::vyr::testing::ClearLog();
    StopTaskHarness h;
    RunStopTask(
        "stop-replicators", []() -> AsyncTask<Unit> { co_return; }, h.executor, h.clock.now + 30s, h.clock.Get(),
        h.Wait(2));
    EXPECT_EQ(::vyr::testing::LogLines(kLogInfo, "Waiting for task"),
              (std::vector<std::string>{"Waiting for task stop-replicators...", "Waiting for task stop-replicators..."}));
    EXPECT_EQ(h.slices, (std::vector<std::chrono::milliseconds>{5000ms, 5000ms, 5000ms}));
}

TEST(RunStopTaskTest, TheTaskErrorIsRethrown) {
    StopTaskHarness h;
    EXPECT_THROW(RunStopTask(
                     "stop-replicators",
                     []() -> AsyncTask<Unit> {
                         ThrowRuntimeException("replicator state not saved", VYR_HERE);
                         co_return;
                     },
                     h.executor, h.clock.now + 30s, h.clock.Get(), h.Wait(0)),
                 RuntimeException);
}

// A task that never ends: the wait stops at the deadline (the last slice cut to what is left) and
// the caller can go on with the next step.
TEST(RunStopTaskTest, ATaskThatNeverEndsIsLeftAtTheDeadline) {
    StopTaskHarness h;
    auto never = std::make_shared<AsyncMpscEvent>();
    try {
        RunStopTask(
            "stop-replicators",
            [never]() -> AsyncTask<Unit> {
                co_await *never;
            },
            h.executor, h.clock.now + 12s, h.clock.Get(), h.Wait(0));
        FAIL() << "the deadline must end the wait";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Task stop-replicators did not finish before the stop deadline");
    }
    EXPECT_EQ(h.slices, (std::vector<std::chrono::milliseconds>{5000ms, 5000ms, 2000ms, 0ms}));
    // Let the abandoned task end so nothing is left behind.
    never->Set();
    h.executor->RunAll();
}

// A stop task that starts after the sequence's deadline (a management stop used it all) still gets its
// minimum: the replicators save their state in it.
TEST(RunStopTaskTest, ATaskStartingAfterTheDeadlineStillGetsItsMinimum) {
    StopTaskHarness h;
    StopSequence steps(30s, h.clock.Get());
    EXPECT_EQ(steps.TaskDeadline(), h.clock.now + 30s);
    h.clock.now += 29s;
    EXPECT_EQ(steps.TaskDeadline(), h.clock.now + kStopTaskMinimum);
    h.clock.now += 1h;
    bool saved = false;
    RunStopTask(
        "stop-replicators",
        [&]() -> AsyncTask<Unit> {
            saved = true;
            co_return;
        },
        h.executor, steps.TaskDeadline(), h.clock.Get(), h.Wait(1));
    EXPECT_TRUE(saved);
    EXPECT_EQ(h.slices, (std::vector<std::chrono::milliseconds>{5000ms, 0ms}));
}

// The main I/O context's part of the stop, with the steps after it recorded. A handler blocked until the
// test releases it, which it does only once the stop has returned: the later steps still run, the join
// ends at its margin and its failure is reported with the others; a context that runs out of work in
// time is joined at once and nothing fails.
TEST(StopMainThreadsTest, AHandlerBlockedPastTheDeadlineNeitherHoldsTheLaterStepsNorGoesUnreported) {
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "blocked handler" : "work that ends");
        ::vyr::testing::ClearLog();
        auto service = std::make_shared<AsioService>();
        AsioThreadPool pool(service, 2);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> entered;
        std::atomic<bool> handlerEnded{false};
        boost::asio::post(service->io_context(), [&, released, blocked] {
            entered.set_value();
            if (blocked) {
                released.wait();
            }
            handlerEnded = true;
        });
        ASSERT_TRUE(::vyr::testing::ReadyWithin(entered.get_future()));

        FakeClock clock;
        StopSequence steps(30s, clock.Get());
        if (blocked) {
            // The earlier steps used up the deadline.
            clock.now += 30s;
        }
        std::vector<std::string> ran;
        // On a thread of its own, so that a stop held by the handler fails the test instead of hanging it.
        std::future<bool> stop = std::async(std::launch::async, [&] {
            return StopMainThreads(
                steps, pool,
                [&] {
                    steps.Run("second-io-service", [&] { ran.push_back("second-io-service"); });
                    steps.Run("worker-pool", [&] { ran.push_back("worker-pool"); });
                    steps.Run("metrics-http-server", [&] { ran.push_back("metrics-http-server"); });
                },
                blocked ? 1ms : 60000ms);
        });
        const bool returned = ::vyr::testing::ReadyWithin(stop);
        EXPECT_TRUE(returned) << "the handler held the stop";
        if (!returned) {
            release.set_value();
        }
        const bool joined = stop.get();
        EXPECT_EQ(handlerEnded.load(), !blocked);
        EXPECT_EQ(joined, !blocked);
        EXPECT_EQ(ran, (std::vector<std::string>{"second-io-service", "worker-pool", "metrics-http-server"}));
        if (blocked) {
            EXPECT_EQ(steps.FailedSteps(), std::vector<std::string>{"main-thread-pool-join"});
            try {
                steps.Finish();
                FAIL() << "the overrun must be reported";
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "Failed to stop 1 of 5 step(s): main-thread-pool-join");
            }
            EXPECT_EQ(
                ::vyr::testing::LogLines(kLogError, "[GuestService::Stop] Step 'main-thread-pool-join'").size(),
                1u);
            if (returned) {
                release.set_value();
            }
            EXPECT_TRUE(pool.JoinWithin(60000ms));
        } else {
            EXPECT_TRUE(steps.FailedSteps().empty());
            EXPECT_NO_THROW(steps.Finish());
        }
    }
}

// The pools stopped by later steps: a handler blocked on one of them, released only once the stop has
// returned, neither holds the stop nor goes unreported. Its pool's join runs last and fails; the pool
// leaves the member that held it and is kept, never destroyed, while its thread may still run. Pools whose
// handlers end are joined in their own step and stay where they were.
TEST(StopPoolWithinTest, APoolOfALaterStepLeftRunningIsJoinedLastAndKeptAlive) {
    enum class Blocked { kNone, kSecondPool, kWorkers };
    for (const Blocked blocked : {Blocked::kNone, Blocked::kSecondPool, Blocked::kWorkers}) {
        SCOPED_TRACE(static_cast<int>(blocked));
        auto mainService = std::make_shared<AsioService>();
        AsioThreadPool mainPool(mainService, 1);
        auto secondService = std::make_shared<AsioService>();
        auto secondPool = std::make_shared<AsioThreadPool>(secondService, 1);
        auto workers = std::make_shared<ThreadPoolExecutor>(2);
        const std::weak_ptr<AsioThreadPool> secondAlive = secondPool;
        const std::weak_ptr<ThreadPoolExecutor> workersAlive = workers;

        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> entered;
        auto handler = [&entered, released] {
            entered.set_value();
            released.wait();
        };
        if (blocked == Blocked::kSecondPool) {
            boost::asio::post(secondService->io_context(), handler);
        } else if (blocked == Blocked::kWorkers) {
            workers->Handle()->Post(handler, "blocked");
        }
        if (blocked != Blocked::kNone) {
            ASSERT_TRUE(::vyr::testing::ReadyWithin(entered.get_future()));
        }

        FakeClock clock;
        StopSequence steps(30s, clock.Get());
        std::vector<std::string> ran;
        std::future<bool> stop = std::async(std::launch::async, [&] {
            ThreadJoins joins(blocked == Blocked::kNone ? 60000ms : 1ms);
            return StopMainThreads(steps, mainPool, joins, [&] {
                steps.Run("second-io-service", [&] { secondService->Stop(); });
                // The steps before the blocked pool's used up the deadline. A pool that is not blocked
                // gets the time it needs: its threads end as soon as they see the stop, but not at once.
                if (blocked == Blocked::kSecondPool) {
                    clock.now += 30s;
                }
                StopPoolWithin(steps, "second-thread-pool", "the second I/O context", secondPool, joins);
                if (blocked == Blocked::kWorkers) {
                    clock.now += 30s;
                }
                StopPoolWithin(steps, "worker-pool", "the worker pool", workers, joins);
                steps.Run("metrics-http-server", [&] { ran.push_back("metrics-http-server"); });
            });
        });
        const bool returned = ::vyr::testing::ReadyWithin(stop);
        EXPECT_TRUE(returned) << "the blocked handler held the stop";
        if (!returned) {
            release.set_value();
        }
        const bool joined = stop.get();
        EXPECT_EQ(joined, blocked == Blocked::kNone);
        EXPECT_EQ(ran, std::vector<std::string>{"metrics-http-server"});
        // The stop has returned and everything it held is gone: what is still alive is kept for good.
        EXPECT_EQ(secondPool == nullptr, blocked == Blocked::kSecondPool);
        EXPECT_EQ(workers == nullptr, blocked == Blocked::kWorkers);
        EXPECT_FALSE(secondAlive.expired());
        EXPECT_FALSE(workersAlive.expired());
        const std::string failing = blocked == Blocked::kSecondPool ? "second-thread-pool-join"
                                    : blocked == Blocked::kWorkers  ? "worker-pool-join"
                                                                    : "";
        if (failing.empty()) {
            EXPECT_TRUE(steps.FailedSteps().empty());
            EXPECT_NO_THROW(steps.Finish());
        } else {
            EXPECT_EQ(steps.FailedSteps(), std::vector<std::string>{failing});
            try {
                steps.Finish();
                FAIL() << "the overrun must be reported";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), "Failed to stop 1 of 7 step(s): " + failing);
            }
        }
        if (returned && blocked != Blocked::kNone) {
            release.set_value();
        }
        // Once the handler has ended, the pool kept alive can be joined.
        if (blocked == Blocked::kSecondPool) {
            EXPECT_TRUE(secondAlive.lock()->JoinWithin(::vyr::testing::kTestWaitLimit));
        } else if (blocked == Blocked::kWorkers) {
            EXPECT_TRUE(workersAlive.lock()->JoinWithin(::vyr::testing::kTestWaitLimit));
        }
    }
}

// A join that throws has not seen the threads end: its step fails, the stop reports threads left behind,
// and what the join keeps stays alive. A join that ends still releases what it keeps.
TEST(ThreadJoinsTest, AJoinThatThrowsCountsAsThreadsLeftBehindAndKeepsWhatItHolds) {
    FakeClock clock;
    StopSequence steps(30s, clock.Get());
    ThreadJoins joins(1ms);
    auto kept = std::make_shared<int>(1);
    auto released = std::make_shared<int>(2);
    const std::weak_ptr<int> keptAlive = kept;
    const std::weak_ptr<int> releasedAlive = released;
    joins.Add(
        "pool-join", "the pool",
        [](std::chrono::milliseconds) -> bool { throw std::runtime_error("the join itself failed"); },
        std::move(kept));
    joins.Add(
        "other-pool-join", "the other pool", [](std::chrono::milliseconds) { return true; }, std::move(released));

    EXPECT_FALSE(joins.Run(steps));
    EXPECT_EQ(steps.FailedSteps(), std::vector<std::string>{"pool-join"});
    EXPECT_FALSE(keptAlive.expired()) << "what a thread that may still run uses was destroyed";
    EXPECT_TRUE(releasedAlive.expired());
}

}  // namespace
}  // namespace vyr::win_daemon
