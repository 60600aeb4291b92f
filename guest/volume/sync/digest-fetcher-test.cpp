// The digest fetcher over a recording digest source: which items it asks digests for, which it
// passes on at once, conflicting items, digests arriving, and the target's allocated-blocks map.
#include "guest/volume/sync/digest-fetcher.h"

#include <gtest/gtest.h>

#include "guest/volume/sync/sync-test-support.h"

namespace vyr::guest {
namespace digest_fetcher_test {
namespace {

using sync_testing::Drain;
using sync_testing::MakeItem;
using sync_testing::ManualTimer;
using sync_testing::StageHarness;
namespace sm = sync_metric;

constexpr std::uint64_t kMiB = 1 << 20;

// Records the requests; the test decides whether the multiplexer takes them and when the target's
// session ends.
class RecordingDigestSource final : public IVolumeSyncDigestSource {
public:
    AsyncTask<bool> RequestDigests(std::span<const std::uint64_t> offsets, bool retry) override {
        requests.emplace_back(std::vector<std::uint64_t>(offsets.begin(), offsets.end()), retry);
        co_return sending;
    }
    std::uint64_t EndedSessions() const noexcept override { return ended.load(); }
    AsyncTask<Unit> WaitSessionEnd(std::uint64_t seen) override {
        while (ended.load() <= seen) {
            co_await endedEvent;
        }
    }
    void EndSession() {
        ended.fetch_add(1);
        endedEvent.Set();
    }

    std::vector<std::pair<std::vector<std::uint64_t>, bool>> requests;
    bool sending = true;
    std::atomic<std::uint64_t> ended{0};
    AsyncMpscEvent endedEvent;
};

class FetcherTest : public ::testing::Test {
protected:
    // A volume 0x80000 bytes into a disk block: its disk-aligned 1 MiB items start at 0x80000 + k MiB.
    FetcherTest() { StartFetcher(); }
    ~FetcherTest() override { harness.Stop(); }

    void StartFetcher() {
        auto owned = std::make_unique<ManualTimer>();
        timer = owned.get();
        fetcher = std::make_unique<VolumeSyncDigestFetcher>(
            VolumeInfo(u"\\\\?\\Volume{x}", "vol", 0x80000, 64 * kMiB, 12), 45, pool, source, input,
            output, stageSwitch, metrics->Counters(sm::kFetcher), std::move(owned));
        harness.Start([this] { return fetcher->Run(); });
    }
    // Ends this pass's fetcher (what waits in it goes with it) and starts the next pass's, on
    // queues of its own over the same pool, source and switch.
    void NextPass() {
        harness.Stop();
        fetcher.reset();
        input = std::make_shared<VolumeSyncQueue>();
        output = std::make_shared<VolumeSyncQueue>();
        StartFetcher();
    }

    void Feed(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> items, std::uint64_t firstId = 1) {
        VolumeSyncItemBatch batch;
        std::uint64_t id = firstId;
        for (const auto& [offset, size] : items) {
            batch.PushBack(MakeItem(id++, offset, size));
        }
        harness.Call([&]() -> AsyncTask<Unit> { co_await input->Push(std::move(batch)); });
    }
    std::vector<std::uint64_t> Ids(VolumeSyncQueue& queue) {
        std::vector<std::uint64_t> ids;
        Drain(harness, queue).ForEach([&](const VolumeSyncItem& item) { ids.push_back(item.id); });
        return ids;
    }
    std::uint64_t Counter(std::size_t index) { return metrics->Counters(sm::kFetcher).Get(index); }
    void Answer(std::uint64_t offset, std::uint8_t mark) {
        DigestEntry entry{offset, {}};
        entry.digest[0] = mark;
        harness.Call([&]() -> AsyncTask<Unit> {
            co_await fetcher->PutDigests(kHashingBlake3, std::span(&entry, 1));
        });
    }

    StageHarness harness;
    std::shared_ptr<RecordingDigestSource> source = std::make_shared<RecordingDigestSource>();
    std::shared_ptr<VolumeSyncQueue> pool = std::make_shared<VolumeSyncQueue>();
    std::shared_ptr<VolumeSyncQueue> input = std::make_shared<VolumeSyncQueue>();
    std::shared_ptr<VolumeSyncQueue> output = std::make_shared<VolumeSyncQueue>();
    std::shared_ptr<SyncStageSwitch> stageSwitch =
        std::make_shared<SyncStageSwitch>(64 * kMiB, 0x280000);
    std::shared_ptr<VolumeSyncMetrics> metrics = std::make_shared<VolumeSyncMetrics>("vol");
    ManualTimer* timer = nullptr;
    std::unique_ptr<VolumeSyncDigestFetcher> fetcher;
};

TEST_F(FetcherTest, OnlyDiskAligned1MiBItemsFromTheMarkOnWaitForADigest) {
    Feed({{0, 0x80000},                // not a whole block
          {0x180000, kMiB},            // below the high-water mark
          {0x280000, kMiB},            // at the mark: examined
          {0x300000, kMiB},            // 1 MiB, not on a disk boundary
          {0x480000, kMiB}});
    ASSERT_EQ(source->requests.size(), 1u);
    EXPECT_EQ(source->requests[0].first, (std::vector<std::uint64_t>{0x280000, 0x480000}));
    EXPECT_FALSE(source->requests[0].second);
    EXPECT_EQ(Ids(*output), (std::vector<std::uint64_t>{1, 2, 4}));
    EXPECT_EQ(stageSwitch->Current(), 0x480000u);
    EXPECT_EQ(Counter(sm::kFetcherSkippedShape), 2u);
    EXPECT_EQ(Counter(sm::kFetcherSkippedProcessed), 1u);
    EXPECT_EQ(Counter(sm::kFetcherActive), 2u);

    // One digest answers its item; one for an offset nobody waits for is ignored.
    DigestEntry entries[2] = {{0x480000, {}}, {0x780000, {}}};
    entries[0].digest[0] = 0xAB;
    harness.Call([&]() -> AsyncTask<Unit> { co_await fetcher->PutDigests(kHashingBlake3, entries); });
    VolumeSyncItemBatch fetched = Drain(harness, *output);
    ASSERT_EQ(fetched.Count(), 1u);
    EXPECT_EQ(fetched.Front().id, 5u);
    EXPECT_EQ(fetched.Front().digestAlgorithm, kHashingBlake3);
    EXPECT_EQ(fetched.Front().targetDigest[0], 0xAB);
    EXPECT_EQ(Counter(sm::kFetcherActive), 1u);
    EXPECT_EQ(Counter(sm::kFetcherFetched), 1u);
}

TEST_F(FetcherTest, ANewerItemForAPendingBlockTakesTheOldOnesPlace) {
    Feed({{0x280000, kMiB}}, 1);
    Feed({{0x280000, kMiB}}, 2);
    EXPECT_EQ(source->requests.size(), 1u) << "the block was asked for twice";
    EXPECT_EQ(Ids(*pool), (std::vector<std::uint64_t>{1}));
    DigestEntry entry{0x280000, {}};
    harness.Call([&]() -> AsyncTask<Unit> {
        co_await fetcher->PutDigests(kHashingBlake3, std::span(&entry, 1));
    });
    EXPECT_EQ(Ids(*output), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(Counter(sm::kFetcherSkipped), 1u);
}

// A pass that asked for a block and was stopped before the answer came, then a full-sync reset
// and a new pass asking for the same block: the first answer to arrive is the old pass's, made
// before anything the new pass knows of, and must not count as the new item's digest.
TEST_F(FetcherTest, AnAnswerToAnEarlierPasssRequestIsNeverTakenForTheNewOne) {
    Feed({{0x280000, kMiB}}, 1);
    stageSwitch->current.store(0);  // the connector's reset for a full sync
    NextPass();
    Feed({{0x280000, kMiB}}, 2);
    ASSERT_EQ(source->requests.size(), 2u);
    EXPECT_EQ(stageSwitch->Unanswered(0x280000), 2u);

    Answer(0x280000, 0x01);  // the first pass's
    EXPECT_TRUE(Drain(harness, *output).IsEmpty()) << "the old answer was taken";
    EXPECT_EQ(fetcher->PendingCountBlocking(), 1u);
    Answer(0x280000, 0x02);  // the new pass's own
    VolumeSyncItemBatch fetched = Drain(harness, *output);
    ASSERT_EQ(fetched.Count(), 1u);
    EXPECT_EQ(fetched.Front().id, 2u);
    EXPECT_EQ(fetched.Front().targetDigest[0], 0x02);
    EXPECT_EQ(stageSwitch->Unanswered(0x280000), 0u);
}

// An answer for a pending block that nobody asked for (no request is outstanding) is not trusted.
TEST_F(FetcherTest, AnAnswerNoRequestIsOutstandingForIsIgnored) {
    Feed({{0x280000, kMiB}}, 1);
    ASSERT_TRUE(stageSwitch->NoteAnswered(0x280000));  // its answer was consumed elsewhere
    DigestEntry entry{0x280000, {}};
    harness.Call([&]() -> AsyncTask<Unit> {
        co_await fetcher->PutDigests(kHashingBlake3, std::span(&entry, 1));
    });
    EXPECT_TRUE(Drain(harness, *output).IsEmpty());
    EXPECT_EQ(fetcher->PendingCountBlocking(), 1u);
}

TEST_F(FetcherTest, TheTargetsMapPassesUnwrittenBlocksOnWithoutADigest) {
    // Block indexes count from the disk block holding the volume's first byte: the item at
    // 0x280000 is block 3, at 0x380000 block 4, at 0x480000 block 5.
    Feed({{0x280000, kMiB}, {0x380000, kMiB}});
    AllocatedBlocksMap map;
    map.bits = {0x08};  // block 3 only
    map.blockCount = 5;
    harness.Call([&]() -> AsyncTask<Unit> { co_await fetcher->PutAllocatedBlocks(map); });
    EXPECT_EQ(Ids(*output), (std::vector<std::uint64_t>{2})) << "block 4 is not on the target";
    EXPECT_EQ(Counter(sm::kFetcherActive), 1u);
    // Block 5 is beyond the map: assumed written, so a digest is asked for.
    Feed({{0x480000, kMiB}}, 3);
    EXPECT_EQ(source->requests.back().first, (std::vector<std::uint64_t>{0x480000}));
    // A map of a disk the target holds nothing of passes on every pending item.
    AllocatedBlocksMap none;
    none.blockCount = 16;
    none.noneAllocated = true;
    harness.Call([&]() -> AsyncTask<Unit> { co_await fetcher->PutAllocatedBlocks(none); });
    EXPECT_EQ(Ids(*output), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(Counter(sm::kFetcherSkippedUnallocated), 3u);
    EXPECT_EQ(Counter(sm::kFetcherActive), 0u);
}

// Before the target has asked to start sending, the multiplexer drops requests: nobody will answer
// them, so nothing may wait for them nor count them as outstanding.
TEST_F(FetcherTest, ADroppedRequestLeavesNothingWaiting) {
    source->sending = false;
    Feed({{0x280000, kMiB}, {0x380000, kMiB}});
    ASSERT_EQ(source->requests.size(), 1u);
    VolumeSyncItemBatch passed = Drain(harness, *output);
    ASSERT_EQ(passed.Count(), 2u) << "the items must go on without a digest";
    passed.ForEach([](const VolumeSyncItem& item) { EXPECT_EQ(item.digestAlgorithm, 0u); });
    EXPECT_EQ(fetcher->PendingCountBlocking(), 0u);
    EXPECT_EQ(Counter(sm::kFetcherActive), 0u);
    EXPECT_EQ(stageSwitch->Unanswered(0x280000), 0u);
    EXPECT_EQ(stageSwitch->Unanswered(0x380000), 0u);
    EXPECT_TRUE(timer->waits.empty()) << "the retry loop waits for a request nobody made";

    // Once the target takes requests, a block's own answer is accepted at once.
    source->sending = true;
    Feed({{0x480000, kMiB}}, 3);
    Answer(0x480000, 0x33);
    VolumeSyncItemBatch fetched = Drain(harness, *output);
    ASSERT_EQ(fetched.Count(), 1u);
    EXPECT_EQ(fetched.Front().id, 3u);
    EXPECT_EQ(fetched.Front().targetDigest[0], 0x33);
}

// The target's session ends with two requests unanswered: their answers never come. The waiting
// items go back to the pool (the collector drops their ids, so their regions stay dirty and are
// collected again) and the requests stop counting; the pass then goes on in the new session.
TEST_F(FetcherTest, ATargetSessionEndReturnsTheWaitingItemsAndForgetsTheirRequests) {
    Feed({{0x280000, kMiB}, {0x380000, kMiB}});
    ASSERT_EQ(fetcher->PendingCountBlocking(), 2u);
    ASSERT_EQ(stageSwitch->Unanswered(0x280000), 1u);

    source->EndSession();
    harness.Run();
    EXPECT_EQ(Ids(*pool), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(Drain(harness, *output).IsEmpty());
    EXPECT_EQ(fetcher->PendingCountBlocking(), 0u);
    EXPECT_EQ(Counter(sm::kFetcherActive), 0u);
    EXPECT_EQ(stageSwitch->Unanswered(0x280000), 0u);

    // An answer for a block nobody waits for any more changes nothing.
    Answer(0x380000, 0x01);
    EXPECT_TRUE(Drain(harness, *output).IsEmpty());
    EXPECT_EQ(stageSwitch->Unanswered(0x380000), 0u);

    // The pass goes on in the new session: the first answers to its requests are theirs.
    stageSwitch->current.store(0x280000);  // as after a reset for a full sync
    Feed({{0x280000, kMiB}, {0x380000, kMiB}}, 3);
    ASSERT_EQ(source->requests.size(), 2u);
    EXPECT_EQ(source->requests[1].first, (std::vector<std::uint64_t>{0x280000, 0x380000}));
    Answer(0x280000, 0x02);
    Answer(0x380000, 0x03);
    VolumeSyncItemBatch fetched = Drain(harness, *output);
    ASSERT_EQ(fetched.Count(), 2u);
    EXPECT_EQ(fetched.Front().id, 3u);
    EXPECT_EQ(fetched.Front().targetDigest[0], 0x02);
    EXPECT_EQ(fetcher->PendingCountBlocking(), 0u);
    EXPECT_EQ(stageSwitch->Unanswered(0x280000), 0u);
    EXPECT_EQ(stageSwitch->Unanswered(0x380000), 0u);
}

// A session that ended while no fetcher ran leaves no request counted for the next pass: the
// next pass's first answer for the block is its own.
TEST_F(FetcherTest, RequestsOfASessionThatEndedBetweenPassesAreNotWaitedFor) {
    Feed({{0x280000, kMiB}}, 1);
    stageSwitch->current.store(0);
    NextPass();
    source->EndSession();
    Feed({{0x280000, kMiB}}, 2);
    EXPECT_EQ(stageSwitch->Unanswered(0x280000), 1u) << "only the new session's request counts";
    Answer(0x280000, 0x07);
    VolumeSyncItemBatch fetched = Drain(harness, *output);
    ASSERT_EQ(fetched.Count(), 1u) << "the new request's answer was taken for the old one's";
    EXPECT_EQ(fetched.Front().id, 2u);
    EXPECT_EQ(fetched.Front().targetDigest[0], 0x07);
}

TEST_F(FetcherTest, TheRetryLoopSleepsUntilWorkArrivesThenWaitsTheYoungestAgePlusSlack) {
    EXPECT_TRUE(timer->waits.empty()) << "nothing pending: the loop waits for its event";
    Feed({{0x280000, kMiB}});
    ASSERT_EQ(timer->waits.size(), 1u);
    // The request is a few milliseconds old at most.
    EXPECT_GE(timer->waits[0], 500u);
    EXPECT_LT(timer->waits[0], 500u + 45000u);
}

}  // namespace
}  // namespace digest_fetcher_test
}  // namespace vyr::guest
