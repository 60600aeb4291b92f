// The synchroniser's frame: which stages a pass has by its switches, and its metrics (rolled at the
// end of every pass, published as "total", "previous" and "current").
#include "guest/volume/sync/volume-synchronizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "buffers/allocator.h"
#include "buffers/default-buffers.h"
#include "guest/volume/sync/sync-test-support.h"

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
    std::unique_ptr<IAsyncTimer> Create() override {
        auto timer = std::make_unique<ManualTimer>();
        created.push_back(timer.get());
        return timer;
    }
    // Every timer made, in order; they live as long as the synchroniser that took them.
    std::vector<ManualTimer*> created;
};
class NoDigests final : public IVolumeSyncDigestSource {
public:
    AsyncTask<bool> RequestDigests(std::span<const std::uint64_t>, bool) override { co_return true; }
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

// A driver holding a whole volume dirty in 1 MiB regions that counts its requests by kind. It
// registers what it is asked to and cleans and tags at once; the agent's side collects each tag's
// data as soon as the tag is out, and lets go of it then.
class CountingDriver final : public IVolumeSyncSource {
public:
    static constexpr std::uint64_t kMiB = 1 << 20;

    CountingDriver(std::uint64_t size, bool unchanged) : mUnchanged(unchanged) {
        for (std::uint64_t offset = 0; offset < size; offset += kMiB) {
            mDirty[offset] = kMiB;
        }
    }
    std::uint64_t GetDirtyRegions(std::uint64_t start, std::span<filter_api::SyncRegion> out) override {
        ++queries;
        std::size_t n = 0;
        for (auto at = mDirty.lower_bound(start); at != mDirty.end() && n < out.size(); ++at) {
            out[n++] = {at->first, at->second};
        }
        return n;
    }
    std::uint64_t BeginSyncRegions(std::uint64_t, std::span<const filter_api::SyncRegion> regions,
                                   std::span<filter_api::SyncItem> out) override {
        ++begins;
        for (std::size_t i = 0; i < regions.size(); ++i) {
            out[i] = {++mNextId, mUnchanged ? 1u : 0u};
            mRegistered[out[i].itemId] = regions[i].offset;
        }
        return regions.size();
    }
    std::uint64_t CleanSyncRegions(std::span<std::uint64_t> ids) override {
        ++cleans;
        Settle(ids);
        return ids.size();
    }
    std::uint64_t DropSyncRegions(std::span<std::uint64_t> ids) override {
        ++drops;
        for (std::uint64_t id : ids) {
            mRegistered.erase(id);
        }
        return ids.size();
    }
    std::uint64_t SendSyncItemTags(std::span<std::uint64_t> ids) override {
        ++tags;
        Settle(ids);
        std::vector<std::uint64_t> batch(ids.begin(), ids.end());
        LaunchDetached(MakeTaskContext(executor, "drain"), [this, batch]() -> AsyncTask<Unit> {
            for (std::uint64_t id : batch) {
                VolumeSyncItemSender::ItemData data = co_await synchronizer->Sender().GetItemData(id);
                EXPECT_EQ(data.offset % kMiB, 0u);
                ++collected;
            }
        });
        return ids.size();
    }

    bool Clean() const { return mDirty.empty(); }

    std::shared_ptr<IExecutor> executor;
    VolumeSynchronizer* synchronizer = nullptr;
    std::uint64_t queries = 0;
    std::uint64_t begins = 0;
    std::uint64_t cleans = 0;
    std::uint64_t drops = 0;
    std::uint64_t tags = 0;
    std::uint64_t collected = 0;

private:
    void Settle(std::span<const std::uint64_t> ids) {
        for (std::uint64_t id : ids) {
            auto at = mRegistered.find(id);
            ASSERT_NE(at, mRegistered.end()) << id;
            mDirty.erase(at->second);
        }
    }

    const bool mUnchanged;
    std::map<std::uint64_t, std::uint64_t> mDirty;
    std::map<std::uint64_t, std::uint64_t> mRegistered;
    std::uint64_t mNextId = 0;
};

// Every MiB of the volume is one byte repeated, never zero.
std::uint8_t PatternByte(std::uint64_t offset) {
    return static_cast<std::uint8_t>((offset >> 20) % 255 + 1);
}
class PatternDevice final : public IVolumeSyncBlockDeviceReader {
public:
    std::uint64_t GetAccessAlignment() override { return 4096; }
    AsyncTask<std::uint64_t> Read(void* buffer, std::uint64_t offset, std::uint64_t size) override {
        std::memset(buffer, PatternByte(offset), size);
        co_return size;
    }
};
class PatternDevices final : public IVolumeSyncBlockDeviceReaders {
public:
    std::shared_ptr<IVolumeSyncBlockDeviceReader> Create(std::string, std::u16string) override {
        return std::make_shared<PatternDevice>();
    }
};
class FreeChecker final : public IVolumeSyncUnallocatedChecker {
public:
    AsyncTask<Unit> CheckItems(UnallocatedCheckBatch&, std::span<bool> result) override {
        std::fill(result.begin(), result.end(), false);
        co_return;
    }
};
class FreeCheckers final : public IVolumeSyncUnallocatedCheckers {
public:
    std::unique_ptr<IVolumeSyncUnallocatedChecker> Create(
        std::shared_ptr<const VolumeSyncVolumeInfo>) override {
        return std::make_unique<FreeChecker>();
    }
};
// A target that holds the volume's content already and answers every request at once.
class EqualTarget final : public IVolumeSyncDigestSource {
public:
    AsyncTask<bool> RequestDigests(std::span<const std::uint64_t> offsets, bool) override {
        std::vector<DigestEntry> entries;
        for (std::uint64_t offset : offsets) {
            const std::vector<std::uint8_t> block(CountingDriver::kMiB, PatternByte(offset));
            entries.push_back({offset, Blake3Digest(block.data(), block.size())});
        }
        co_await synchronizer->PutDigests(kHashingBlake3, entries);
        co_return true;
    }
    VolumeSynchronizer* synchronizer = nullptr;
};

// Read buffers from a pool of `count`: a request waits until a buffer of the pool is let go.
class CappedAllocator final : public IAllocator,
                              public std::enable_shared_from_this<CappedAllocator> {
public:
    explicit CappedAllocator(std::uint64_t count) : mFree(count) {}
    void Allocate(std::uint64_t size, Handler handler) override {
        {
            std::lock_guard lock(mMutex);
            if (mFree == 0) {
                mWaiting.emplace_back(size, std::move(handler));
                ++waits;
                return;
            }
            --mFree;
        }
        handler(Make(size));
    }
    IBuffer::Allocation AllocateBuffer(std::uint64_t size) override {
        {
            std::lock_guard lock(mMutex);
            if (mFree == 0) {
                return {std::make_error_code(std::errc::not_enough_memory), {}};
            }
            --mFree;
        }
        return Make(size);
    }
    std::uint64_t waits = 0;

private:
    IBuffer::Allocation Make(std::uint64_t size) {
        std::weak_ptr<CappedAllocator> self = weak_from_this();
        std::shared_ptr<IBuffer> buffer(new Buffer(Blob(MallocAllocator::Instance(), size)),
                                        [self](IBuffer* released) {
                                            delete released;
                                            if (auto allocator = self.lock()) {
                                                allocator->Returned();
                                            }
                                        });
        return {{}, {std::move(buffer), 0, size}};
    }
    void Returned() {
        std::pair<std::uint64_t, Handler> next;
        {
            std::lock_guard lock(mMutex);
            if (mWaiting.empty()) {
                ++mFree;
                return;
            }
            next = std::move(mWaiting.front());
            mWaiting.erase(mWaiting.begin());
        }
        next.second(Make(next.first));
    }

    std::mutex mMutex;
    std::uint64_t mFree;
    std::vector<std::pair<std::uint64_t, Handler>> mWaiting;
};

enum class Target { kSends, kUnallocated, kEqual };

struct CountedPass {
    std::shared_ptr<CountingDriver> driver;
    std::uint64_t readerInvalidated = 0;
};

// One pass over a wholly dirty volume of `size` bytes, run until nothing is left to do; then
// `more`, when given, may fire timers and run the pass on.
CountedPass RunCountedPass(
    std::uint64_t size, Target target, std::shared_ptr<IAllocator> allocator,
    const std::function<void(sync_testing::StageHarness&, ManualTimers&, CountingDriver&)>& more = {}) {
    sync_testing::StageHarness harness;
    ManualTimers timers;
    FreeCheckers checkers;
    PatternDevices devices;
    auto driver = std::make_shared<CountingDriver>(size, target == Target::kUnallocated);
    driver->executor = harness.executor;
    auto digests = std::make_shared<EqualTarget>();
    auto metrics = std::make_shared<VolumeSyncMetrics>("vol");
    VolumeSynchronizer synchronizer(
        VolumeInfo(u"\\\\?\\Volume{x}", "vol", 0, size, 12), 45, timers, checkers, driver, digests,
        devices, std::make_shared<MicrosnapshotBasedAllocator>(std::move(allocator)),
        MakeVolumeSyncQuotaTracker(0),
        SyncStageSwitches{
            std::make_shared<SyncStageSwitch>(size, target == Target::kEqual ? 0 : SyncStageSwitch::kOff),
            std::make_shared<SyncStageSwitch>(size,
                                              target == Target::kUnallocated ? 0 : SyncStageSwitch::kOff)},
        metrics);
    driver->synchronizer = &synchronizer;
    digests->synchronizer = &synchronizer;
    EXPECT_TRUE(synchronizer.TryBeginRun());
    harness.Start([&] { return synchronizer.Run(); });
    harness.Run();
    if (more) {
        more(harness, timers, *driver);
    }
    const std::uint64_t invalidated =
        metrics->Read().current[sm::kReader + sm::kReaderInvalidated];
    harness.Stop();
    return {driver, invalidated};
}

// A pass over a dirty volume asks the driver once per round of 16 items for each kind of
// request: the items come back to the collector together and the reader hands them on together,
// so registering, dropping, cleaning and tagging are not made once per item.
TEST(VolumeSynchronizerTest, APassAsksTheDriverOncePerRoundOfItemsForEachKindOfRequest) {
    constexpr std::uint64_t kSize = 256 << 20;
    constexpr std::uint64_t kRounds = kSize / CountingDriver::kMiB / VolumeSynchronizer::kItemCount;
    for (const Target target : {Target::kSends, Target::kUnallocated, Target::kEqual}) {
        SCOPED_TRACE(static_cast<int>(target));
        auto buffers = DefaultBuffers::CreateUnlimited(nullptr);
        CountedPass pass = RunCountedPass(kSize, target, std::make_shared<DefaultAllocator>(buffers));
        const CountingDriver& driver = *pass.driver;
        EXPECT_TRUE(driver.Clean()) << "the pass left dirty regions";
        EXPECT_LE(driver.queries, kRounds);
        EXPECT_LE(driver.begins, kRounds);
        EXPECT_LE(driver.drops, kRounds);
        EXPECT_LE(driver.cleans, kRounds);
        EXPECT_LE(driver.tags, kRounds);
        EXPECT_EQ(target == Target::kSends ? driver.tags : driver.cleans, kRounds);
        EXPECT_EQ(driver.collected, target == Target::kSends ? kSize / CountingDriver::kMiB : 0u);
    }
}

// With the read buffers all taken, a worker that waits for one must not keep the finished items
// (and the buffers they hold) from going on: only the target's collecting their data frees a
// buffer. Two buffers for three items of 1 MiB: the pass still cleans everything.
TEST(VolumeSynchronizerTest, AFullBufferPoolDoesNotStallAPass) {
    constexpr std::uint64_t kSize = 3 << 20;
    auto allocator = std::make_shared<CappedAllocator>(2);
    CountedPass pass = RunCountedPass(kSize, Target::kSends, allocator);
    EXPECT_GE(allocator->waits, 1u) << "no read waited for a buffer: the case is not exercised";
    EXPECT_TRUE(pass.driver->Clean()) << "the pass stalled with regions left dirty";
    EXPECT_EQ(pass.driver->collected, 3u);
    EXPECT_EQ(pass.readerInvalidated, 0u);
}

// An allocator that fails every request (as one out of memory for good would) until `limit`
// requests were made, and serves them from then on, so that a pass that retries without a pause
// still ends.
class FailingAllocator final : public IAllocator {
public:
    explicit FailingAllocator(std::uint64_t limit) : mLimit(limit) {}
    void Allocate(std::uint64_t size, Handler handler) override { handler(Answer(size)); }
    IBuffer::Allocation AllocateBuffer(std::uint64_t size) override { return Answer(size); }
    std::uint64_t attempts = 0;

private:
    IBuffer::Allocation Answer(std::uint64_t size) {
        if (++attempts <= mLimit) {
            return {std::make_error_code(std::errc::io_error), {}};
        }
        return {{}, {std::make_shared<Buffer>(Blob(MallocAllocator::Instance(), size)), 0, size}};
    }
    std::uint64_t mLimit;
};

// Items whose read failed wait the collector's retry delay before they are filled again: with an
// allocator that keeps failing, a pass reads each item once per delay instead of spinning on
// registrations, failed reads and drops.
TEST(VolumeSynchronizerTest, ItemsWhoseReadFailedWaitTheRetryDelay) {
    constexpr std::uint64_t kItems = 2;
    auto allocator = std::make_shared<FailingAllocator>(100);
    CountedPass pass = RunCountedPass(
        kItems << 20, Target::kSends, allocator,
        [&](sync_testing::StageHarness& harness, ManualTimers& timers, CountingDriver& driver) {
            EXPECT_EQ(allocator->attempts, kItems) << "failed reads were retried at once";
            EXPECT_FALSE(driver.Clean());
            ASSERT_EQ(timers.created.size(), 1u);  // the collector's
            ManualTimer& retry = *timers.created.front();
            ASSERT_FALSE(retry.waits.empty());
            EXPECT_EQ(retry.waits.back(), VolumeSyncDirtyItemsCollector::kRetryDelayMs);
            // Each delay brings one more attempt per item.
            retry.Fire();
            harness.Run();
            EXPECT_EQ(allocator->attempts, 2 * kItems);
            EXPECT_EQ(driver.begins, 2u);
            EXPECT_EQ(driver.drops, 2u);
        });
    EXPECT_EQ(pass.readerInvalidated, 2 * kItems);
    EXPECT_EQ(pass.driver->collected, 0u);
}

}  // namespace
}  // namespace volume_synchronizer_test
}  // namespace vyr::guest
