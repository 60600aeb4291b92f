#pragma once
// Takes a short-term restore point of every replication every half RPO. Management sets the RPO;
// until the first SetInterval nothing runs. The loop runs as its own root task
// ("short-term-ticker") so that the request that set it cannot stop it; SetInterval and Stop end
// it and wait for its end. Ticks are spaced start to start: a tick that took longer than the
// interval is followed by the next one at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "async/async-mpsc-event.h"
#include "async/async-mutex.h"
#include "async/async-task.h"
#include "async/interruption-context.h"
#include "async/unit.h"

namespace vyr {
class IAsyncTimers;
class IExecutor;
}  // namespace vyr

namespace vyr::guest {

class GuestRestorePointCreator;
class IGuestReplicatorPool;

class GuestShortTermRestorePointTicker {
public:
    // Steady-clock nanoseconds.
    using Clock = std::function<std::uint64_t()>;

    GuestShortTermRestorePointTicker(std::shared_ptr<IGuestReplicatorPool> pool,
                                     std::shared_ptr<GuestRestorePointCreator> creator,
                                     std::shared_ptr<IExecutor> executor, std::shared_ptr<IAsyncTimers> timers,
                                     Clock clock = {});
    // Interrupts a running loop without waiting for it.
    ~GuestShortTermRestorePointTicker();
    GuestShortTermRestorePointTicker(const GuestShortTermRestorePointTicker&) = delete;
    GuestShortTermRestorePointTicker& operator=(const GuestShortTermRestorePointTicker&) = delete;

    // Sets the interval to `rpoMs` / 2 and restarts the loop when that changes it. An RPO that
    // gives no interval (below 2 ms, zero or negative) is refused with an error; the running loop
    // is then left as it was.
    AsyncTask<Unit> SetInterval(std::int64_t rpoMs);
    // Ends the loop, if one runs, and waits for its end. The interval is forgotten: a later
    // SetInterval with any value starts the loop again.
    AsyncTask<Unit> Stop();

private:
    struct Loop {
        InterruptionContextRef interruption;
        std::shared_ptr<AsyncMpscEvent> ended;
    };

    // Sets the loop's ended event when the loop's frame goes, however it goes.
    struct LoopEnd {
        explicit LoopEnd(std::shared_ptr<AsyncMpscEvent> event) noexcept : ended(std::move(event)) {}
        LoopEnd(LoopEnd&&) noexcept = default;
        LoopEnd& operator=(LoopEnd&&) = delete;
        ~LoopEnd() {
            if (ended) {
                ended->Set();
            }
        }
        std::shared_ptr<AsyncMpscEvent> ended;
    };

    static AsyncTask<Unit> Run(LoopEnd end, std::shared_ptr<IGuestReplicatorPool> pool,
                               std::shared_ptr<GuestRestorePointCreator> creator,
                               std::shared_ptr<IAsyncTimers> timers, Clock clock, std::uint64_t intervalMs);
    // Interrupts the running loop and waits for its end; the wait is interruptible.
    AsyncTask<Unit> EndLoop();
    void StartLoop(std::uint64_t intervalMs);

    AsyncMutex mLock;
    std::optional<std::uint64_t> mInterval;  // ms; guarded by mLock, as is mLoop
    std::optional<Loop> mLoop;
    const std::shared_ptr<IGuestReplicatorPool> mPool;
    const std::shared_ptr<GuestRestorePointCreator> mCreator;
    const std::shared_ptr<IExecutor> mExecutor;
    const std::shared_ptr<IAsyncTimers> mTimers;
    const Clock mClock;
};

}  // namespace vyr::guest
