#pragma once
// A point in time: a signed 64-bit count of 100-nanosecond ticks since 1970-01-01 00:00:00 UTC. Values are
// compared and subtracted as plain integers.
#include <chrono>
#include <compare>
#include <cstdint>

namespace vyr {

struct Datetime {
    static constexpr std::int64_t kTicksPerSecond = 10'000'000;
    static constexpr std::int64_t kTicksPerMillisecond = 10'000;
    // From the Windows file-time epoch (1601-01-01) to 1970-01-01, in ticks.
    static constexpr std::int64_t kFileTimeEpochOffset = 116'444'736'000'000'000;

    std::int64_t ticks = 0;

    // The system clock now.
    static Datetime Now() noexcept {
        using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;
        return {std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count()};
    }

    friend constexpr auto operator<=>(const Datetime&, const Datetime&) = default;
};

}  // namespace vyr
