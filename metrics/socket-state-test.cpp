#include "metrics/socket-state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vyr {
namespace {

constexpr std::int64_t kMs = Datetime::kTicksPerMillisecond;

// The clock of the states under test; tests move it by hand.
std::atomic<std::int64_t> gTicks{1'000'000 * kMs};

Datetime FakeNow() {
    return {gTicks.load()};
}

void Advance(std::int64_t ticks) {
    gTicks.fetch_add(ticks);
}

// The records copied under the lock, as the metrics side reads them.
struct Snapshot {
    SocketState current;
    SocketState previous;
    SocketTotal totals;
    SocketTotal window;
};

Snapshot Copy(IAsyncSocketState& state) {
    auto record = state.Records().at(0);
    std::lock_guard lock(record->lock);
    return {record->current, record->previous, record->totals, record->window};
}

TEST(SocketStateTest, ConstructionStampsTotalsAndWindowOnly) {
    AsyncSocketState state(&FakeNow);
    const Snapshot copy = Copy(state);
    EXPECT_EQ(copy.totals.since, FakeNow());
    EXPECT_EQ(copy.window.since, FakeNow());
    EXPECT_EQ(copy.current.begin.ticks, 0);
    EXPECT_EQ(copy.current.end.ticks, 0);
    EXPECT_EQ(state.Records().size(), 1u);
}

TEST(SocketStateTest, IdleRunsFromThePreviousEndAndPreviousKeepsTheLastOperation) {
    AsyncSocketState state(&FakeNow);
    state.Begin(1000);
    EXPECT_EQ(Copy(state).current.interval, 0);
    Advance(2 * kMs);
    state.End(0);
    Advance(3 * kMs);
    state.Begin(50);
    const Snapshot copy = Copy(state);
    EXPECT_EQ(copy.current.interval, 3000);
    EXPECT_EQ(copy.current.size, 50u);
    EXPECT_EQ(copy.current.end.ticks, 0);
    EXPECT_EQ(copy.previous.size, 1000u);
    EXPECT_EQ(copy.previous.end.ticks - copy.previous.begin.ticks, 2 * kMs);
}

TEST(SocketStateTest, EndSizeReplacesTheBeginSizeUnlessZero) {
    struct Case {
        std::uint64_t begin;
        std::uint64_t end;
        std::uint64_t recorded;
    };
    for (const Case c : {Case{1000, 0, 1000}, Case{1000, 300, 300}, Case{1000, 1000, 1000}}) {
        AsyncSocketState state(&FakeNow);
        state.Begin(c.begin);
        state.End(c.end);
        state.Sample(false);  // windows start over, so the next End is the only one counted
        const Snapshot copy = Copy(state);
        EXPECT_EQ(copy.current.size, c.recorded) << c.begin << "/" << c.end;
    }
}

TEST(SocketStateTest, WithoutDataTheTransferRunsFromTheStartAndNothingWaits) {
    AsyncSocketState state(&FakeNow);
    state.Begin(10);
    Advance(5 * kMs);
    state.End(0);
    const SocketTotal window = Copy(state).window;
    EXPECT_EQ(window.size, 10u);
    EXPECT_EQ(window.wait, 0);
    EXPECT_EQ(window.duration, 5000);
}

TEST(SocketStateTest, FirstDataSplitsWaitFromTransfer) {
    AsyncSocketState state(&FakeNow);
    state.Begin(100);
    Advance(2 * kMs);
    state.MarkData(0);  // ignored
    EXPECT_EQ(Copy(state).current.callback, 0u);
    state.MarkData(40);
    Advance(1 * kMs);
    state.MarkData(60);
    Snapshot copy = Copy(state);
    EXPECT_EQ(copy.current.callback, 2u);
    EXPECT_EQ(copy.current.ready, 40u);
    EXPECT_EQ(copy.current.firstData.ticks - copy.current.begin.ticks, 2 * kMs);
    Advance(4 * kMs);
    state.End(0);
    copy = Copy(state);
    EXPECT_EQ(copy.current.ready, 0u);
    EXPECT_EQ(copy.window.wait, 2000);
    EXPECT_EQ(copy.window.duration, 5000);
}

TEST(SocketStateTest, SampleStartsAWindowWithOrWithoutTheRunningOperation) {
    AsyncSocketState state(&FakeNow);
    state.Begin(700);
    Advance(4 * kMs);
    state.Sample(false);
    SocketTotal window = Copy(state).window;
    EXPECT_EQ(window.since, FakeNow());
    EXPECT_EQ(window.size, 700u);
    EXPECT_EQ(window.duration, 4000);
    EXPECT_EQ(window.overhead, 0);
    state.Sample(true);
    window = Copy(state).window;
    EXPECT_EQ(window.size, 0u);
    EXPECT_EQ(window.duration, 0);
    EXPECT_EQ(window.wait, 0);
}

TEST(SocketStateTest, TotalsAddTheWindowOnEveryCall) {
    AsyncSocketState state(&FakeNow);
    state.Sample(true);
    state.Begin(100);
    Advance(1 * kMs);
    state.End(0);
    Advance(1 * kMs);
    const SocketTotal first = state.Totals();
    EXPECT_EQ(first.size, 100u);
    EXPECT_EQ(first.duration, 1000);
    // 2 ms since the window began, 1 ms of it transferring.
    EXPECT_EQ(first.overhead, 1000);
    const SocketTotal second = state.Totals();
    EXPECT_EQ(second.size, 200u);
    EXPECT_EQ(second.duration, 2000);
}

// A message's operations reach the window together when it ends: its bytes, transfer and wait,
// the idle pause before it (a head) or as overhead (the rest of a message), and as overhead the
// time inside it that no operation took. A message begun again before its end is counted then.
TEST(SocketStateTest, MessagesReachTheWindowWhole) {
    struct Case {
        const char* name;
        bool head;
        bool endedByNextBegin;
        std::int64_t interval;
        std::int64_t overhead;
    };
    // 4 ms idle before the message, two operations of 1 ms with 2 ms between them, 3 ms after.
    for (const Case c :
         {Case{"head", true, false, 4000, 5000}, Case{"rest of a message", false, false, 0, 9000},
          Case{"head ended by the next", true, true, 4000, 5000}}) {
        SCOPED_TRACE(c.name);
        AsyncSocketState state(&FakeNow);
        state.Begin(1);
        state.End(0);
        state.Sample(true);
        Advance(4 * kMs);
        state.BeginMessage(c.head);
        state.Begin(100);
        Advance(1 * kMs);
        state.End(0);
        Advance(2 * kMs);
        state.Begin(50);
        Advance(1 * kMs);
        state.MarkData(50);
        state.End(0);
        Advance(3 * kMs);
        EXPECT_EQ(Copy(state).window.size, 0u);
        if (c.endedByNextBegin) {
            state.BeginMessage(true);
        } else {
            state.EndMessage();
        }
        state.EndMessage();  // no message open: nothing more is added
        const SocketTotal window = Copy(state).window;
        EXPECT_EQ(window.size, 150u);
        EXPECT_EQ(window.duration, 1000);
        EXPECT_EQ(window.wait, 1000);
        EXPECT_EQ(window.interval, c.interval);
        EXPECT_EQ(window.overhead, c.overhead);
    }
}

// The socket's thread updates while a collector copies: every copy sees one operation whole.
TEST(SocketStateTest, ConcurrentCopiesSeeWholeOperations) {
    AsyncSocketState state;
    std::atomic<bool> done{false};
    std::thread socket([&] {
        for (std::uint64_t i = 1; i <= 20000; ++i) {
            state.Begin(i);
            state.MarkData(i);
            state.End(0);
        }
        done = true;
    });
    do {
        const Snapshot copy = Copy(state);
        if (copy.current.size != 0) {
            ASSERT_LE(copy.current.callback, 1u);
            if (copy.current.end.ticks != 0) {
                ASSERT_EQ(copy.current.ready, 0u);
                ASSERT_EQ(copy.current.callback, 1u);
            }
            ASSERT_EQ(copy.previous.size + 1, copy.current.size);
        }
        state.Sample(false);
        state.Totals();
    } while (!done.load());
    socket.join();
    EXPECT_EQ(Copy(state).current.size, 20000u);
}

}  // namespace
}  // namespace vyr
