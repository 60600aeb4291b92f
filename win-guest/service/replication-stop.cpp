#include "win-guest/service/replication-stop.h"

#include <utility>

#include "guest/disk/replicator-pool.h"
#include "guest/disk/short-term-ticker.h"
#include "guest/disk/transport-replicators.h"

namespace vyr::win_daemon {

void StopReplication(StopSequence& steps, const std::shared_ptr<IExecutor>& executor, ReplicationSlots slots,
                     const StopTaskWait& wait) {
    if (std::shared_ptr<guest::GuestShortTermRestorePointTicker> ticker = std::exchange(slots.ticker, nullptr)) {
        steps.Run(kStopTickerTask, [&] {
            RunStopTask(
                kStopTickerTask, [ticker] { return ticker->Stop(); }, executor, steps.TaskDeadline(),
                steps.GetClock(), wait);
        });
    }
    if (std::shared_ptr<guest::GuestReplicatorPool> pool = std::exchange(slots.pool, nullptr)) {
        steps.Run(kStopReplicatorsTask, [&] {
            RunStopTask(
                kStopReplicatorsTask, [pool] { return pool->Clear(); }, executor, steps.TaskDeadline(),
                steps.GetClock(), wait);
        });
    }
    if (slots.transport) {
        steps.Run("transport-replicators", [&] { slots.transport.reset(); });
    }
}

}  // namespace vyr::win_daemon
