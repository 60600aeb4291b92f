/*
 * Collects the handlers of requested driver counters and answers them together from one driver
 * reply. Reporting a counter only parks its handler through Queue; onVisited must follow the
 * requests, since it is what fetches the values, takes the parked list and delivers a value, an
 * empty value or an error code. The parked list and the weak driver connection each have their own
 * lock, and neither lock is held while the driver is asked or a handler runs.
 * VolumeReplicatorMetrics publishes the group in the registry and points the trace's columns at
 * it.
 */
#include "guest/volume/volume-metrics.h"

#include <algorithm>
#include <exception>

#include "common/generic-errc.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"

namespace vyr::guest {
namespace {

// The names are the last path element under "filter", and the trace columns below spell four of
// them again, so a rename has to be made in both places. The views point at literals, so the
// children can keep them without copying.
constexpr std::pair<std::string_view, std::uint32_t> kFilterChildren[] = {
    {"dirty_bytes", filter_metric::kDirtyBytes},
    {"packet_number", filter_metric::kPacketNumber},
    {"confirmed_number", filter_metric::kConfirmedNumber},
    {"total_bytes", filter_metric::kTotalBytes},
    {"traffic_changes", filter_metric::kTrafficChanges},
    {"transactions_total_size", filter_metric::kTransactionsTotalSize},
    {"transactions_total_count", filter_metric::kTransactionsTotalCount},
};

}  // namespace

// The loop runs to the end without stopping at a match: entries {1, 10}, {1, 20} give 20 for id 1.
// An id that isn't there gives nullopt, which keeps it distinct from a counter whose value is 0.
std::optional<std::uint64_t> FindFilterMetric(
    const std::vector<filter_api::FilterMetricEntry>& metrics, std::uint64_t id) noexcept {
    std::optional<std::uint64_t> found;
    for (const auto& entry : metrics) {
        if (entry.id == id) {
            found = entry.value;
        }
    }
    return found;
}

void FilterMetricObject::report(metrics::ReportHandler handler) {
    mGroup->Queue(mId, std::move(handler));
}

// Each child keeps a plain pointer back to this group, which stays valid because the group owns
// its children and can be neither copied nor moved.
FilterMetricsGroup::FilterMetricsGroup() {
    for (const auto& [name, id] : kFilterChildren) {
        mChildren.emplace_back(name, std::make_unique<FilterMetricObject>(id, *this));
    }
}

bool FilterMetricsGroup::forEachChild(metrics::Visitor& visitor) {
    for (auto& [name, child] : mChildren) {
        if (!visitor.visit(name, *child)) {
            return false;
        }
    }
    return true;
}

// An empty pointer detaches the group: later walks then answer NotConnected. The lock covers the
// pointer assignment alone, so a walk already past its own lock finishes with the connection it
// holds.
void FilterMetricsGroup::Attach(const std::shared_ptr<IFilterConnection>& connection) noexcept {
    std::lock_guard lock(mConnectionLock);
    mConnection = connection;
}

void FilterMetricsGroup::Queue(std::uint32_t id, metrics::ReportHandler handler) {
    std::lock_guard lock(mMutex);
    // Finds the first entry whose id is not below the wanted one, which is also the place that
    // keeps the list sorted. With ids 1 and 4 parked, id 3 stops at 4 and is inserted before it; a
    // second request for 3 joins the same entry.
    auto at = std::lower_bound(mPending.begin(), mPending.end(), id,
                               [](const auto& entry, std::uint32_t key) { return entry.first < key; });
    if (at == mPending.end() || at->first != id) {
        // Inserting may move the elements, so the iterator has to be replaced by the returned one
        // before it is used again.
        at = mPending.emplace(at, id, std::vector<metrics::ReportHandler>{});
    }
    at->second.push_back(std::move(handler));
}

// Swaps the list for an empty one under the lock, so each handler goes to exactly one caller and
// can be run unlocked; a handler that queues a new request then doesn't deadlock.
FilterMetricsGroup::Pending FilterMetricsGroup::TakePending() {
    std::lock_guard lock(mMutex);
    return std::exchange(mPending, {});
}

// Catches everything a handler throws, so one failing recipient doesn't keep the remaining ones
// from their answer.
void FilterMetricsGroup::Answer(metrics::ReportHandler& handler, metrics::Value value) noexcept {
    try {
        handler.Deliver(std::move(value));
    } catch (...) {
        LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                     "Failed to invoke metric recipient");
    }
}

void FilterMetricsGroup::AnswerAll(Pending& pending, const metrics::Value& value) {
    for (auto& [id, handlers] : pending) {
        for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
            Answer(*it, value);
        }
    }
    pending.clear();
}

void FilterMetricsGroup::onVisited() {
    std::shared_ptr<IFilterConnection> connection;
    {
        std::lock_guard lock(mConnectionLock);
        // The strong reference keeps the connection alive through the driver request, even if its
        // owner drops it meanwhile. It is empty both when nothing was attached and when the
        // connection is gone.
        connection = mConnection.lock();
    }
    if (!connection) {
        Pending pending = TakePending();
        AnswerAll(pending, metrics::Value(make_error_code(GenericErrc::NotConnected)));
        return;
    }
    std::vector<filter_api::FilterMetricEntry> values;
    try {
        values = connection->GetMetrics();
    } catch (...) {
        LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                     "Failed to get driver metrics");
        Pending pending = TakePending();
        AnswerAll(pending, metrics::Value(make_error_code(GenericErrc::IoError)));
        return;
    }
    // Taken only after the driver has replied, so handlers queued during the request are answered
    // from this reply too.
    Pending pending = TakePending();
    for (const auto& entry : values) {
        // Ids are 64 bits wide in the reply but 32 in the list. Without this check 0x100000001
        // would be cut to 1 and answer the dirty_bytes handlers.
        if (entry.id > UINT32_MAX) {
            continue;
        }
        const auto id = static_cast<std::uint32_t>(entry.id);
        auto at = std::lower_bound(pending.begin(), pending.end(), id,
                                   [](const auto& e, std::uint32_t key) { return e.first < key; });
        if (at == pending.end() || at->first != id) {
            continue;
        }
        for (auto it = at->second.rbegin(); it != at->second.rend(); ++it) {
            Answer(*it, metrics::Value(entry.value));
        }
        // Removes the answered id so that the final AnswerAll doesn't deliver to its handlers,
        // already moved through once, a second time.
        pending.erase(at);
    }
    // What is left was requested but absent from the reply; it gets an empty value, so no handler
    // waits forever.
    AnswerAll(pending, metrics::Value());
}

VolumeReplicatorMetrics::VolumeReplicatorMetrics(std::shared_ptr<LoggerFrontendBase> logger,
                                                 std::shared_ptr<sys::TimerFactory> timers,
                                                 metrics::Registry& registry,
                                                 const std::string& replicatorName,
                                                 const std::string& volumeName)
    : mFilter(std::make_shared<FilterMetricsGroup>()),
      mSync(std::make_shared<VolumeSyncMetrics>(volumeName)) {
    metrics::Tracer::Settings settings;
    settings.period = metrics::Ticks(kTracePeriodTicks);
    settings.prefix = "[" + volumeName + "] [Stats]";
    mTracer = std::make_unique<metrics::Tracer>(std::move(logger), std::move(timers),
                                                std::move(settings), registry);
    const metrics::Registry::Path base = {"replicators", replicatorName, "volumes", volumeName};
    mBranch.emplace(base, registry);
    mBranch->Add("filter", mFilter);
    mBranch->Add("sync", mSync->MakeGroup());
    const std::pair<const char*, const char*> columns[] = {
        {"Dirty bytes", "dirty_bytes"},
        {"Total bytes", "total_bytes"},
        {"Packet number", "packet_number"},
        {"Confirmed number", "confirmed_number"},
    };
    for (const auto& [column, metric] : columns) {
        // Each column starts from a fresh copy of the base path. For replicator r and volume v the
        // first one reads replicators, r, volumes, v, filter, dirty_bytes.
        std::vector<std::string> path = base;
        path.emplace_back("filter");
        path.emplace_back(metric);
        mTracer->addColumn(column, std::move(path));
    }
}

// The group and the synchroniser's counters are released after both resets, as ordinary members,
// so they outlast the branch and the trace that refer to them.
VolumeReplicatorMetrics::~VolumeReplicatorMetrics() {
    mBranch.reset();
    mTracer.reset();
}

}  // namespace vyr::guest
