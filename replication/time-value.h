#pragma once
// Time-stamped cells: a value together with the wall-clock time of its last change, updated in
// place by the objects that own them and read by metric groups when the metrics tree is walked.
// A cell is guarded by a one-byte spin lock held only for the copy of two words, so that a reader
// never pairs a value with the time of another store.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "buffers/buffer-limit.h"
#include "common/abstract.h"
#include "common/datetime.h"

namespace vyr {

namespace detail {
// Processor hint inside spin loops.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
}  // namespace detail

template <class T>
class TimeValue {
public:
    struct Snapshot {
        Datetime time;  // 0 ticks: never stored
        T value;
    };

    TimeValue() = default;
    TimeValue(const TimeValue&) = delete;
    TimeValue& operator=(const TimeValue&) = delete;

    // Stores `value` stamped with the current system time.
    void Store(T value) noexcept { Store(Datetime::Now(), value); }
    void Store(Datetime time, T value) noexcept {
        Lock();
        mTime = time;
        mValue = value;
        Unlock();
    }

    Snapshot Load() const noexcept {
        Lock();
        Snapshot snapshot{mTime, mValue};
        Unlock();
        return snapshot;
    }

private:
    void Lock() const noexcept {
        std::uint8_t expected = 0;
        while (!mLock.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            while (mLock.load(std::memory_order_relaxed) != 0) {
                detail::CpuRelax();
            }
            expected = 0;
        }
    }
    void Unlock() const noexcept { mLock.store(0, std::memory_order_release); }

    mutable std::atomic<std::uint8_t> mLock{0};
    Datetime mTime{};
    T mValue{};
};

// A time-stamped counter whose metrics are shown only while it is not 0.
template <class T>
struct StateValueT {
    std::shared_ptr<TimeValue<T>> cell = std::make_shared<TimeValue<T>>();
};

// Packet numbers seen in the two directions.
struct InOutTimeValues {
    std::shared_ptr<TimeValue<std::uint64_t>> in = std::make_shared<TimeValue<std::uint64_t>>();
    std::shared_ptr<TimeValue<std::uint64_t>> out = std::make_shared<TimeValue<std::uint64_t>>();
};

// The recorder of a buffer's state that the replicator memory hands to its allocators.
using AtomicTimeValue = std::shared_ptr<TimeValue<IBufferNotifications::State>>;

// The traffic class of a stretch of replicated writes.
enum class Traffic : std::uint8_t {
    CLEAN_TRAFFIC = 0,
    DIRTY_TRAFFIC = 1,
    UNINITED_TRAFFIC = 2,
};

// "CLEAN_TRAFFIC", "DIRTY_TRAFFIC", "UNINITED_TRAFFIC", or "Unknown(<n>)" for any other class.
std::string TrafficText(std::uint32_t traffic);

// A traffic marker packed in one word: the class in bits 56-63, the RPO value in bits 0-31, the
// bits between always 0.
namespace Marker {
constexpr std::uint64_t Make(std::uint8_t traffic, std::uint32_t rpo) noexcept {
    return (std::uint64_t{traffic} << 56) | rpo;
}
constexpr std::uint32_t Traffic(std::uint64_t word) noexcept {
    return static_cast<std::uint32_t>(word >> 56);
}
constexpr std::uint32_t Rpo(std::uint64_t word) noexcept {
    return static_cast<std::uint32_t>(word & 0xFFFF'FFFFu);
}
// "<traffic text> (rpo: <rpo>)", as written in log lines.
std::string Text(std::uint64_t word);
}  // namespace Marker

namespace metrics {
class Node;
}

// A provider of named top-level entries of the metrics tree.
class IVisibleInMetrics : public Abstract<IVisibleInMetrics> {
public:
    struct Entry {
        std::string_view name;
        std::shared_ptr<metrics::Node> node;
    };
    virtual std::vector<Entry> MetricsEntries() const = 0;
};

class VisibleInMetrics final : public IVisibleInMetrics {
public:
    explicit VisibleInMetrics(std::vector<Entry> entries) : mEntries(std::move(entries)) {}
    std::vector<Entry> MetricsEntries() const override { return mEntries; }

private:
    const std::vector<Entry> mEntries;
};

}  // namespace vyr
