#pragma once
// The synchronisation metrics of one volume: three records of 55 counters ("total" over every pass,
// "previous" for the last pass, "current" for the pass under way). Each stage of a pass updates its
// own block of "current" with atomic additions through a VolumeSyncCounters handle; the records are
// copied, rolled and reset only under the metrics' spin lock.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "metrics/registry.h"
#include "threading/spin-lock.h"

namespace vyr::guest {

// Positions in a record. A pair is {items, bytes} at its index and the next one.
namespace sync_metric {
constexpr std::size_t kStartTime = 0;  // 100 ns ticks since 1970; not published
constexpr std::size_t kDuration = 1;   // microseconds

constexpr std::size_t kCollector = 2;
constexpr std::size_t kCollectorOffset = 0;
constexpr std::size_t kCollectorIterations = 1;
constexpr std::size_t kCollectorCreated = 2;
constexpr std::size_t kCollectorInvalidated = 4;
constexpr std::size_t kCollectorDiscarded = 6;

constexpr std::size_t kCleaner = 10;
constexpr std::size_t kCleanerActive = 0;
constexpr std::size_t kCleanerSkippedProcessed = 1;
constexpr std::size_t kCleanerSkippedChanged = 3;
constexpr std::size_t kCleanerSkippedAllocated = 5;
constexpr std::size_t kCleanerSkipped = 7;
constexpr std::size_t kCleanerInvalidated = 9;
constexpr std::size_t kCleanerCleaned = 11;

constexpr std::size_t kFetcher = 23;
constexpr std::size_t kFetcherActive = 0;
constexpr std::size_t kFetcherSkippedProcessed = 1;
constexpr std::size_t kFetcherSkippedUnallocated = 3;
constexpr std::size_t kFetcherSkippedShape = 5;
constexpr std::size_t kFetcherSkipped = 7;
constexpr std::size_t kFetcherRetried = 9;
constexpr std::size_t kFetcherFetched = 11;

constexpr std::size_t kReader = 36;
constexpr std::size_t kReaderActive = 0;
constexpr std::size_t kReaderDiscarded = 1;
constexpr std::size_t kReaderInvalidated = 3;
constexpr std::size_t kReaderCleaned = 5;
constexpr std::size_t kReaderSent = 7;
constexpr std::size_t kReaderRead = 9;

constexpr std::size_t kSender = 47;
constexpr std::size_t kSenderDiscarded = 0;
constexpr std::size_t kSenderInvalidated = 2;
constexpr std::size_t kSenderCleaned = 4;
constexpr std::size_t kSenderSent = 6;

constexpr std::size_t kCount = 55;
}  // namespace sync_metric

using VolumeSyncRecord = std::array<std::uint64_t, sync_metric::kCount>;

class VolumeSyncMetrics;

// A stage's block of the "current" record. Copies share the metrics.
class VolumeSyncCounters {
public:
    VolumeSyncCounters() = default;
    VolumeSyncCounters(std::shared_ptr<VolumeSyncMetrics> metrics, std::size_t base) noexcept
        : mMetrics(std::move(metrics)), mBase(base) {}

    // Adds {1, bytes} to the pair at `index` of the block.
    void Count(std::size_t index, std::uint64_t bytes) const noexcept;
    void Add(std::size_t index, std::uint64_t value) const noexcept;
    void Subtract(std::size_t index, std::uint64_t value) const noexcept;
    void Set(std::size_t index, std::uint64_t value) const noexcept;
    std::uint64_t Get(std::size_t index) const noexcept;

private:
    std::atomic<std::uint64_t>* Slot(std::size_t index) const noexcept;

    std::shared_ptr<VolumeSyncMetrics> mMetrics;
    std::size_t mBase = 0;
};

class VolumeSyncMetrics : public std::enable_shared_from_this<VolumeSyncMetrics> {
public:
    explicit VolumeSyncMetrics(std::string volumeName);

    const std::string& VolumeName() const noexcept { return mName; }

    // The block of a stage: one of the sync_metric block bases.
    VolumeSyncCounters Counters(std::size_t base) { return {shared_from_this(), base}; }

    // A pass begins: "current" restarts at zero with the start time now.
    void BeginPass();
    // A pass ended: its counters join "total" and become "previous"; "current" restarts at zero.
    void EndPass();

    // Published views: "total" includes the pass under way, "current" shows its elapsed duration.
    struct Snapshot {
        VolumeSyncRecord total{};
        VolumeSyncRecord previous{};
        VolumeSyncRecord current{};
    };
    Snapshot Read() const;

    // The published group "sync": "total", "previous", "current".
    std::shared_ptr<metrics::Group> MakeGroup();

private:
    friend class VolumeSyncCounters;

    VolumeSyncRecord CopyCurrentLocked() const noexcept;
    static void AddInto(VolumeSyncRecord& into, const VolumeSyncRecord& from) noexcept;

    const std::string mName;
    mutable SpinLock mLock;
    VolumeSyncRecord mTotal{};
    VolumeSyncRecord mPrevious{};
    std::array<std::atomic<std::uint64_t>, sync_metric::kCount> mCurrent{};
};

}  // namespace vyr::guest
