/*
 * Checks an event both through its own calls and through a poll of its raw descriptor, because
 * outside code may wait on that descriptor and the two views must agree. The first test walks each
 * mode from each starting state, the second blocks real threads, and the third reaches one event
 * through two descriptors. Event::Create comes first in all of them, and a default-constructed
 * event serves as the failing case.
 */
#include "platform/event.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vyr::platform {
namespace {

using WaitResult = Event::WaitResult;

// The zero timeout makes poll answer at once, and polling reads nothing, so a signal seen here is
// still there for the next Wait.
bool Readable(const Event& event) {
    pollfd pfd{event.Fd(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1;
}

TEST(Event, ManualAndAutoResetSemantics) {
    const struct {
        Event::Mode mode;
        bool initial;
        // After Set (or the initial state): the results of two waits in a row.
        WaitResult first;
        WaitResult second;
    } cases[] = {
        {Event::Mode::ManualReset, false, WaitResult::Signalled, WaitResult::Signalled},
        {Event::Mode::AutoReset, false, WaitResult::Signalled, WaitResult::TimedOut},
        {Event::Mode::ManualReset, true, WaitResult::Signalled, WaitResult::Signalled},
        {Event::Mode::AutoReset, true, WaitResult::Signalled, WaitResult::TimedOut},
    };
    for (const auto& c : cases) {
        Event event;
        ASSERT_EQ(Event::Create(c.mode, c.initial, event), ERROR_SUCCESS);
        EXPECT_EQ(Readable(event), c.initial);
        if (!c.initial) {
            EXPECT_EQ(event.Wait(0), WaitResult::TimedOut);
            ASSERT_EQ(event.Set(), ERROR_SUCCESS);
            ASSERT_EQ(event.Set(), ERROR_SUCCESS);  // two signals before a wait count once
        }
        EXPECT_TRUE(Readable(event));
        EXPECT_EQ(event.Wait(0), c.first);
        // This second wait tells the modes apart: an auto-reset event was emptied by the first
        // one, a manual-reset event was not.
        EXPECT_EQ(event.Wait(0), c.second);
        ASSERT_EQ(event.Reset(), ERROR_SUCCESS);
        EXPECT_EQ(event.Wait(0), WaitResult::TimedOut);
        EXPECT_FALSE(Readable(event));
        EXPECT_EQ(event.Wait(1), WaitResult::TimedOut);
    }
}

TEST(Event, SetReleasesBlockedWaiters) {
    for (const auto mode : {Event::Mode::ManualReset, Event::Mode::AutoReset}) {
        Event event;
        ASSERT_EQ(Event::Create(mode, false, event), ERROR_SUCCESS);
        constexpr int kWaiters = 3;
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.emplace_back([&] {
                if (event.Wait(-1) == WaitResult::Signalled) {
                    ++released;
                }
            });
        }
        // An auto-reset event releases one waiter per signal; a manual one releases all with one.
        const int signals = mode == Event::Mode::AutoReset ? kWaiters : 1;
        for (int i = 0; i < signals; ++i) {
            // Two sets before a wait would merge into one signal. With three waiters and three
            // sets, a merged pair would release two threads and leave the third in Wait(-1), so
            // the join below would hang.
            while (mode == Event::Mode::AutoReset && Readable(event)) {
                std::this_thread::yield();  // the previous signal has not been taken yet
            }
            ASSERT_EQ(event.Set(), ERROR_SUCCESS);
        }
        for (auto& waiter : waiters) {
            waiter.join();
        }
        EXPECT_EQ(released.load(), kWaiters);
    }
}

TEST(Event, AnAdoptedDescriptorIsTheSameEvent) {
    Event event;
    ASSERT_EQ(Event::Create(Event::Mode::AutoReset, false, event), ERROR_SUCCESS);
    // As a descriptor received from another process would be.
    Event other = Event::Adopt(UniqueFd(::dup(event.Fd())), Event::Mode::AutoReset);
    ASSERT_EQ(other.Set(), ERROR_SUCCESS);
    EXPECT_EQ(event.Wait(0), WaitResult::Signalled);
    // The duplicate shares one counter with the original, so the wait just above has emptied it
    // for both.
    EXPECT_EQ(other.Wait(0), WaitResult::TimedOut);
    const uint64_t one = 1;
    ASSERT_EQ(::write(other.Fd(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_EQ(event.Wait(-1), WaitResult::Signalled);
    EXPECT_EQ(Event().Wait(0), WaitResult::Failed);
}

}  // namespace
}  // namespace vyr::platform
