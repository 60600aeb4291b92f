/*
 * Converts a duration to a wait argument by integer division, with both ends handled first.
 */
#include "threading/wait-milliseconds.h"

namespace vyr {

std::pair<std::uint32_t, bool> ToWaitMilliseconds(std::chrono::nanoseconds d) noexcept {
    constexpr std::int64_t kDayNs = 86'400'000'000'000;
    constexpr std::uint32_t kDayMs = 86'400'000;
    const std::int64_t ns = d.count();
    if (ns == kDayNs) {
        return {kDayMs, false};
    }
    if (ns > kDayNs) {
        return {kDayMs, true};
    }
    if (ns <= 0) {
        // Nothing left to wait for.
        return {0, false};
    }
    // Division truncates, so a remainder adds one: 1'000'001 ns gives 1, then 2; 999'999 gives 0,
    // then 1.
    std::int64_t ms = ns / 1'000'000;
    if (ms * 1'000'000 < ns) {
        ++ms;
    }
    return {static_cast<std::uint32_t>(ms), false};
}

}  // namespace vyr
