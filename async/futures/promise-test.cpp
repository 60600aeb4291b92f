/*
 * Checks where and when a continuation runs once a core has its result: inside the completing
 * call, later on the core's executor, or with an error when dispatch fails. A promise's core is
 * bound to the future context current at construction, so the tests build promises inside an
 * OnExecutor scope and complete them after leaving it. Record copies what the continuation was
 * given into a Seen, and ManualExecutor holds posted work until RunAll, which lets a test look
 * before and after dispatch. The final test drives the same cores through co_await in a task.
 */
#include "async/futures/promise.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/test-executors.h"

namespace vyr::futures {
namespace {

using detail::Core;
using detail::CoreBase;
using testing::ManualExecutor;

// What a continuation saw.
struct Seen {
    int runs = 0;
    IExecutor* executor = nullptr;
    // Set only together with `failed`; an error other than Interrupt leaves it false.
    bool interrupted = false;
    bool failed = false;
};

// The continuation keeps a reference to `seen`, which must therefore outlive any pending run. A
// null error pointer and a pointer to an empty exception_ptr both count as success.
CoreBase::Continuation Record(Seen& seen) {
    return [&seen](CoreBase*, IExecutor* executor, std::exception_ptr* error) {
        ++seen.runs;
        seen.executor = executor;
        if (error != nullptr && *error) {
            seen.failed = true;
            seen.interrupted = IsInterruption(*error);
        }
    };
}

// Makes `executor` the calling thread's current future context for the scope.
class OnExecutor {
public:
    explicit OnExecutor(std::shared_ptr<IExecutor> executor)
        : mSaved(ExchangeThisFutureContext(MakeFutureContext(std::move(executor), "test", 0, nullptr))) {}
    // Must run on the constructing thread, because the current context is thread-local. Nested
    // scopes have to end in reverse order to restore the right one.
    ~OnExecutor() { ExchangeThisFutureContext(std::move(mSaved)); }

private:
    FutureContextRef mSaved;
};

TEST(FutureCoreTest, ResultBeforeContinuationRunsItInsideTheSetCall) {
    Seen seen;
    auto core = detail::MakeCore<int>(GetDefaultFutureContext(), detail::Result<int>::FromValue(1));
    CoreBase::SetCallback(core.get(), Record(seen));
    EXPECT_EQ(seen.runs, 1);  // no executor: inline

    auto executor = std::make_shared<ManualExecutor>();
    auto other = std::make_shared<ManualExecutor>();
    boost::intrusive_ptr<Core<int>> posted;
    {
        // The core takes its context here, so the scope needs to cover only the construction.
        OnExecutor on(executor);
        posted = detail::MakeCore<int>(GetThisFutureContext(), detail::Result<int>::FromValue(2));
    }
    Seen later;
    {
        // The registering thread now has a different executor, to show that the core's own one
        // decides where the callback goes.
        OnExecutor on(other);
        CoreBase::SetCallback(posted.get(), Record(later));
    }
    EXPECT_EQ(later.runs, 0);  // posted to the core's executor
    EXPECT_EQ(executor->RunAll(), 1);
    EXPECT_EQ(later.runs, 1);
    EXPECT_EQ(later.executor, executor.get());
}

// `runsInsideSet` is the run count right after SetValue and `postedRuns` is what RunAll then
// returns. They add up to 1 in each case, since a continuation runs once.
struct CompleterCase {
    const char* label;
    bool sameExecutor;
    int runsInsideSet;
    int postedRuns;
};

TEST(FutureCoreTest, CompletingThreadDecidesInlineOrPosted) {
    // Completing from the core's own executor runs the continuation inside SetValue, giving 1 then
    // 0. Completing from another executor posts it, giving 0 until RunAll reports 1.
    const CompleterCase cases[] = {{"same executor", true, 1, 0}, {"other executor", false, 0, 1}};
    for (const CompleterCase& c : cases) {
        auto executor = std::make_shared<ManualExecutor>();
        auto other = std::make_shared<ManualExecutor>();
        Seen seen;
        std::unique_ptr<Promise<int>> promise;
        {
            OnExecutor on(executor);
            promise = std::make_unique<Promise<int>>();
        }
        Future<int> future = promise->GetFuture();
        CoreBase::SetCallback(future.Core(), Record(seen));
        promise->SetValue(5, c.sameExecutor ? executor.get() : other.get());
        EXPECT_EQ(seen.runs, c.runsInsideSet) << c.label;
        EXPECT_EQ(executor->RunAll(), c.postedRuns) << c.label;
        EXPECT_EQ(seen.runs, 1) << c.label;
        // SetValue emptied the promise, so the future's reference is what keeps the core alive.
        // Record leaves the result alone, so the 5 is still there to take.
        EXPECT_EQ(future.Core()->GetResult().Take(), 5) << c.label;
    }
}

// Neither core has an executor, yet the nested completion must not run its continuation on the
// spot. It waits until the running one returns, so "second" follows "first ends".
TEST(FutureCoreTest, ContinuationsCompletedFromAContinuationRunAfterIt) {
    std::vector<std::string> order;
    Promise<int> first;
    Promise<int> second;
    Future<int> firstFuture = first.GetFuture();
    Future<int> secondFuture = second.GetFuture();
    CoreBase::SetCallback(secondFuture.Core(), [&](CoreBase*, IExecutor*, std::exception_ptr*) {
        order.push_back("second");
    });
    CoreBase::SetCallback(firstFuture.Core(), [&](CoreBase*, IExecutor*, std::exception_ptr*) {
        order.push_back("first begins");
        second.SetValue(2);
        order.push_back("first ends");
    });
    first.SetValue(1);
    EXPECT_EQ(order, (std::vector<std::string>{"first begins", "first ends", "second"}));
}

TEST(FutureCoreTest, ADroppedDispatchRunsTheContinuationWithInterrupt) {
    // The post is counted but the work is not run by this executor. The continuation must still
    // run once before SetValue returns, with Interrupt as its error and no executor.
    auto refusing = std::make_shared<testing::RefusingExecutor>();
    std::unique_ptr<Promise<int>> promise;
    {
        OnExecutor on(refusing);
        promise = std::make_unique<Promise<int>>();
    }
    Future<int> future = promise->GetFuture();
    Seen seen;
    CoreBase::SetCallback(future.Core(), Record(seen));
    promise->SetValue(3);
    EXPECT_EQ(refusing->posts, 1);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_TRUE(seen.interrupted);
    EXPECT_EQ(seen.executor, nullptr);

    // A posting failure runs it at once with the posting error.
    auto throwing = std::make_shared<testing::ThrowingExecutor>();
    {
        OnExecutor on(throwing);
        promise = std::make_unique<Promise<int>>();
    }
    future = promise->GetFuture();
    Seen failed;
    CoreBase::SetCallback(future.Core(), Record(failed));
    promise->SetValue(4);
    EXPECT_EQ(failed.runs, 1);
    EXPECT_TRUE(failed.failed);
    EXPECT_FALSE(failed.interrupted);
}

TEST(FutureCoreTest, DroppedPromiseCompletesWithInterruptAndLateResultsAreDropped) {
    Future<int> future;
    {
        Promise<int> promise;
        future = promise.GetFuture();
    }
    // Destroying the promise completed the core with Interrupt, and the future's own reference
    // keeps that result readable.
    EXPECT_TRUE(IsInterruption(future.Core()->GetResult().GetException()));
    // A racing completer that comes second changes nothing.
    Core<int>::SetResult(future.Core(), detail::Result<int>::FromValue(9), nullptr, false);
    // With false as its last argument SetResult drops a result for a completed core; with true, as
    // in the death test below, the same call is fatal.
    EXPECT_TRUE(IsInterruption(future.Core()->GetResult().GetException()));
}

// State 3 has a text of its own, while 7 and 0 get the general text with the number appended.
TEST(FutureCoreTest, StateErrorTexts) {
    EXPECT_STREQ(detail::FutureStateErrorText(3),
                 "Unexpected future state: Unable to complete asynchronous operation: the operation has already been "
                 "completed");
    EXPECT_STREQ(detail::FutureStateErrorText(7), "Unexpected future state: Invalid asynchronous operation result: 7");
    EXPECT_STREQ(detail::FutureStateErrorText(0), "Unexpected future state: Invalid asynchronous operation result: 0");
    try {
        // A default-constructed Result is empty, so asking for its exception ends in
        // ThrowNoResult.
        detail::Result<int>().GetException();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "An unexpected error occurred: operation completed with no result");
    }
}

TEST(FutureCoreDeathTest, CompletingTwiceStrictlyIsFatal) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // plain fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto core = detail::MakeCore<int>(GetDefaultFutureContext(), detail::Result<int>::FromValue(1));
            Core<int>::SetResult(core.get(), detail::Result<int>::FromValue(2), nullptr, true);
        },
        "already been completed");
}

TEST(FutureAwaitTest, TaskAwaitsAValueOrTheDroppedPromisesInterrupt) {
    auto executor = std::make_shared<ManualExecutor>();
    auto promise = std::make_unique<Promise<std::string>>();
    auto dropped = std::make_unique<Promise<std::string>>();
    std::vector<std::string> log;
    testing::RunDetached(executor, [&]() -> AsyncTask<Unit> {
        // SetValue empties the promise and GetFuture asserts on an empty one, so the task must
        // reach this call before the test sets the value.
        log.push_back(co_await promise->GetFuture());
        try {
            co_await dropped->GetFuture();
        } catch (const Interrupt&) {
            log.push_back("interrupted");
        }
        // Even a completed future suspends the task, because await_ready returns false; the
        // wake-up then comes through the callback.
        log.push_back(co_await MakeReadyFuture<std::string>("ready"));
    });
    EXPECT_TRUE(log.empty());
    promise->SetValue("events");
    // Takes the task past its first await and on to `dropped->GetFuture()`, which has to happen
    // before `dropped` is reset below.
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"events"}));
    dropped.reset();
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"events", "interrupted", "ready"}));
}

}  // namespace
}  // namespace vyr::futures
