#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "threading/asio-local-executor.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-thread-pool.h"
#include "threading/inline-executor.h"
#include "threading/test-log-capture.h"
#include "threading/thread-pool-executor.h"
#include "threading/test-wait.h"

namespace vyr {
namespace {

TEST(InlineExecutorTest, NestedPostsRunAfterTheCurrentWorkInOrder) {
    std::vector<int> order;
    auto& executor = *InlineExecutor::Instance();
    executor.Post(
        [&]() {
            order.push_back(1);
            executor.Post([&]() { order.push_back(3); }, "second");
            executor.Post(
                [&]() {
                    order.push_back(4);
                    executor.Post([&]() { order.push_back(5); }, "fourth");
                },
                "third");
            order.push_back(2);  // the nested posts returned at once
        },
        "first");
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(InlineExecutorTest, FailingWorkIsLoggedAndTheQueueGoesOn) {
    testing::ClearLog();
    int ran = 0;
    auto& executor = *InlineExecutor::Instance();
    executor.Post(
        [&]() {
            executor.Post([]() { throw std::runtime_error("boom"); }, "bad-task");
            executor.Post([&]() { ++ran; }, "good-task");
        },
        "outer");
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(testing::LogLines(1, "Failed to execute inline task: bad-task").size(), 1u);
}

// Posting from a thread outside the main context never runs the work inside Post, for both Asio executors.
TEST(AsioExecutorsTest, PostFromOutsideNeverRunsInline) {
    auto service = std::make_shared<AsioService>();
    std::vector<std::shared_ptr<IExecutor>> executors = {std::make_shared<AsioLocalExecutor>(service),
                                                         std::make_shared<AsioServiceExecutor>(service)};
    for (auto& executor : executors) {
        std::atomic<int> ran{0};
        executor->Post([&]() { ++ran; }, "t");
        EXPECT_EQ(ran.load(), 0);
        service->Restart();
        ASSERT_TRUE(testing::SpinUntil([&] { return ran.load() != 0; }, [&] { service->RunOne(); }))
            << "posted work never ran";
        EXPECT_EQ(ran.load(), 1);
    }
}

TEST(AsioLocalExecutorTest, WorkPostedByARunningItemRunsOnTheSameThreadAfterIt) {
    auto service = std::make_shared<AsioService>();
    auto executor = std::make_shared<AsioLocalExecutor>(service);
    std::promise<void> done;
    std::vector<int> order;
    std::thread::id first;
    std::thread::id second;
    executor->Post(
        [&]() {
            first = std::this_thread::get_id();
            executor->Post(
                [&]() {
                    second = std::this_thread::get_id();
                    order.push_back(2);
                    done.set_value();
                },
                "inner");
            order.push_back(1);
        },
        "outer");
    AsioThreadPool pool(service, std::make_shared<AsioLocalExecutorThreadProc>(), 4);
    ASSERT_TRUE(testing::ReadyWithin(done.get_future())) << "the inner work never ran";
    executor.reset();
    pool.Stop();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(first, second);
}

TEST(AsioLocalExecutorTest, HandlersDestroyedAtShutdownDestroyTheirWorkUnrun) {
    int destroyedUnrun = 0;
    struct Probe {
        int* count;
        bool armed = true;
        explicit Probe(int* c) : count(c) {}
        Probe(Probe&& o) noexcept : count(o.count) { o.armed = false; }
        ~Probe() {
            if (armed) {
                ++*count;
            }
        }
        void operator()() { armed = false; }
    };
    {
        auto service = std::make_shared<AsioService>();
        AsioLocalExecutor executor(service);
        executor.Post(Probe(&destroyedUnrun), "never-run");
        executor.Post(Probe(&destroyedUnrun), "never-run");
    }
    EXPECT_EQ(destroyedUnrun, 2);
}

TEST(AsioThreadPoolTest, StopWaitsForOtherWorkGuards) {
    auto service = std::make_shared<AsioService>();
    AsioThreadPool pool(service, 2);
    auto extraWork = service->MakeWork();
    std::atomic<bool> stopped{false};
    std::thread stopper([&]() {
        pool.Stop();
        stopped = true;
    });
    // Work still runs while the extra guard exists, and Stop has not returned.
    std::promise<void> ran;
    boost::asio::post(service->io_context(), [&]() { ran.set_value(); });
    ASSERT_TRUE(testing::ReadyWithin(ran.get_future())) << "the pool stopped running work";
    EXPECT_FALSE(stopped.load());
    extraWork.reset();
    stopper.join();
    EXPECT_TRUE(stopped.load());
}

// Work that lingers past the bound (here a guard nobody drops) does not hold the stop: the service is
// stopped and the threads end. Work that runs out in time is left to finish.
TEST(AsioThreadPoolTest, StopWithinStopsTheServiceOnlyWhenWorkOutlastsTheBound) {
    for (const bool lingering : {false, true}) {
        SCOPED_TRACE(lingering ? "lingering" : "running out");
        testing::ClearLog();
        auto service = std::make_shared<AsioService>();
        AsioThreadPool pool(service, 2);
        std::shared_ptr<AsioServiceWork> extraWork;
        if (lingering) {
            extraWork = service->MakeWork();
        }
        EXPECT_EQ(pool.StopWithin(lingering ? std::chrono::milliseconds(1) : std::chrono::seconds(60)), !lingering);
        EXPECT_EQ(testing::LogLines(2, "[AsioThreadPool::Stop] The IO threads still run after").size(),
                  lingering ? 1u : 0u);
        EXPECT_TRUE(pool.JoinWithin(testing::kTestWaitLimit));
        EXPECT_EQ(testing::LogLines(3, "[AsioThreadPool:Stop] All IO threads stopped").size(), 1u);
    }
}

// However the bounded stop ends, its joins are recorded as a plain stop records them: the count of
// threads, each thread waited for, then the end.
TEST(AsioThreadPoolTest, ABoundedStopRecordsItsJoinsAsAPlainStopDoes) {
    for (const bool lingering : {false, true}) {
        SCOPED_TRACE(lingering ? "lingering" : "running out");
        testing::ClearLog();
        auto service = std::make_shared<AsioService>();
        AsioThreadPool pool(service, 3);
        std::shared_ptr<AsioServiceWork> extraWork;
        if (lingering) {
            extraWork = service->MakeWork();
        }
        pool.StopWithin(lingering ? std::chrono::milliseconds(0) : std::chrono::seconds(60));
        EXPECT_TRUE(pool.JoinWithin(testing::kTestWaitLimit));
        std::vector<std::string> joins;
        for (const auto& line : testing::CapturedLog().Lines()) {
            for (const char* record : {"[AsioThreadPool::WaitAllThreads] Waiting for the ASIO worker threads: ",
                                       "[AsioThreadPool::Stop] Waiting for IO thread: ",
                                       "[AsioThreadPool:Stop] All IO threads stopped"}) {
                if (line.level == 3 && line.text.rfind(record, 0) == 0) {
                    joins.emplace_back(record);
                }
            }
        }
        EXPECT_EQ(joins, (std::vector<std::string>{
                             "[AsioThreadPool::WaitAllThreads] Waiting for the ASIO worker threads: ",
                             "[AsioThreadPool::Stop] Waiting for IO thread: ",
                             "[AsioThreadPool::Stop] Waiting for IO thread: ",
                             "[AsioThreadPool::Stop] Waiting for IO thread: ",
                             "[AsioThreadPool:Stop] All IO threads stopped"}));
        EXPECT_EQ(testing::LogLines(3, "[AsioThreadPool::WaitAllThreads] Waiting for the ASIO worker threads: 3").size(),
                  1u);
    }
}

// An AsioService that tells when the pool drops its work guard and counts its stops.
class WatchedService final : public IAsioService {
public:
    explicit WatchedService(std::function<void()> onGuardDropped) : mOnGuardDropped(std::move(onGuardDropped)) {}
    boost::asio::io_context& io_context() override { return mInner.io_context(); }
    void Post(detail::CallableHolderPtr<> holder) override { mInner.Post(std::move(holder)); }
    void Run() override { mInner.Run(); }
    void Stop() override {
        ++stops;
        mInner.Stop();
    }
    void Restart() override { mInner.Restart(); }
    void RunOne() override { mInner.RunOne(); }
    std::shared_ptr<AsioServiceWork> MakeWork() override {
        std::shared_ptr<AsioServiceWork> work = mInner.MakeWork();
        return std::shared_ptr<AsioServiceWork>(work.get(), [work, onDropped = mOnGuardDropped](AsioServiceWork*) {
            onDropped();
        });
    }

    std::atomic<int> stops{0};

private:
    AsioService mInner;
    const std::function<void()> mOnGuardDropped;
};

// Work still queued when the stop begins, and work it posts in turn, all run when they end inside the
// bound: nothing is cut and the service is never stopped.
TEST(AsioThreadPoolTest, StopWithinLetsQueuedWorkThatEndsInsideTheBoundComplete) {
    testing::ClearLog();
    std::promise<void> stopBegan;
    std::shared_future<void> began = stopBegan.get_future().share();
    auto service = std::make_shared<WatchedService>([&stopBegan] { stopBegan.set_value(); });
    AsioThreadPool pool(service, 1);
    constexpr int kQueued = 16;
    std::atomic<int> ran{0};
    std::atomic<int> followUps{0};
    // The only thread holds here until the stop has dropped the pool's guard, so every item below is
    // still queued then.
    boost::asio::post(service->io_context(), [began] {
        ASSERT_EQ(began.wait_for(testing::kTestWaitLimit), std::future_status::ready) << "the stop never began";
    });
    for (int i = 0; i < kQueued; ++i) {
        boost::asio::post(service->io_context(), [&, service] {
            ++ran;
            boost::asio::post(service->io_context(), [&] { ++followUps; });
        });
    }
    EXPECT_TRUE(pool.StopWithin(std::chrono::seconds(60)));
    EXPECT_EQ(ran.load(), kQueued);
    EXPECT_EQ(followUps.load(), kQueued);
    EXPECT_EQ(service->stops.load(), 0);
    EXPECT_TRUE(testing::LogLines(2, "[AsioThreadPool::Stop] The IO threads still run after").empty());
    EXPECT_EQ(testing::LogLines(3, "[AsioThreadPool:Stop] All IO threads stopped").size(), 1u);
    EXPECT_TRUE(pool.JoinWithin(std::chrono::milliseconds(0)));
}

// A handler that never returns within the bound: the stop does not wait for its thread; the join leaves
// it running and reports it, and joins it once the handler has ended.
TEST(AsioThreadPoolTest, AThreadBlockedInAHandlerIsLeftRunningUntilItEnds) {
    testing::ClearLog();
    auto service = std::make_shared<WatchedService>([] {});
    AsioThreadPool pool(service, 2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    boost::asio::post(service->io_context(), [released, &entered] {
        entered.set_value();
        released.wait();
    });
    ASSERT_TRUE(testing::ReadyWithin(entered.get_future()));
    EXPECT_FALSE(pool.StopWithin(std::chrono::milliseconds(1)));
    EXPECT_EQ(service->stops.load(), 1);
    EXPECT_FALSE(pool.JoinWithin(std::chrono::milliseconds(1)));
    EXPECT_EQ(testing::LogLines(1, "[AsioThreadPool::Stop] IO threads still run a handler after 1 ms").size(), 1u);
    EXPECT_TRUE(testing::LogLines(3, "[AsioThreadPool:Stop] All IO threads stopped").empty());
    release.set_value();
    EXPECT_TRUE(pool.JoinWithin(testing::kTestWaitLimit));
    EXPECT_EQ(testing::LogLines(3, "[AsioThreadPool:Stop] All IO threads stopped").size(), 1u);
}

TEST(AsioThreadPoolTest, DefaultThreadProcLogsAndRunsTheContextAgain) {
    testing::ClearLog();
    auto service = std::make_shared<AsioService>();
    std::promise<void> after;
    boost::asio::post(service->io_context(), []() { throw std::runtime_error("handler failed"); });
    boost::asio::post(service->io_context(), [&]() { after.set_value(); });
    AsioThreadPool pool(service, 1);
    ASSERT_TRUE(testing::ReadyWithin(after.get_future())) << "the context was not run again after a failure";
    pool.Stop();
    EXPECT_EQ(testing::LogLines(1, "AsioThreadPool::ThreadProc").size(), 1u);
    EXPECT_EQ(testing::LogLines(3, "[AsioThreadPool] Creating 1 IO threads").size(), 1u);
    EXPECT_EQ(testing::LogLines(3, "[AsioThreadPool:Stop] All IO threads stopped").size(), 1u);
}

// Counts the threads that entered and left the procedure.
class CountingThreadProc final : public AsioThreadPool::IThreadProc {
public:
    void Run(IAsioService& service) override {
        ++entered;
        service.Run();
        ++left;
    }
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
};

TEST(AsioThreadPoolTest, AThreadThatCannotStartStopsTheStartedOnesAndThrows) {
    auto service = std::make_shared<AsioService>();
    // An executor's work guard keeps the context busy, as in the service: the started threads must still end.
    auto otherWork = service->MakeWork();
    auto proc = std::make_shared<CountingThreadProc>();
    int starts = 0;
    std::atomic<int> ended{0};
    const AsioThreadPool::ThreadStarter failThird = [&](std::function<void()> body) {
        if (++starts == 3) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread start refused");
        }
        return std::thread([&ended, body = std::move(body)]() {
            body();
            ++ended;
        });
    };
    try {
        AsioThreadPool pool(service, proc, 4, failThird);
        FAIL() << "the pool started with a thread missing";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    }
    EXPECT_EQ(starts, 3);
    // Both started threads have ended before the constructor threw, without ever running the
    // context.
    EXPECT_EQ(ended.load(), 2);
    EXPECT_EQ(proc->entered.load(), 0);

    // The context is left runnable: work posted before the failure runs on a new pool.
    std::promise<void> ran;
    boost::asio::post(service->io_context(), [&]() { ran.set_value(); });
    AsioThreadPool pool(service, 1);
    EXPECT_TRUE(testing::ReadyWithin(ran.get_future())) << "the context did not run after a failed start";
    otherWork.reset();
}

// Another pool runs the same context: a pool that fails to start must neither end that pool's
// threads nor drop work posted meanwhile.
TEST(AsioThreadPoolTest, AFailedStartLeavesTheOtherRunnersOfTheContextRunning) {
    auto service = std::make_shared<AsioService>();
    AsioThreadPool running(service, 1);
    int starts = 0;
    const AsioThreadPool::ThreadStarter failSecond = [&](std::function<void()> body) {
        if (++starts == 2) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread start refused");
        }
        return std::thread(std::move(body));
    };
    EXPECT_THROW(AsioThreadPool(service, std::make_shared<AsioThreadPool::DefaultThreadProc>(), 3,
                                failSecond),
                 std::system_error);
    EXPECT_EQ(starts, 2);
    std::promise<void> ran;
    service->Post(detail::MakeCallableHolder<>([&ran]() { ran.set_value(); }));
    EXPECT_TRUE(testing::ReadyWithin(ran.get_future()))
        << "the other pool stopped running the context after a failed start";
}

// Stopped by a handler on one of its own threads: the stop returns at once (a bound of an hour would
// outlast the hang guard), cuts nothing and never joins the calling thread; every thread then ends once
// the context has run out of work.
TEST(AsioThreadPoolTest, StopWithinOnItsOwnThreadNeitherWaitsNorJoinsItself) {
    testing::ClearLog();
    auto service = std::make_shared<WatchedService>([] {});
    auto proc = std::make_shared<CountingThreadProc>();
    AsioThreadPool pool(service, proc, 3);
    std::promise<bool> result;
    std::atomic<bool> laterWorkRan{false};
    boost::asio::post(service->io_context(), [&pool, &result, &laterWorkRan, service] {
        const bool ended = pool.StopWithin(std::chrono::hours(1));
        boost::asio::post(service->io_context(), [&laterWorkRan] { laterWorkRan = true; });
        result.set_value(ended);
    });
    std::future<bool> stopped = result.get_future();
    ASSERT_TRUE(testing::ReadyWithin(stopped)) << "the stop waited on its own thread";
    EXPECT_FALSE(stopped.get());
    EXPECT_EQ(testing::LogLines(3, "[AsioThreadPool::Stop] Stopped from its own IO thread").size(), 1u);
    EXPECT_TRUE(testing::SpinUntil([&] { return proc->left.load() == 3; })) << "the threads never ended";
    EXPECT_TRUE(laterWorkRan.load());
    EXPECT_EQ(service->stops.load(), 0);
    EXPECT_TRUE(pool.JoinWithin(testing::kTestWaitLimit));
}

// A thread let go by a stop on its own thread still runs the handler that stopped the pool: the join from
// another thread does not count it as ended before that handler has returned and the thread has left.
TEST(AsioThreadPoolTest, AThreadLetGoCountsUntilItHasLeft) {
    testing::ClearLog();
    auto service = std::make_shared<AsioService>();
    AsioThreadPool pool(service, 2);
    std::promise<void> letGo;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> handlerEnded{false};
    boost::asio::post(service->io_context(), [&pool, &letGo, &handlerEnded, released] {
        EXPECT_FALSE(pool.StopWithin(std::chrono::hours(1)));
        letGo.set_value();
        released.wait();
        handlerEnded = true;
    });
    ASSERT_TRUE(testing::ReadyWithin(letGo.get_future()));
    EXPECT_FALSE(pool.StopWithin(std::chrono::milliseconds(0)));
    EXPECT_FALSE(pool.JoinWithin(std::chrono::milliseconds(1))) << "a thread still inside a handler counted as ended";
    EXPECT_FALSE(handlerEnded.load());
    release.set_value();
    EXPECT_TRUE(pool.JoinWithin(testing::kTestWaitLimit));
    EXPECT_TRUE(handlerEnded.load());
}

TEST(AsioThreadPoolDeathTest, StopFromOwnThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto service = std::make_shared<AsioService>();
            auto pool = std::make_shared<AsioThreadPool>(service, 1);
            std::promise<void> never;
            boost::asio::post(service->io_context(), [pool]() { pool->Stop(); });
            never.get_future().wait();
        },
        "");
}

TEST(AsioServiceTest, PostRunsTheHolderOnceOrDropsItWhenStopped) {
    AsioService service;
    int runs = 0;
    auto counter = std::make_shared<int>(0);
    service.Post(detail::MakeCallableHolder<>([&runs, counter]() { ++runs; }));
    service.RunOne();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(counter.use_count(), 1);  // released after running

    service.Stop();
    service.Post(detail::MakeCallableHolder<>([&runs, counter]() { ++runs; }));
    EXPECT_EQ(counter.use_count(), 1);  // released at once, unrun
    service.Restart();
    service.RunOne();
    EXPECT_EQ(runs, 1);
}

TEST(ThreadPoolExecutorTest, RunsPostedWorkOnItsThreads) {
    ThreadPoolExecutor pool(2);
    auto handle = pool.Handle();
    std::promise<std::thread::id> where;
    handle->Post([&]() { where.set_value(std::this_thread::get_id()); }, "blocking-work");
    std::future<std::thread::id> ran = where.get_future();
    ASSERT_TRUE(testing::ReadyWithin(ran)) << "the pool never ran the work";
    EXPECT_NE(ran.get(), std::this_thread::get_id());
}

// A bounded stop: work that runs past the bound is left on its worker and the join waits again once it has
// ended; work not yet started when the stop comes never runs, also when posted after it; a pool whose work
// ends in time is joined at once.
TEST(ThreadPoolExecutorTest, ABoundedStopLeavesWorkPastTheBoundRunningAndNeverStartsQueuedWork) {
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "blocked work" : "work that ends");
        auto queuedRan = std::make_shared<std::atomic<int>>(0);
        std::weak_ptr<std::atomic<int>> queuedAlive = queuedRan;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        {
            ThreadPoolExecutor pool(1);
            auto handle = pool.Handle();
            std::promise<void> entered;
            std::atomic<bool> ended{false};
            handle->Post(
                [&, released] {
                    entered.set_value();
                    if (blocked) {
                        released.wait();
                    }
                    ended = true;
                },
                "first");
            ASSERT_TRUE(testing::ReadyWithin(entered.get_future()));
            // Queued behind the first on the only worker.
            handle->Post([queuedRan] { ++*queuedRan; }, "queued");
            if (!blocked) {
                ASSERT_TRUE(testing::SpinUntil([&] { return queuedRan->load() == 1; }));
            }
            EXPECT_EQ(pool.StopWithin(blocked ? std::chrono::milliseconds(1) : std::chrono::milliseconds(60000)),
                      !blocked);
            handle->Post([queuedRan] { ++*queuedRan; }, "after the stop");
            if (blocked) {
                EXPECT_FALSE(ended.load());
                EXPECT_FALSE(pool.JoinWithin(std::chrono::milliseconds(1)));
                release.set_value();
            }
            EXPECT_TRUE(pool.JoinWithin(testing::kTestWaitLimit));
            EXPECT_TRUE(ended.load());
        }
        EXPECT_EQ(queuedRan->load(), blocked ? 0 : 1);
        queuedRan.reset();
        EXPECT_TRUE(queuedAlive.expired()) << "work that never ran was not destroyed with the pool";
    }
}

}  // namespace
}  // namespace vyr
