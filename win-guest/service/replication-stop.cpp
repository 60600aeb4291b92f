/*
 * Takes the replication parts out of the service's slots and stops them one after another as named
 * steps. The ticker and the pool are stopped by tasks on the executor, waited for up to the task
 * deadline, while the state write and the transport release run directly inside their steps. How
 * the pool's clearing ended decides whether that separate state write is added.
 */
#include "win-guest/service/replication-stop.h"

#include <utility>

#include "common/exception.h"
#include "guest/disk/replication-storage.h"
#include "guest/disk/replicator-pool.h"
#include "guest/disk/short-term-ticker.h"
#include "guest/disk/transport-replicators.h"

namespace vyr::win_daemon {

void StopReplication(StopSequence& steps, const std::shared_ptr<IExecutor>& executor, ReplicationSlots slots,
                     const StopTaskWait& wait) {
    if (std::shared_ptr<guest::GuestShortTermRestorePointTicker> ticker = std::exchange(slots.ticker, nullptr)) {
        steps.Run(kStopTickerTask, [&] {
            // The task holds its own reference, so a Stop that outlives the deadline still has a
            // live ticker although the slot is already empty.
            RunStopTask(
                kStopTickerTask, [ticker] { return ticker->Stop(); }, executor, steps.TaskDeadline(),
                steps.GetClock(), wait);
        });
    }
    if (std::shared_ptr<guest::GuestReplicatorPool> pool = std::exchange(slots.pool, nullptr)) {
        const std::shared_ptr<guest::ReplicationStorage> storage = pool->Storage();
        bool cleared = false;
        steps.Run(kStopReplicatorsTask, [&] {
            RunStopTask(
                kStopReplicatorsTask, [pool] { return pool->Clear(); }, executor, steps.TaskDeadline(),
                steps.GetClock(), wait);
            // Reached only when RunStopTask returns normally; an exception skips it and so leads
            // to the separate state write.
            cleared = true;
        });
        if (!cleared && storage) {
            // A clearing left behind at the deadline has not written the file: the replications it has
            // stopped so far would lose the states they have just stored.
            steps.Run("write-replication-state", [&] {
                if (!storage->WriteFileIfChanged()) {
                    VYR_THROW("Failed to write the replication state file");
                }
            });
        }
    }
    if (slots.transport) {
        steps.Run("transport-replicators", [&] { slots.transport.reset(); });
    }
}

}  // namespace vyr::win_daemon
