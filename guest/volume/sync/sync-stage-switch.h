#pragma once
// Whether an optional synchronisation stage runs, and how far it got. `limit` is the volume's
// capacity in bytes; `current` is the highest item offset the stage has examined. A stage runs only
// while current < limit; all ones switches it off. Shared by the volume replicator, its connector
// and every synchroniser of the volume; `current` only grows while a stage runs.
#include <atomic>
#include <cstdint>
#include <limits>

namespace vyr::guest {

struct SyncStageSwitch {
    static constexpr std::uint64_t kOff = std::numeric_limits<std::uint64_t>::max();

    SyncStageSwitch(std::uint64_t limitBytes, std::uint64_t currentOffset) noexcept
        : limit(limitBytes), current(currentOffset) {}

    bool IsOn() const noexcept { return current.load(std::memory_order_acquire) < limit; }
    std::uint64_t Current() const noexcept { return current.load(std::memory_order_acquire); }
    // Raises `current` to `offset` unless it is already higher.
    void Raise(std::uint64_t offset) noexcept {
        std::uint64_t seen = current.load(std::memory_order_relaxed);
        while (seen < offset &&
               !current.compare_exchange_weak(seen, offset, std::memory_order_acq_rel)) {
        }
    }
    void SwitchOff() noexcept { current.store(kOff, std::memory_order_release); }

    const std::uint64_t limit;
    std::atomic<std::uint64_t> current;
};

}  // namespace vyr::guest
