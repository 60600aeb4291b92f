/*
 * Checks the event wrapper: how the two reset modes answer repeated waits, a signal that crosses
 * threads, the time-out limits and the failure texts. Outside the cross-thread test, the waits on
 * events either poll with a time-out of 0 or run on an event already signalled, so a wrong result
 * shows as a failed expectation and not as a hang.
 */
#include "common/windows/win-event-object.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/windows/win-exception.h"
#include "common/windows/win-test-support.h"

namespace vyr {
namespace {

using test::FailureText;

TEST(WinEventObjectTest, AutoResetEventReleasesOneWait) {
    const WinEventObject event = WinEventObject::Create(false);
    // Create leaves initialState at false, so the first poll must time out.
    EXPECT_FALSE(WinEventObject::WaitFor(event.Get(), 0));
    WinEventObject::Set(event.Get());
    EXPECT_TRUE(WinEventObject::WaitFor(event.Get(), 0));
    EXPECT_FALSE(WinEventObject::WaitFor(event.Get(), 0)) << "the wait must take the signal";
}

TEST(WinEventObjectTest, ManualResetEventStaysSignalledUntilReset) {
    const WinEventObject event = WinEventObject::Create(true);
    WinEventObject::Set(event.Get());
    EXPECT_TRUE(WinEventObject::WaitFor(event.Get(), 0));
    EXPECT_TRUE(WinEventObject::WaitFor(event.Get(), 0));
    WinEventObject::Reset(event.Get());
    EXPECT_FALSE(WinEventObject::WaitFor(event.Get(), 0));
}

TEST(WinEventObjectTest, SetFromAnotherThreadEndsABoundedWait) {
    const WinEventObject event = WinEventObject::Create(false);
    std::thread setter([&] { WinEventObject::Set(event.Get()); });
    // The set may run before or after this wait begins. The event keeps the signal until a wait
    // takes it, so both orders end the wait.
    const bool signalled = WinEventObject::WaitFor(event.Get(), 30000);
    // Joined before the thread object goes out of scope, since destroying a joinable std::thread
    // terminates the process.
    setter.join();
    EXPECT_TRUE(signalled) << "the set did not reach the waiter within 30 s";
}

TEST(WinEventObjectTest, OutOfRangeTimeOutsAreRefusedWithoutWaiting) {
    const WinEventObject event = WinEventObject::Create(true);
    // Signalled first, so a duration wrongly let through would return at once instead of blocking.
    WinEventObject::Set(event.Get());
    EXPECT_EQ(FailureText([&] { WinEventObject::WaitFor(event.Get(), 0xFFFFFFFFll); }),
              "Invalid timeout value: 4294967295 ms (too large)");
    // The low 32 bits of this value are 0, so a check made after narrowing to 32 bits would miss
    // it.
    EXPECT_EQ(FailureText([&] { WinEventObject::WaitFor(event.Get(), 1ll << 40); }),
              "Invalid timeout value: 1099511627776 ms (too large)");
    EXPECT_EQ(FailureText([&] { WinEventObject::WaitFor(event.Get(), -1); }),
              "Invalid timeout value: -1 ms (negative)");
    // The largest valid time-out is accepted (the signalled event answers at once).
    EXPECT_TRUE(WinEventObject::WaitFor(event.Get(), 0xFFFFFFFEll));
}

TEST(WinEventObjectTest, WaitStatusesAndFailuresOfAnEmptyEvent) {
    EXPECT_NO_THROW(CheckWaitStatus(WAIT_OBJECT_0));
    // No error is passed, so the default 31 applies: 0x8007001F, or -2147024865 as a signed
    // number.
    EXPECT_EQ(FailureText([] { CheckWaitStatus(WAIT_ABANDONED); }),
              "Failed to wait for event. A device attached to the system is not functioning.. "
              "(system:-2147024865)");
    const WinEventObject empty;
    try {
        WinEventObject::WaitFor(empty.Get(), 0);
        FAIL() << "no failure";
    } catch (const WinException& e) {
        EXPECT_EQ(e.Code(), static_cast<int32_t>(0x80070006));
        EXPECT_EQ(std::string(e.what()).rfind("Failed to wait for event. ", 0), 0u) << e.what();
    }
    EXPECT_EQ(
        FailureText([&] { WinEventObject::Set(empty.Get()); }).rfind("Failed to signal event. ", 0),
        0u);
    EXPECT_EQ(FailureText([&] {
                  WinEventObject::Reset(empty.Get());
              }).rfind("Failed to reset event. ", 0),
              0u);
}

}  // namespace
}  // namespace vyr
