// The synchroniser's frame: which stages a pass has by its switches, and its metrics (rolled at the
// end of every pass, published as "total", "previous" and "current").
#include "guest/volume/sync/volume-synchronizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/volume/sync/sync-test-support.h"
#include "replication/allocator.h"
#include "replication/default-buffers.h"

namespace vyr::guest {
namespace volume_synchronizer_test {
namespace {

using sync_testing::FakeSyncSource;
using sync_testing::ManualTimer;
namespace sm = sync_metric;

class NoDevice final : public IVolumeSyncBlockDeviceReader {
public:
    std::uint64_t GetAccessAlignment() override { return 4096; }
    AsyncTask<std::uint64_t> Read(void*, std::uint64_t, std::uint64_t) override { co_return 0; }
};
class NoDevices final : public IVolumeSyncBlockDeviceReaders {
public:
    std::shared_ptr<IVolumeSyncBlockDeviceReader> Create(std::string name, std::u16string path) override {
        opened.emplace_back(std::move(name), std::move(path));
        return std::make_shared<NoDevice>();
    }
    std::vector<std::pair<std::string, std::u16string>> opened;
};
class NoChecker final : public IVolumeSyncUnallocatedChecker {
public:
    AsyncTask<Unit> CheckItems(UnallocatedCheckBatch&, std::span<bool>) override { co_return; }
};
class NoCheckers final : public IVolumeSyncUnallocatedCheckers {
public:
    std::unique_ptr<IVolumeSyncUnallocatedChecker> Create(
        std::shared_ptr<const VolumeSyncVolumeInfo> volume) override {
        volumes.push_back(*volume);
        return std::make_unique<NoChecker>();
    }
    std::vector<VolumeSyncVolumeInfo> volumes;
};
class ManualTimers final : public IAsyncTimers {
public:
    std::unique_ptr<IAsyncTimer> Create() override { return std::make_unique<ManualTimer>(); }
};
class NoDigests final : public IVolumeSyncDigestSource {
public:
    AsyncTask<Unit> RequestDigests(std::span<const std::uint64_t>, bool) override { co_return; }
};

TEST(VolumeSynchronizerTest, TheOptionalStagesExistWhileTheirSwitchesAreOn) {
    struct Case {
        std::uint64_t digestCurrent;
        std::uint64_t unallocatedCurrent;
        bool fetcher;
        bool cleaner;
    };
    constexpr std::uint64_t kSize = 64 << 20;
    const Case cases[] = {
        {0, 0, true, true},
        {kSize, 0, false, true},
        {0, SyncStageSwitch::kOff, true, false},
        {SyncStageSwitch::kOff, kSize + 1, false, false},
    };
    for (const Case& c : cases) {
        ManualTimers timers;
        NoCheckers checkers;
        NoDevices devices;
        auto buffers = DefaultBuffers::CreateUnlimited(nullptr);
        VolumeSynchronizer synchronizer(
            VolumeInfo(u"\\\\?\\Volume{x}", "vol", 0, kSize, 12), 45, timers, checkers,
            std::make_shared<FakeSyncSource>(), std::make_shared<NoDigests>(), devices,
            std::make_shared<MicrosnapshotBasedAllocator>(std::make_shared<DefaultAllocator>(buffers)),
            MakeVolumeSyncQuotaTracker(0),
            SyncStageSwitches{std::make_shared<SyncStageSwitch>(kSize, c.digestCurrent),
                              std::make_shared<SyncStageSwitch>(kSize, c.unallocatedCurrent)},
            std::make_shared<VolumeSyncMetrics>("vol"));
        EXPECT_EQ(synchronizer.HasFetcher(), c.fetcher) << c.digestCurrent;
        EXPECT_EQ(synchronizer.HasCleaner(), c.cleaner) << c.unallocatedCurrent;
        EXPECT_EQ(checkers.volumes.size(), c.cleaner ? 1u : 0u);
        ASSERT_EQ(devices.opened.size(), 1u);
        EXPECT_EQ(devices.opened[0].first, "vol");
        EXPECT_EQ(synchronizer.PoolQueue()->CountBlocking(), VolumeSynchronizer::kItemCount);
    }
}

// A synchroniser without a fetcher still settles the digest answers that reach it: each answers
// the oldest request for its block, and left counted it would make the next request's own answer
// be ignored.
TEST(VolumeSynchronizerTest, DigestAnswersWithoutAFetcherSettleTheirRequests) {
    constexpr std::uint64_t kSize = 64 << 20;
    sync_testing::StageHarness harness;
    ManualTimers timers;
    NoCheckers checkers;
    NoDevices devices;
    auto buffers = DefaultBuffers::CreateUnlimited(nullptr);
    auto digestSwitch = std::make_shared<SyncStageSwitch>(kSize, kSize);
    VolumeSynchronizer synchronizer(
        VolumeInfo(u"\\\\?\\Volume{x}", "vol", 0, kSize, 12), 45, timers, checkers,
        std::make_shared<FakeSyncSource>(), std::make_shared<NoDigests>(), devices,
        std::make_shared<MicrosnapshotBasedAllocator>(std::make_shared<DefaultAllocator>(buffers)),
        MakeVolumeSyncQuotaTracker(0),
        SyncStageSwitches{digestSwitch, std::make_shared<SyncStageSwitch>(kSize, kSize)},
        std::make_shared<VolumeSyncMetrics>("vol"));
    ASSERT_FALSE(synchronizer.HasFetcher());
    digestSwitch->NoteAsked(0x300000);  // an earlier pass's request
    DigestEntry entry{0x300000, {}};
    harness.Call([&]() -> AsyncTask<Unit> {
        co_await synchronizer.PutDigests(kHashingBlake3, std::span(&entry, 1));
    });
    EXPECT_EQ(digestSwitch->Unanswered(0x300000), 0u);
    EXPECT_EQ(digestSwitch->NoteAsked(0x300000), 0u) << "a new request still waits for an old answer";
}

// Records the paths and values of a walk.
class PathRecorder final : public metrics::Visitor {
public:
    bool visit(std::string_view name, metrics::Group& group) override {
        mPath.emplace_back(name);
        group.forEachChild(*this);
        mPath.pop_back();
        return true;
    }
    bool visit(std::string_view name, metrics::Metric& metric) override {
        std::string path;
        for (const std::string& part : mPath) {
            path += part + "/";
        }
        path += name;
        metric.report(metrics::ReportHandler(CompletionHandler<metrics::Value>(
            [this, path](metrics::Value value) { values.emplace_back(path, std::get<std::uint64_t>(value)); })));
        return true;
    }
    std::vector<std::pair<std::string, std::uint64_t>> values;

private:
    std::vector<std::string> mPath;
};

std::uint64_t ValueAt(const PathRecorder& recorder, const std::string& path) {
    for (const auto& [p, v] : recorder.values) {
        if (p == path) {
            return v;
        }
    }
    ADD_FAILURE() << "no metric " << path;
    return 0;
}

TEST(VolumeSyncMetricsTest, PassesRollIntoPreviousAndTotalAndThePublishedTreeShowsThem) {
    auto metrics = std::make_shared<VolumeSyncMetrics>("vol");
    VolumeSyncCounters sender = metrics->Counters(sm::kSender);
    VolumeSyncCounters reader = metrics->Counters(sm::kReader);
    metrics->BeginPass();
    sender.Count(sm::kSenderCleaned, 4096);
    reader.Add(sm::kReaderActive, 3);
    metrics->EndPass();
    metrics->BeginPass();
    sender.Count(sm::kSenderCleaned, 100);

    const VolumeSyncMetrics::Snapshot snapshot = metrics->Read();
    EXPECT_EQ(snapshot.previous[sm::kSender + sm::kSenderCleaned], 1u);
    EXPECT_EQ(snapshot.previous[sm::kSender + sm::kSenderCleaned + 1], 4096u);
    EXPECT_EQ(snapshot.total[sm::kSender + sm::kSenderCleaned + 1], 4196u)
        << "total includes the pass under way";
    EXPECT_EQ(snapshot.total[sm::kReader + sm::kReaderActive], 0u) << "gauges are not summed";
    EXPECT_EQ(snapshot.current[sm::kSender + sm::kSenderCleaned], 1u);
    EXPECT_NE(snapshot.current[sm::kStartTime], 0u);

    auto group = metrics->MakeGroup();
    PathRecorder recorder;
    recorder.visit("sync", *group);
    EXPECT_EQ(ValueAt(recorder, "sync/total/item_sender/cleaned/bytes"), 4196u);
    EXPECT_EQ(ValueAt(recorder, "sync/previous/item_sender/cleaned/items"), 1u);
    EXPECT_EQ(ValueAt(recorder, "sync/current/item_sender/cleaned/bytes"), 100u);
    ASSERT_FALSE(recorder.values.empty());
    EXPECT_EQ(recorder.values.front().first, "sync/total/duration");
    // The collector's block in its published order.
    std::vector<std::string> collector;
    for (const auto& [path, value] : recorder.values) {
        if (path.rfind("sync/total/dirty_items_collector/", 0) == 0) {
            collector.push_back(path.substr(33));
        }
    }
    EXPECT_EQ(collector, (std::vector<std::string>{"offset", "iterations", "discarded/items",
                                                   "discarded/bytes", "created/items", "created/bytes",
                                                   "invalidated/items", "invalidated/bytes"}));
}

}  // namespace
}  // namespace volume_synchronizer_test
}  // namespace vyr::guest
