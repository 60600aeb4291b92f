/*
 * Checks the edges of the latch: timed waits that must not block, several waiters released by the
 * last count-down, and a count taken below zero.
 */
#include "threading/count-down-latch.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vyr {
namespace {

TEST(CountDownLatchTest, TimedWaitWithZeroOrNegativeReturnsAtOnce) {
    CountDownLatch latch(1);
    EXPECT_FALSE(latch.WaitFor(0));
    EXPECT_FALSE(latch.WaitFor(-10));
    EXPECT_EQ(latch.Count(), 1u);
    latch.CountDown();
    EXPECT_TRUE(latch.WaitFor(0));
}

TEST(CountDownLatchTest, EveryWaiterWakesWhenTheCountReachesZero) {
    CountDownLatch latch;
    // Raised before any thread starts: a waiter that saw the initial 0 would return without
    // waiting for the workers.
    latch.CountUp(3);
    std::vector<std::thread> waiters;
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&]() {
            latch.Wait();
            ++woken;
        });
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) {
        // The guard is destroyed as the lambda returns, so the three workers take the count from 3
        // to 0.
        workers.emplace_back([&]() { CountDownGuard guard(&latch); });
    }
    for (auto& t : workers) {
        t.join();
    }
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 3);
    EXPECT_TRUE(latch.WaitFor(1'000'000'000'000LL));  // a huge timeout does not overflow
}

TEST(CountDownLatchDeathTest, CountingBelowZeroIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CountDownLatch latch;
            latch.CountDown();
        },
        "max");
}

}  // namespace
}  // namespace vyr
