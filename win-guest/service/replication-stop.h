#pragma once
// The replication side of the service's stop: the short-term ticker first, so that no restore point
// is cut while the replications go, then the replicator pool, whose clearing stops every replication,
// keeps each one's volume states and writes the state file, and last the transport replicators they
// ran on. Each part leaves its slot when its step begins and is released when the step ends, failed
// or not; a failing step never keeps the later ones from running.
#include <memory>

#include "win-guest/service/stop-sequence.h"

namespace vyr {
class IExecutor;
}  // namespace vyr

namespace vyr::guest {
class GuestReplicatorPool;
class GuestShortTermRestorePointTicker;
class TransportReplicators;
}  // namespace vyr::guest

namespace vyr::win_daemon {

// The stop tasks' names.
inline constexpr char kStopTickerTask[] = "stop-short-term-ticker";
inline constexpr char kStopReplicatorsTask[] = "stop-replicators";

// The parts, each in the service's own slot; StopReplication empties the slots.
struct ReplicationSlots {
    std::shared_ptr<guest::GuestShortTermRestorePointTicker>& ticker;
    std::shared_ptr<guest::GuestReplicatorPool>& pool;
    std::shared_ptr<guest::TransportReplicators>& transport;
};

// Adds to `steps`: the ticker's Stop as the task "stop-short-term-ticker" and the pool's Clear as
// "stop-replicators", both run on `executor` with the stop's task deadline (`wait` waits for them),
// then the release of the transport replicators. An empty slot's step is left out. A clearing left
// behind at the deadline is followed by a write of the state file with what it has stored so far.
void StopReplication(StopSequence& steps, const std::shared_ptr<IExecutor>& executor, ReplicationSlots slots,
                     const StopTaskWait& wait = &WaitForStopTask);

}  // namespace vyr::win_daemon
