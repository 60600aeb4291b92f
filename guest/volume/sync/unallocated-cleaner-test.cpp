// The unallocated cleaner over a scripted checker and driver: which items it examines, cleans or
// passes on, and what a failed check or a short or broken driver answer does.
#include "guest/volume/sync/unallocated-cleaner.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "guest/volume/sync/sync-test-support.h"

namespace vyr::guest {
namespace unallocated_cleaner_test {
namespace {

using sync_testing::Drain;
using sync_testing::FakeSyncSource;
using sync_testing::MakeItem;
using sync_testing::StageHarness;
namespace sm = sync_metric;

// Answers every range as free except the offsets it is given; or fails.
class ScriptedChecker final : public IVolumeSyncUnallocatedChecker {
public:
    // Writes one entry per node in list order, because the cleaner matches answers to items by
    // position only. The body is a coroutine, so the throw reaches the caller through the task it
    // awaits.
    AsyncTask<Unit> CheckItems(UnallocatedCheckBatch& batch, std::span<bool> result) override {
        // Counted before the failure, so a check that throws still shows up in the count.
        ++checks;
        if (fail) {
            throw std::runtime_error("bitmap unreadable");
        }
        std::size_t i = 0;
        for (const UnallocatedCheckNode* node = batch.first; node != nullptr; node = node->next) {
            result[i++] = allocated.count(node->item.offset) != 0;
            checked.push_back(node->item.offset);
        }
        co_return;
    }
    // Offsets reported as in use. Left empty, every range comes back free.
    std::set<std::uint64_t> allocated;
    std::vector<std::uint64_t> checked;
    bool fail = false;
    int checks = 0;
};

class CleanerTest : public ::testing::Test {
protected:
    // The queues, the switch and the metrics come from default member initialisers, which run
    // before this body, so the stage can be built from them here.
    CleanerTest() {
        auto owned = std::make_unique<ScriptedChecker>();
        // The cleaner takes ownership of the checker. This plain pointer lets a test script it and
        // is valid only while the cleaner lives.
        checker = owned.get();
        cleaner = std::make_unique<VolumeSyncUnallocatedCleaner>(
            VolumeInfo(u"\\\\?\\Volume{x}", "vol", 0, 64 << 20, 12), pool, std::move(owned), source,
            input, output, stageSwitch, metrics->Counters(sm::kCleaner));
        harness.Start([this] { return cleaner->Run(); });
    }
    // Run works on the cleaner's members, so the task is stopped here, before member destruction
    // begins with the cleaner.
    ~CleanerTest() override { harness.Stop(); }

    // Items of 4 KiB at the offsets, with the driver's unchanged flag as given.
    void Feed(std::initializer_list<std::pair<std::uint64_t, bool>> items) {
        VolumeSyncItemBatch batch;
        // The first item gets id 101, and each call starts over from there.
        std::uint64_t id = 100;
        for (const auto& [offset, unchanged] : items) {
            auto item = MakeItem(++id, offset, 4096);
            item->dataFlag = unchanged ? 1 : 0;
            batch.PushBack(std::move(item));
        }
        // The lambda refers to the local batch, so the push has to finish before Feed returns.
        harness.Call([&]() -> AsyncTask<Unit> { co_await input->Push(std::move(batch)); });
    }
    std::vector<std::uint64_t> Offsets(VolumeSyncQueue& queue) {
        std::vector<std::uint64_t> offsets;
        Drain(harness, queue).ForEach([&](const VolumeSyncItem& item) { offsets.push_back(item.offset); });
        return offsets;
    }
    // Reads a number of items, not bytes: one cleaned item of 4096 bytes is expected to give 1.
    std::uint64_t Counter(std::size_t index) { return metrics->Counters(sm::kCleaner).Get(index); }

    StageHarness harness;
    std::shared_ptr<FakeSyncSource> source = std::make_shared<FakeSyncSource>();
    std::shared_ptr<VolumeSyncQueue> pool = std::make_shared<VolumeSyncQueue>();
    std::shared_ptr<VolumeSyncQueue> input = std::make_shared<VolumeSyncQueue>();
    std::shared_ptr<VolumeSyncQueue> output = std::make_shared<VolumeSyncQueue>();
    // The mark starts at 0x2000, so an item at 0x1000 is passed over while one at 0x2000 is still
    // examined.
    std::shared_ptr<SyncStageSwitch> stageSwitch = std::make_shared<SyncStageSwitch>(64 << 20, 0x2000);
    std::shared_ptr<VolumeSyncMetrics> metrics = std::make_shared<VolumeSyncMetrics>("vol");
    ScriptedChecker* checker = nullptr;
    std::unique_ptr<VolumeSyncUnallocatedCleaner> cleaner;
};

// The five items get ids 101 to 105 in the order fed. 101 lies below the mark, 102 is changed, 103
// is allocated, 104 is free but refused, and 105 alone is cleaned.
TEST_F(CleanerTest, UnchangedFreeRangesAreCleanedAndEverythingElseGoesOn) {
    checker->allocated = {0x5000};
    source->cleanRefuse = {104};
    // Below the high-water mark, changed, allocated, free, free but refused by the driver; the
    // item exactly at the mark is examined.
    Feed({{0x1000, true}, {0x3000, false}, {0x5000, true}, {0x2000, true}, {0x7000, true}});
    // 0x2000 is checked although 0x5000 comes before it, since the mark moves only after the whole
    // batch is sorted.
    EXPECT_EQ(checker->checked, (std::vector<std::uint64_t>{0x5000, 0x2000, 0x7000}));
    ASSERT_EQ(source->cleans.size(), 1u);
    // One request carries both free ranges. The allocated item 103 is not in it.
    EXPECT_EQ(source->cleans[0], (std::vector<std::uint64_t>{104, 105}));
    EXPECT_EQ(Offsets(*pool), (std::vector<std::uint64_t>{0x7000}));
    // The order shows three pushes: the items that needed no check, then the allocated one, then
    // the one the driver refused.
    EXPECT_EQ(Offsets(*output), (std::vector<std::uint64_t>{0x1000, 0x3000, 0x5000, 0x2000}));
    // The highest offset examined in the batch becomes the new mark.
    EXPECT_EQ(stageSwitch->Current(), 0x7000u);
    EXPECT_EQ(Counter(sm::kCleanerSkippedProcessed), 1u);
    EXPECT_EQ(Counter(sm::kCleanerSkippedChanged), 1u);
    EXPECT_EQ(Counter(sm::kCleanerSkippedAllocated), 1u);
    EXPECT_EQ(Counter(sm::kCleanerInvalidated), 1u);
    EXPECT_EQ(Counter(sm::kCleanerCleaned), 1u);
    EXPECT_EQ(Counter(sm::kCleanerActive), 0u);
}

// 0x1000 is below the mark and 0x4000 is changed, so nothing is left to ask the checker or the
// driver about.
TEST_F(CleanerTest, ABatchWithNothingToCheckMakesNoRequest) {
    Feed({{0x1000, true}, {0x4000, false}});
    EXPECT_EQ(checker->checks, 0);
    EXPECT_TRUE(source->cleans.empty());
    EXPECT_EQ(Offsets(*output).size(), 2u);
}

TEST_F(CleanerTest, AShortAnswerLeavesTheRestUnprocessed) {
    // The driver answers for the first id only. The other two entries still hold the ids that were
    // sent, yet must not be read as cleaned.
    source->cleanAnswers = 1;
    Feed({{0x4000, true}, {0x5000, true}, {0x6000, true}});
    EXPECT_EQ(Offsets(*pool), (std::vector<std::uint64_t>{0x4000}));
    EXPECT_EQ(Offsets(*output), (std::vector<std::uint64_t>{0x5000, 0x6000}));
    EXPECT_EQ(Counter(sm::kCleanerSkipped), 2u);
}

// A failed check loses no item: both go on in order, counted as skipped. Later batches then pass
// without another check.
TEST_F(CleanerTest, AFailedCheckSwitchesTheStageOffForGood) {
    checker->fail = true;
    Feed({{0x4000, true}, {0x5000, true}});
    EXPECT_EQ(Offsets(*output), (std::vector<std::uint64_t>{0x4000, 0x5000}));
    EXPECT_EQ(Counter(sm::kCleanerSkipped), 2u);
    EXPECT_FALSE(stageSwitch->IsOn());
    // With the stage off, even an offset above everything seen so far counts as already processed,
    // and the checker's count stays at 1.
    Feed({{0x9000, true}});
    EXPECT_EQ(checker->checks, 1);
    EXPECT_EQ(Counter(sm::kCleanerSkippedProcessed), 1u);
}

TEST_F(CleanerTest, AnAnswerNamingAnotherItemFailsTheStage) {
    // The fake answers in place; an id rewritten to a stranger's is a broken reply.
    struct Renaming final : IVolumeSyncSource {
        std::uint64_t GetDirtyRegions(std::uint64_t, std::span<filter_api::SyncRegion>) override { return 0; }
        std::uint64_t BeginSyncRegions(std::uint64_t, std::span<const filter_api::SyncRegion>,
                                       std::span<filter_api::SyncItem>) override {
            return 0;
        }
        std::uint64_t CleanSyncRegions(std::span<std::uint64_t> ids) override {
            // Returning the full count makes the cleaner read this entry instead of treating it as
            // unanswered.
            ids[0] = 999;
            return ids.size();
        }
        std::uint64_t DropSyncRegions(std::span<std::uint64_t> ids) override { return ids.size(); }
        std::uint64_t SendSyncItemTags(std::span<std::uint64_t> ids) override { return ids.size(); }
    };
    // The fixture's cleaner waits on the same input queue and could take the item meant for the
    // second one. The fixture's destructor stops the harness again, so Stop has to bear a second
    // call.
    harness.Stop();
    StageHarness second;
    auto owned = std::make_unique<ScriptedChecker>();
    // The checker reports everything free and the mark starts at 0, so the item at 0x4000 gets as
    // far as the driver request.
    VolumeSyncUnallocatedCleaner broken(VolumeInfo(u"\\\\?\\Volume{x}", "vol", 0, 64 << 20, 12), pool,
                                        std::move(owned), std::make_shared<Renaming>(), input, output,
                                        std::make_shared<SyncStageSwitch>(64 << 20, 0),
                                        metrics->Counters(sm::kCleaner));
    second.Start([&] { return broken.Run(); });
    VolumeSyncItemBatch batch;
    auto item = MakeItem(7, 0x4000, 4096);
    item->dataFlag = 1;
    batch.PushBack(std::move(item));
    second.Call([&]() -> AsyncTask<Unit> { co_await input->Push(std::move(batch)); });
    // Has to be fatal, because rethrowing an empty exception pointer below would be undefined.
    ASSERT_TRUE(second.failure);
    try {
        std::rethrow_exception(second.failure);
    } catch (const std::exception& e) {
        // Searching backwards from position 0 tests for a prefix, so whatever the message carries
        // after it does not matter.
        EXPECT_EQ(std::string(e.what()).rfind("Output item id mismatch: expected: 7, got: 999", 0), 0u)
            << e.what();
    }
}

}  // namespace
}  // namespace unallocated_cleaner_test
}  // namespace vyr::guest
