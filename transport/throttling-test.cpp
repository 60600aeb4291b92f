#include "transport/throttling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vyr {
namespace throttling_test {
namespace {

constexpr std::int64_t kMs = Datetime::kTicksPerMillisecond;

std::atomic<std::int64_t> gTicks{0};
Datetime FakeNow() {
    return {gTicks.load()};
}

TEST(ThrottlingTest, BudgetPerPeriod) {
    struct Step {
        std::int64_t atMs;
        std::uint64_t requested;
        std::uint64_t granted;
        std::int64_t waitMs;
    };
    // A limit of 1000 bytes per 1000 ms.
    const std::vector<Step> steps = {
        {5000, 2500, 1000, 0},  // a new period starts with the whole limit
        {5000, 1500, 0, 1000},  // spent: wait the rest of the period
        {5400, 1500, 0, 600},  {6000, 1500, 1000, 0}, {6999, 10, 0, 1},
        {7500, 300, 300, 0},  // more than a period later: the period restarts here
        {7600, 800, 700, 0},   {8499, 1, 0, 1},       {8500, 1, 1, 0},
        {8600, 1000, 999, 0},  // spent again
        {3600, 10, 10, 0},     // the clock is set back: a new period starts at once
        {3700, 2000, 990, 0},  {4599, 1, 0, 1},       {4600, 1, 1, 0},
    };
    gTicks = 0;
    auto limit = std::make_shared<ThrottlingLimit>();
    limit->Set(1000);
    Throttling throttling(1000, limit, nullptr, &FakeNow);
    for (const Step& step : steps) {
        gTicks = step.atMs * kMs;
        const auto grant = throttling.Acquire(step.requested);
        EXPECT_EQ(grant.granted, step.granted) << "at " << step.atMs;
        EXPECT_EQ(grant.waitMs, step.waitMs) << "at " << step.atMs;
    }
}

TEST(ThrottlingTest, NoLimitGrantsEverything) {
    auto limit = std::make_shared<ThrottlingLimit>();
    Throttling throttling(1000, limit, nullptr, &FakeNow);
    for (int i = 0; i < 3; ++i) {
        const auto grant = throttling.Acquire(1'000'000);
        EXPECT_EQ(grant.granted, 1'000'000u);
        EXPECT_EQ(grant.waitMs, 0);
    }
    EXPECT_EQ(throttling.Limit(), 0);
}

// Several sockets share one Throttling: within one period they never get more than the limit
// together.
TEST(ThrottlingTest, SharedBudgetIsNeverOverspent) {
    gTicks = 1'000'000 * kMs;
    auto limit = std::make_shared<ThrottlingLimit>();
    limit->Set(100'000);
    Throttling throttling(1000, limit, nullptr, &FakeNow);
    std::atomic<std::uint64_t> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20'000; ++i) {
                granted += throttling.Acquire(7).granted;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(granted.load(), 100'000u);
}

}  // namespace
}  // namespace throttling_test
}  // namespace vyr
