// Many threads handing primitives over to each other. Run under ThreadSanitizer as well.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/async-mpsc-event.h"
#include "async/async-mutex.h"
#include "async/async-shared-mutex.h"
#include "async/task-group.h"
#include "threading/asio-local-executor.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-thread-pool.h"

namespace vyr {
namespace {

constexpr int kThreads = 8;
// Divides evenly in the sums below, so no hand-over is lost to rounding: each of 8 tasks makes
// 12,500 rounds, and a quarter of those is 3,125.
constexpr int kHandOvers = 100'000;

// Sends the task back through its executor, so that it may continue on another thread.
struct Reschedule {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> coroutine) const noexcept {
        // Another thread may resume the coroutine before this call returns, so nothing here may
        // touch the awaiter or the frame afterwards.
        ScheduleCoroutineResumption(coroutine);
    }
    void await_resume() const noexcept {}
};

enum class ExecutorKind { Local, Service };

class StressTest : public ::testing::TestWithParam<ExecutorKind> {
protected:
    // Pool and executor are built as a pair on the same service: the local executor goes with pool
    // threads that run its thread proc, the service executor with a pool that is given none.
    void SetUp() override {
        if (GetParam() == ExecutorKind::Local) {
            pool = std::make_unique<AsioThreadPool>(service, std::make_shared<AsioLocalExecutorThreadProc>(), kThreads);
            executor = std::make_shared<AsioLocalExecutor>(service);
        } else {
            pool = std::make_unique<AsioThreadPool>(service, kThreads);
            executor = std::make_shared<AsioServiceExecutor>(service);
        }
    }
    void TearDown() override {
        executor.reset();
        pool->Stop();
    }

    // Runs `factory()` as a root task and blocks until it has ended.
    template <class F>
    void Run(F factory) {
        RunTaskAndWait(MakeTaskContext(executor, "stress"), std::move(factory));
    }

    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    std::unique_ptr<AsioThreadPool> pool;
    std::shared_ptr<IExecutor> executor;
};

// One side of a ping-pong over two events. With serveFirst it signals and then waits, otherwise it
// waits and then signals, so a pair needs at least one serving side; two waiting sides would both
// park forever.
AsyncTask<Unit> PingPong(AsyncMpscEvent& mine, AsyncMpscEvent& theirs, int rounds, bool serveFirst, int& count) {
    for (int i = 0; i < rounds; ++i) {
        if (serveFirst) {
            theirs.Set();
            co_await mine;
        } else {
            co_await mine;
            theirs.Set();
        }
        ++count;  // plain int: the hand-over must order these writes
    }
}

TEST_P(StressTest, EventHandOvers) {
    constexpr int kPairs = kThreads / 2;
    // Each round of a pair has two hand-overs: 100,000 / (2 * 4) = 12,500 rounds, and 4 pairs *
    // 12,500 * 2 gives 100,000 again.
    constexpr int kRounds = kHandOvers / (2 * kPairs);
    std::vector<int> counts(kThreads, 0);
    Run([&]() -> AsyncTask<Unit> {
        std::vector<std::unique_ptr<AsyncMpscEvent>> events;
        for (int i = 0; i < kThreads; ++i) {
            events.push_back(std::make_unique<AsyncMpscEvent>());
        }
        TaskGroup group;
        for (int p = 0; p < kPairs; ++p) {
            AsyncMpscEvent& a = *events[2 * p];
            AsyncMpscEvent& b = *events[2 * p + 1];
            group.Launch([&a, &b, &counts, p]() { return PingPong(a, b, kRounds, true, counts[2 * p]); }, "ping");
            group.Launch([&a, &b, &counts, p]() { return PingPong(b, a, kRounds, false, counts[2 * p + 1]); }, "pong");
        }
        co_await group.Wait();
    });
    for (int c : counts) {
        EXPECT_EQ(c, kRounds);
    }
}

TEST_P(StressTest, MutexHandOvers) {
    AsyncMutex mutex;
    long counter = 0;  // guarded by the mutex only
    Run([&]() -> AsyncTask<Unit> {
        TaskGroup group;
        for (int t = 0; t < kThreads; ++t) {
            group.Launch([&]() -> AsyncTask<Unit> {
                for (int i = 0; i < kHandOvers / kThreads; ++i) {
                    auto lock = co_await mutex.Lock();
                    // Read here and written back after the possible suspension, so a second task
                    // inside the lock could lose an increment and the final total would fall short
                    // of 100,000.
                    const long seen = counter;
                    if (i % 8 == 0) {
                        co_await Reschedule{};  // hold the mutex across a suspension
                    }
                    counter = seen + 1;
                }
            }, "locker");
        }
        co_await group.Wait();
    });
    EXPECT_EQ(counter, kHandOvers);
    EXPECT_FALSE(mutex.IsLocked());
}

TEST_P(StressTest, SharedMutexHandOvers) {
    AsyncSharedMutex mutex;
    long written = 0;  // guarded by the exclusive hold
    std::atomic<int> readers{0};
    std::atomic<int> violations{0};
    Run([&]() -> AsyncTask<Unit> {
        TaskGroup group;
        for (int t = 0; t < kThreads; ++t) {
            group.Launch([&, t]() -> AsyncTask<Unit> {
                for (int i = 0; i < kHandOvers / kThreads; ++i) {
                    // The offset t makes neighbouring tasks write at different steps. Over 12,500
                    // steps each task takes this branch 3,125 times, and 8 * 3,125 = 25,000 is the
                    // total checked at the end.
                    if ((i + t) % 4 == 0) {
                        auto hold = co_await mutex.Lock();
                        if (readers.load() != 0) {
                            ++violations;
                        }
                        ++written;
                    } else {
                        auto hold = co_await mutex.LockShared();
                        // Counted up after the hold is granted and down before it is released, so
                        // a writer that sees a non-zero value has overlapped with a reader.
                        ++readers;
                        const long seen = written;  // reading under a shared hold
                        // Gives a writer time to break in between the two reads of written. At
                        // such an i, tasks 0 and 4 are in the exclusive branch, so only the other
                        // six do this.
                        if (i % 16 == 0) {
                            co_await Reschedule{};
                        }
                        if (seen != written) {
                            ++violations;
                        }
                        --readers;
                    }
                }
            }, "reader-writer");
        }
        co_await group.Wait();
    });
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(written, kHandOvers / 4);
    EXPECT_EQ(mutex.HolderCount(), 0);
}

TEST_P(StressTest, FailingGroupCancelsItsSiblings) {
    constexpr int kRounds = 400;
    std::atomic<int> cancelled{0};
    int rethrown = 0;
    Run([&]() -> AsyncTask<Unit> {
        for (int round = 0; round < kRounds; ++round) {
            TaskGroup group;
            // Sized in full before the first launch: members on other threads read their slots
            // while later ones are being filled, and a growing vector would move the slots under
            // them.
            std::vector<std::unique_ptr<AsyncMpscEvent>> never(kThreads);
            for (int t = 0; t < kThreads; ++t) {
                never[t] = std::make_unique<AsyncMpscEvent>();
                group.Launch([&, t]() -> AsyncTask<Unit> {
                    // Staggers the members, so the failure finds its siblings at different stages.
                    // Reschedule does not throw on an interruption, so a sibling still looping
                    // goes on to the event wait and is counted there.
                    for (int i = 0; i < t; ++i) {
                        co_await Reschedule{};
                    }
                    if (t == round % kThreads) {
                        throw std::runtime_error("member failed");
                    }
                    try {
                        co_await *never[t];
                    } catch (const Interrupt&) {
                        ++cancelled;
                        // Rethrown so that the group records a cancellation; swallowed, the member
                        // would count as finished.
                        throw;
                    }
                }, "member");
            }
            try {
                co_await group.Wait();
            } catch (const std::runtime_error&) {
                ++rethrown;
            }
        }
    });
    EXPECT_EQ(rethrown, kRounds);
    // One member fails per round and the other 7 are cancelled: 400 * 7 = 2,800.
    EXPECT_EQ(cancelled.load(), kRounds * (kThreads - 1));
}

INSTANTIATE_TEST_SUITE_P(Executors, StressTest, ::testing::Values(ExecutorKind::Local, ExecutorKind::Service),
                         [](const auto& info) { return info.param == ExecutorKind::Local ? "Local" : "Service"; });

}  // namespace
}  // namespace vyr
