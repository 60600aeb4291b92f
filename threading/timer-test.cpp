/*
 * Checks how timer waits end: with success when their time passes, or with operation_canceled when
 * they are replaced, cancelled or lose their timer. Callbacks run on the fixture's one-thread pool
 * and record a tag and an error code in Outcomes, while the test thread blocks in WaitFor until
 * enough have come. Some tests go through the factory's set, others drive Timer::Wait directly in
 * milliseconds.
 */
#include <algorithm>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "threading/asio-thread-pool.h"
#include "threading/sys-timer.h"
#include "threading/timer.h"
#include "threading/test-wait.h"

namespace vyr {
namespace {

// Collects the outcomes of callback waits, in completion order.
class Outcomes {
public:
    // The callback keeps a bare `this`, so the Outcomes object must outlive every wait; the tests
    // declare it before the timer, which is then destroyed first.
    std::function<void(std::error_code)> Callback(int tag) {
        return [this, tag](std::error_code error) {
            std::lock_guard<std::mutex> lock(mMutex);
            mSeen.emplace_back(tag, error);
            // Notified under the lock, so a waiter cannot return and destroy the condition
            // variable before this call is done.
            mChanged.notify_all();
        };
    }
    // The outcomes once `count` have come; a missing one fails the test and reads as tag -1.
    std::vector<std::pair<int, std::error_code>> WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, testing::kTestWaitLimit, [&] { return mSeen.size() >= count; })) {
            ADD_FAILURE() << "only " << mSeen.size() << " of " << count << " timer outcomes came";
        }
        // Outcomes accumulate and are never taken out, so WaitFor(2) after WaitFor(1) returns the
        // first one again at index 0. With one of two missing, the padding adds {-1, no error},
        // which keeps seen[1] a valid index.
        auto seen = mSeen;
        seen.resize(std::max(seen.size(), count), {-1, std::error_code()});
        return seen;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::pair<int, std::error_code>> mSeen;
};

class TimerTest : public ::testing::Test {
protected:
    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    AsioThreadPool pool{service, 1};
    sys::AsioTimerFactory factory{*service};
};

TEST_F(TimerTest, SubMillisecondDurationWaitsZeroMilliseconds) {
    Outcomes outcomes;
    auto timer = factory.Create();
    // One unit below the 10'000 that stands for 1 ms, so the whole milliseconds come to 0 and the
    // wait ends with success.
    timer->set(9'999, outcomes.Callback(1));
    const auto seen = outcomes.WaitFor(1);
    EXPECT_EQ(seen[0].first, 1);
    EXPECT_FALSE(seen[0].second);
}

TEST_F(TimerTest, SettingAgainAbortsThePendingWait) {
    Outcomes outcomes;
    auto timer = factory.Create();
    timer->set(600'000'000'000, outcomes.Callback(1));  // 60 s
    timer->set(10'000, outcomes.Callback(2));           // 1 ms
    const auto seen = outcomes.WaitFor(2);
    EXPECT_EQ(seen[0].first, 1);
    EXPECT_EQ(seen[0].second, std::errc::operation_canceled);
    EXPECT_EQ(seen[1].first, 2);
    EXPECT_FALSE(seen[1].second);
}

TEST_F(TimerTest, CancelAndDestroyEndPendingWaits) {
    Outcomes outcomes;
    auto first = factory.Create();
    auto second = factory.Create();
    first->set(600'000'000'000, outcomes.Callback(1));
    second->set(600'000'000'000, outcomes.Callback(2));
    first->Cancel();
    outcomes.WaitFor(1);
    // Destroying the timer, without a Cancel, has to abort its wait too.
    second.reset();
    const auto seen = outcomes.WaitFor(2);
    for (const auto& [tag, error] : seen) {
        EXPECT_EQ(error, std::errc::operation_canceled) << tag;
    }
}

TEST_F(TimerTest, ZeroWaitRunsAlongsideThePendingWait) {
    Outcomes outcomes;
    Timer timer(*service);
    timer.Wait(600'000, detail::MakeCallableHolder<std::error_code>(outcomes.Callback(1)));
    timer.Wait(0, detail::MakeCallableHolder<std::error_code>(outcomes.Callback(2)));
    auto seen = outcomes.WaitFor(1);
    EXPECT_EQ(seen[0].first, 2);
    EXPECT_FALSE(seen[0].second);
    // The first wait is still pending: only the cancel ends it.
    timer.Cancel();
    seen = outcomes.WaitFor(2);
    EXPECT_EQ(seen[1].first, 1);
    EXPECT_EQ(seen[1].second, std::errc::operation_canceled);
}

TEST_F(TimerTest, ZeroSetReplacesThePendingCallbackWait) {
    Outcomes outcomes;
    auto timer = factory.Create();
    timer->set(600'000'000'000, outcomes.Callback(1));
    timer->set(0, outcomes.Callback(2));
    const auto seen = outcomes.WaitFor(2);
    ASSERT_EQ(seen.size(), 2u);
    // Either order of completion is accepted; what counts is that tag 1 was cancelled and tag 2
    // was not.
    for (const auto& [tag, error] : seen) {
        EXPECT_EQ(error == std::errc::operation_canceled, tag == 1) << tag;
    }
}

TEST_F(TimerTest, HugeWaitSaturatesInsteadOfEndingEarly) {
    Outcomes outcomes;
    Timer timer(*service);
    timer.Wait(std::numeric_limits<std::int64_t>::max(),
               detail::MakeCallableHolder<std::error_code>(outcomes.Callback(1)));
    // A wrapped-around expiry would have completed with success at once; cancelling shows it was
    // pending.
    timer.Cancel();
    const auto seen = outcomes.WaitFor(1);
    EXPECT_EQ(seen[0].second, std::errc::operation_canceled);
}

}  // namespace
}  // namespace vyr
