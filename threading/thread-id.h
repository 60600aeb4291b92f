#pragma once
#include <cstdint>

namespace vyr {

// The operating system's id of the calling thread, as log lines show it.
std::uint32_t CurrentThreadId() noexcept;

}  // namespace vyr
