#pragma once
// The guest service's stop as a sequence of named steps under one deadline. Every step runs, also
// after an earlier one failed: each failure is logged when it happens and all of them are reported
// together at the end, so that a failing step never keeps the later ones (the replicators saving
// their state among them) from running. The deadline bounds the waits the service controls (a stop
// task, the management server's stop); once it has passed those waits end at once and the
// remaining steps still run.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/async-task.h"
#include "async/unit.h"
#include "threading/executor.h"

namespace vyr {
class AsioThreadPool;
}  // namespace vyr

namespace vyr::win_daemon {

// However late in the stop a stop task starts, it may run this long: the replicators save their state
// in it, which the deadline must not cut short.
inline constexpr std::chrono::milliseconds kStopTaskMinimum{5000};

class StopSequence {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    StopSequence(std::chrono::milliseconds budget, Clock clock = &std::chrono::steady_clock::now);

    // Runs `step`. An exception is logged at ERROR ("[GuestService::Stop] Step '<name>' failed:"
    // with its chain) and kept; the call returns normally.
    void Run(std::string_view name, const std::function<void()>& step);

    std::chrono::steady_clock::time_point Deadline() const { return mDeadline; }
    // The deadline of a stop task starting now: the sequence's deadline, but never less than
    // kStopTaskMinimum from now.
    std::chrono::steady_clock::time_point TaskDeadline() const;
    // The time left, 0 once the deadline has passed.
    std::chrono::milliseconds Remaining() const;
    bool DeadlinePassed() const { return Remaining().count() == 0; }
    const Clock& GetClock() const { return mClock; }

    // The names of the failed steps, in order.
    std::vector<std::string> FailedSteps() const;
    // Throws RuntimeException "Failed to stop <n> of <m> step(s): <names joined by ", ">", with the
    // first failure nested, when a step failed; otherwise returns.
    void Finish() const;

private:
    const Clock mClock;
    const std::chrono::steady_clock::time_point mDeadline;
    std::size_t mStepCount = 0;
    std::vector<std::pair<std::string, std::exception_ptr>> mFailures;
};

// One wait of a stop task: true when the future became ready within `slice`.
using StopTaskWait = std::function<bool(std::future<void>& done, std::chrono::milliseconds slice)>;
// The real wait: std::future::wait_for.
bool WaitForStopTask(std::future<void>& done, std::chrono::milliseconds slice);

inline constexpr std::chrono::milliseconds kStopTaskSlice{5000};

// Runs `operation` as the task `name` on `executor` and waits for it in slices of `slice`, logging
// "Waiting for task <name>..." at INFO after each slice without a result. Rethrows the task's
// exception. Once `deadline` (by `clock`) has passed without a result it stops waiting and throws
// RuntimeException "Task <name> did not finish before the stop deadline"; the task goes on alone.
void RunStopTask(std::string_view name, std::function<AsyncTask<Unit>()> operation,
                 std::shared_ptr<IExecutor> executor, std::chrono::steady_clock::time_point deadline,
                 const StopSequence::Clock& clock, const StopTaskWait& wait = &WaitForStopTask,
                 std::chrono::milliseconds slice = kStopTaskSlice);

// How long the threads of the main I/O context still get, past the stop's deadline, to leave the
// handlers they run once the context has been stopped.
inline constexpr std::chrono::milliseconds kMainThreadsJoinMargin{2000};

// Keeps `object` until the process ends, never destroying it: for what a thread left running may still
// use. Reachable from a static, so a leak checker does not count it.
void KeepUntilExit(std::shared_ptr<void> object);

// The joins of thread pools whose stop step could not wait for every thread, run together as the last
// steps of the stop: all of them within the time left or `margin` past now, whichever is longer. A join
// that does not end fails its step; what it keeps (the pool, or whatever its threads use) is then kept
// until the process ends instead of being destroyed.
class ThreadJoins {
public:
    // Waits up to the bound for the pool's threads and joins them; true once all have been joined.
    using Join = std::function<bool(std::chrono::milliseconds bound)>;

    explicit ThreadJoins(std::chrono::milliseconds margin = kMainThreadsJoinMargin) : mMargin(margin) {}

    // `step` is the step's name; `threads` names the threads in the failure ("Threads of <threads> still run
    // a handler past the stop deadline"); `keep`, if any, is released once the join has ended and kept for
    // ever when it has not.
    void Add(std::string step, std::string threads, Join join, std::shared_ptr<void> keep = nullptr);
    // Runs the joins as steps of `steps`, in the order they were added. Returns whether every thread has
    // been joined.
    bool Run(StopSequence& steps);

private:
    struct Entry {
        std::string step;
        std::string threads;
        Join join;
        std::shared_ptr<void> keep;
    };
    const std::chrono::milliseconds mMargin;
    std::vector<Entry> mEntries;
};

// Stops `pool` (an AsioThreadPool or a ThreadPoolExecutor) as the step `step`: a bounded stop within the
// time left. Returns whether the stop ended within that bound; when it did not, the pool moves out of
// `pool` into the join "<step>-join" added to `joins`, so that whoever held it can no longer destroy it
// while a thread of it may still run.
template <class Pool>
bool StopPoolWithin(StopSequence& steps, std::string_view step, std::string threads, std::shared_ptr<Pool>& pool,
                    ThreadJoins& joins) {
    bool ended = false;
    steps.Run(step, [&] {
        ended = pool->StopWithin(steps.Remaining());
        if (!ended) {
            Pool* left = pool.get();
            joins.Add(
                std::string(step) + "-join", std::move(threads),
                [left](std::chrono::milliseconds bound) { return left->JoinWithin(bound); }, std::move(pool));
        }
    });
    return ended;
}

// The main I/O context's part of the stop, as steps of `steps`: "main-thread-pool" lets the pool's threads
// run out of work within the time left and stops the context at the deadline (what is still queued then
// is not run); `laterSteps` then runs the steps that do not need that context; last,
// "main-thread-pool-join" joins the threads still inside a handler, waiting up to the time left or
// `margin`, whichever is longer. A thread that has not ended by then fails that step and is left running:
// the function then returns false, and from there on nothing that thread's handler may use can be
// destroyed, the pool included. Returns true once every thread has been joined.
bool StopMainThreads(StopSequence& steps, AsioThreadPool& pool, const std::function<void()>& laterSteps,
                     std::chrono::milliseconds margin = kMainThreadsJoinMargin);
// The same, with the main pool's join added to `joins` after what it holds, and then the joins `laterSteps`
// add: all of them run last, within the margin `joins` was made with. Returns true once every thread of
// them all has been joined.
bool StopMainThreads(StopSequence& steps, AsioThreadPool& pool, ThreadJoins& joins,
                     const std::function<void()>& laterSteps);

}  // namespace vyr::win_daemon
