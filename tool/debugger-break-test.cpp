/*
 * Checks the reading of the tracer id from status text, and the wait loop against scripted calls,
 * so no debugger, real trap or real delay is involved. FakeDebugger answers the loop's questions
 * from a list and records pauses, traps and messages for the tests to compare.
 */
#include "tool/debugger-break.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace vyr::tool {
namespace {

// An id at the end of the text needs no line end. A missing line, a line without digits and a
// negative number all give an empty result, which differs from 0, the answer for no tracer.
TEST(DebuggerBreakTest, TheTracerIsReadFromTheStatusText) {
    const struct {
        const char* status;
        std::optional<long> pid;
    } cases[] = {
        {"Name:\tx\nState:\tR\nTracerPid:\t0\nUid:\t0\n", 0L},
        {"Name:\tx\nTracerPid:\t4242\n", 4242L},
        {"TracerPid: 17", 17L},
        {"Name:\tx\nUid:\t0\n", std::nullopt},
        {"TracerPid:\t\n", std::nullopt},
        {"TracerPid:\t-3\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseTracerPid(c.status), c.pid) << c.status;
    }
}

// The calls played by the test: the tracer ids to answer in turn, and what happened.
struct FakeDebugger {
    // Must not be empty when the calls are used. The last answer stays in place and is repeated
    // for every further question.
    std::deque<std::optional<long>> tracers;
    int pauses = 0;
    int traps = 0;
    std::vector<std::string> said;

    // The order follows the members of DebuggerCalls; pause and trap have the same type, so
    // swapping them would still compile. The lambdas point to this object, which must outlive
    // them.
    DebuggerCalls Calls() {
        return {[this] {
                    auto next = tracers.front();
                    if (tracers.size() > 1) {
                        tracers.pop_front();
                    }
                    return next;
                },
                [this] { ++pauses; }, [this] { ++traps; },
                [this](std::string_view text) { said.emplace_back(text); }};
    }
};

// Three answers of 0 cause three pauses but one message, and 812 then ends the wait with the trap.
TEST(DebuggerBreakTest, TrapsOnlyOnceADebuggerIsAttached) {
    FakeDebugger fake;
    fake.tracers = {0L, 0L, 0L, 812L};
    WaitForDebuggerAndBreak(fake.Calls());
    EXPECT_EQ(fake.traps, 1);
    EXPECT_EQ(fake.pauses, 3);
    ASSERT_EQ(fake.said.size(), 1u);
    // Only the beginning is compared, because the process id that follows differs from run to run.
    EXPECT_EQ(fake.said[0].rfind("Waiting until a debugger is attached to process ", 0), 0u);
}

TEST(DebuggerBreakTest, AnAttachedDebuggerTrapsAtOnce) {
    FakeDebugger fake;
    fake.tracers = {99L};
    WaitForDebuggerAndBreak(fake.Calls());
    EXPECT_EQ(fake.traps, 1);
    EXPECT_EQ(fake.pauses, 0);
    EXPECT_TRUE(fake.said.empty());
}

// The wait begins normally with 0 and the next look fails, so the second message follows the
// waiting one and the loop returns.
TEST(DebuggerBreakTest, AnUnreadableTracerNeverTraps) {
    FakeDebugger fake;
    fake.tracers = {0L, std::nullopt};
    WaitForDebuggerAndBreak(fake.Calls());
    EXPECT_EQ(fake.traps, 0);
    ASSERT_EQ(fake.said.size(), 2u);
    EXPECT_EQ(fake.said[1], "Cannot tell whether a debugger is attached; going on without a breakpoint");
}

}  // namespace
}  // namespace vyr::tool
