// The dirty items collector over a scripted driver: how regions are cut at the disk's 1 MiB
// boundaries, what the driver registers and what becomes of registrations that get no item, the
// quota, and items coming back to the pool.
#include "guest/volume/sync/dirty-items-collector.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "guest/volume/sync/sync-test-support.h"

namespace vyr::guest {
namespace dirty_items_collector_test {
namespace {

using sync_testing::Drain;
using sync_testing::FakeSyncSource;
using sync_testing::ManualTimer;
using sync_testing::StageHarness;
namespace fa = filter_api;
namespace sm = sync_metric;

constexpr std::uint64_t kMiB = 1 << 20;

class CollectorTest : public ::testing::Test {
protected:
    ~CollectorTest() override { harness.Stop(); }

    // A collector of a 64 MiB volume at `diskOffset`, with `items` free items in its pool.
    void Start(std::uint64_t diskOffset, std::size_t items,
               std::shared_ptr<IVolumeSyncQuotaTracker> quota = MakeVolumeSyncQuotaTracker(0)) {
        tracker = std::move(quota);
        VolumeSyncItemBatch batch;
        for (std::size_t i = 0; i < items; ++i) {
            batch.PushBack(std::make_unique<VolumeSyncItem>());
        }
        pool = std::make_shared<VolumeSyncQueue>(std::move(batch));
        auto timerOwned = std::make_unique<ManualTimer>();
        timer = timerOwned.get();
        collector = std::make_unique<VolumeSyncDirtyItemsCollector>(
            VolumeInfo(u"\\\\?\\Volume{x}", "vol", diskOffset, 64 * kMiB, 12), pool, source,
            output, std::move(timerOwned), tracker, false, metrics->Counters(sm::kCollector));
        harness.Start([this] { return collector->Run(); });
    }

    std::vector<fa::SyncRegion> Registered() {
        std::vector<fa::SyncRegion> all;
        for (const auto& begin : source->begins) {
            all.insert(all.end(), begin.begin(), begin.end());
        }
        return all;
    }
    std::uint64_t Counter(std::size_t index) { return metrics->Counters(sm::kCollector).Get(index); }

    StageHarness harness;
    std::shared_ptr<FakeSyncSource> source = std::make_shared<FakeSyncSource>();
    std::shared_ptr<VolumeSyncQueue> pool;
    std::shared_ptr<VolumeSyncQueue> output = std::make_shared<VolumeSyncQueue>();
    std::shared_ptr<VolumeSyncMetrics> metrics = std::make_shared<VolumeSyncMetrics>("vol");
    std::shared_ptr<IVolumeSyncQuotaTracker> tracker;
    ManualTimer* timer = nullptr;
    std::unique_ptr<VolumeSyncDirtyItemsCollector> collector;
};

using Pieces = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Pieces AsPieces(const std::vector<fa::SyncRegion>& regions) {
    Pieces pieces;
    for (const fa::SyncRegion& region : regions) {
        pieces.emplace_back(region.offset, region.size);
    }
    return pieces;
}

TEST_F(CollectorTest, PiecesNeverCrossA1MiBBoundaryOfTheDisk) {
    struct Case {
        const char* what;
        std::uint64_t diskOffset;
        fa::SyncRegion region;
        std::vector<fa::SyncRegion> pieces;
    };
    const Case cases[] = {
        {"volume 0x80000 into a disk block",
         9 * kMiB + 0x80000,
         {0, 3 * kMiB},
         {{0, 0x80000}, {0x80000, kMiB}, {0x180000, kMiB}, {0x280000, 0x80000}}},
        {"volume aligned on the disk",
         2 * kMiB,
         {kMiB + 0x1000, 2 * kMiB},
         {{kMiB + 0x1000, 0xFF000}, {2 * kMiB, kMiB}, {3 * kMiB, 0x1000}}},
        {"a small region inside one block", 0x80000, {0x1000, 0x2000}, {{0x1000, 0x2000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness.Stop();
        source = std::make_shared<FakeSyncSource>();
        source->dirty = {c.region};
        output = std::make_shared<VolumeSyncQueue>();
        Start(c.diskOffset, 16);
        EXPECT_EQ(AsPieces(Registered()), AsPieces(c.pieces));
        VolumeSyncItemBatch items = Drain(harness, *output);
        ASSERT_EQ(items.Count(), c.pieces.size());
        std::size_t i = 0;
        items.ForEach([&](const VolumeSyncItem& item) {
            EXPECT_EQ(item.offset, c.pieces[i].offset);
            EXPECT_EQ(item.size, c.pieces[i].size);
            EXPECT_NE(item.id, 0u);
            ++i;
        });
    }
}

TEST_F(CollectorTest, RegistrationsAreBoundedByTheFreeItemsAndARepeatedPieceIsRegisteredOnce) {
    // The driver repeats a region (a broken answer): the piece is registered once; a slot of the
    // driver's small table spent on the repeat could push out a registration still in use.
    source->dirty = {{0, kMiB}, {0, kMiB}, {4 * kMiB, kMiB}, {6 * kMiB, kMiB}};
    source->refuse = {4 * kMiB};
    Start(0, 2);
    ASSERT_FALSE(source->begins.empty());
    for (const auto& begin : source->begins) {
        EXPECT_LE(begin.size(), 2u) << "more regions registered than items were free";
    }
    EXPECT_EQ(AsPieces(Registered()), (Pieces{{0, kMiB}, {4 * kMiB, kMiB}, {6 * kMiB, kMiB}}));
    VolumeSyncItemBatch items = Drain(harness, *output);
    std::set<std::uint64_t> given;
    items.ForEach([&](const VolumeSyncItem& item) { given.insert(item.id); });
    EXPECT_EQ(given.size(), 2u);
    // Every id the driver handed out ends in an item.
    for (const auto& [id, region] : source->registered) {
        EXPECT_TRUE(given.count(id) == 1) << "registration " << id << " at " << region.offset
                                          << " has no item and was not dropped";
    }
    EXPECT_EQ(Counter(sm::kCollectorDiscarded), 0u);
    EXPECT_EQ(Counter(sm::kCollectorInvalidated), 1u) << "the refused region";
}

TEST_F(CollectorTest, WithNoDirtyRegionsTheItemsWaitFiveSeconds) {
    Start(0, 4);
    EXPECT_EQ(source->queries, (std::vector<std::uint64_t>{0, 0}));
    EXPECT_EQ(Counter(sm::kCollectorIterations), 2u);
    EXPECT_EQ(Counter(sm::kCollectorOffset), 0u);
    EXPECT_EQ(timer->waits, (std::vector<std::uint64_t>{5000}));
    EXPECT_EQ(Drain(harness, *output).Count(), 0u);
    // After the wait the items look again, and find a region now.
    source->dirty = {{0x3000, 0x1000}};
    timer->Fire();
    harness.Run();
    EXPECT_EQ(Drain(harness, *output).Count(), 1u);
}

TEST_F(CollectorTest, QuotaLimitsTheItemsInFlightUntilItComesBack) {
    source->dirty = {{0, 3 * kMiB}};
    auto quota = std::make_shared<VolumeSyncQuotaTracker>(kMiB);
    Start(0, 16, quota);
    VolumeSyncItemBatch first = Drain(harness, *output);
    ASSERT_EQ(first.Count(), 1u);
    EXPECT_EQ(quota->GetUsedBytes(), kMiB);
    EXPECT_EQ(first.Front().quota.Amount(), kMiB);
    EXPECT_EQ(source->begins.size(), 1u) << "a piece was registered without quota for it";
    // The item comes home: its quota returns and the next piece goes.
    harness.Call([&]() -> AsyncTask<Unit> { co_await pool->ReturnItems(std::move(first)); });
    VolumeSyncItemBatch second = Drain(harness, *output);
    ASSERT_EQ(second.Count(), 1u);
    EXPECT_EQ(second.Front().offset, kMiB);
    EXPECT_EQ(quota->GetUsedBytes(), kMiB);
    // An item destroyed rather than returned gives its quota back too.
    second.Clear();
    harness.Run();
    VolumeSyncItemBatch third = Drain(harness, *output);
    ASSERT_EQ(third.Count(), 1u);
    EXPECT_EQ(third.Front().offset, 2 * kMiB);
}

// A query made while items are on their way reports their pieces dirty still. When those items
// come back (their blocks sent or cleaned) before the collector has cut the query's regions that
// far, the pieces are not registered again from that answer: only a later query, made after they
// came back, can bring them again.
TEST_F(CollectorTest, PiecesWhoseItemsCameBackAreNotTakenAgainFromAnOlderQuery) {
    // A first round takes the eight pieces of [32, 40) MiB; the other eight items find nothing and
    // wait.
    source->dirty = {{32 * kMiB, 8 * kMiB}};
    Start(0, 16);
    VolumeSyncItemBatch late = Drain(harness, *output);
    ASSERT_EQ(late.Count(), 8u);
    EXPECT_EQ(late.Front().offset, 32 * kMiB);
    // A write dirties [0, 8) MiB. The waiting items come back and query: the answer holds both
    // regions, and the eight items take the first eight pieces.
    source->dirty = {{0, 8 * kMiB}, {32 * kMiB, 8 * kMiB}};
    timer->Fire();
    harness.Run();
    VolumeSyncItemBatch early = Drain(harness, *output);
    ASSERT_EQ(early.Count(), 8u);
    EXPECT_EQ(early.Front().offset, 0u);
    // The driver cleans [32, 40) MiB as its items finish, and they come back.
    {
        std::lock_guard lock(source->mutex);
        source->dirty = {{0, 8 * kMiB}};
    }
    harness.Call([&]() -> AsyncTask<Unit> { co_await pool->ReturnItems(std::move(late)); });
    harness.Run();
    std::map<std::uint64_t, int> registrations;
    for (const fa::SyncRegion& piece : Registered()) {
        ++registrations[piece.offset];
    }
    for (std::uint64_t offset = 0; offset < 40 * kMiB; offset += kMiB) {
        EXPECT_EQ(registrations[offset], offset < 8 * kMiB || offset >= 32 * kMiB ? 1 : 0)
            << "the piece at " << offset / kMiB << " MiB";
    }
    EXPECT_EQ(Drain(harness, *output).Count(), 0u) << "a clean piece was handed on";
    // A later write to a piece whose item came back is found by the next query.
    {
        std::lock_guard lock(source->mutex);
        source->dirty = {{0, 8 * kMiB}, {35 * kMiB, kMiB}};
    }
    timer->Fire();
    harness.Run();
    VolumeSyncItemBatch again = Drain(harness, *output);
    ASSERT_EQ(again.Count(), 1u);
    EXPECT_EQ(again.Front().offset, 35 * kMiB);
}

// A region that reaches the end of the volume makes the next query start again at 0, and repeat
// the pieces still waiting for quota: each piece is registered once all the same.
TEST_F(CollectorTest, AQueryThatWrapsAroundDoesNotRepeatWaitingPieces) {
    source->dirty = {{60 * kMiB, 4 * kMiB}};
    auto quota = std::make_shared<VolumeSyncQuotaTracker>(kMiB);
    Start(0, 16, quota);
    std::vector<std::uint64_t> handed;
    for (int round = 0; round < 6; ++round) {
        VolumeSyncItemBatch items = Drain(harness, *output);
        if (items.IsEmpty()) {
            break;
        }
        ASSERT_EQ(items.Count(), 1u);
        const std::uint64_t offset = items.Front().offset;
        handed.push_back(offset);
        // The driver cleans the piece as its item finishes.
        {
            std::lock_guard lock(source->mutex);
            source->dirty = {{offset + kMiB, 64 * kMiB - offset - kMiB}};
            if (offset + kMiB == 64 * kMiB) {
                source->dirty.clear();
            }
        }
        harness.Call([&]() -> AsyncTask<Unit> { co_await pool->ReturnItems(std::move(items)); });
        harness.Run();
    }
    EXPECT_EQ(handed, (std::vector<std::uint64_t>{60 * kMiB, 61 * kMiB, 62 * kMiB, 63 * kMiB}));
    EXPECT_EQ(AsPieces(Registered()),
              (Pieces{{60 * kMiB, kMiB}, {61 * kMiB, kMiB}, {62 * kMiB, kMiB}, {63 * kMiB, kMiB}}));
}

}  // namespace
}  // namespace dirty_items_collector_test
}  // namespace vyr::guest
