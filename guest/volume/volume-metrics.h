#pragma once
// The metrics of one replicated volume: the driver's counters of the volume ("filter"), read from
// the driver once per collection however many of them a walk asks for, the synchroniser's counters
// ("sync"), and a statistics trace of four driver counters in the log every minute. Published under
// replicators/<replicator>/volumes/<volume> for as long as the VolumeReplicatorMetrics lives.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guest/volume/sync/volume-sync-metrics.h"
#include "metrics/registry.h"
#include "metrics/tracer.h"
#include "threading/spin-lock.h"
#include "win-guest/filter/filter-connection.h"

namespace vyr::guest {

// The driver's metric ids.
namespace filter_metric {
constexpr std::uint64_t kDirtyBytes = 1;
constexpr std::uint64_t kPacketNumber = 2;
constexpr std::uint64_t kConfirmedNumber = 3;
constexpr std::uint64_t kTotalBytes = 4;
constexpr std::uint64_t kTrafficChanges = 5;
constexpr std::uint64_t kTransactionsTotalSize = 6;
constexpr std::uint64_t kTransactionsTotalCount = 7;
}  // namespace filter_metric

// The value of `id` in a driver's reply (the last entry of that id), if any.
std::optional<std::uint64_t> FindFilterMetric(const std::vector<filter_api::FilterMetricEntry>& metrics,
                                              std::uint64_t id) noexcept;

class FilterMetricsGroup;

// One driver counter: a request only queues the handler in its group; the group's end of the
// walk answers it.
class FilterMetricObject final : public metrics::Metric {
public:
    FilterMetricObject(std::uint32_t id, FilterMetricsGroup& group) noexcept
        : mId(id), mGroup(&group) {}
    void report(metrics::ReportHandler handler) override;

private:
    std::uint32_t mId;
    FilterMetricsGroup* mGroup;
};

class FilterMetricsGroup final : public metrics::Group {
public:
    FilterMetricsGroup();
    FilterMetricsGroup(const FilterMetricsGroup&) = delete;
    FilterMetricsGroup& operator=(const FilterMetricsGroup&) = delete;

    bool forEachChild(metrics::Visitor& visitor) override;
    // The walk has visited the children: one driver request answers every queued handler.
    void onVisited() override;

    // The connection the driver's counters are read through; the group never keeps it alive.
    void Attach(const std::shared_ptr<IFilterConnection>& connection) noexcept;
    void Queue(std::uint32_t id, metrics::ReportHandler handler);

private:
    using Pending = std::vector<std::pair<std::uint32_t, std::vector<metrics::ReportHandler>>>;

    Pending TakePending();
    // Answers every handler of `pending` with `value`, in id order, the last queued first.
    static void AnswerAll(Pending& pending, const metrics::Value& value);
    static void Answer(metrics::ReportHandler& handler, metrics::Value value) noexcept;

    std::vector<std::pair<std::string_view, std::unique_ptr<FilterMetricObject>>> mChildren;
    std::mutex mMutex;
    Pending mPending;  // sorted by id; guarded by mMutex
    mutable SpinLock mConnectionLock;
    std::weak_ptr<IFilterConnection> mConnection;  // guarded by mConnectionLock
};

class VolumeReplicatorMetrics {
public:
    // The statistics trace's period: one minute in 100 ns ticks.
    static constexpr std::int64_t kTracePeriodTicks = 600'000'000;

    // Publishes the volume's branch and starts the trace through `logger` and `timers`. `registry`
    // must outlive the metrics.
    VolumeReplicatorMetrics(std::shared_ptr<LoggerFrontendBase> logger,
                            std::shared_ptr<sys::TimerFactory> timers, metrics::Registry& registry,
                            const std::string& replicatorName, const std::string& volumeName);
    // Removes the branch first, so no walk reaches the parts released after it.
    ~VolumeReplicatorMetrics();
    VolumeReplicatorMetrics(const VolumeReplicatorMetrics&) = delete;
    VolumeReplicatorMetrics& operator=(const VolumeReplicatorMetrics&) = delete;

    const std::shared_ptr<FilterMetricsGroup>& Filter() const noexcept { return mFilter; }
    const std::shared_ptr<VolumeSyncMetrics>& Sync() const noexcept { return mSync; }

private:
    std::shared_ptr<FilterMetricsGroup> mFilter;
    std::shared_ptr<VolumeSyncMetrics> mSync;
    std::unique_ptr<metrics::Tracer> mTracer;
    std::optional<metrics::RegistryBranch> mBranch;
};

}  // namespace vyr::guest
