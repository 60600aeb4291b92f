// The item sender over a scripted driver: cleaning, tag requests and their short or failed
// answers, and the collection of an item's data when its tag comes back.
#include "guest/volume/sync/item-sender.h"

#include <gtest/gtest.h>

#include <system_error>

#include "guest/volume/sync/sync-test-support.h"
#include "threading/test-log-capture.h"

namespace vyr::guest {
namespace item_sender_test {
namespace {

using sync_testing::Drain;
using sync_testing::FakeSyncSource;
using sync_testing::MakeItem;
using sync_testing::StageHarness;
namespace sm = sync_metric;

// Runs a real sender over a fake driver: Feed pushes into input, the sender cleans or requests
// tags through source, and finished items turn up in pool. The sender is declared last because it
// is built from the members above it.
class ItemSenderTest : public ::testing::Test {
protected:
    ItemSenderTest() {
        harness.Start([this] { return sender.Run(); });
    }
    // The stage ends before the queues and the sender it uses go.
    ~ItemSenderTest() override { harness.Stop(); }

    // Hands the items to the sender and lets it work.
    void Feed(VolumeSyncItemBatch batch) {
        harness.Call([&]() -> AsyncTask<Unit> { co_await input->Push(std::move(batch)); });
    }

    // 4096 bytes of quota, taken as the collector takes it.
    QuotaHolding Quota() {
        std::uint64_t granted = 0;
        harness.Call([&]() -> AsyncTask<Unit> { granted = co_await tracker->Acquire(4096); });
        return QuotaHolding(tracker, granted);
    }
    std::unique_ptr<VolumeSyncItem> DataItem(std::uint64_t id, std::uint64_t offset) {
        auto item = MakeItem(id, offset, 4096);
        item->data = VolumeSyncZeroData{4096};
        item->quota = Quota();
        return item;
    }
    std::unique_ptr<VolumeSyncItem> CleanItem(std::uint64_t id, std::uint64_t offset) {
        auto item = MakeItem(id, offset, 4096);
        // Sends the item to CleanSyncRegions instead of the tag request, so it carries no data.
        item->cleanOnly = 1;
        item->quota = Quota();
        return item;
    }

    std::uint64_t Counter(std::size_t index) const { return counters.Get(index); }

    StageHarness harness;
    std::shared_ptr<VolumeSyncQuotaTracker> tracker =
        std::make_shared<VolumeSyncQuotaTracker>(1 << 20);
    std::shared_ptr<FakeSyncSource> source = std::make_shared<FakeSyncSource>();
    std::shared_ptr<VolumeSyncQueue> pool = std::make_shared<VolumeSyncQueue>();
    std::shared_ptr<VolumeSyncQueue> input = std::make_shared<VolumeSyncQueue>();
    std::shared_ptr<VolumeSyncMetrics> metrics = std::make_shared<VolumeSyncMetrics>("vol");
    VolumeSyncCounters counters = metrics->Counters(sm::kSender);
    VolumeSyncItemSender sender{VolumeInfo(u"\\\\?\\Volume{x}", "vol", 0, 1 << 30, 12), pool,
                                source, input, counters};
};

TEST_F(ItemSenderTest, CleanOnlyItemsAreCleanedAtOnceWithoutATagRequest) {
    VolumeSyncItemBatch batch;
    batch.PushBack(CleanItem(7, 0));
    batch.PushBack(CleanItem(8, 0x100000));
    Feed(std::move(batch));
    ASSERT_EQ(source->cleans.size(), 1u);
    // Both ids go in one driver request, as Run sorts the whole batch before it calls CleanItems.
    EXPECT_EQ(source->cleans[0], (std::vector<std::uint64_t>{7, 8}));
    EXPECT_TRUE(source->tags.empty());
    VolumeSyncItemBatch back = Drain(harness, *pool);
    ASSERT_EQ(back.Count(), 2u);
    EXPECT_EQ(back.Front().id, 7u) << "a returned item keeps its id for the collector to drop";
    // The drained items are still alive here, so their quota was given back on the way to the
    // pool, not by their destruction.
    EXPECT_EQ(tracker->GetUsedBytes(), 0u) << "returned items give their quota back";
    EXPECT_EQ(Counter(sm::kSenderCleaned), 2u);
    // The slot after the count holds the bytes: 2 items of 4096.
    EXPECT_EQ(Counter(sm::kSenderCleaned + 1), 8192u);
}

TEST_F(ItemSenderTest, AShortCleanAnswerCountsTheWholeBatchInvalidated) {
    testing::ClearLog();
    // One answer for two ids makes CleanItems throw into its own handler, which zeroes the whole
    // id list. Item 7 therefore counts as invalidated as well, and both items still go back to the
    // pool.
    source->cleanAnswers = 1;
    VolumeSyncItemBatch batch;
    batch.PushBack(CleanItem(7, 0));
    batch.PushBack(CleanItem(8, 0x100000));
    Feed(std::move(batch));
    EXPECT_EQ(Counter(sm::kSenderInvalidated), 2u);
    EXPECT_EQ(Counter(sm::kSenderCleaned), 0u);
    EXPECT_EQ(testing::LogLines(1, "[vol] [VolumeSynchronizer] Send items: Failed to clean 2 items:")
                  .size(),
              1u);
    EXPECT_EQ(Drain(harness, *pool).Count(), 2u);
}

TEST_F(ItemSenderTest, TaggedItemsWaitForTheirDataAndUntaggedOnesGoBack) {
    // Item 10 gets its tag and stays in the sender's table, 11 is refused and leaves it again, and
    // 12 never enters it.
    source->tagRefuse = {11};
    VolumeSyncItemBatch batch;
    batch.PushBack(DataItem(10, 0));
    batch.PushBack(DataItem(11, 0x100000));
    batch.PushBack(CleanItem(12, 0x200000));
    Feed(std::move(batch));
    ASSERT_EQ(source->tags.size(), 1u);
    EXPECT_EQ(source->tags[0], (std::vector<std::uint64_t>{10, 11}));
    EXPECT_EQ(sender.RequestedCountBlocking(), 1u);
    VolumeSyncItemBatch back = Drain(harness, *pool);
    ASSERT_EQ(back.Count(), 2u) << "the untagged item and the cleaned one";
    // Item 11 comes first although 12 was cleaned earlier, because Run appends the cleaned items
    // to those RequestItems gives back.
    EXPECT_EQ(back.Front().id, 11u);
    EXPECT_EQ(Counter(sm::kSenderInvalidated), 1u);
    // Three items took 12288 bytes; 11 and 12 gave back 8192.
    EXPECT_EQ(tracker->GetUsedBytes(), 4096u) << "only the waiting item holds quota";

    std::optional<VolumeSyncItemSender::ItemData> data;
    harness.Call([&]() -> AsyncTask<Unit> { data = co_await sender.GetItemData(10); });
    ASSERT_TRUE(data);
    EXPECT_EQ(data->offset, 0u);
    EXPECT_EQ(std::get<VolumeSyncZeroData>(data->data).count, 4096u);
    EXPECT_EQ(data->quota.Amount(), 4096u) << "the quota leaves with the data";
    EXPECT_EQ(tracker->GetUsedBytes(), 4096u);
    VolumeSyncItemBatch again = Drain(harness, *pool);
    ASSERT_EQ(again.Count(), 1u);
    EXPECT_EQ(again.Front().id, 10u);
    // Moving the value out of the optional leaves it engaged, so this checks that the way back to
    // the pool resets it.
    EXPECT_FALSE(again.Front().data);
    // Destroys the QuotaHolding that came with the data, which frees the last 4096 bytes.
    data.reset();
    EXPECT_EQ(tracker->GetUsedBytes(), 0u);
}

TEST_F(ItemSenderTest, AShortTagAnswerKeepsTheItemsTheDriverTagged) {
    // RequestItems throws on 2 answers out of 3, and its handler zeroes only the slots from index
    // 2 on. Items 1 and 2 stay in the table, and only item 3 goes back.
    source->tagAnswers = 2;
    VolumeSyncItemBatch batch;
    for (std::uint64_t id = 1; id <= 3; ++id) {
        batch.PushBack(DataItem(id, id << 20));
    }
    Feed(std::move(batch));
    EXPECT_EQ(sender.RequestedCountBlocking(), 2u) << "tags 1 and 2 are in the ring";
    VolumeSyncItemBatch back = Drain(harness, *pool);
    ASSERT_EQ(back.Count(), 1u);
    EXPECT_EQ(back.Front().id, 3u);
    for (std::uint64_t id : {1, 2}) {
        std::optional<VolumeSyncItemSender::ItemData> data;
        harness.Call([&]() -> AsyncTask<Unit> { data = co_await sender.GetItemData(id); });
        EXPECT_TRUE(data) << "the tag of item " << id << " found no item";
    }
}

TEST_F(ItemSenderTest, AFailedTagRequestReturnsEveryItem) {
    // The request fails before a count is stored, so answered is still 0, each id is zeroed and
    // each item leaves the table for the pool.
    source->tagFailure = true;
    VolumeSyncItemBatch batch;
    batch.PushBack(DataItem(1, 0));
    batch.PushBack(DataItem(2, 0x100000));
    Feed(std::move(batch));
    EXPECT_EQ(sender.RequestedCountBlocking(), 0u);
    EXPECT_EQ(Drain(harness, *pool).Count(), 2u);
    EXPECT_EQ(Counter(sm::kSenderInvalidated), 2u);
}

TEST_F(ItemSenderTest, DataOfAnUnknownIdFailsWithCode2AndAnItemWithoutDataReturnsToThePool) {
    VolumeSyncItemBatch batch;
    auto empty = DataItem(5, 0);
    // RequestItems does not look at data, so the item is tagged and enters the table; the lack
    // shows only in TryGetItemData.
    empty->data.reset();
    batch.PushBack(std::move(empty));
    Feed(std::move(batch));
    ASSERT_EQ(sender.RequestedCountBlocking(), 1u);

    struct Case {
        std::uint64_t id;
        int code;  // 0: a RuntimeException
    };
    // The unknown id, the item without data, then the same id again: it went back to the pool.
    for (const Case c : {Case{99, 2}, Case{5, 0}, Case{5, 2}}) {
        // Matches no expected code, so a call that does not throw fails the check.
        int code = -1;
        std::string what;
        harness.Call([&]() -> AsyncTask<Unit> {
            try {
                co_await sender.GetItemData(c.id);
            } catch (const std::system_error& e) {
                // system_error derives from std::exception, so its handler has to stand first, or
                // code would be 0 for each case.
                code = e.code().value();
                what = e.what();
            } catch (const std::exception& e) {
                code = 0;
                what = e.what();
            }
        });
        EXPECT_EQ(code, c.code) << c.id;
        // A prefix test: rfind limited to position 0 gives 0 only when the text begins with the
        // message. The text of a system_error may go on with the description of its code.
        EXPECT_EQ(what.rfind("Failed to retrieve data for the item with ID: " + std::to_string(c.id), 0),
                  0u)
            << what;
    }
    VolumeSyncItemBatch back = Drain(harness, *pool);
    ASSERT_EQ(back.Count(), 1u) << "the item without data was lost from the pool";
    EXPECT_EQ(back.Front().id, 5u);
    EXPECT_EQ(tracker->GetUsedBytes(), 0u);
}

TEST_F(ItemSenderTest, AnIdNeverRequestedOrAlreadyCollectedFailsWithNoSuchFile) {
    VolumeSyncItemBatch batch;
    batch.PushBack(DataItem(4, 0));
    Feed(std::move(batch));
    // This first call succeeds and takes item 4 out of the table, so below 4 fails just as 77,
    // which was never there.
    harness.Call([&]() -> AsyncTask<Unit> { co_await sender.GetItemData(4); });
    for (std::uint64_t id : {4, 77}) {
        std::error_code code;
        harness.Call([&]() -> AsyncTask<Unit> {
            try {
                co_await sender.GetItemData(id);
            } catch (const std::system_error& e) {
                code = e.code();
            }
        });
        EXPECT_EQ(code.value(), 2) << id;
        // Code 2 also exists in the system category, so the value alone would not show which
        // category was thrown.
        EXPECT_STREQ(code.category().name(), "generic") << id;
    }
}

}  // namespace
}  // namespace item_sender_test
}  // namespace vyr::guest
