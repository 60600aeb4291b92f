/*
 * Checks that a timer wait resumes its task through the task's executor, ends with Interrupt when
 * interrupted, clamps huge durations and is refused outside a task. The pool's single thread
 * serves the io_context on which waits expire, while task code runs on the test thread inside
 * RunAll. A wait therefore ends in two steps: its completion posts the resumption, and a later
 * RunAll runs it, which is why the tests spin on RunAll.
 */
#include "async/async-timers.h"

#include <atomic>
#include <chrono>
#include <future>
#include <limits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "async/interrupt.h"
#include "async/test-executors.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-thread-pool.h"
#include "threading/test-wait.h"

namespace vyr {
namespace {

class AsyncTimersTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the timers, which refer to the io_context, go
    // before the service that provides it.
    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    AsioThreadPool pool{service, 1};
    AsyncAsioTimers timers{service->io_context()};
};

TEST_F(AsyncTimersTest, ZeroWaitStillSuspendsAndResumesThroughTheExecutor) {
    auto executor = std::make_shared<testing::ManualExecutor>();
    auto timer = timers.Create();
    std::atomic<bool> done{false};
    LaunchDetached(MakeTaskContext(executor, "waiter"), [&]() -> AsyncTask<Unit> {
        co_await timer->Wait(0);
        done = true;
    });
    // The timer's thread may post the resumption while the start still runs, so the number of items one
    // RunAll takes depends on timing; what must hold is that the resumption was posted, not run inline.
    ASSERT_TRUE(testing::SpinUntil([&] { return done.load(); }, [&] { executor->RunAll(); }))
        << "a zero wait did not resume within " << testing::kTestWaitLimit.count() << " s";
    EXPECT_EQ(executor->PostCount(), 2u);  // the start and the resumption
}

TEST_F(AsyncTimersTest, InterruptionCancelsALongWait) {
    auto executor = std::make_shared<testing::ManualExecutor>();
    auto timer = timers.Create();
    std::atomic<int> outcome{0};
    AsyncContextPtr context = MakeTaskContext(executor, "sleeper");
    // Taken before the context is moved away below, because the test needs it later to interrupt
    // the task.
    InterruptionContextRef interruption = context->interruption;
    LaunchDetached(std::move(context), [&]() -> AsyncTask<Unit> {
        try {
            co_await timer->Wait(60'000);
            outcome = 1;
        } catch (const Interrupt&) {
            outcome = 2;
        }
    });
    // Runs the task up to its co_await, so that Interrupt() meets a wait already pending.
    executor->RunAll();
    interruption->Interrupt();
    ASSERT_TRUE(testing::SpinUntil([&] { return outcome.load() != 0; }, [&] { executor->RunAll(); }))
        << "the interrupted wait did not end within " << testing::kTestWaitLimit.count() << " s";
    EXPECT_EQ(outcome.load(), 2);
}

TEST_F(AsyncTimersTest, HugeWaitSaturatesAndDoesNotEndEarly) {
    auto executor = std::make_shared<testing::ManualExecutor>();
    auto timer = timers.Create();
    std::atomic<int> outcome{0};
    AsyncContextPtr context = MakeTaskContext(executor, "forever");
    InterruptionContextRef interruption = context->interruption;
    LaunchDetached(std::move(context), [&]() -> AsyncTask<Unit> {
        try {
            // Unclamped, this count times 1'000'000 ns would wrap modulo 2^64 to -1'000'000, an
            // expiry 1 ms in the past.
            co_await timer->Wait(std::numeric_limits<std::uint64_t>::max());
            outcome = 1;
        } catch (const Interrupt&) {
            outcome = 2;
        }
    });
    executor->RunAll();
    // Let the timer thread process the wait; an expiry that wrapped into the past would complete now.
    std::promise<void> flushed;
    boost::asio::post(service->io_context(), [&]() { flushed.set_value(); });
    ASSERT_TRUE(testing::ReadyWithin(flushed.get_future())) << "the timer thread did not run its queue";
    // A resumption posted by an early expiry would run here and set outcome to 1; 0 means the task
    // is still suspended.
    executor->RunAll();
    EXPECT_EQ(outcome.load(), 0);
    interruption->Interrupt();
    ASSERT_TRUE(testing::SpinUntil([&] { return outcome.load() != 0; }, [&] { executor->RunAll(); }))
        << "the interrupted wait did not end within " << testing::kTestWaitLimit.count() << " s";
    EXPECT_EQ(outcome.load(), 2);
}

TEST_F(AsyncTimersTest, WaitOutsideATaskThrows) {
    auto timer = timers.Create();
    // The call itself must throw, as the returned task is never awaited.
    EXPECT_THROW(static_cast<void>(timer->Wait(1)), std::logic_error);
}

}  // namespace
}  // namespace vyr
