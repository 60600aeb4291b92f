#pragma once
// The service wrapper of the agent: the service main that starts the guest service and reports its
// status, the control handler that stops it, and the priority the process lowers itself to once it
// runs. Status trace: START_PENDING (wait hint 5000 ms), then RUNNING, or STOPPED with exit code
// 0x80004005 when the start failed; on a stop, shutdown or pre-shutdown control STOP_PENDING (wait
// hint 30000 ms) and then STOPPED, also when the stop failed.
//
// A stop control can arrive while the start still runs: the handler then waits for the start to
// end before it stops the service, so that the stop never meets half-built members; when that start
// failed, its STOPPED with exit code 0x80004005 stays the last status. A second stop control is
// answered without stopping again.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/windows/win-process-priority.h"
#include "win-guest/service/service-dispatcher.h"

namespace vyr::win_daemon {

// What the wrapper drives: GuestService, or a fake in tests. Start runs on the service-main thread,
// Stop on the control handler's thread; each throws on failure.
class IGuestService {
public:
    virtual ~IGuestService() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // Whether the stop has left threads running inside handlers: the service must then not be destroyed.
    virtual bool ThreadsLeftBehind() const = 0;
};

class GuestServiceWinSvc {
public:
    // The configured priority (nothing: leave the process as it is) and how it is applied.
    using PrioritySource = std::function<std::optional<ProcessPriorityLevel>()>;
    using PriorityApplier = std::function<void(ProcessPriorityLevel)>;

    GuestServiceWinSvc(std::shared_ptr<IGuestService> service, std::shared_ptr<ServiceControlDispatcher> dispatcher,
                       PrioritySource priority, PriorityApplier applyPriority);

    // The process's wrapper, built on the first call over a new GuestService with the dispatcher on
    // the service signals; an exception of that construction reaches the caller, and the next call
    // tries again.
    static GuestServiceWinSvc& Instance();
    // Stops the process's guest service if no control has, then destroys it with the wrapper; true also
    // when there is none. When the stop has left threads running inside handlers, destroys nothing and
    // returns false: those handlers may still use any part of the service, so the program must end
    // without releasing anything.
    static bool ReleaseInstance() noexcept;
    // As ReleaseInstance, for `wrapper`; a wrapper that cannot be destroyed is kept for ever.
    static bool Release(std::unique_ptr<GuestServiceWinSvc> wrapper) noexcept;

    // Runs the dispatcher on the calling thread until the service has stopped.
    void Run();

    // The service main: reports START_PENDING, registers the control handler, starts the service,
    // reports RUNNING or STOPPED, and applies the configured priority once running.
    void ServiceMain();
    // Handles STOP, SHUTDOWN and PRESHUTDOWN (returns NO_ERROR_RESULT); every other control returns
    // ERROR_CALL_NOT_IMPLEMENTED and reports nothing.
    std::uint32_t ControlHandler(std::uint32_t control);

    // Whether the start failed: the program then exits with a non-zero code.
    bool StartFailed() const;

    const std::shared_ptr<IGuestService>& Service() const { return mService; }

private:
    enum class StartState { kNotStarted, kStarting, kStarted, kFailed };

    void Report(std::uint32_t state, std::uint32_t accepted, std::uint32_t exitCode, std::uint32_t checkPoint,
                std::uint32_t waitHint);

    const std::shared_ptr<IGuestService> mService;
    const std::shared_ptr<ServiceControlDispatcher> mDispatcher;
    const PrioritySource mPriority;
    const PriorityApplier mApplyPriority;

    mutable std::mutex mMutex;
    std::condition_variable mStartEnded;
    StartState mStartState = StartState::kNotStarted;  // guarded by mMutex
    bool mStopRequested = false;                       // guarded by mMutex
};

// Applies a level to this process through WinProcessPriority.
void ApplyProcessPriority(ProcessPriorityLevel level);

}  // namespace vyr::win_daemon
