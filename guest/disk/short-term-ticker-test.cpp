/*
 * Runs the ticker on a fake clock and a timer fired by hand, so intervals are checked without real
 * waiting. SetInterval takes an RPO and the loop waits half of it. Tick moves the clock on by the
 * last wait asked for, fires the timer and runs the executor: the loop asks the fake pool for
 * replications, a real creator cuts the point, and the next wait appears in the timer's list.
 * Creator and ticker have separate timers, so the creator's time limit does not show among the
 * ticker's waits.
 */
#include "guest/disk/short-term-ticker.h"

#include <gtest/gtest.h>

#include "async/test-executors.h"
#include "common/management-error-category.h"
#include "guest/disk/replicator-test-support.h"
#include "guest/disk/restore-point-creator.h"
#include "threading/test-log-capture.h"

namespace vyr::guest {
namespace {

using testing::FakeReplicator;
using testing::Journal;

// The fake clock counts nanoseconds while the timers take milliseconds; this factor converts
// between them.
constexpr std::uint64_t kMs = 1'000'000;

// The replications of each tick; every call may move the fake clock on or fail.
class FakePool final : public IGuestReplicatorPool {
public:
    // The count and `onCall` come before the failure, so a failing call is counted too and can
    // also take fake time.
    AsyncTask<ReplicatorHandles> GetReplicators() override {
        ++calls;
        if (onCall) {
            onCall();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return replicators;
    }

    ReplicatorHandles replicators;
    std::function<void()> onCall;
    std::exception_ptr failure;
    int calls = 0;
};

class TickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        vyr::testing::ClearLog();
        pool->replicators = {std::make_shared<FakeReplicator>("a", journal)};
    }
    // Ends the loop while the fixture is still whole, since the loop's clock reads `now` through
    // `this`. It also runs for tests that never set an interval or have already stopped the
    // ticker.
    void TearDown() override {
        Call([&] { return ticker->Stop(); });
    }

    // Runs `factory`'s task to its end; returns its outcome.
    template <class F>
    std::shared_ptr<testing::Outcome> Call(F factory) {
        // The outcome is that of the request, not of the loop: SetInterval ends while the loop it
        // started stays at its timer.
        auto outcome = testing::StartTask(executor, std::move(factory), "management-request");
        executor->RunAll();
        EXPECT_TRUE(outcome->ended);
        return outcome;
    }
    // Lets the ticker's wait end at the fake time of its end.
    void Tick() {
        ASSERT_FALSE(tickerTimers->timer->waits.empty());
        // The clock has to move before the timer fires, because the resumed loop measures its
        // period with it.
        now += tickerTimers->timer->waits.back() * kMs;
        tickerTimers->timer->Fire();
        executor->RunAll();
    }
    // In these tests level 1 holds errors, 3 the changes of the interval and 4 the details of
    // single ticks.
    std::size_t Lines(int level, const std::string& part) { return vyr::testing::LogLines(level, part).size(); }

    std::shared_ptr<vyr::testing::ManualExecutor> executor = std::make_shared<vyr::testing::ManualExecutor>();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<FakePool> pool = std::make_shared<FakePool>();
    std::shared_ptr<testing::FakeFilterControl> filter = std::make_shared<testing::FakeFilterControl>();
    std::shared_ptr<testing::SharedManualTimers> creatorTimers = std::make_shared<testing::SharedManualTimers>();
    std::shared_ptr<testing::SharedManualTimers> tickerTimers = std::make_shared<testing::SharedManualTimers>();
    std::uint64_t now = 5'000 * kMs;
    // Declared after everything it is built from. The clock is a callback, so a change of `now`
    // takes effect at the loop's next reading.
    std::shared_ptr<GuestShortTermRestorePointTicker> ticker = std::make_shared<GuestShortTermRestorePointTicker>(
        pool, std::make_shared<GuestRestorePointCreator>(filter, creatorTimers), executor, tickerTimers,
        [this] { return now; });
};

TEST_F(TickerTest, TheFirstPointComesOneIntervalAfterSetting) {
    // An RPO of 60000 ms gives an interval of 30000 ms.
    ASSERT_TRUE(Call([&] { return ticker->SetInterval(60000); })->Succeeded());
    EXPECT_EQ(Lines(3, "[ShortTermTicker] Setting interval to 30000ms"), 1u);
    EXPECT_EQ(Lines(3, "[ShortTermTicker] Started, interval: 30000ms"), 1u);
    EXPECT_EQ(tickerTimers->timer->waits, std::vector<std::uint64_t>{30000});
    EXPECT_EQ(pool->calls, 0) << "no point at once";

    Tick();
    EXPECT_EQ(pool->calls, 1);
    EXPECT_EQ(filter->Tags(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(journal->With("created").size(), 1u);
    EXPECT_EQ(Lines(4, "[ShortTermTicker] Creating short-term restore point for 1 replicators"), 1u);
    // The tick took no fake time, so the second wait is a full interval again.
    EXPECT_EQ(tickerTimers->timer->waits, (std::vector<std::uint64_t>{30000, 30000}));
}

TEST_F(TickerTest, ThePeriodRunsFromStartToStart) {
    Call([&] { return ticker->SetInterval(10000); });
    // The first tick takes 3.5 s, the second 7 s: the next waits shrink by as much.
    int tick = 0;
    // With an interval of 5000 ms, the first tick starts at 5000 and ends at 8500, which leaves
    // 1500 until 10000. The second starts at 10000 and ends at 17000, past its due time, so a
    // third follows without a wait. It takes no time, and the next wait is 5000 counted from its
    // own start, not from the missed 15000.
    pool->onCall = [&] { now += (++tick == 1 ? 3500 : tick == 2 ? 7000 : 0) * kMs; };
    Tick();
    Tick();
    EXPECT_EQ(tickerTimers->timer->waits, (std::vector<std::uint64_t>{5000, 1500, 5000}));
}

TEST_F(TickerTest, ATickLongerThanTheIntervalIsFollowedAtOnce) {
    Call([&] { return ticker->SetInterval(2000); });
    int tick = 0;
    pool->onCall = [&] {
        if (++tick == 1) {
            now += 1500 * kMs;
        }
    };
    // The interval is 1000 ms and the first tick takes 1500, so a single fired wait brings two
    // ticks. The second takes no time and is followed by a full wait; no wait of zero is asked for
    // in between.
    Tick();
    EXPECT_EQ(pool->calls, 2) << "the second tick did not wait";
    EXPECT_EQ(tickerTimers->timer->waits, (std::vector<std::uint64_t>{1000, 1000}));
}

TEST_F(TickerTest, WithoutReplicationsATickCreatesAndLogsNothing) {
    pool->replicators.clear();
    Call([&] { return ticker->SetInterval(4000); });
    Tick();
    Tick();
    // The pool is asked on both ticks although it has nothing to give, and the loop goes on.
    EXPECT_EQ(pool->calls, 2);
    EXPECT_TRUE(filter->Tags().empty());
    EXPECT_EQ(Lines(4, "Creating short-term restore point"), 0u);
}

TEST_F(TickerTest, AStoppedReplicationIsRoutineAndAnyOtherFailureAnErrorAndTicksGoOn) {
    Call([&] { return ticker->SetInterval(4000); });
    const std::string line = "[ShortTermTicker] Failed to create short-term restore point";
    try {
        try {
            // The error code sits one level below a general message, so the ticker can recognize
            // the routine case only by looking down the chain.
            throw SystemException(MakeErrorCode(0xF000000A), "the replicator r is inactive.", VYR_HERE);
        } catch (...) {
            VYR_THROW_NESTED("Failed to create restore point.");
        }
    } catch (...) {
        pool->failure = std::current_exception();
    }
    Tick();
    EXPECT_EQ(Lines(4, line), 1u);
    // The same text is used for both kinds of failure; only the level tells them apart.
    EXPECT_EQ(Lines(1, line), 0u);

    pool->failure = std::make_exception_ptr(std::runtime_error("something else"));
    Tick();
    EXPECT_EQ(Lines(1, line), 1u);

    pool->failure = nullptr;
    Tick();
    EXPECT_EQ(pool->calls, 3);
    // The two failed ticks ended at the pool and never reached the creator, so the third one gets
    // tag 1.
    EXPECT_EQ(filter->Tags(), std::vector<std::uint64_t>{1});
}

TEST_F(TickerTest, TheSameRpoTwiceChangesNothingAndANewOneRestartsTheLoop) {
    Call([&] { return ticker->SetInterval(8000); });
    // Drops the lines of the first setting, so the check below sees only what the second one logs.
    vyr::testing::ClearLog();
    Call([&] { return ticker->SetInterval(8001); });
    EXPECT_TRUE(vyr::testing::CapturedLog().Lines().empty()) << "8001 / 2 is the same interval";

    Call([&] { return ticker->SetInterval(3000); });
    EXPECT_EQ(Lines(3, "[ShortTermTicker] Changing interval from 4000ms to 1500ms"), 1u);
    EXPECT_EQ(Lines(3, "[ShortTermTicker] Stopped, interval: 4000ms"), 1u);
    EXPECT_EQ(Lines(3, "[ShortTermTicker] Started, interval: 1500ms"), 1u);
    // The new loop starts with a full wait of its own; the 4000 ms wait of the old one ended
    // without a tick.
    EXPECT_EQ(tickerTimers->timer->waits, (std::vector<std::uint64_t>{4000, 1500}));
}

// An RPO of zero or below (or one whose half is zero) would make ticks follow one another without
// a pause; it is refused and the running loop is kept.
TEST_F(TickerTest, AnRpoWithoutAnIntervalIsRefused) {
    // The value 1 is the edge case: it is positive, but 1 / 2 is 0 in integer division.
    for (const std::int64_t rpo : {0ll, -1000ll, 1ll}) {
        auto refused = Call([&] { return ticker->SetInterval(rpo); });
        ASSERT_TRUE(refused->error) << rpo;
        EXPECT_NE(refused->Chain().front().find("Invalid RPO " + std::to_string(rpo) + " ms"), std::string::npos);
    }
    EXPECT_EQ(Lines(3, "[ShortTermTicker] Started"), 0u);
    Call([&] { return ticker->SetInterval(6000); });
    Call([&] { return ticker->SetInterval(0); });
    EXPECT_EQ(Lines(3, "[ShortTermTicker] Stopped, interval"), 0u);
    // The loop set with 6000 still answers the timer after the refusal.
    Tick();
    EXPECT_EQ(pool->calls, 1);
}

TEST_F(TickerTest, StopOnAnIdleTickerOnlyLogs) {
    Call([&] { return ticker->Stop(); });
    // The whole log is compared, so this also shows that no "Stopped, interval" line appears when
    // no loop was running. The Stop in TearDown comes later and does not count.
    EXPECT_EQ(vyr::testing::CapturedLog().Texts(),
              (std::vector<std::string>{"[ShortTermTicker] Stopping...", "[ShortTermTicker] Stopped."}));
}

// Stop forgets the interval: the same RPO set again afterwards starts the loop again.
TEST_F(TickerTest, AfterStopTheSameRpoStartsTheLoopAgain) {
    Call([&] { return ticker->SetInterval(6000); });
    Call([&] { return ticker->Stop(); });
    EXPECT_EQ(Lines(3, "[ShortTermTicker] Stopped, interval: 3000ms"), 1u);
    Call([&] { return ticker->SetInterval(6000); });
    // The log is not cleared in between, so the count covers both settings.
    EXPECT_EQ(Lines(3, "[ShortTermTicker] Setting interval to 3000ms"), 2u);
    EXPECT_EQ(Lines(3, "[ShortTermTicker] Started, interval: 3000ms"), 2u);
    Tick();
    // Both loops waited on the same manual timer, so a single pool call also shows that the first
    // loop is gone.
    EXPECT_EQ(pool->calls, 1);
}

TEST_F(TickerTest, InterruptingTheRequestThatSetTheIntervalDoesNotStopTheLoop) {
    auto request = testing::StartTask(executor, [&] { return ticker->SetInterval(6000); });
    executor->RunAll();
    // The loop was started from inside this request's task. If it shared the request's
    // interruption context, the interrupt would end its wait and the tick below would not reach
    // the pool.
    request->interruption->Interrupt();
    executor->RunAll();
    Tick();
    EXPECT_EQ(pool->calls, 1);
}

}  // namespace
}  // namespace vyr::guest
