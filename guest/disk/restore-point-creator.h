#pragma once
// Cuts one restore point at a single instant across every replication of the machine: each
// replication prepares the point under a new sync tag, the driver then writes that tag into the
// packet stream of every active volume at once, and the creation waits until every replication
// reports the point created. When anything fails or the time limit passes, the preparation is
// undone on every replication that had not finished.
//
// One creation at a time: a second caller waits (without blocking a thread) for the first to end.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/async-mutex.h"
#include "async/async-task.h"
#include "async/unit.h"
#include "guest/disk/replicator-handle.h"

namespace vyr {
class IAsyncTimers;
}  // namespace vyr

namespace vyr::guest {

class IFilterControl;

class GuestRestorePointCreator {
public:
    // The time limit both callers give a creation, from the sent tag to the last replication.
    static constexpr std::int64_t kTimeoutMs = 2000;

    GuestRestorePointCreator(std::shared_ptr<IFilterControl> filterControl, std::shared_ptr<IAsyncTimers> timers);
    GuestRestorePointCreator(const GuestRestorePointCreator&) = delete;
    GuestRestorePointCreator& operator=(const GuestRestorePointCreator&) = delete;

    // Completes when `point` exists on every one of `replicators`. An empty list fails at once with
    // "No active replicators found."; any other failure is "Failed to create restore point <point>"
    // with the first cause nested (a time-out: the generic timed_out error "... : timeout
    // exceeded"). Replications whose point was created before a failure keep it.
    AsyncTask<Unit> CreateRestorePoint(ReplicatorHandles replicators, RestorePoint point, std::int64_t timeoutMs);

private:
    AsyncTask<Unit> Create(const ReplicatorHandles& replicators, const RestorePoint& point, std::int64_t timeoutMs,
                           std::uint64_t tag, std::vector<char>& done);
    AsyncTask<Unit> WaitAll(const ReplicatorHandles& replicators, std::uint64_t tag, std::vector<char>& done,
                            InterruptionContextRef limit);
    AsyncTask<Unit> TimeoutRestorePoint(std::int64_t timeoutMs, const std::string& text);

    AsyncMutex mLock;
    std::uint64_t mLastTag = 0;  // guarded by mLock
    const std::shared_ptr<IFilterControl> mFilterControl;
    const std::shared_ptr<IAsyncTimers> mTimers;
};

}  // namespace vyr::guest
