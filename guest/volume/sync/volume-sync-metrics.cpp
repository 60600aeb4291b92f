/*
 * Keeps the synchronisation counters of a volume and turns them into a metrics tree. Stages update
 * the current record through VolumeSyncCounters without taking the lock, while BeginPass, EndPass
 * and Read hold mLock, so a pass is never rolled or reset in the middle of a snapshot. A pass runs
 * as BeginPass, stage updates, EndPass, and a nonzero start time marks it as under way. For
 * publishing, MakeGroup wraps the metrics in a VolumeSyncGroup; each walk of it takes one
 * snapshot, over which SyncRecordGroup follows the static layout from RecordLayout.
 */
#include "guest/volume/sync/volume-sync-metrics.h"

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/datetime.h"
#include "metrics/metric-kinds.h"

namespace vyr::guest {

namespace sm = sync_metric;

// The two additions are separate, so a concurrent copy can hold the item without its bytes.
// Relaxed order is enough because no other data is published through the counters.
void VolumeSyncCounters::Count(std::size_t index, std::uint64_t bytes) const noexcept {
    Slot(index)->fetch_add(1, std::memory_order_relaxed);
    Slot(index + 1)->fetch_add(bytes, std::memory_order_relaxed);
}

void VolumeSyncCounters::Add(std::size_t index, std::uint64_t value) const noexcept {
    Slot(index)->fetch_add(value, std::memory_order_relaxed);
}

// Must match an earlier Add in the same pass: the counter is unsigned, so taking 1 from 0 wraps to
// the largest 64-bit value.
void VolumeSyncCounters::Subtract(std::size_t index, std::uint64_t value) const noexcept {
    Slot(index)->fetch_sub(value, std::memory_order_relaxed);
}

void VolumeSyncCounters::Set(std::size_t index, std::uint64_t value) const noexcept {
    Slot(index)->store(value, std::memory_order_relaxed);
}

std::uint64_t VolumeSyncCounters::Get(std::size_t index) const noexcept {
    return Slot(index)->load(std::memory_order_relaxed);
}

// `index` is relative to the stage's block and is not range-checked. With the reader's base 36,
// kReaderRead (9) gives slot 45 for items and 46 for bytes, the last before the sender's block at
// 47. A default-constructed handle has no metrics and must not get here.
std::atomic<std::uint64_t>* VolumeSyncCounters::Slot(std::size_t index) const noexcept {
    return &mMetrics->mCurrent[mBase + index];
}

VolumeSyncMetrics::VolumeSyncMetrics(std::string volumeName) : mName(std::move(volumeName)) {
}

// The caller holds mLock, which keeps resets out but not the stages' additions, so the values
// copied may be moments apart.
VolumeSyncRecord VolumeSyncMetrics::CopyCurrentLocked() const noexcept {
    VolumeSyncRecord copy{};
    for (std::size_t i = 0; i < sm::kCount; ++i) {
        copy[i] = mCurrent[i].load(std::memory_order_relaxed);
    }
    return copy;
}

// Every counter but the start time and the three gauges.
void VolumeSyncMetrics::AddInto(VolumeSyncRecord& into, const VolumeSyncRecord& from) noexcept {
    // The first pass added gives the sum its start time; later ones leave it alone.
    if (into[sm::kStartTime] == 0) {
        into[sm::kStartTime] = from[sm::kStartTime];
    }
    // Starting at kDuration makes the durations of passes add up. The gauges, at 10, 23 and 36,
    // are momentary levels whose sum over passes would mean nothing, so they stay zero in the
    // total.
    for (std::size_t i = sm::kDuration; i < sm::kCount; ++i) {
        if (i == sm::kCleaner + sm::kCleanerActive || i == sm::kFetcher + sm::kFetcherActive ||
            i == sm::kReader + sm::kReaderActive) {
            continue;
        }
        into[i] += from[i];
    }
}

void VolumeSyncMetrics::BeginPass() {
    std::lock_guard lock(mLock);
    for (auto& value : mCurrent) {
        value.store(0, std::memory_order_relaxed);
    }
    // Stored after the loop, which would otherwise zero it again.
    mCurrent[sm::kStartTime].store(static_cast<std::uint64_t>(Datetime::Now().ticks),
                                   std::memory_order_relaxed);
}

// Needs a preceding BeginPass, and stages that have finished: an addition landing between the copy
// and the reset would be in neither record, and a Subtract arriving after the reset would wrap.
void VolumeSyncMetrics::EndPass() {
    std::lock_guard lock(mLock);
    VolumeSyncRecord current = CopyCurrentLocked();
    const auto now = static_cast<std::uint64_t>(Datetime::Now().ticks);
    // Ticks of 100 ns become microseconds: 250,000 ticks give 25,000. The comparison yields 0 when
    // the clock was set back, where the unsigned difference would wrap.
    current[sm::kDuration] =
        now > current[sm::kStartTime] ? (now - current[sm::kStartTime]) / 10 : 0;
    AddInto(mTotal, current);
    mPrevious = current;
    for (auto& value : mCurrent) {
        value.store(0, std::memory_order_relaxed);
    }
}

// One lock covers all three records; otherwise a pass ending between the copies could be counted
// twice in the total or be missing from it.
VolumeSyncMetrics::Snapshot VolumeSyncMetrics::Read() const {
    Snapshot snapshot;
    std::lock_guard lock(mLock);
    snapshot.current = CopyCurrentLocked();
    // Zero means no pass is under way, and then there is no elapsed time to work out.
    if (snapshot.current[sm::kStartTime] != 0) {
        const auto now = static_cast<std::uint64_t>(Datetime::Now().ticks);
        const std::uint64_t start = snapshot.current[sm::kStartTime];
        snapshot.current[sm::kDuration] = now > start ? (now - start) / 10 : 0;
    }
    snapshot.previous = mPrevious;
    snapshot.total = mTotal;
    // Comes after the duration is filled in, so that the total includes the elapsed time of the
    // running pass. Only the snapshot's copy grows; mTotal changes in EndPass.
    AddInto(snapshot.total, snapshot.current);
    return snapshot;
}

namespace {

// One published node of a record: a value, an {items, bytes} pair, or a group of nodes.
struct SyncLayoutNode {
    enum Kind { kValue, kPair, kGroup };
    std::string_view name;
    Kind kind;
    // Absolute position in the record, for a pair that of its items; groups leave it at 0 and use
    // `children` instead.
    std::size_t index;
    std::vector<SyncLayoutNode> children;
};

SyncLayoutNode SyncValueNode(std::string_view name, std::size_t index) {
    return {name, SyncLayoutNode::kValue, index, {}};
}
SyncLayoutNode SyncPairNode(std::string_view name, std::size_t index) {
    return {name, SyncLayoutNode::kPair, index, {}};
}

// {"items", "bytes"} of one pair.
class SyncPairGroup final : public metrics::Group {
public:
    SyncPairGroup(std::uint64_t items, std::uint64_t bytes)
        : mItems(metrics::Value{items}), mBytes(metrics::Value{bytes}) {}
    bool forEachChild(metrics::Visitor& visitor) override {
        return visitor.visit("items", mItems) && visitor.visit("bytes", mBytes);
    }

private:
    metrics::ConstValueMetric mItems;
    metrics::ConstValueMetric mBytes;
};

// Built once, on first use, and never changed afterwards, so groups can keep references to its
// nodes and concurrent walks can share it.
const std::vector<SyncLayoutNode>& RecordLayout() {
    static const std::vector<SyncLayoutNode> layout = [] {
        using N = SyncLayoutNode;
        // Block bases, added to a stage's own offsets: "cleaned" of the cleaner is 10 + 11 = 21,
        // with its bytes at 22. The order of the nodes below is the order of publication and is
        // independent of the positions in the record.
        const std::size_t c = sm::kCollector;
        const std::size_t u = sm::kCleaner;
        const std::size_t f = sm::kFetcher;
        const std::size_t r = sm::kReader;
        const std::size_t s = sm::kSender;
        return std::vector<N>{
            SyncValueNode("duration", sm::kDuration),
            {"dirty_items_collector", N::kGroup, 0,
             {SyncValueNode("offset", c + sm::kCollectorOffset),
              SyncValueNode("iterations", c + sm::kCollectorIterations),
              SyncPairNode("discarded", c + sm::kCollectorDiscarded),
              SyncPairNode("created", c + sm::kCollectorCreated),
              SyncPairNode("invalidated", c + sm::kCollectorInvalidated)}},
            {"unallocated_cleaner", N::kGroup, 0,
             {SyncValueNode("active_items", u + sm::kCleanerActive),
              SyncPairNode("skipped_changed", u + sm::kCleanerSkippedChanged),
              SyncPairNode("skipped_processed", u + sm::kCleanerSkippedProcessed),
              SyncPairNode("skipped_allocated", u + sm::kCleanerSkippedAllocated),
              SyncPairNode("skipped", u + sm::kCleanerSkipped),
              SyncPairNode("invalidated", u + sm::kCleanerInvalidated),
              SyncPairNode("cleaned", u + sm::kCleanerCleaned)}},
            {"digest_fetcher", N::kGroup, 0,
             {SyncValueNode("active_items", f + sm::kFetcherActive),
              SyncPairNode("skipped_processed", f + sm::kFetcherSkippedProcessed),
              SyncPairNode("skipped_unallocated", f + sm::kFetcherSkippedUnallocated),
              SyncPairNode("skipped_shape", f + sm::kFetcherSkippedShape),
              SyncPairNode("skipped", f + sm::kFetcherSkipped), SyncPairNode("retried", f + sm::kFetcherRetried),
              SyncPairNode("fetched", f + sm::kFetcherFetched)}},
            {"region_reader", N::kGroup, 0,
             {SyncValueNode("active_items", r + sm::kReaderActive),
              SyncPairNode("invalidated", r + sm::kReaderInvalidated),
              SyncPairNode("discarded", r + sm::kReaderDiscarded),
              SyncPairNode("cleaned", r + sm::kReaderCleaned), SyncPairNode("sent", r + sm::kReaderSent),
              SyncPairNode("read", r + sm::kReaderRead)}},
            {"item_sender", N::kGroup, 0,
             {SyncPairNode("invalidated", s + sm::kSenderInvalidated),
              SyncPairNode("discarded", s + sm::kSenderDiscarded),
              SyncPairNode("cleaned", s + sm::kSenderCleaned), SyncPairNode("sent", s + sm::kSenderSent)}},
        };
    }();
    return layout;
}

// The nodes of one record, made on the fly from a copy taken for the walk.
class SyncRecordGroup final : public metrics::Group {
public:
    // Keeps references only, so the record and the nodes must outlive the group.
    SyncRecordGroup(const VolumeSyncRecord& record, const std::vector<SyncLayoutNode>& nodes)
        : mRecord(record), mNodes(nodes) {}

    bool forEachChild(metrics::Visitor& visitor) override {
        for (const SyncLayoutNode& node : mNodes) {
            bool walked = true;
            switch (node.kind) {
                case SyncLayoutNode::kValue: {
                    // This node and those of the other cases live on the stack, so a visitor can
                    // use them only during its visit call.
                    metrics::ConstValueMetric value{metrics::Value{mRecord[node.index]}};
                    walked = visitor.visit(node.name, value);
                    break;
                }
                case SyncLayoutNode::kPair: {
                    SyncPairGroup pair(mRecord[node.index], mRecord[node.index + 1]);
                    walked = visitor.visit(node.name, pair);
                    break;
                }
                case SyncLayoutNode::kGroup: {
                    // The nested group gets the whole record, since the indexes of the children
                    // are absolute.
                    SyncRecordGroup group(mRecord, node.children);
                    walked = visitor.visit(node.name, group);
                    break;
                }
            }
            // A visitor that returns false ends the walk; the result passes up through the
            // enclosing groups.
            if (!walked) {
                return false;
            }
        }
        return true;
    }

private:
    const VolumeSyncRecord& mRecord;
    const std::vector<SyncLayoutNode>& mNodes;
};

class VolumeSyncGroup final : public metrics::Group {
public:
    explicit VolumeSyncGroup(std::shared_ptr<const VolumeSyncMetrics> metrics)
        : mMetrics(std::move(metrics)) {}

    bool forEachChild(metrics::Visitor& visitor) override {
        // A single snapshot serves the three groups, so their figures belong to the same moment,
        // and it stays alive on the stack until the visits are done.
        const VolumeSyncMetrics::Snapshot snapshot = mMetrics->Read();
        SyncRecordGroup total(snapshot.total, RecordLayout());
        SyncRecordGroup previous(snapshot.previous, RecordLayout());
        SyncRecordGroup current(snapshot.current, RecordLayout());
        return visitor.visit("total", total) && visitor.visit("previous", previous) &&
               visitor.visit("current", current);
    }

private:
    std::shared_ptr<const VolumeSyncMetrics> mMetrics;
};

}  // namespace

std::shared_ptr<metrics::Group> VolumeSyncMetrics::MakeGroup() {
    // The group shares ownership and keeps the metrics alive while it exists. The metrics must
    // themselves be held by a shared_ptr, or shared_from_this throws.
    return std::make_shared<VolumeSyncGroup>(shared_from_this());
}

}  // namespace vyr::guest
