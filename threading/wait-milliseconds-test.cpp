/*
 * Checks the nanosecond-to-millisecond rounding and the cap with a table of values on and around
 * the boundaries.
 */
#include "threading/wait-milliseconds.h"

#include <gtest/gtest.h>

namespace vyr {
namespace {

TEST(WaitMillisecondsTest, RoundsUpAndCapsAtOneDay) {
    constexpr std::int64_t kDay = 86'400'000'000'000;
    struct Case {
        std::int64_t ns;
        std::uint32_t ms;
        bool capped;
    };
    // Exactly one day is not capped; one nanosecond more gives the same 86'400'000 ms but sets the
    // flag, so both results are compared.
    const Case cases[] = {
        {1, 1, false},
        {999'999, 1, false},
        {1'000'000, 1, false},
        {1'000'001, 2, false},
        {kDay - 1, 86'400'000, false},
        {kDay, 86'400'000, false},
        {kDay + 1, 86'400'000, true},
        {0, 0, false},
        {-5, 0, false},
    };
    for (const Case& c : cases) {
        const auto [ms, capped] = ToWaitMilliseconds(std::chrono::nanoseconds(c.ns));
        EXPECT_EQ(ms, c.ms) << c.ns;
        EXPECT_EQ(capped, c.capped) << c.ns;
    }
}

}  // namespace
}  // namespace vyr
