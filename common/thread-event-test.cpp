#include "common/thread-event.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace vyr {
namespace {

TEST(ManualResetEventTest, StaysSetUntilReset) {
    ManualResetEvent event(false);
    EXPECT_FALSE(event.IsSet());
    event.Set();
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(event.IsSet());  // checking does not consume
    event.Set();
    event.Reset();
    EXPECT_FALSE(event.IsSet());
    event.Reset();
    EXPECT_FALSE(event.IsSet());

    ManualResetEvent initially(true);
    EXPECT_TRUE(initially.IsSet());
}

TEST(ManualResetEventTest, DescriptorIsReadableWhileSet) {
    ManualResetEvent event(false);
    pollfd descriptor{event.NativeHandle(), POLLIN, 0};
    EXPECT_EQ(::poll(&descriptor, 1, 0), 0);
    event.Set();
    EXPECT_EQ(::poll(&descriptor, 1, 0), 1);
}

TEST(ThreadEventTest, OnePerThreadInitiallyClear) {
    ManualResetEvent& mine = GetThreadEvent();
    EXPECT_EQ(&GetThreadEvent(), &mine);
    EXPECT_FALSE(mine.IsSet());
    mine.Set();
    int other_fd = -1;
    bool other_set = true;
    std::thread([&] {
        other_fd = GetThreadEvent().NativeHandle();
        other_set = GetThreadEvent().IsSet();
    }).join();
    EXPECT_NE(other_fd, mine.NativeHandle());
    EXPECT_FALSE(other_set);
    mine.Reset();
}

}  // namespace
}  // namespace vyr
