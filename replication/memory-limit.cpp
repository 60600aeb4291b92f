/*
 * Builds a buffer limit from a total and two percentages, together with the counters that go with
 * it. Both percentages are checked before anything is created, so a bad option throws and leaves
 * nothing behind. The used counter is shared between the returned structure and the limit.
 */
#include "replication/memory-limit.h"

#include "common/exception.h"

namespace vyr {

MemoryLimit MemoryLimit::Create(std::uint64_t total, std::uint32_t availablePercent,
                                std::uint32_t almostExceededPercent, const char* name,
                                MemoryLimitTag* /*tag*/) {
    if (availablePercent < 1 || availablePercent > 100) {
        VYR_THROW("'MemAvailableLimit' option should be between 1 and 100");
    }
    if (almostExceededPercent < 1 || almostExceededPercent > 100) {
        VYR_THROW("'MemAlmostExceededLimit' option should be between 1 and 100");
    }
    if (almostExceededPercent <= availablePercent) {
        VYR_THROW(
            "'MemAlmostExceededLimit' option value should be greater than 'MemAvailableLimit' "
            "option value");
    }
    // Wrapping is intended: the unlimited total (2^64-1) gives low and notify one value, which the
    // limit's marks rule then replaces by high.
    const std::uint64_t notify = total * almostExceededPercent / 100;
    // Integer division rounds down. A total of 1000 with 80 and 90 percent gives low 800 and
    // notify 900.
    const std::uint64_t low = total * availablePercent / 100;
    MemoryLimit result;
    result.used = std::make_shared<IBufferLimit::Counter>(0);
    result.total = std::make_shared<IBufferLimit::Counter>(total);
    result.limit = std::make_shared<BufferLimit>(low, total, notify, result.used, name, false);
    return result;
}

}  // namespace vyr
