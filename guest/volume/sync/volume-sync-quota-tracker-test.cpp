// The quota tracker's grants, its queue of waiters, interruptions and the release of more than was
// taken, driven step by step on a manual executor.
#include "guest/volume/sync/volume-sync-quota-tracker.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "async/interrupt.h"
#include "async/test-executors.h"
#include "threading/test-log-capture.h"

namespace vyr::guest {
namespace quota_tracker_test {
namespace {

// One acquire running as a task of its own: its outcome once it ended.
struct Acquirer {
    // Empty while the acquire still waits and after an interruption. A grant of 0 bytes is a
    // value, so it can be told apart from a wait.
    std::optional<std::uint64_t> granted;
    bool interrupted = false;
    InterruptionContextRef interruption;
};

class QuotaTrackerTest : public ::testing::Test {
protected:
    // Runs the executor until it is idle, so on return the acquire has either ended or is
    // suspended in the tracker's queue. The task shares ownership of the outcome and can fill it
    // in on a later RunAll, but it holds the tracker by reference, so the tracker must outlive it.
    std::shared_ptr<Acquirer> Start(IVolumeSyncQuotaTracker& tracker, std::uint64_t requested) {
        auto acquirer = std::make_shared<Acquirer>();
        AsyncContextPtr context = MakeTaskContext(executor, "acquire");
        // Taken before the context is moved into the launch; afterwards it is the test's only way
        // to interrupt this acquire.
        acquirer->interruption = context->interruption;
        LaunchDetached(std::move(context), [&tracker, requested, acquirer]() -> AsyncTask<Unit> {
            try {
                acquirer->granted = co_await tracker.Acquire(requested);
            } catch (const Interrupt&) {
                acquirer->interrupted = true;
            }
        });
        executor->RunAll();
        return acquirer;
    }

    // Posted work runs only inside RunAll, which lets a test look at the state between a release
    // and the resumption it causes.
    std::shared_ptr<testing::ManualExecutor> executor = std::make_shared<testing::ManualExecutor>();
};

TEST_F(QuotaTrackerTest, GrantsWhatIsFreeAtOnceEvenWhenLessThanAsked) {
    struct Case {
        std::uint64_t total;
        std::vector<std::uint64_t> requests;
        std::vector<std::uint64_t> grants;
        std::uint64_t used;
    };
    // In the first case 60 of 100 are taken, so the second request for 60 gets the remaining 40 at
    // once. A request of 0 is granted without a wait while quota is free.
    const Case cases[] = {
        {100, {60, 60}, {60, 40}, 100},
        {100, {100}, {100}, 100},
        {100, {0}, {0}, 0},
        {1 << 20, {4096, 4096, 1 << 20}, {4096, 4096, (1 << 20) - 8192}, 1 << 20},
    };
    for (const Case& c : cases) {
        VolumeSyncQuotaTracker tracker(c.total);
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            auto acquirer = Start(tracker, c.requests[i]);
            // Must stop the test here, since the next check dereferences the optional.
            ASSERT_TRUE(acquirer->granted) << "request " << i << " of total " << c.total << " waited";
            EXPECT_EQ(*acquirer->granted, c.grants[i]) << "request " << i << " of total " << c.total;
        }
        EXPECT_EQ(tracker.GetUsedBytes(), c.used);
    }
}

TEST_F(QuotaTrackerTest, WaitersAreServedInArrivalOrderEachUpToItsRequest) {
    VolumeSyncQuotaTracker tracker(100);
    ASSERT_EQ(Start(tracker, 100)->granted, 100u);
    auto first = Start(tracker, 10);
    auto second = Start(tracker, 30);
    auto zero = Start(tracker, 0);
    EXPECT_FALSE(first->granted);
    EXPECT_FALSE(second->granted);
    EXPECT_FALSE(zero->granted) << "a request of 0 waits like any other while nothing is free";

    // Of the 25 bytes the first waiter takes its full 10 and the second the remaining 15 of its
    // 30. Usage is back at 100, so the third stays queued.
    tracker.Release(25);
    EXPECT_FALSE(first->granted) << "a waiter must never resume inside Release";
    executor->RunAll();
    EXPECT_EQ(first->granted, 10u);
    EXPECT_EQ(second->granted, 15u);
    EXPECT_FALSE(zero->granted) << "nothing was left for the third";
    EXPECT_EQ(tracker.GetUsedBytes(), 100u);

    // With 5 bytes free the request for 0 can be served at last; usage stays at 100 - 5 = 95.
    tracker.Release(5);
    executor->RunAll();
    EXPECT_EQ(zero->granted, 0u);
    EXPECT_EQ(tracker.GetUsedBytes(), 95u) << "a grant of 0 takes nothing of what was given back";
}

TEST_F(QuotaTrackerTest, AnInterruptedWaiterLeavesTheQueueAndAGrantedOneGivesItsGrantBack) {
    VolumeSyncQuotaTracker tracker(50);
    ASSERT_EQ(Start(tracker, 50)->granted, 50u);
    auto queued = Start(tracker, 20);
    auto next = Start(tracker, 20);

    // Leaves the waiter behind it at the head of the queue, so the coming release goes to that
    // one.
    queued->interruption->Interrupt();
    executor->RunAll();
    EXPECT_TRUE(queued->interrupted);
    EXPECT_FALSE(queued->granted);

    // Granted by the release, interrupted before it could resume: the grant goes back.
    tracker.Release(30);
    // Has to come between the release and RunAll: the grant of 20 is already made, but the task
    // has not seen it. Usage goes 50 - 30 + 20 = 40, then back to 20.
    next->interruption->Interrupt();
    executor->RunAll();
    EXPECT_TRUE(next->interrupted);
    EXPECT_EQ(tracker.GetUsedBytes(), 20u) << "the interrupted grant of 20 was not given back";

    // Asks for more than the limit to show all that is free: 50 - 20 = 30.
    auto after = Start(tracker, 100);
    EXPECT_EQ(after->granted, 30u);
}

TEST_F(QuotaTrackerTest, AnAcquireInAnInterruptedTaskEndsWithoutWaiting) {
    VolumeSyncQuotaTracker tracker(10);
    ASSERT_EQ(Start(tracker, 10)->granted, 10u);
    auto acquirer = std::make_shared<Acquirer>();
    AsyncContextPtr context = MakeTaskContext(executor, "acquire");
    // Set before the launch, while the quota is fully used, so the acquire meets the interruption
    // where it would otherwise have to wait.
    context->interruption->Interrupt();
    LaunchDetached(std::move(context), [&tracker, acquirer]() -> AsyncTask<Unit> {
        try {
            acquirer->granted = co_await tracker.Acquire(5);
        } catch (const Interrupt&) {
            acquirer->interrupted = true;
        }
    });
    executor->RunAll();
    EXPECT_TRUE(acquirer->interrupted);
    // A waiter left behind in the queue would be granted 5 of these bytes, and usage would end at
    // 5 instead of 0.
    tracker.Release(10);
    executor->RunAll();
    EXPECT_EQ(tracker.GetUsedBytes(), 0u);
}

TEST_F(QuotaTrackerTest, AReleaseOfMoreThanIsInUseIsLoggedAndNeverRaisesTheLimit) {
    // Lines logged earlier would otherwise count towards the single line expected below.
    testing::ClearLog();
    VolumeSyncQuotaTracker tracker(100);
    ASSERT_EQ(Start(tracker, 40)->granted, 40u);
    tracker.Release(70);
    EXPECT_EQ(tracker.GetUsedBytes(), 0u);
    const auto lines = testing::LogLines(1, "[VolumeSyncQuotaTracker] Release of 70 bytes exceeds");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("the 40 bytes in use; 30 bytes ignored, the limit stays 100"),
              std::string::npos)
        << lines[0];
    // Had the surplus of 30 been added to the free bytes, this request would get 130.
    auto big = Start(tracker, 1000);
    EXPECT_EQ(big->granted, 100u) << "the surplus raised the limit";
}

TEST_F(QuotaTrackerTest, QuotaHoldingsGiveBackOnceAndDetachGivesNothing) {
    auto tracker = std::make_shared<VolumeSyncQuotaTracker>(100);
    ASSERT_EQ(Start(*tracker, 90)->granted, 90u);
    {
        // A holding takes charge of bytes already acquired and acquires none itself: usage stays
        // at the 90 granted above.
        QuotaHolding a(tracker, 30);
        QuotaHolding b(std::move(a));
        EXPECT_TRUE(a.Empty());
        a.Release();  // empty: nothing
        EXPECT_EQ(tracker->GetUsedBytes(), 90u);
        QuotaHolding c(tracker, 40);
        // Hands the 40 bytes back to the caller as a number; they stay counted as used, and the
        // holding no longer releases them.
        EXPECT_EQ(c.Detach(), 40u);
        EXPECT_TRUE(c.Empty());
    }
    EXPECT_EQ(tracker->GetUsedBytes(), 60u) << "b gives 30 back when destroyed, c nothing";
}

TEST_F(QuotaTrackerTest, TheDummyGrantsEverythingAndCountsNothing) {
    // A total of 0 selects the tracker without a limit; the total of 64 below gives one that cuts
    // a request for 100 down to 64.
    std::shared_ptr<IVolumeSyncQuotaTracker> dummy = MakeVolumeSyncQuotaTracker(0);
    auto acquirer = Start(*dummy, 1ull << 40);
    EXPECT_EQ(acquirer->granted, 1ull << 40);
    EXPECT_EQ(dummy->GetUsedBytes(), 0u);
    // Nothing is counted as used, so a release must leave the count at 0 and not wrap below it.
    dummy->Release(5);
    EXPECT_EQ(dummy->GetUsedBytes(), 0u);
    std::shared_ptr<IVolumeSyncQuotaTracker> real = MakeVolumeSyncQuotaTracker(64);
    EXPECT_EQ(Start(*real, 100)->granted, 64u);
}

}  // namespace
}  // namespace quota_tracker_test
}  // namespace vyr::guest
