#include "win-guest/service/stop-sequence.h"

#include <algorithm>

#include "async/async-context.h"
#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/text.h"
#include "threading/asio-thread-pool.h"

namespace vyr::win_daemon {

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
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(mDeadline - mClock());
    return std::max(left, std::chrono::milliseconds(0));
}

std::chrono::steady_clock::time_point StopSequence::TaskDeadline() const {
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

bool StopMainThreads(StopSequence& steps, AsioThreadPool& pool, const std::function<void()>& laterSteps,
                     std::chrono::milliseconds margin) {
    steps.Run("main-thread-pool", [&] { pool.StopWithin(steps.Remaining()); });
    laterSteps();
    bool joined = false;
    steps.Run("main-thread-pool-join", [&] {
        joined = pool.JoinWithin(std::max(steps.Remaining(), margin));
        if (!joined) {
            ThrowRuntimeException("Threads of the main I/O context still run a handler past the stop deadline",
                                  VYR_HERE);
        }
    });
    return joined;
}

}  // namespace vyr::win_daemon
