/*
 * Tests BufferLimit, a byte budget with low, high and notify marks that hands out reservations and
 * tells listeners when its state changes. Most tests subscribe a Recorder, move usage with
 * Allocate, Release or SetLimits, and compare what was heard with the expected notifications.
 * Usage falls when a reservation is released, overwritten or destroyed, so the named reservations
 * in a test hold its usage in place. The last tests cover listeners that call back, vanish or
 * throw during a notification.
 */
#include "buffers/buffer-limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "threading/test-log-capture.h"

namespace vyr {
namespace {

using State = IBufferNotifications::State;
// Used as a mark it logs as -1, because the byte count is printed as signed, while its MB figure
// is 2^44 - 1 = 17592186044415.
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

// An owned copy of one notification, so that it can be compared after the callback has returned.
struct Heard {
    State state;
    std::uint64_t low;
    std::uint64_t high;
    std::uint64_t allocated;
    std::uint64_t requested;
    std::string name;
    bool log;
    friend bool operator==(const Heard&, const Heard&) = default;
};

// Lets a failed comparison print the fields instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Heard& h) {
    return out << "{state " << static_cast<int>(h.state) << ", low " << h.low << ", high " << h.high
               << ", allocated " << h.allocated << ", requested " << h.requested << ", name "
               << h.name << ", log " << h.log << "}";
}

// Keeps notifications in order of arrival. The limit does not keep its listeners alive, so each
// test holds the shared pointer for as long as it wants to hear.
class Recorder final : public IBufferNotifications {
public:
    void MemoryStateChanged(const Notification& n) override {
        heard.push_back({n.state, n.low, n.high, n.allocated, n.requested, n.name, n.log});
    }
    std::vector<Heard> heard;
};

// With a low mark above 0, a notify value equal to low (10 of 10, 100) or above high (101 of 50,
// 100) is replaced by high and logged as a warning. With low 0, a notify of 200 over a high of 100
// is kept as given. Each case expects one line at its level.
TEST(BufferLimitTest, MarksRuleKeepsOrCorrectsNotifyAndLogsIt) {
    struct Case {
        std::uint64_t low, high, notify;
        int level;
        std::string line;
    };
    const Case cases[] = {
        {0, kAll, kAll, kLogInfo,
         "[T::SetLimits] low: 0 (0 MB), high: -1 (17592186044415 MB), notify at: -1 "
         "(17592186044415 MB)"},
        {10, 100, 10, kLogWarning,
         "[T::SetLimits] notify value is out of range: 10, using high: 100"},
        {0, 100, 200, kLogInfo,
         "[T::SetLimits] low: 0 (0 MB), high: 100 (0 MB), notify at: 200 (0 MB)"},
        {3 << 20, 5 << 20, 4 << 20, kLogInfo,
         "[T::SetLimits] low: 3145728 (3 MB), high: 5242880 (5 MB), notify at: 4194304 (4 MB)"},
        {50, 100, 101, kLogWarning,
         "[T::SetLimits] notify value is out of range: 101, using high: 100"},
    };
    for (const Case& c : cases) {
        testing::ClearLog();
        BufferLimit limit(c.low, c.high, c.notify, nullptr, "T", false);
        const auto lines = testing::LogLines(c.level, "[T::SetLimits]");
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_EQ(lines[0], c.line);
        // Starting from 1 shows that GetLimits really writes the low mark when that mark is 0.
        std::uint64_t low = 1, high = 1;
        limit.GetLimits(low, high);
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
    }
}

TEST(BufferLimitTest, NotifyEqualToHighNeverReportsAlmostExceeded) {
    BufferLimit limit(10, 100, 10, nullptr, "T", false);  // corrected to notify = high
    auto recorder = std::make_shared<Recorder>();
    limit.Subscribe(recorder);
    // Usage goes from 0 to exactly high. It passes the 10 that was asked for, so the silence shows
    // that the corrected mark is in force, and filling the limit to the brim is not itself a
    // change of state.
    auto r = limit.Allocate(100);
    EXPECT_TRUE(r.Granted());
    EXPECT_EQ(limit.GetState(), State::Available);
    EXPECT_TRUE(recorder->heard.empty());
}

TEST(BufferLimitTest, GrantsBelowNotifyChangeNoStateAndCountTheRequester) {
    BufferLimit limit(50, 100, 80, nullptr, "T", false);
    auto recorder = std::make_shared<Recorder>();
    limit.Subscribe(recorder);
    auto counter = std::make_shared<IBufferLimit::Counter>(0);
    {
        auto a = limit.Allocate(30, counter);
        auto b = limit.Allocate(49, counter);
        EXPECT_EQ(a.Size(), 30u);
        EXPECT_TRUE(b.Granted());
        // 30 + 49 = 79, one byte under the notify mark of 80.
        EXPECT_EQ(limit.Usage(), 79u);
        EXPECT_EQ(counter->load(), 79u);
        IBufferLimit::Reservation moved = std::move(a);
        // The moved-from reservation is left empty, so the 30 bytes have one owner and are given
        // back once when the scope ends.
        EXPECT_EQ(a.Size(), 0u);
        EXPECT_EQ(limit.Usage(), 79u);
    }
    EXPECT_EQ(limit.Usage(), 0u);
    // The requester's counter follows the limit's own usage down as well as up.
    EXPECT_EQ(counter->load(), 0u);
    EXPECT_TRUE(recorder->heard.empty());
    EXPECT_EQ(limit.GetState(), State::Available);
}

TEST(BufferLimitTest, StateWalkWithHysteresis) {
    // Usage 90 of (50, 100, 80) in state 1: a request of 5 changes nothing, a release down to low
    // reports 0.
    BufferLimit limit(50, 100, 80, nullptr, "T", false);
    auto recorder = std::make_shared<Recorder>();
    limit.Subscribe(recorder);
    auto first = limit.Allocate(45);
    auto second = limit.Allocate(45);  // 45 -> 90 crosses 80
    ASSERT_EQ(recorder->heard.size(), 1u);
    // `allocated` is the usage before the request, so 45 with 45 requested means that usage is now
    // 90.
    EXPECT_EQ(recorder->heard[0], (Heard{State::AlmostExceeded, 50, 100, 45, 45, "T", true}));
    auto third = limit.Allocate(5);
    EXPECT_TRUE(third.Granted());
    EXPECT_EQ(limit.Usage(), 95u);
    EXPECT_EQ(recorder->heard.size(), 1u);
    auto refused = limit.Allocate(6);  // fits alone, not on top of 95
    EXPECT_FALSE(refused.Granted());
    ASSERT_EQ(recorder->heard.size(), 2u);
    // The refused 6 bytes are not added: 95 + 6 = 101 passes 100, and usage stays at 95.
    EXPECT_EQ(recorder->heard[1], (Heard{State::Exceeded, 50, 100, 95, 6, "T", true}));
    auto again = limit.Allocate(6);  // already exceeded: no second notification
    EXPECT_EQ(recorder->heard.size(), 2u);
    third.Release();  // 90: above low, stays exceeded
    EXPECT_EQ(limit.GetState(), State::Exceeded);
    second.Release();  // 45: at or below low
    ASSERT_EQ(recorder->heard.size(), 3u);
    // A release also reports usage from before it: 90 allocated, 45 given back, 45 left.
    EXPECT_EQ(recorder->heard[2], (Heard{State::Available, 50, 100, 90, 45, "T", true}));
}

// Falling under the notify mark does not end the almost exceeded state: 55 is below 80, yet
// nothing is heard until usage reaches low. The gap between the two marks keeps usage that hovers
// around 80 from sending a notification at every step.
TEST(BufferLimitTest, ReleaseReportsAllocatedBeforeAndRequestedReleased) {
    BufferLimit limit(50, 100, 80, nullptr, "T", false);
    auto recorder = std::make_shared<Recorder>();
    limit.Subscribe(recorder);
    auto a = limit.Allocate(50);
    auto b = limit.Allocate(40);  // usage 90, state 1
    auto c = limit.Allocate(5);   // usage 95, no change
    b.Release();                  // usage 55: above low
    EXPECT_EQ(recorder->heard.size(), 1u);
    c.Release();  // usage 50 = low
    ASSERT_EQ(recorder->heard.size(), 2u);
    EXPECT_EQ(recorder->heard[1], (Heard{State::Available, 50, 100, 55, 5, "T", true}));
}

// Contrast with a refusal caused by bytes in use: 6 on top of 95 moves the state to exceeded,
// while 101 against a high of 100 could not fit even in an empty limit and is turned down
// silently.
TEST(BufferLimitTest, RefusalsThatLeaveTheStateAlone) {
    struct Case {
        std::uint64_t low, high, notify, size;
    };
    // High 0 refuses every non-zero request at once; a request above high alone is refused without
    // a state change.
    const Case cases[] = {{0, 0, 0, 1}, {0, 0, 0, 4096}, {50, 100, 80, 101}, {0, 100, 200, kAll}};
    for (const Case& c : cases) {
        BufferLimit limit(c.low, c.high, c.notify, nullptr, "T", false);
        auto recorder = std::make_shared<Recorder>();
        limit.Subscribe(recorder);
        auto r = limit.Allocate(c.size);
        EXPECT_FALSE(r.Granted()) << c.size;
        EXPECT_EQ(limit.GetState(), State::Available);
        EXPECT_TRUE(recorder->heard.empty());
        EXPECT_EQ(limit.Usage(), 0u);
    }
}

// A notify mark of 200 lies beyond anything high lets usage reach, so the almost exceeded step is
// skipped. 100 bytes fill the limit silently, and the next byte, 101 in total, is refused and
// reported.
TEST(BufferLimitTest, NotifyAboveHighGoesStraightToExceeded) {
    BufferLimit limit(0, 100, 200, nullptr, "T", false);
    auto recorder = std::make_shared<Recorder>();
    limit.Subscribe(recorder);
    auto a = limit.Allocate(100);
    EXPECT_TRUE(a.Granted());
    EXPECT_TRUE(recorder->heard.empty());
    auto b = limit.Allocate(1);
    EXPECT_FALSE(b.Granted());
    ASSERT_EQ(recorder->heard.size(), 1u);
    EXPECT_EQ(recorder->heard[0].state, State::Exceeded);
}

// A request for 0 bytes never yields a granted reservation here, but it still compares usage with
// the notify mark. SetLimits does the same, and neither waits for usage to fall to low as a
// release does. The running count of notifications shows which steps changed the state.
TEST(BufferLimitTest, ZeroByteRequestIsRefusedButMovesTheState) {
    BufferLimit limit(10, 100, 50, nullptr, "T", false);
    auto recorder = std::make_shared<Recorder>();
    limit.Subscribe(recorder);
    auto a = limit.Allocate(60);  // 0 -> 60 crosses 50: state 1
    ASSERT_EQ(recorder->heard.size(), 1u);
    a.Release();  // 0 <= low: state 0
    ASSERT_EQ(recorder->heard.size(), 2u);
    auto b = limit.Allocate(55);  // state 1 again
    ASSERT_EQ(recorder->heard.size(), 3u);
    auto c = limit.Allocate(0);  // usage at notify, state already 1: nothing
    EXPECT_FALSE(c.Granted());
    EXPECT_EQ(recorder->heard.size(), 3u);
    limit.SetLimits(10, 100, 90);  // usage 55 below the new notify: state 0 through SetLimits
    ASSERT_EQ(recorder->heard.size(), 4u);
    // 55 is far above the low mark of 10, yet the state returns to available because 55 is under
    // the new notify of 90. No bytes were asked for, so `requested` is 0.
    EXPECT_EQ(recorder->heard[3], (Heard{State::Available, 10, 100, 55, 0, "T", true}));
    limit.SetLimits(10, 100, 50);  // back to state 1 with requested 0
    ASSERT_EQ(recorder->heard.size(), 5u);
    // Lowering notify back to 50 puts the unchanged usage of 55 over the mark again.
    EXPECT_EQ(recorder->heard[4].state, State::AlmostExceeded);
    b.Release();
    // Usage falls from 55 to 0, which is under low, so this release is heard.
    ASSERT_EQ(recorder->heard.size(), 6u);
    auto d = limit.Allocate(55);
    ASSERT_EQ(recorder->heard.size(), 7u);
    limit.SetLimits(10, 100, 90);  // state 0 again
    auto e = limit.Allocate(40);   // 95 crosses 90: state 1
    // Two notifications since the last check: the eighth from raising notify above 55, the ninth
    // from 55 + 40 = 95 passing 90.
    ASSERT_EQ(recorder->heard.size(), 9u);
    e.Release();  // 55: above low, state stays 1
    // A zero-byte request below notify while in state 1 returns the state to 0.
    auto zero = limit.Allocate(0);
    EXPECT_FALSE(zero.Granted());
    ASSERT_EQ(recorder->heard.size(), 10u);
    // The release of 40 bytes left 55 in use with state 1, since 55 is above low; the empty
    // request then finds 55 under 90 and clears it.
    EXPECT_EQ(recorder->heard[9], (Heard{State::Available, 10, 100, 55, 0, "T", true}));
}

TEST(BufferLimitTest, SetLimitsBelowUsageReportsExceeded) {
    BufferLimit limit(0, 100, 100, nullptr, "T", false);
    auto recorder = std::make_shared<Recorder>();
    limit.Subscribe(recorder);
    auto a = limit.Allocate(60);
    // Lowering the marks takes nothing back from holders: the 60 bytes stay counted, and the state
    // jumps straight to exceeded because 60 is above the new high of 50.
    limit.SetLimits(10, 50, 40);
    ASSERT_EQ(recorder->heard.size(), 1u);
    EXPECT_EQ(recorder->heard[0], (Heard{State::Exceeded, 10, 50, 60, 0, "T", true}));
    // The room left cannot be computed as high minus usage in unsigned arithmetic: 50 - 60 would
    // wrap to a huge number and grant the request.
    auto b = limit.Allocate(1);  // usage already above high: refused, no wrap
    EXPECT_FALSE(b.Granted());
    // 60 to 0 passes the low mark of 10, which ends the exceeded state.
    a.Release();
    EXPECT_EQ(limit.GetState(), State::Available);
}

TEST(BufferLimitTest, SubscribeOnceAndHearExceededAtOnce) {
    BufferLimit limit(0, 10, 10, nullptr, "T", false);
    auto recorder = std::make_shared<Recorder>();
    limit.Subscribe(recorder);
    limit.Subscribe(recorder);
    auto a = limit.Allocate(10);
    // 10 of 10 bytes are in use, so one more byte moves the state to exceeded before the late
    // listener arrives.
    auto refused = limit.Allocate(1);
    ASSERT_EQ(recorder->heard.size(), 1u) << "one entry for a listener subscribed twice";
    auto late = std::make_shared<Recorder>();
    limit.Subscribe(late);
    ASSERT_EQ(late->heard.size(), 1u);
    // A newcomer is told of an exceeded state it would otherwise miss. No request caused this
    // call, so `requested` is 0, and the log flag is off because the change was already announced
    // to the first listener with it set.
    EXPECT_EQ(late->heard[0], (Heard{State::Exceeded, 0, 10, 10, 0, "T", false}));
    limit.Subscribe(late);  // already registered: no second immediate call
    EXPECT_EQ(late->heard.size(), 1u);
}

// The log flag lets one listener write the log line for a change, so that several listeners do not
// repeat it.
TEST(BufferLimitTest, OneListenerGetsTheLogFlagUnlessQuietAndGoneListenersAreDropped) {
    for (bool quiet : {false, true}) {
        BufferLimit limit(0, 10, 10, nullptr, "T", quiet);
        auto gone = std::make_shared<Recorder>();
        std::vector<std::shared_ptr<Recorder>> live = {std::make_shared<Recorder>(),
                                                       std::make_shared<Recorder>(),
                                                       std::make_shared<Recorder>()};
        limit.Subscribe(gone);
        for (auto& r : live) {
            limit.Subscribe(r);
        }
        // This was the first to subscribe. The flag must still reach one of the three live
        // listeners and not be lost on the dead entry.
        gone.reset();
        auto a = limit.Allocate(10);
        auto refused = limit.Allocate(1);
        int flagged = 0;
        for (auto& r : live) {
            ASSERT_EQ(r->heard.size(), 1u);
            flagged += r->heard[0].log ? 1 : 0;
        }
        // A quiet limit still notifies all three listeners, but flags none.
        EXPECT_EQ(flagged, quiet ? 0 : 1);
    }
}

TEST(BufferLimitTest, AllocateChunksSplitsOneReservation) {
    BufferLimit limit(0, 100, 100, nullptr, "T", false);
    auto counter = std::make_shared<IBufferLimit::Counter>(0);
    // 10 bytes in chunks of 3 give 3, 3, 3 and a last chunk of 1. The whole amount is counted at
    // once, and each chunk then gives back its own share.
    auto chunks = limit.AllocateChunks(10, 3, counter);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].Size(), 3u);
    EXPECT_EQ(chunks[2].Size(), 3u);
    EXPECT_EQ(chunks[3].Size(), 1u);
    EXPECT_EQ(limit.Usage(), 10u);
    EXPECT_EQ(counter->load(), 10u);
    chunks[1].Release();
    EXPECT_EQ(limit.Usage(), 7u);
    EXPECT_EQ(counter->load(), 7u);
    // The three chunks are temporaries that die at the end of this statement, so usage is back at
    // 7 for the next line.
    EXPECT_EQ(limit.AllocateChunks(12, 4).size(), 3u);
    EXPECT_TRUE(limit.AllocateChunks(94, 4).empty()) << "7 + 94 passes 100";
    // A chunk size of 0 gives no chunks and leaves usage alone, rather than dividing by zero.
    EXPECT_TRUE(limit.AllocateChunks(10, 0).empty());
    chunks.clear();
    EXPECT_EQ(limit.Usage(), 0u);
    EXPECT_EQ(counter->load(), 0u);
}

// The limit object goes out of scope while 42 bytes are still reserved. The outside counter shows
// that they stay counted and that a later release still finds something valid to give them back
// to.
TEST(BufferLimitTest, ReservationKeepsItsLimitAlive) {
    IBufferLimit::Reservation kept;
    std::shared_ptr<IBufferLimit::Counter> usage = std::make_shared<IBufferLimit::Counter>(0);
    {
        BufferLimit limit(0, 100, 100, usage, "T", false);
        kept = limit.Allocate(42);
    }
    EXPECT_EQ(usage->load(), 42u);
    // Assigning an empty reservation over a held one releases the old bytes.
    kept = IBufferLimit::Reservation();
    EXPECT_EQ(usage->load(), 0u);
}

// Calls back into the limit while it is told of a change: reads the marks and gives its bytes back.
class ReentrantListener final : public IBufferNotifications {
public:
    explicit ReentrantListener(std::shared_ptr<BufferLimit> limit) : mLimit(std::move(limit)) {}
    void MemoryStateChanged(const Notification& n) override {
        heard.push_back(n.state);
        // Would block here if the limit called its listeners with its lock held.
        mLimit->GetLimits(low, high);
        if (n.state == State::Exceeded) {
            // Starts a second change inside the first call; the limit has to deliver it
            // afterwards, not nested.
            held.Release();
        }
    }
    std::vector<State> heard;
    std::uint64_t low = 0, high = 0;
    IBufferLimit::Reservation held;

private:
    std::shared_ptr<BufferLimit> mLimit;
};

// Lets go of its last owner while it is told of a change; its destructor gives its bytes back.
class SelfDroppingListener final : public IBufferNotifications {
public:
    // May drop the last outside owner of this very object, so the limit must hold its own strong
    // reference until the call returns.
    void MemoryStateChanged(const Notification&) override { owner->reset(); }
    // Points at the test's own shared pointer, not at a copy, since a copy would keep the object
    // alive.
    std::shared_ptr<SelfDroppingListener>* owner = nullptr;
    IBufferLimit::Reservation held;
};

// The two listeners hold 60 + 30 = 90 bytes, so a request for 20 is refused and reported as
// exceeded. During that report both give their bytes back. The first release leaves usage above
// the low mark of 10, and the second brings it to 0, so a single available notification follows.
TEST(BufferLimitTest, ListenersMayCallBackIntoTheLimitAndGoAwayDuringTheCall) {
    auto limit = std::make_shared<BufferLimit>(10, 100, 100, nullptr, "T", false);
    auto reentrant = std::make_shared<ReentrantListener>(limit);
    reentrant->held = limit->Allocate(60);
    auto dropping = std::make_shared<SelfDroppingListener>();
    dropping->held = limit->Allocate(30);
    dropping->owner = &dropping;
    std::weak_ptr<SelfDroppingListener> watch = dropping;
    limit->Subscribe(reentrant);
    limit->Subscribe(dropping);

    // On another thread, so that a listener blocked on the limit's lock fails the test instead of
    // hanging it.
    auto refused = std::make_shared<std::promise<bool>>();
    std::future<bool> outcome = refused->get_future();
    // The thread is detached and owns the limit and the promise through its captures, so the test
    // can give up after the wait without joining a blocked thread.
    std::thread([limit, refused] { refused->set_value(limit->Allocate(20).Granted()); }).detach();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a listener that called back into the limit blocked it";
    // The refusal was decided against 90 bytes in use and stands, although the listeners have
    // freed everything by the time Allocate returns.
    EXPECT_FALSE(outcome.get());

    EXPECT_EQ(reentrant->heard, (std::vector<State>{State::Exceeded, State::Available}))
        << "its own change is delivered after the current one";
    EXPECT_EQ(reentrant->low, 10u);
    EXPECT_EQ(reentrant->high, 100u);
    // Shows that the limit lets go of its temporary reference once the notification is over.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(limit->Usage(), 0u);
    EXPECT_EQ(limit->GetState(), State::Available);
}

// Throws from every notification it is given.
class ThrowingListener final : public IBufferNotifications {
public:
    void MemoryStateChanged(const Notification&) override {
        throw std::runtime_error("listener out of memory");
    }
};

// A listener that fails must not make the limit fail: the bytes of a granted reservation would be
// counted with no reservation to give them back, and a release (which cannot throw) would end the
// process.
TEST(BufferLimitTest, AFailingListenerLeavesTheOperationAndTheOtherListenersAlone) {
    auto limit = std::make_shared<BufferLimit>(10, 100, 50, nullptr, "T", false);
    auto throwing = std::make_shared<ThrowingListener>();
    auto recorder = std::make_shared<Recorder>();
    // Subscribed alongside the recorder, so an exception that cut the round short could cost the
    // recorder its notifications.
    limit->Subscribe(throwing);
    limit->Subscribe(recorder);
    testing::ClearLog();

    IBufferLimit::Reservation granted;
    EXPECT_NO_THROW(granted = limit->Allocate(60)) << "crossing the notify mark";
    EXPECT_TRUE(granted.Granted());
    EXPECT_EQ(limit->Usage(), 60u);
    // 60 + 50 = 110 passes 100. The refused result is a temporary and holds no bytes.
    EXPECT_EQ(limit->Allocate(50).Granted(), false);  // EXCEEDED
    // 60 to 0 falls under low and notifies from inside Release, where an escaping exception would
    // call std::terminate.
    granted.Release();                                // AVAILABLE, from a noexcept path
    EXPECT_EQ(limit->Usage(), 0u);
    std::vector<State> states;
    for (const Heard& h : recorder->heard) {
        states.push_back(h.state);
    }
    EXPECT_EQ(states,
              (std::vector<State>{State::AlmostExceeded, State::Exceeded, State::Available}));
    // One warning for each of the three changes, carrying the exception's text: the failing
    // listener stays subscribed and is called again next time.
    EXPECT_EQ(testing::LogLines(kLogWarning, "listener out of memory").size(), 3u);
}

}  // namespace
}  // namespace vyr
