#pragma once

namespace vyr {

// The empty result of tasks, generator functions and futures that return nothing.
struct Unit {
    friend constexpr bool operator==(Unit, Unit) noexcept { return true; }
};

}  // namespace vyr
