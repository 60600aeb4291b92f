/*
 * Checks that GetThreadEvent gives each thread its own manual-reset event that starts clear.
 * Wait(0) polls the state without blocking.
 */
#include "common/thread-event.h"

#include <gtest/gtest.h>

#include <thread>

namespace vyr {
namespace {

TEST(ThreadEventTest, OneManualResetEventPerThreadInitiallyClear) {
    platform::Event& mine = GetThreadEvent();
    EXPECT_EQ(&GetThreadEvent(), &mine);
    EXPECT_EQ(mine.Wait(0), platform::Event::WaitResult::TimedOut);
    ASSERT_EQ(mine.Set(), 0u);
    // Manual reset: a wait does not take the signal.
    EXPECT_EQ(mine.Wait(0), platform::Event::WaitResult::Signalled);
    EXPECT_EQ(mine.Wait(0), platform::Event::WaitResult::Signalled);

    int other_fd = -1;
    platform::Event::WaitResult other_state = platform::Event::WaitResult::Failed;
    // The second thread asks while this one's event is open and signalled, so a shared event would
    // show the same descriptor and a signalled state. The join makes both results readable here.
    std::thread([&] {
        other_fd = GetThreadEvent().Fd();
        other_state = GetThreadEvent().Wait(0);
    }).join();
    EXPECT_NE(other_fd, mine.Fd());
    EXPECT_EQ(other_state, platform::Event::WaitResult::TimedOut);
    ASSERT_EQ(mine.Reset(), 0u);
    EXPECT_EQ(mine.Wait(0), platform::Event::WaitResult::TimedOut);
}

}  // namespace
}  // namespace vyr
