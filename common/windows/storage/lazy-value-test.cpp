/*
 * Checks LazyValue from both sides: threads released together must get one address from one
 * producer run, and a producer that throws must run again until it returns, after which its value
 * is kept. Both tests count runs in a variable that the producer captures by reference.
 */
#include "common/windows/storage/lazy-value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vyr {
namespace {

TEST(LazyValue, ConcurrentFirstCallersShareOneRunOfTheProducer) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    // The race depends on timing, so each round starts with a fresh value and counter.
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> runs{0};
        const LazyValue<std::string> value([&runs] {
            ++runs;
            return std::string("computed once");
        });
        std::latch start(kThreads);
        std::vector<const std::string*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // The latch holds the threads until all eight have arrived, so their first calls
                // to Get overlap.
                start.arrive_and_wait();
                seen[i] = &value.Get();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(runs.load(), 1) << "round " << round;
        for (const std::string* s : seen) {
            ASSERT_EQ(s, seen[0]) << "every caller sees the one stored value";
            ASSERT_EQ(*s, "computed once");
        }
    }
}

TEST(LazyValue, AThrowingProducerStoresNothingAndRunsAgain) {
    int runs = 0;
    const LazyValue<int> value([&runs] {
        // Runs 1 and 2 throw with their number in the text; run 3 gives 42.
        if (++runs < 3) {
            throw std::runtime_error("not yet " + std::to_string(runs));
        }
        return 42;
    });
    for (const char* text : {"not yet 1", "not yet 2"}) {
        try {
            value.Get();
            ADD_FAILURE() << "a failed producer gave a value";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    EXPECT_EQ(value.Get(), 42);
    EXPECT_EQ(value.Get(), 42);
    EXPECT_EQ(runs, 3) << "the stored value is not computed again";
}

}  // namespace
}  // namespace vyr
