#include "win-guest/service/guest-service-win-svc.h"

#include <exception>

#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "service/config-impl.h"
#include "win-guest/service/guest-service.h"
#include "win-guest/service/sd-notify.h"
#include "win-guest/service/stop-sequence.h"

namespace vyr::win_daemon {
namespace {

constexpr std::uint32_t kStartWaitHintMs = 5000;
constexpr std::uint32_t kStopWaitHintMs = 30000;
constexpr std::uint32_t kAcceptStopShutdown =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

std::unique_ptr<GuestServiceWinSvc>& InstanceSlot() {
    static std::unique_ptr<GuestServiceWinSvc> instance;
    return instance;
}

std::mutex& InstanceMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

GuestServiceWinSvc::GuestServiceWinSvc(std::shared_ptr<IGuestService> service,
                                       std::shared_ptr<ServiceControlDispatcher> dispatcher,
                                       PrioritySource priority, PriorityApplier applyPriority)
    : mService(std::move(service)),
      mDispatcher(std::move(dispatcher)),
      mPriority(std::move(priority)),
      mApplyPriority(std::move(applyPriority)) {}

GuestServiceWinSvc& GuestServiceWinSvc::Instance() {
    std::lock_guard lock(InstanceMutex());
    std::unique_ptr<GuestServiceWinSvc>& slot = InstanceSlot();
    if (!slot) {
        auto service = std::make_shared<GuestService>();
        auto dispatcher = std::make_shared<ServiceControlDispatcher>(std::make_shared<SignalControlSource>(),
                                                                     std::make_shared<LogAndNotifyStatusReporter>());
        slot = std::make_unique<GuestServiceWinSvc>(
            std::move(service), std::move(dispatcher),
            [] { return service::config::ServiceConfig::Instance()->GetProcessPriority(); },
            &ApplyProcessPriority);
    }
    return *slot;
}

bool GuestServiceWinSvc::ReleaseInstance() noexcept {
    std::unique_ptr<GuestServiceWinSvc> released;
    {
        std::lock_guard lock(InstanceMutex());
        released = std::move(InstanceSlot());
    }
    return Release(std::move(released));
}

bool GuestServiceWinSvc::Release(std::unique_ptr<GuestServiceWinSvc> wrapper) noexcept {
    if (!wrapper) {
        return true;
    }
    // The stop runs here when no control has run it (a failed start), so that what it leaves behind is
    // known before anything is destroyed.
    try {
        wrapper->mService->Stop();
    } catch (const std::exception& e) {
        GetLoggerFrontend().LogFormat(kLogError, "Error during service stop. %1%", e.what());
    } catch (...) {
        GetLoggerFrontend().Write(kLogError, "Error during service stop. unknown error");
    }
    if (wrapper->mService->ThreadsLeftBehind()) {
        GetLoggerFrontend().Write(kLogError,
                                  "[GuestServiceWinSvc::Release] Service threads still run inside handlers: the "
                                  "service is kept until the process ends");
        // Threads left running may still use the wrapper and its service: never destroyed.
        KeepUntilExit(std::shared_ptr<GuestServiceWinSvc>(std::move(wrapper)));
        return false;
    }
    wrapper.reset();
    return true;
}

void GuestServiceWinSvc::Run() {
    mDispatcher->Run([this] { ServiceMain(); });
}

void GuestServiceWinSvc::Report(std::uint32_t state, std::uint32_t accepted, std::uint32_t exitCode,
                                std::uint32_t checkPoint, std::uint32_t waitHint) {
    ServiceStatus status;
    status.currentState = state;
    status.controlsAccepted = accepted;
    status.win32ExitCode = exitCode;
    status.checkPoint = checkPoint;
    status.waitHint = waitHint;
    mDispatcher->SetStatus(status);
}

void GuestServiceWinSvc::ServiceMain() {
    {
        std::lock_guard lock(mMutex);
        mStartState = StartState::kStarting;
    }
    // START_PENDING goes out before the handler is registered: a control that waits for the handler
    // (a stop signalled during the construction) is delivered at once on registration, and its
    // STOP_PENDING must follow the start's first status, never precede it.
    Report(SERVICE_START_PENDING, kAcceptStopShutdown, 0, 0, kStartWaitHintMs);
    mDispatcher->RegisterControlHandler([this](std::uint32_t control) { return ControlHandler(control); });

    std::uint32_t state = SERVICE_RUNNING;
    std::uint32_t exitCode = 0;
    try {
        mService->Start();
    } catch (const std::exception& e) {
        GetLoggerFrontend().LogFormat(kLogError, "Failed to start service. %1%", e.what());
        state = SERVICE_STOPPED;
        exitCode = kStartFailedExitCode;
    } catch (...) {
        // Any other throw is a failed start too: left through, it would keep the start "in progress"
        // for ever, a waiting stop with it, and the process would exit 0.
        GetLoggerFrontend().Write(kLogError, "Failed to start service. unknown error");
        state = SERVICE_STOPPED;
        exitCode = kStartFailedExitCode;
    }
    // Reported before a waiting stop may go on, so that its STOPPED is always the last status.
    Report(state, kAcceptStopShutdown, exitCode, 1, kStartWaitHintMs);
    {
        std::lock_guard lock(mMutex);
        mStartState = exitCode == 0 ? StartState::kStarted : StartState::kFailed;
    }
    mStartEnded.notify_all();
    if (exitCode != 0) {
        return;
    }

    const std::optional<ProcessPriorityLevel> level = mPriority ? mPriority() : std::nullopt;
    if (level.has_value()) {
        try {
            mApplyPriority(*level);
        } catch (...) {
            LogException(*GetStreamLoggerFrontend(), std::current_exception(), "Failed to adjust service priority");
        }
    }
}

std::uint32_t GuestServiceWinSvc::ControlHandler(std::uint32_t control) {
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN &&
        control != SERVICE_CONTROL_PRESHUTDOWN) {
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    {
        std::lock_guard lock(mMutex);
        if (mStopRequested) {
            return NO_ERROR_RESULT;
        }
        mStopRequested = true;
    }
    Report(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, 0, 0, kStopWaitHintMs);
    bool startFailed = false;
    {
        std::unique_lock lock(mMutex);
        if (mStartState == StartState::kStarting) {
            GetLoggerFrontend().Write(kLogInfo, "[GuestServiceWinSvc::ControlHandler] Waiting for the start to end");
            mStartEnded.wait(lock, [this] { return mStartState != StartState::kStarting; });
        }
        startFailed = mStartState == StartState::kFailed;
    }
    try {
        mService->Stop();
    } catch (const std::exception& e) {
        GetLoggerFrontend().LogFormat(kLogError, "Error during service stop. %1%", e.what());
    }
    // A failed start has already reported STOPPED with its exit code; a second STOPPED with 0 would
    // tell the manager the service ended well.
    if (!startFailed) {
        Report(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 1, kStopWaitHintMs);
    }
    return NO_ERROR_RESULT;
}

bool GuestServiceWinSvc::StartFailed() const {
    std::lock_guard lock(mMutex);
    return mStartState == StartState::kFailed;
}

void ApplyProcessPriority(ProcessPriorityLevel level) {
    WinProcessPriority priority;
    priority.SetPriority(level);
}

}  // namespace vyr::win_daemon
