/*
 * Checks how a task group treats failing, cancelled, empty and abandoned sets of members, on a
 * manual executor that runs tasks only when told to. An owner coroutine creates the group,
 * launches members and, except in the unwinding test, awaits Wait. Results reach the test body
 * through locals captured by reference and through captured log lines, which is why tests that
 * count log lines clear the log first. Several locals start with a value the check would reject,
 * so a body that never ran cannot pass.
 */
#include "async/task-group.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/async-mpsc-event.h"
#include "async/test-executors.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

using testing::ManualExecutor;
using testing::RunDetached;

// Waits on an event that nobody sets: only an interruption ends it.
AsyncTask<Unit> WaitForever(std::shared_ptr<AsyncMpscEvent> event) { co_await *event; }

TEST(TaskGroupTest, AFailingTaskCancelsItsSiblingsAndItsErrorIsRethrown) {
    testing::ClearLog();
    auto executor = std::make_shared<ManualExecutor>();
    std::string caught;
    bool ownerInterrupted = true;
    RunDetached(executor, [&]() -> AsyncTask<Unit> {
        TaskGroup group;
        auto first = std::make_shared<AsyncMpscEvent>();
        auto third = std::make_shared<AsyncMpscEvent>();
        // The pointer is captured and passed on by value, so the member's own frame keeps the
        // event alive and refers to nothing in the owner's frame.
        group.Launch([first]() { return WaitForever(first); }, "first");
        group.Launch([]() -> AsyncTask<Unit> {
            throw std::runtime_error("volume lost");
            // Never reached, but its presence makes the lambda a coroutine: the error is thrown
            // when the member awaits the task, not by the call of the factory.
            co_return;
        }, "second");
        group.Launch([third]() { return WaitForever(third); }, "third");
        try {
            co_await group.Wait();
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        ownerInterrupted = AsyncContext::Current().interruption->IsInterrupted();
    }, "owner");
    EXPECT_EQ(caught, "volume lost");
    EXPECT_FALSE(ownerInterrupted);  // cancelling the group does not cancel its owner
    EXPECT_EQ(testing::LogLines(1, "[Task] 'second' failed:").size(), 1u);
    EXPECT_EQ(testing::LogLines(4, "[Task] 'first' was cancelled").size(), 1u);
    EXPECT_EQ(testing::LogLines(4, "[Task] 'third' was cancelled").size(), 1u);
    EXPECT_EQ(testing::LogLines(4, "[Task] Interrupting task 'first'...").size(), 1u);
}

// The owner fails between launching and waiting: its frame, and the group in it, is gone before the member
// even starts. The member is cancelled and ends without touching the freed frame (AddressSanitizer watches).
TEST(TaskGroupTest, AnOwnerUnwindingBeforeItWaitsCancelsTheMembers) {
    testing::ClearLog();
    auto executor = std::make_shared<ManualExecutor>();
    auto event = std::make_shared<AsyncMpscEvent>();
    std::string ownerCaught;
    std::int64_t runningAtUnwind = -1;
    RunDetached(executor, [&]() -> AsyncTask<Unit> {
        try {
            TaskGroup group;
            group.Launch([event]() { return WaitForever(event); }, "member");
            // Already 1 although the member has not started: Launch counts a task before it starts
            // it.
            runningAtUnwind = group.RunningCount();
            throw std::runtime_error("owner failed");
        } catch (const std::runtime_error& e) {
            ownerCaught = e.what();
        }
        // The only coroutine keyword in this body; without it the lambda would be a plain
        // function.
        co_return;
    }, "owner");
    EXPECT_EQ(ownerCaught, "owner failed");
    EXPECT_EQ(runningAtUnwind, 1);
    EXPECT_EQ(testing::LogLines(2, "[Task] Task group left with 1 tasks running; cancelling them").size(), 1u);
    EXPECT_EQ(testing::LogLines(4, "[Task] 'member' was cancelled").size(), 1u);
    // Whatever could still wake the member finds it ended.
    event->Set();
    EXPECT_EQ(executor->RunAll(), 0);
}

struct CancelCase {
    const char* label;
    bool ignoreErrors;
    bool expectInterrupt;
};

// The owner's interruption does not end its Wait directly. It reaches a and b through the group's
// context; once both have ended, Finish throws Interrupt, or returns early when the group ignores
// errors.
TEST(TaskGroupTest, TasksCancelledByTheOwnersInterruption) {
    const CancelCase cases[] = {{"propagating", false, true}, {"ignoring errors", true, false}};
    for (const CancelCase& c : cases) {
        auto executor = std::make_shared<ManualExecutor>();
        std::vector<std::string> outcome;
        AsyncContextPtr context = MakeTaskContext(executor, "owner");
        // Kept before the context is moved away, to interrupt the owner from outside.
        InterruptionContextRef ownerInterruption = context->interruption;
        auto events = std::vector<std::shared_ptr<AsyncMpscEvent>>{std::make_shared<AsyncMpscEvent>(),
                                                                   std::make_shared<AsyncMpscEvent>()};
        LaunchDetached(std::move(context), [&]() -> AsyncTask<Unit> {
            TaskGroup group(c.ignoreErrors);
            group.Launch([e = events[0]]() { return WaitForever(e); }, "a");
            group.Launch([e = events[1]]() { return WaitForever(e); }, "b");
            try {
                co_await group.Wait();
                outcome.push_back("returned");
            } catch (const Interrupt&) {
                outcome.push_back("interrupt");
            }
        });
        executor->RunAll();  // both members wait now
        EXPECT_TRUE(outcome.empty()) << c.label;
        ownerInterruption->Interrupt();
        executor->RunAll();
        EXPECT_EQ(outcome, std::vector<std::string>{c.expectInterrupt ? "interrupt" : "returned"}) << c.label;
    }
}

TEST(TaskGroupTest, EmptyGroupCompletesWithoutSuspending) {
    auto executor = std::make_shared<ManualExecutor>();
    std::size_t postsDuringWait = 99;
    RunDetached(executor, [&]() -> AsyncTask<Unit> {
        TaskGroup group;
        const std::size_t before = executor->PostCount();
        // With no members, closing the group sets its event at once, so the wait finds it ready
        // and posts nothing.
        co_await group.Wait();
        postsDuringWait = executor->PostCount() - before;
    });
    EXPECT_EQ(postsDuringWait, 0u);
}

TEST(TaskGroupTest, MembersRunLaterWithChildIdsAndFinishQuietly) {
    testing::ClearLog();
    auto executor = std::make_shared<ManualExecutor>();
    std::uint64_t ownerId = 0;
    std::uint64_t memberId = 0;
    bool ranInsideLaunch = false;
    RunDetached(executor, [&]() -> AsyncTask<Unit> {
        ownerId = AsyncContext::Current().id;
        TaskGroup group;
        bool launched = false;
        group.Launch([&]() -> AsyncTask<Unit> {
            // launched turns true only after Launch has returned, so this would record true if the
            // member had run inside the call.
            ranInsideLaunch = !launched;
            memberId = AsyncContext::Current().id;
            co_return;
        }, "member");
        launched = true;
        co_await group.Wait();
    });
    EXPECT_FALSE(ranInsideLaunch);
    // A member's id carries the low 25 bits of its owner's id above its own low 25 bits. For an
    // owner with low bits 3, member ids start at 3 << 25 = 100,663,296.
    EXPECT_EQ(memberId >> 25, ownerId & 0x1FFFFFF);
    EXPECT_EQ(testing::LogLines(4, "[Task] 'member' finished").size(), 1u);
}

// The broken lambda has no coroutine keyword, so the call itself throws. That call is made in the
// member's body, where the failure is caught and recorded, so the owner sees it at Wait.
TEST(TaskGroupTest, AThrowingFactoryIsAFailedTask) {
    testing::ClearLog();
    auto executor = std::make_shared<ManualExecutor>();
    std::string caught;
    RunDetached(executor, [&]() -> AsyncTask<Unit> {
        TaskGroup group;
        group.Launch([]() -> AsyncTask<Unit> { co_return; }, "fine");
        try {
            // The factory runs inside the member; a throwing factory is a failed task, not a failed launch.
            group.Launch([]() -> AsyncTask<Unit> { throw std::runtime_error("factory failed"); }, "broken");
            co_await group.Wait();
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    EXPECT_EQ(caught, "factory failed");
    EXPECT_EQ(testing::LogLines(1, "[Task] 'broken' failed:").size(), 1u);
}

}  // namespace
}  // namespace vyr
