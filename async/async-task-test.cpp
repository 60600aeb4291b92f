/*
 * Checks how tasks start, pass on results and errors, switch executors and report failures, and
 * how a generator function answers its calls. A ManualExecutor keeps work on the test thread, so
 * outcomes captured by reference can be compared after the run. The context-switch test adds a
 * one-thread pool and must keep draining its home executor while it waits. Tests that count log
 * lines clear the captured log first.
 */
#include "async/async-task.h"

#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "async/async-gen-function.h"
#include "async/interrupt.h"
#include "async/test-executors.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-thread-pool.h"
#include "threading/test-log-capture.h"
#include "threading/test-wait.h"

namespace vyr {
namespace {

using testing::ManualExecutor;
using testing::RunDetached;

AsyncTask<int> Answer(int value) { co_return value; }

// The co_return after the throw is not reached, but it makes the function a coroutine: the
// exception is stored in the promise and rethrown at the co_await, not at the call.
AsyncTask<int> Failing() {
    throw std::out_of_range("bad index");
    co_return 0;
}

// The same for a Unit task, whose result storage is a separate specialization holding only an
// exception pointer.
AsyncTask<Unit> FailingUnit() {
    throw std::invalid_argument("bad argument");
    co_return;
}

AsyncTask<Unit> Nothing() { co_return; }

// The exception comes from the promise's constructor, which asks for the current context, so the
// plain call already fails without any co_await.
TEST(AsyncTaskTest, CreatingATaskOutsideATaskThrows) {
    try {
        auto task = Answer(1);
        FAIL() << "created outside a task";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "An unexpected error occurred: no task context found");
    }
}

TEST(AsyncTaskTest, ResultsAndErrorsReachTheAwaiterOnTheSameThread) {
    auto executor = std::make_shared<ManualExecutor>();
    std::optional<int> value;
    std::string valueError;
    std::string unitError;
    bool unitOk = false;
    std::thread::id bodyThread;
    RunDetached(executor, [&]() -> AsyncTask<Unit> {
        // Counted inside the body, so the post that started the task itself is not part of the
        // comparison.
        const std::size_t postsBefore = executor->PostCount();
        value = co_await Answer(42);
        // No detour through the executor for a task of the same context.
        EXPECT_EQ(executor->PostCount(), postsBefore);
        try {
            co_await Failing();
        } catch (const std::out_of_range& e) {
            valueError = e.what();
        }
        try {
            co_await FailingUnit();
        } catch (const std::invalid_argument& e) {
            unitError = e.what();
        }
        // Covers the success path of a Unit task: with no stored exception the co_await returns
        // normally and unitOk is reached.
        co_await Nothing();
        unitOk = true;
        bodyThread = std::this_thread::get_id();
    });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(valueError, "bad index");
    EXPECT_EQ(unitError, "bad argument");
    EXPECT_TRUE(unitOk);
    EXPECT_EQ(bodyThread, std::this_thread::get_id());
}

TEST(AsyncTaskTest, ContextIdsWrapAndKeepOnlyTheDirectParent) {
    auto executor = std::make_shared<ManualExecutor>();
    // The next number is 0x1FFFFFF, the largest that fits in 25 bits; the one after it wraps to 1.
    detail::SetTaskCounterForTesting(0x1FFFFFE);
    AsyncContextPtr last = MakeTaskContext(executor, "last");
    AsyncContextPtr wrapped = MakeTaskContext(executor, "wrapped");
    EXPECT_EQ(last->id, 0x1FFFFFFu);
    EXPECT_EQ(wrapped->id, 1u);  // never 0

    detail::SetTaskCounterForTesting(99);
    AsyncContextPtr root = MakeTaskContext(executor, "root");                    // own 100
    AsyncContextPtr child = AsyncContext::Create(*root, "child", nullptr);       // own 101
    AsyncContextPtr grandchild = AsyncContext::Create(*child, "grand", nullptr);  // own 102
    EXPECT_EQ(root->id, 100u);
    // The parent's own number sits above the low 25 bits. The grandchild carries 101 from its
    // direct parent, and the root's 100 is gone. Both parent numbers are below 128, so the shift
    // loses nothing in 32 bits.
    EXPECT_EQ(child->id, (100u << 25) | 101u);
    EXPECT_EQ(grandchild->id, (101u << 25) | 102u);
    // Create is given no executor; the executor reaches the grandchild through its parents.
    EXPECT_EQ(grandchild->executor, executor);
}

// One executor that does not run its posts, with the number of log lines expected for each kind of
// message.
struct DroppedCase {
    const char* label;
    std::shared_ptr<IExecutor> executor;
    std::size_t resumeInlineLines;
    std::size_t scheduleFailedLines;
};

// A resumption the executor does not run still happens once, inline and interrupted.
TEST(AsyncTaskTest, DroppedOrFailedPostsResumeTheTaskInlineInterrupted) {
    // A refused post logs only the inline resumption, while a throwing one also logs the
    // scheduling failure.
    const DroppedCase cases[] = {
        {"refused", std::make_shared<testing::RefusingExecutor>(), 1, 0},
        {"throwing", std::make_shared<testing::ThrowingExecutor>(), 1, 1},
    };
    for (const DroppedCase& c : cases) {
        testing::ClearLog();
        AsyncContextPtr context = MakeTaskContext(c.executor, "dropped-task");
        // Taken before the context is moved into the task, because the body still needs to query
        // the interruption through it.
        InterruptionContextRef interruption = context->interruption;
        int resumed = 0;
        bool interruptedWhenResumed = false;
        std::vector<std::string> order;
        LaunchDetached(std::move(context), [&]() -> AsyncTask<Unit> {
            ++resumed;
            interruptedWhenResumed = interruption->IsInterrupted();
            order.push_back("resumed");
            co_return;
        });
        order.push_back("launched");
        // Nothing drains an executor between the launch and this check, so a count of 1 means that
        // the body ran inside LaunchDetached, and only once.
        EXPECT_EQ(resumed, 1) << c.label;
        EXPECT_TRUE(interruptedWhenResumed) << c.label;
        EXPECT_EQ(testing::LogLines(0, "[AsyncTask] Failed to resume task 'dropped-task' (").size(),
                  c.resumeInlineLines)
            << c.label;
        const auto failed = testing::LogLines(0, "[AsyncTask] Failed to schedule task 'dropped-task' (");
        EXPECT_EQ(failed.size(), c.scheduleFailedLines) << c.label;
        if (c.scheduleFailedLines != 0) {
            // The inline resumption came first, then the scheduling failure with its chain.
            const auto lines = testing::CapturedLog().Texts();
            // lines.size() stands for "not found". If the resume line is missing, resumeAt stays
            // at that value and the EXPECT_LT below fails, since failAt can't be larger.
            std::size_t resumeAt = lines.size();
            std::size_t failAt = lines.size();
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].find("Failed to resume task") != std::string::npos && resumeAt == lines.size()) {
                    resumeAt = i;
                }
                if (lines[i].find("Failed to schedule task") != std::string::npos) {
                    failAt = i;
                }
            }
            EXPECT_LT(resumeAt, failAt);
            EXPECT_EQ(testing::LogLines(0, "queue closed").size() >= 1u, true);
        }
    }
}

TEST(AsyncTaskTest, DetachedTaskErrorsAreLoggedUnlessCancelled) {
    auto executor = std::make_shared<ManualExecutor>();
    testing::ClearLog();
    AsyncContextPtr cancelled = MakeTaskContext(executor, "cancelled-task");
    // Interrupted before the launch, so the Interrupt thrown by the body counts as the
    // cancellation of this task and is not logged.
    cancelled->interruption->Interrupt();
    LaunchDetached(std::move(cancelled), []() -> AsyncTask<Unit> {
        ThrowInterrupt();
        co_return;
    });
    // The body runs here; without this step the empty log would prove nothing about the error.
    executor->RunAll();
    EXPECT_TRUE(testing::CapturedLog().Lines().empty());

    // An Interrupt of a task nobody interrupted is an error like any other.
    RunDetached(executor, []() -> AsyncTask<Unit> {
        ThrowInterrupt();
        co_return;
    }, "stray-interrupt");
    RunDetached(executor, []() -> AsyncTask<Unit> {
        throw std::runtime_error("disk on fire");
        co_return;
    }, "failing-task");
    // The log was cleared only once, before the cancelled task, so the task names in the patterns
    // tell the entries apart.
    EXPECT_EQ(testing::LogLines(1, "Unhandled error in task 'stray-interrupt':").size(), 1u);
    EXPECT_EQ(testing::LogLines(1, "Unhandled error in task 'failing-task':").size(), 1u);
    EXPECT_EQ(testing::LogLines(1, "disk on fire").size(), 1u);
}

// The outer task runs on the test thread through home, the inner one on the pool's single thread
// through other. Comparing thread ids on both sides of the co_await shows that the switch goes
// both ways.
TEST(AsyncTaskTest, TaskWithItsOwnContextRunsOnItsExecutorAndHandsBack) {
    auto service = std::make_shared<AsioService>();
    AsioThreadPool pool(service, 1);
    auto other = std::make_shared<AsioServiceExecutor>(service);
    auto home = std::make_shared<ManualExecutor>();
    std::thread::id innerThread;
    std::thread::id afterThread;
    std::string innerName;
    int value = 0;
    std::atomic<bool> done{false};
    LaunchDetached(MakeTaskContext(home, "home"), [&]() -> AsyncTask<Unit> {
        AsyncContext& self = AsyncContext::Current();
        // A separate root context that shares the caller's interruption, so interrupting the outer
        // task reaches the inner one as well.
        AsyncContextPtr own = AsyncContext::CreateRoot(other, "elsewhere", self.interruption);
        value = co_await RunInContext(std::move(own), [&]() -> AsyncTask<int> {
            innerThread = std::this_thread::get_id();
            // Kept as a copy, because the inner context is owned by the awaited frame, which is
            // destroyed when the co_await returns.
            innerName = std::string(AsyncContext::Current().name);
            co_return 7;
        });
        afterThread = std::this_thread::get_id();
        // Set last, so that once the wait sees it, the values compared below have been written.
        done = true;
    });
    // The pool thread only schedules the continuation on home. This thread has to keep running
    // home's work while it waits, or the outer task would not continue.
    ASSERT_TRUE(testing::SpinUntil([&] { return done.load(); }, [&] { home->RunAll(); }))
        << "the task did not come back from the other context";
    EXPECT_EQ(value, 7);
    EXPECT_EQ(innerName, "elsewhere");
    EXPECT_NE(innerThread, std::this_thread::get_id());
    EXPECT_EQ(afterThread, std::this_thread::get_id());
    other.reset();
    pool.Stop();
}

// The arguments of the first call arrive through AsyncGenArgs, those of each later call as the
// result of co_yield. Zero ends the generator and a negative value makes it throw.
AsyncGenFunction<int(int)> Doubler() {
    auto [x] = co_await AsyncGenArgs{};
    for (;;) {
        if (x < 0) {
            throw std::domain_error("negative");
        }
        if (x == 0) {
            co_return;
        }
        auto [next] = co_yield x * 2;
        x = next;
    }
}

TEST(AsyncGenFunctionTest, AnswersEachCallThenEndsOrFails) {
    auto executor = std::make_shared<ManualExecutor>();
    std::vector<std::optional<int>> answers;
    std::string failure;
    RunDetached(executor, [&]() -> AsyncTask<Unit> {
        auto gen = Doubler();
        // The first call sets x to 1 and yields 2; the second resumes at the co_yield with next =
        // 5 and yields 10.
        answers.push_back(co_await gen(1));
        answers.push_back(co_await gen(5));
        answers.push_back(co_await gen(0));  // ends
        answers.push_back(co_await gen(3));  // ended: stays empty
        // A new generator is needed, since the first has ended and would answer with an empty
        // value instead of running the body.
        auto failing = Doubler();
        answers.push_back(co_await failing(2));
        try {
            // Resumes the loop with x = -1; the exception leaves the generator's body and reaches
            // the awaiter of this call.
            co_await failing(-1);
        } catch (const std::domain_error& e) {
            failure = e.what();
        }
    });
    // Five answers for six calls: the failing call throws before anything can be pushed.
    EXPECT_EQ(answers, (std::vector<std::optional<int>>{2, 10, std::nullopt, std::nullopt, 4}));
    EXPECT_EQ(failure, "negative");
}

}  // namespace
}  // namespace vyr
