// The connector's status waits on a fake clock: their lengths, the lines they log, the forced
// connect at the deadline, and an interrupted wait.
#include "win-guest/filter/filter-connector.h"

#include <gtest/gtest.h>

#include "async/interrupt.h"
#include "threading/inline-executor.h"
#include "threading/test-log-capture.h"

namespace vyr::win_guest {
namespace filter_connector_test {
namespace {

namespace fa = filter_api;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A timer whose waits complete at once, moving the fake clock on by their length.
class FakeTimer final : public IAsyncTimer {
public:
    // Holds a reference to the caller's clock, so the time a wait adds is seen at once by the
    // status reader and the `now` function, which use the same variable.
    explicit FakeTimer(Clock::time_point& now) : mNow(now) {}
    AsyncTask<Unit> Wait(std::uint64_t milliseconds) override {
        waits.push_back(milliseconds);
        // Counted from one, after the wait is recorded: with interruptAt 2 the first wait passes,
        // and the second is noted in `waits` but throws before the clock moves. Zero turns the
        // interrupt off.
        if (interruptAt != 0 && waits.size() == interruptAt) {
            ThrowInterrupt();
        }
        mNow += std::chrono::milliseconds(milliseconds);
        co_return;
    }
    std::vector<std::uint64_t> waits;
    std::size_t interruptAt = 0;

private:
    Clock::time_point& mNow;
};

struct Outcome {
    std::vector<std::uint64_t> waits;
    fa::IoctlVyrGetStatusResponse status{};
    int statusReads = 0;
};

// Status replies: not ready for `notReady` reads, then ready (unless never).
Outcome RunConnectWaits(Clock::duration left, int notReady, std::size_t interruptAt = 0,
                        Clock::duration statusTakes = 0ms) {
    // An hour past the epoch, so that a deadline 3 s in the past is still a positive time.
    Clock::time_point now = Clock::time_point(1h);
    const Clock::time_point deadline = now + left;
    FakeTimer timer(now);
    timer.interruptAt = interruptAt;
    Outcome outcome;
    // The lambda captures the locals by reference, which holds because the task has ended before
    // they go out of scope.
    RunTaskAndWait(MakeTaskContext(InlineExecutor::Instance(), "connect"),
                   [&]() -> AsyncTask<Unit> {
                       outcome.status = co_await WaitForPersistentState(
                           "vol",
                           [&] {
                               // Time spent inside the status request itself, added before the
                               // waiting loop next looks at the clock.
                               now += statusTakes;
                               fa::IoctlVyrGetStatusResponse s{};
                               // The post-increment compares the number of earlier reads: with
                               // notReady 2, the first two reads see 0 and 1 and are not ready,
                               // the third sees 2 and is.
                               s.flags = fa::kStatusActive | fa::kStatusValid |
                                         (outcome.statusReads++ >= notReady
                                              ? std::uint64_t{fa::kStatusPersistentStateReady}
                                              : 0);
                               return s;
                           },
                           deadline, [&] { return now; }, timer);
                   });
    outcome.waits = timer.waits;
    return outcome;
}

TEST(FilterConnector, ReadyAtOnceNeedsNoWaitAndNoLine) {
    ::vyr::testing::ClearLog();
    const Outcome o = RunConnectWaits(120s, 0);
    EXPECT_TRUE(o.waits.empty());
    EXPECT_EQ(o.statusReads, 1);
    EXPECT_TRUE(::vyr::testing::LogLines(3, "Waiting for filter persistent state").empty());
}

// With 12 s left, waits of 5000 and 5000 leave 2 s, and 2000 lands exactly on the deadline, which
// counts as passed. The 1000 unready replies outlast every case, so the deadline ends the loop.
TEST(FilterConnector, WaitsAreCappedAt5000AndEndAtTheDeadline) {
    struct Case {
        Clock::duration left;
        std::vector<std::uint64_t> waits;
    };
    const Case cases[] = {
        {12s, {5000, 5000, 2000}},
        {1500us, {2}},  // rounded up to whole milliseconds before the cap
        {0s, {}},
        {-3s, {}},
    };
    for (const Case& c : cases) {
        ::vyr::testing::ClearLog();
        const Outcome o = RunConnectWaits(c.left, 1000);
        EXPECT_EQ(o.waits, c.waits);
        // One line per wait: the deadline is checked before the line is logged, so the read that
        // finds the time used up adds none.
        EXPECT_EQ(::vyr::testing::LogLines(
                      3, "[vol] Waiting for filter persistent state to become ready...")
                      .size(),
                  c.waits.size());
        // Logged once even when nothing was waited for, since a deadline already reached is
        // noticed right after the first read.
        EXPECT_EQ(::vyr::testing::LogLines(2,
                                           "[vol] Couldn't wait for filter persistent state to "
                                           "become ready; forcing connection.")
                      .size(),
                  1u);
        EXPECT_EQ(o.status.flags & fa::kStatusPersistentStateReady, 0u);
    }
}

TEST(FilterConnector, ReadinessEndsTheWaits) {
    ::vyr::testing::ClearLog();
    const Outcome o = RunConnectWaits(120s, 2);
    EXPECT_EQ(o.waits, (std::vector<std::uint64_t>{5000, 5000}));
    EXPECT_NE(o.status.flags & fa::kStatusPersistentStateReady, 0u);
    EXPECT_TRUE(::vyr::testing::LogLines(2, "forcing connection").empty());
}

// The last read starts at 10 s and ends at 12 s: a status request is not cut short by the
// deadline.
TEST(FilterConnector, StatusTimeCountsAgainstTheDeadline) {
    const Outcome o = RunConnectWaits(10s, 1000, 0, 2s);
    // 8 s left after the first read, 1 s after the second (5 + 2), none after the third.
    EXPECT_EQ(o.waits, (std::vector<std::uint64_t>{5000, 1000}));
}

// The interrupt must leave the waiting loop as an exception, not pass for a deadline that forces
// the connect.
TEST(FilterConnector, AnInterruptedWaitEndsTheConnect) {
    EXPECT_THROW(RunConnectWaits(120s, 1000, 2), Interrupt);
}

}  // namespace
}  // namespace filter_connector_test
}  // namespace vyr::win_guest
