#include "buffers/memory-limit.h"

#include "common/exception.h"

namespace vyr {
namespace {

// floor(total x percent / 100) for percent <= 100, without an intermediate product that wraps.
std::uint64_t PercentOf(std::uint64_t total, std::uint32_t percent) {
    return total / 100 * percent + total % 100 * percent / 100;
}

}  // namespace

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
    // The unlimited total has no marks below it: nothing is ever refused, so the state never
    // leaves Available. Any other total takes its percentages exactly, without wrapping.
    constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};
    const std::uint64_t low = total == kUnlimited ? 0 : PercentOf(total, availablePercent);
    const std::uint64_t notify =
        total == kUnlimited ? total : PercentOf(total, almostExceededPercent);
    MemoryLimit result;
    result.used = std::make_shared<IBufferLimit::Counter>(0);
    result.total = std::make_shared<IBufferLimit::Counter>(total);
    result.limit = std::make_shared<BufferLimit>(low, total, notify, result.used, name, false);
    return result;
}

}  // namespace vyr
