#include "threading/local-batch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "threading/test-log-capture.h"

namespace vyr::detail {
namespace {

std::int64_t gNow = 0;
std::int64_t FakeNow() noexcept { return gNow; }

// Records the lists a batch hands back, as the sizes of the lists.
class RecordingSink final : public ILocalWorkSink {
public:
    void PostList(LocalWorkList&& list) override {
        sizes.push_back(list.Size());
        lists.push_back(std::move(list));
    }
    std::vector<std::size_t> sizes;
    std::vector<LocalWorkList> lists;
};

// An item that advances the fake clock by `ns` when it runs and counts its runs.
LocalWorkItem* TimedItem(std::int64_t ns, int* runs, std::string_view name = "work") {
    return new LocalWorkItem(Function<void()>([ns, runs]() {
                                 gNow += ns;
                                 ++*runs;
                             }),
                             name);
}

struct BatchCase {
    const char* label;
    std::vector<std::int64_t> durations;  // of the items, in order
    int expectedRuns;
    std::vector<std::size_t> expectedPosts;
    bool expectBlockedWarning;
};

TEST(LocalBatchTest, BudgetAndBlockedRules) {
    const std::int64_t ms = 1'000'000;
    const BatchCase cases[] = {
        // One item of 3 s: reported, nothing left to post.
        {"one blocked item", {3'000 * ms}, 1, {}, true},
        // 1 ms items: the 11th ends past the 10 ms budget; the 9 left go back as 4 and 5.
        {"budget split", std::vector<std::int64_t>(20, ms), 11, {4, 5}, false},
        // Ending exactly at the budget still counts as inside it.
        {"exact budget", {10 * ms, ms, ms}, 2, {1}, false},
        {"just over budget", {10 * ms + 1, ms, ms}, 1, {1, 1}, false},
        // Exactly 2 s is not reported; the one item left goes back alone.
        {"exact threshold", {2'000 * ms, ms}, 1, {1}, false},
        // Just over 2 s is reported.
        {"just over threshold", {2'000 * ms + 1, ms, ms}, 1, {1, 1}, true},
    };
    for (const BatchCase& c : cases) {
        testing::ClearLog();
        RecordingSink sink;
        LocalBatchState state(nullptr, sink, &FakeNow);
        gNow = 1'000;
        int runs = 0;
        LocalWorkList list;
        for (std::int64_t d : c.durations) {
            list.PushBack(TimedItem(d, &runs, "slow-task"));
        }
        state.RunBatch(std::move(list));
        EXPECT_EQ(runs, c.expectedRuns) << c.label;
        EXPECT_EQ(sink.sizes, c.expectedPosts) << c.label;
        EXPECT_EQ(state.QueuedCount(), 0u) << c.label;
        EXPECT_FALSE(state.Running()) << c.label;
        const auto warnings = testing::LogLines(2, "[ThreadPool] Task 'slow-task' was blocked for ");
        EXPECT_EQ(warnings.size(), c.expectBlockedWarning ? 1u : 0u) << c.label;
    }
}

TEST(LocalBatchTest, BlockedWarningReportsMicroseconds) {
    testing::ClearLog();
    RecordingSink sink;
    LocalBatchState state(nullptr, sink, &FakeNow);
    gNow = 0;
    int runs = 0;
    LocalWorkList list;
    list.PushBack(TimedItem(3'000'000'123, &runs, "disk-scan"));
    state.RunBatch(std::move(list));
    EXPECT_EQ(testing::LogLines(2, "[ThreadPool] Task 'disk-scan' was blocked for 3000000us").size(), 1u);
}

TEST(LocalBatchTest, WorkQueuedDuringABatchRunsInItAfterTheQueuedItems) {
    RecordingSink sink;
    LocalBatchState state(nullptr, sink, &FakeNow);
    gNow = 0;
    std::vector<int> order;
    LocalWorkList list;
    list.PushBack(new LocalWorkItem(Function<void()>([&]() {
                                        order.push_back(1);
                                        state.QueueLocal(new LocalWorkItem(Function<void()>([&]() { order.push_back(3); }), "c"));
                                    }),
                                    "a"));
    list.PushBack(new LocalWorkItem(Function<void()>([&]() { order.push_back(2); }), "b"));
    state.RunBatch(std::move(list));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(sink.sizes.empty());

    // Outside a batch, queued work goes to the context as its own handler.
    int runs = 0;
    state.QueueLocal(TimedItem(0, &runs));
    EXPECT_EQ(sink.sizes, (std::vector<std::size_t>{1}));
    EXPECT_EQ(runs, 0);
}

TEST(LocalBatchTest, BacklogOlderThanTheBudgetIsHandedBackInHalves) {
    RecordingSink sink;
    LocalBatchState state(nullptr, sink, &FakeNow);
    gNow = 0;
    int runs = 0;
    LocalWorkList list;
    // The first item queues four items while the backlog (two queued items at the start) ages 11 ms.
    list.PushBack(new LocalWorkItem(Function<void()>([&]() {
                                        gNow += 11'000'000;
                                        for (int i = 0; i < 4; ++i) {
                                            state.QueueLocal(TimedItem(0, &runs));
                                        }
                                    }),
                                    "producer"));
    list.PushBack(TimedItem(0, &runs));
    state.RunBatch(std::move(list));
    // The first queued item found a backlog over 10 ms old: the two queued items went back as 1 and 1. The
    // other three started a new backlog; when the producer ended past the batch budget they went back as
    // 1 and 2, and nothing more ran here.
    EXPECT_EQ(sink.sizes, (std::vector<std::size_t>{1, 1, 1, 2}));
    EXPECT_EQ(runs, 0);
}

TEST(LocalBatchTest, DroppedItemsAreDestroyedWithoutRunning) {
    RecordingSink sink;
    int runs = 0;
    int destroyed = 0;
    {
        LocalBatchState state(nullptr, sink, &FakeNow);
        struct Probe {
            int* runs;
            int* destroyed;
            bool armed = true;
            Probe(int* r, int* d) : runs(r), destroyed(d) {}
            Probe(Probe&& o) noexcept : runs(o.runs), destroyed(o.destroyed) { o.armed = false; }
            ~Probe() {
                if (armed) {
                    ++*destroyed;
                }
            }
            void operator()() { ++*runs; }
        };
        LocalWorkList list;
        list.PushBack(new LocalWorkItem(Function<void()>(Probe(&runs, &destroyed)), "x"));
        list.PushBack(new LocalWorkItem(Function<void()>(Probe(&runs, &destroyed)), "y"));
    }
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace vyr::detail
