#pragma once
// The process-wide cap on replication buffers, built once at start-up from three settings: the
// total in bytes, the percentage at or below which allocations are enabled again (low mark) and the
// percentage from which memory counts as almost exceeded (notify mark).
#include <cstdint>
#include <memory>

#include "buffers/buffer-limit.h"

namespace vyr {

struct MemoryLimit {
    struct MemoryLimitTag {};

    // Checks the percentages (each 1 to 100, almost-exceeded above available; otherwise
    // RuntimeException), derives low = total x available / 100 and notify = total x almostExceeded
    // / 100 (exact, never wrapping) and builds the limit with high = total. The unlimited total
    // (2^64-1) takes no percentages: low 0, notify = high.
    static MemoryLimit Create(std::uint64_t total, std::uint32_t availablePercent,
                              std::uint32_t almostExceededPercent, const char* name,
                              MemoryLimitTag* tag = nullptr);

    // The values of the metrics group ("used", "total"): bytes reserved now under the limit (the
    // limit's own usage counter) and the configured high mark.
    std::shared_ptr<IBufferLimit::Counter> used;
    std::shared_ptr<IBufferLimit::Counter> total;
    std::shared_ptr<IBufferLimit> limit;
};

}  // namespace vyr
