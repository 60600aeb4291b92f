/*
 * Runs a background loop that asks the creator for a short-term restore point of the replicators
 * the pool returns, at an interval of half the RPO. SetInterval and Stop take the same mutex and
 * go through EndLoop, so one loop is interrupted and has ended before another is started.
 * StartLoop hands the loop copies of what it needs, and the two sides share only an interruption
 * context and an ended event. Run waits, takes a restore point, logs a failure and goes on until
 * that context is interrupted.
 */
#include "guest/disk/short-term-ticker.h"

#include <chrono>
#include <string>
#include <utility>

#include "async/async-context.h"
#include "async/async-timers.h"
#include "async/interrupt.h"
#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/management-error-category.h"
#include "guest/disk/replicator-handle.h"
#include "guest/disk/restore-point-creator.h"

namespace vyr::guest {
namespace {

// "Replication is stopped": a replication that is not running refuses restore points.
constexpr std::uint32_t kReplicationStoppedCode = 0xF000000A;
constexpr std::uint64_t kNsPerMs = 1'000'000;

// The steady clock does not follow changes of the wall clock, so the difference of two readings in
// Run cannot be negative and wrap around as an unsigned number.
std::uint64_t SteadyNowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A stopped replication, or the loop's own end, is routine; anything else is an error.
std::int32_t FailureLevel(const std::exception_ptr& failure, bool interrupted) {
    // The code is looked up inside the exception and compared as a whole error_code, so the same
    // number from another error category does not count as a stopped replication.
    std::optional<std::error_code> code;
    if (FindSystemErrorCode(failure, code) && *code == MakeErrorCode(kReplicationStoppedCode)) {
        return kLogVerbose;
    }
    // Both conditions are needed: an Interrupt that arrives while the loop itself was not
    // interrupted came from somewhere else and is logged as an error.
    if (interrupted && IsInterrupt(failure)) {
        return kLogVerbose;
    }
    return kLogError;
}

}  // namespace

// Nothing is started here. An empty `clock`, the default argument, is replaced by the steady
// clock, so Run can call it without a check.
GuestShortTermRestorePointTicker::GuestShortTermRestorePointTicker(std::shared_ptr<IGuestReplicatorPool> pool,
                                                                   std::shared_ptr<GuestRestorePointCreator> creator,
                                                                   std::shared_ptr<IExecutor> executor,
                                                                   std::shared_ptr<IAsyncTimers> timers, Clock clock)
    : mPool(std::move(pool)),
      mCreator(std::move(creator)),
      mExecutor(std::move(executor)),
      mTimers(std::move(timers)),
      mClock(clock ? std::move(clock) : Clock(&SteadyNowNs)) {}

GuestShortTermRestorePointTicker::~GuestShortTermRestorePointTicker() {
    // Not waiting is possible because Run is static and owns its copies of the pool, creator,
    // timers and clock: the loop may finish its current step after this object is gone.
    if (mLoop) {
        mLoop->interruption->Interrupt();
    }
}

AsyncTask<Unit> GuestShortTermRestorePointTicker::SetInterval(std::int64_t rpoMs) {
    // Half of an RPO below 2 ms is no interval at all: ticks would follow one another without
    // a pause and hold the creator for good.
    if (rpoMs < 2) {
        VYR_THROW("Invalid RPO " + std::to_string(rpoMs) +
                  " ms: short-term restore points need an RPO of at least 2 ms");
    }
    // Integer division drops the odd millisecond: 5000 gives 2500, 5001 gives 2500 too, and the
    // smallest accepted RPO, 2, gives 1.
    const std::uint64_t interval = static_cast<std::uint64_t>(rpoMs / 2);
    // Held until the new loop is started, across the wait in EndLoop, so that two concurrent
    // callers cannot each start a loop.
    const AsyncMutex::ScopedLock lock = co_await mLock.Lock();
    // The halved values are compared, so going from 5000 to 5001 leaves the loop and the rhythm of
    // its ticks untouched.
    if (mInterval == interval) {
        co_return;
    }
    LoggerFrontendBase& log = GetLoggerFrontend();
    if (mInterval) {
        log.LogFormat(kLogInfo, "[ShortTermTicker] Changing interval from %1%ms to %2%ms", *mInterval, interval);
    } else {
        log.LogFormat(kLogInfo, "[ShortTermTicker] Setting interval to %1%ms", interval);
    }
    // The old loop must be gone before the new one starts, or both could ask the creator for
    // restore points at the same time.
    co_await EndLoop();
    mInterval = interval;
    StartLoop(interval);
}

AsyncTask<Unit> GuestShortTermRestorePointTicker::Stop() {
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.Write(kLogInfo, "[ShortTermTicker] Stopping...");
    const AsyncMutex::ScopedLock lock = co_await mLock.Lock();
    co_await EndLoop();
    // Forgotten, so that setting the same RPO again starts a new loop.
    mInterval.reset();
    log.Write(kLogInfo, "[ShortTermTicker] Stopped.");
}

// The caller must hold mLock, since mLoop is read before the wait and reset after it.
AsyncTask<Unit> GuestShortTermRestorePointTicker::EndLoop() {
    if (!mLoop) {
        co_return;
    }
    // The interruption has to come first: Run has no other way out, so a wait without it would not
    // end. mLoop is reset only after the event, so a wait that throws leaves the loop on record
    // for the next call.
    mLoop->interruption->Interrupt();
    co_await *mLoop->ended;
    mLoop.reset();
}

// The caller must hold mLock and have ended the previous loop, because mLoop is overwritten.
void GuestShortTermRestorePointTicker::StartLoop(std::uint64_t intervalMs) {
    Loop loop{futures::detail::MakeInterruptionContext(), std::make_shared<AsyncMpscEvent>()};
    AsyncContextPtr context = AsyncContext::CreateRoot(mExecutor, "short-term-ticker", loop.interruption);
    // LoopEnd moves from the lambda into a parameter of Run and so lives in the coroutine frame.
    // The moved-from objects hold a null pointer and set nothing; only the last holder sets the
    // event, even when the lambda is destroyed without being called.
    LaunchDetached(std::move(context), [end = LoopEnd(loop.ended), pool = mPool, creator = mCreator,
                                        timers = mTimers, clock = mClock, intervalMs]() mutable {
        return Run(std::move(end), std::move(pool), std::move(creator), std::move(timers), std::move(clock),
                   intervalMs);
    });
    mLoop = std::move(loop);
}

AsyncTask<Unit> GuestShortTermRestorePointTicker::Run(LoopEnd /*end*/, std::shared_ptr<IGuestReplicatorPool> pool,
                                                      std::shared_ptr<GuestRestorePointCreator> creator,
                                                      std::shared_ptr<IAsyncTimers> timers, Clock clock,
                                                      std::uint64_t intervalMs) {
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.LogFormat(kLogInfo, "[ShortTermTicker] Started, interval: %1%ms", intervalMs);
    const InterruptionContextRef& interruption = AsyncContext::Current().interruption;
    const std::unique_ptr<IAsyncTimer> timer = timers->Create();
    std::optional<std::uint64_t> lastStart;
    for (;;) {
        // The flag decides, not the exception: an interrupted wait lands in the catch below, is
        // logged, and the loop leaves here on its next round.
        if (interruption && interruption->IsInterrupted()) {
            log.LogFormat(kLogInfo, "[ShortTermTicker] Stopped, interval: %1%ms", intervalMs);
            co_return;
        }
        std::exception_ptr failure;
        try {
            std::uint64_t waitMs = intervalMs;
            // The first tick has no earlier start and waits a full interval. Later ones subtract
            // the time already spent: with 2500 ms, a tick that took 700 ms is followed by a wait
            // of 1800 ms, one that took 3000 ms by none.
            if (lastStart) {
                const std::uint64_t elapsedMs = (clock() - *lastStart) / kNsPerMs;
                waitMs = elapsedMs < intervalMs ? intervalMs - elapsedMs : 0;
            }
            if (waitMs > 0) {
                co_await timer->Wait(waitMs);
            }
            // Taken before the work, so the time that GetReplicators and CreateRestorePoint need
            // counts towards the next interval, also when they fail.
            lastStart = clock();
            // Asked for anew on each tick, so replications added or removed in between are taken
            // into account; an empty list skips the creator.
            ReplicatorHandles replicators = co_await pool->GetReplicators();
            if (!replicators.empty()) {
                log.LogFormat(kLogVerbose, "[ShortTermTicker] Creating short-term restore point for %1% replicators",
                              replicators.size());
                co_await creator->CreateRestorePoint(std::move(replicators), ShortTermRestorePoint{},
                                                     GuestRestorePointCreator::kTimeoutMs);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // A failed tick does not end the loop; the next one follows at its usual time.
        if (failure) {
            LogException(log, FailureLevel(failure, interruption && interruption->IsInterrupted()), failure,
                         "[ShortTermTicker] Failed to create short-term restore point");
        }
    }
}

}  // namespace vyr::guest
