/*
 * Takes a shutdown through its steps without letting one failure or one stuck thread hold up the
 * rest. StopSequence::Run turns an exception into a recorded failure, and Finish raises what was
 * recorded as one error. StopMainThreads stops the main pool first, runs the caller's steps, and
 * leaves the joins gathered in ThreadJoins for last; what an unfinished join holds goes to
 * KeepUntilExit. The step count and failure list have no lock, so steps must not run concurrently.
 */
#include "win-guest/service/stop-sequence.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "async/async-context.h"
#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/text.h"
#include "threading/asio-thread-pool.h"

namespace vyr::win_daemon {

// The deadline is computed by calling mClock, which works because mClock is declared before
// mDeadline and so is initialized first.
StopSequence::StopSequence(std::chrono::milliseconds budget, Clock clock)
    : mClock(std::move(clock)), mDeadline(mClock() + budget) {}

void StopSequence::Run(std::string_view name, const std::function<void()>& step) {
    ++mStepCount;
    try {
        step();
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        LogException(GetLoggerFrontend(), error, "[GuestService::Stop] Step '" + std::string(name) + "' failed");
        mFailures.emplace_back(std::string(name), error);
    }
}

std::chrono::milliseconds StopSequence::Remaining() const {
    // Rounding up keeps DeadlinePassed false until the deadline is reached: 0.4 ms left gives 1
    // ms, where truncation would give 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(mDeadline - mClock());
    return std::max(left, std::chrono::milliseconds(0));
}

std::chrono::steady_clock::time_point StopSequence::TaskDeadline() const {
    // With a 30 s budget, 10 s in the sequence's deadline wins (20 s away against 5 s); 29 s in,
    // it is 1 s away and the minimum wins.
    return std::max(mDeadline, mClock() + kStopTaskMinimum);
}

std::vector<std::string> StopSequence::FailedSteps() const {
    std::vector<std::string> names;
    for (const auto& failure : mFailures) {
        names.push_back(failure.first);
    }
    return names;
}

void StopSequence::Finish() const {
    if (mFailures.empty()) {
        return;
    }
    std::string names;
    for (const auto& failure : mFailures) {
        names += (names.empty() ? "" : ", ") + failure.first;
    }
    ThrowRuntimeExceptionWithCause(mFailures.front().second,
                                   "Failed to stop " + std::to_string(mFailures.size()) + " of " +
                                       std::to_string(mStepCount) + " step(s): " + names,
                                   VYR_HERE);
}

bool WaitForStopTask(std::future<void>& done, std::chrono::milliseconds slice) {
    return done.wait_for(slice) == std::future_status::ready;
}

void RunStopTask(std::string_view name, std::function<AsyncTask<Unit>()> operation,
                 std::shared_ptr<IExecutor> executor, std::chrono::steady_clock::time_point deadline,
                 const StopSequence::Clock& clock, const StopTaskWait& wait, std::chrono::milliseconds slice) {
    // Shared with the task, which may outlive this wait once the deadline has passed.
    auto outcome = std::make_shared<std::promise<void>>();
    std::future<void> done = outcome->get_future();
    LaunchDetached(MakeTaskContext(std::move(executor), name),
                   [operation = std::move(operation), outcome]() -> AsyncTask<Unit> {
                       try {
                           co_await operation();
                           outcome->set_value();
                       } catch (...) {
                           outcome->set_exception(std::current_exception());
                       }
                       co_return;
                   });
    // A deadline 12 s away with 5 s slices gives waits of 5, 5 and 2 s, then a poll with 0, so
    // that a result already there is still taken before the timeout is thrown.
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock());
        if (left.count() <= 0) {
            if (wait(done, std::chrono::milliseconds(0))) {
                break;
            }
            ThrowRuntimeException("Task " + std::string(name) + " did not finish before the stop deadline",
                                  VYR_HERE);
        }
        if (wait(done, std::min(slice, left))) {
            break;
        }
        GetLoggerFrontend().LogFormat(kLogInfo, "Waiting for task %1%...", name);
    }
    done.get();
}

void KeepUntilExit(std::shared_ptr<void> object) {
    static std::mutex mutex;
    // The vector is allocated and never deleted, because a plain static one would be destroyed at
    // exit and release its objects while threads may still use them.
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    std::lock_guard lock(mutex);
    kept->push_back(std::move(object));
}

void ThreadJoins::Add(std::string step, std::string threads, Join join, std::shared_ptr<void> keep) {
    mEntries.push_back({std::move(step), std::move(threads), std::move(join), std::move(keep)});
}

bool ThreadJoins::Run(StopSequence& steps) {
    const StopSequence::Clock& clock = steps.GetClock();
    // The joins share one end point, so a slow one shortens the next: with 1 s left and a 2 s
    // margin, a first join of 1.5 s leaves 0.5 s for the second. Once it has passed, a join gets a
    // bound of 0.
    const auto until = clock() + std::max(steps.Remaining(), mMargin);
    bool all = true;
    for (Entry& entry : mEntries) {
        steps.Run(entry.step, [&] {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock());
            bool ended = false;
            std::exception_ptr joinError;
            try {
                ended = entry.join(std::max(left, std::chrono::milliseconds(0)));
            } catch (...) {
                // A join that failed has not seen the threads end: they count as still running.
                joinError = std::current_exception();
            }
            if (ended) {
                entry.keep.reset();
                return;
            }
            // The flag and the hand-over must come before the throws below: steps.Run swallows the
            // exception, and mEntries.clear() would then destroy what the threads may still use.
            all = false;
            if (entry.keep) {
                KeepUntilExit(std::move(entry.keep));
            }
            if (joinError) {
                std::rethrow_exception(joinError);
            }
            ThrowRuntimeException("Threads of " + entry.threads + " still run a handler past the stop deadline",
                                  VYR_HERE);
        });
    }
    mEntries.clear();
    return all;
}

bool StopMainThreads(StopSequence& steps, AsioThreadPool& pool, ThreadJoins& joins,
                     const std::function<void()>& laterSteps) {
    steps.Run("main-thread-pool", [&] { pool.StopWithin(steps.Remaining()); });
    joins.Add("main-thread-pool-join", "the main I/O context",
              [&pool](std::chrono::milliseconds bound) { return pool.JoinWithin(bound); });
    // Called outside steps.Run, so an exception leaving laterSteps would skip the joins; its work
    // has to be wrapped in steps of its own.
    laterSteps();
    return joins.Run(steps);
}

bool StopMainThreads(StopSequence& steps, AsioThreadPool& pool, const std::function<void()>& laterSteps,
                     std::chrono::milliseconds margin) {
    ThreadJoins joins(margin);
    return StopMainThreads(steps, pool, joins, laterSteps);
}

}  // namespace vyr::win_daemon
