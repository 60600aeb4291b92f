#pragma once
#include <chrono>
#include <cstdint>
#include <utility>

namespace vyr {

// The timeout argument of a blocking wait for a duration of `d`: whole milliseconds rounded up, capped at
// one day. The flag tells that the duration was above one day and has been cut.
std::pair<std::uint32_t, bool> ToWaitMilliseconds(std::chrono::nanoseconds d) noexcept;

}  // namespace vyr
