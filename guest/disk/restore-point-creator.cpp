/*
 * Takes a creation through prepare, tag and wait, and keeps one flag per replication that tells a
 * failure which ones are left to undo. CreateRestorePoint owns the lock, the tag and the outer
 * error message; Create runs the steps and the cancellations. The wait is a race of two tasks in
 * one group: WaitAll interrupts the group when its waits end, and TimeoutRestorePoint throws if
 * the limit passes first. Create stores its failure and cancels after the catch block, because a
 * coroutine cannot co_await inside a handler.
 */
#include "guest/disk/restore-point-creator.h"

#include <algorithm>
#include <utility>

#include "async/async-timers.h"
#include "async/interrupt.h"
#include "async/task-group.h"
#include "common/exception.h"
#include "common/generic-errc.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "win-guest/filter/filter-control.h"

namespace vyr::guest {
namespace {

// `done` is set only after the wait returns normally, so a failed or interrupted wait leaves it 0
// and the replication is cancelled.
AsyncTask<Unit> WaitOne(std::shared_ptr<IReplicatorHandle> replicator, std::uint64_t tag, char& done) {
    co_await replicator->WaitRestorePoint(tag);
    done = 1;
}

// The cancellation runs in a context of its own without an interruption context: a creation
// interrupted by the service's stop still undoes what it prepared.
ScheduledTask<Unit> CancelUninterruptible(std::shared_ptr<IReplicatorHandle> replicator, std::uint64_t tag) {
    const AsyncContext& current = AsyncContext::Current();
    return RunInContext(AsyncContext::Create(current, current.name, InterruptionContextRef()),
                        [replicator = std::move(replicator), tag] { return replicator->CancelRestorePoint(tag); });
}

}  // namespace

GuestRestorePointCreator::GuestRestorePointCreator(std::shared_ptr<IFilterControl> filterControl,
                                                   std::shared_ptr<IAsyncTimers> timers)
    : mFilterControl(std::move(filterControl)), mTimers(std::move(timers)) {}

AsyncTask<Unit> GuestRestorePointCreator::CreateRestorePoint(ReplicatorHandles replicators, RestorePoint point,
                                                             std::int64_t timeoutMs) {
    // Checked before the lock, so an empty list fails even while another creation runs, and uses
    // no tag.
    if (replicators.empty()) {
        VYR_THROW("No active replicators found.");
    }
    const std::string text = ToString(point);
    // Held until this coroutine ends, cancellations included: the next creation cannot prepare
    // while a failed one is still being undone.
    AsyncMutex::ScopedLock lock = co_await mLock.Lock();
    std::exception_ptr failure;
    try {
        // Tag 0 is skipped when the counter wraps: after 2^64 - 1 comes 1. A failed creation uses
        // up its tag as well.
        if (++mLastTag == 0) {
            mLastTag = 1;
        }
        // One char per replication rather than a vector<bool>, since each wait task needs a real
        // reference to its own element.
        std::vector<char> done(replicators.size(), 0);
        co_await Create(replicators, point, timeoutMs, mLastTag, done);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        VYR_THROW_WITH_CAUSE(failure, "Failed to create restore point " + text);
    }
}

AsyncTask<Unit> GuestRestorePointCreator::Create(const ReplicatorHandles& replicators, const RestorePoint& point,
                                                 std::int64_t timeoutMs, std::uint64_t tag, std::vector<char>& done) {
    const std::string text = ToString(point);
    std::exception_ptr failure;
    try {
        {
            TaskGroup prepare;
            for (const auto& replicator : replicators) {
                prepare.Launch([replicator, tag, &point] { return replicator->PrepareRestorePoint(tag, point); },
                               "prepare-restore-point");
            }
            // Returns once the preparations are over, so the tag is not sent while a replication
            // is still preparing for it.
            co_await prepare.Wait();
        }
        mFilterControl->SendSyncTag(tag);
        // The time limit starts here, after the tag is sent; time spent preparing does not count
        // against it.
        TaskGroup limited;
        limited.Launch([this, &replicators, tag, &done, limit = limited.Interruption()] {
            return WaitAll(replicators, tag, done, limit);
        }, "wait-restore-points");
        limited.Launch([this, timeoutMs, &text] { return TimeoutRestorePoint(timeoutMs, text); },
                       "restore-point-timeout");
        co_await limited.Wait();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    // Cancels one after the other, skipping finished replications: with flags 1, 1, 0 only the
    // third is cancelled. If preparation or the tag failed, the flags are all 0 and every
    // replication is cancelled.
    for (std::size_t i = 0; i < replicators.size(); ++i) {
        if (done[i] != 0) {
            continue;
        }
        std::exception_ptr cancelFailure;
        try {
            co_await CancelUninterruptible(replicators[i], tag);
        } catch (...) {
            cancelFailure = std::current_exception();
        }
        if (cancelFailure) {
            LogException(GetLoggerFrontend(), kLogError, cancelFailure,
                         "[RestorePoint] Failed to create restore point " + text + " for replicator " +
                             replicators[i]->GetReplicationId());
        }
    }
    // The first failure is reported; failed cancellations have only been logged.
    std::rethrow_exception(failure);
}

AsyncTask<Unit> GuestRestorePointCreator::WaitAll(const ReplicatorHandles& replicators, std::uint64_t tag,
                                                  std::vector<char>& done, InterruptionContextRef limit) {
    std::exception_ptr failure;
    try {
        TaskGroup waits;
        for (std::size_t i = 0; i < replicators.size(); ++i) {
            // The task keeps a reference to this element, so the vector must not be resized while
            // the waits run.
            done[i] = 0;
            waits.Launch([replicator = replicators[i], tag, &flag = done[i]] { return WaitOne(replicator, tag, flag); },
                         "wait-restore-point");
        }
        co_await waits.Wait();
    } catch (...) {
        failure = std::current_exception();
    }
    // Ends the time-out task, whichever way the waits ended.
    limit->Interrupt();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

AsyncTask<Unit> GuestRestorePointCreator::TimeoutRestorePoint(std::int64_t timeoutMs, const std::string& text) {
    const std::unique_ptr<IAsyncTimer> timer = mTimers->Create();
    try {
        // A negative limit becomes 0; cast directly, -1 would be a wait of 2^64 - 1 ms.
        co_await timer->Wait(static_cast<std::uint64_t>(std::max<std::int64_t>(timeoutMs, 0)));
    } catch (const Interrupt&) {
        // An interrupt means the waits ended first or the creation itself was interrupted; neither
        // is a time-out, so the task ends without an error.
        co_return;
    }
    VYR_THROW_SYSTEM(make_error_code(GenericErrc::TimedOut),
                     "Failed to create restore point " + text + ": timeout exceeded");
}

}  // namespace vyr::guest
