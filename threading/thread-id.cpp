/*
 * Asks the kernel once per thread and caches the answer thread-locally.
 */
#include "threading/thread-id.h"

#include <unistd.h>

namespace vyr {

std::uint32_t CurrentThreadId() noexcept {
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(::gettid());
    return id;
}

}  // namespace vyr
