#pragma once
// The service control dispatcher of this platform. A Windows service hands its main thread to the
// service control manager, which runs the service main on a thread of its own and calls the control
// handler on the main thread. Here the manager is the process's own signals: SIGTERM and SIGINT ask
// the service to stop, SIGPWR to shut down, SIGUSR1 to prepare for shutdown and SIGHUP interrogates
// it. Those signals are blocked in every thread (BlockServiceSignals, before any thread starts) and
// read on the main thread, so a control never interrupts other work.
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/unique-fd.h"
#include "win-guest/service/service-status.h"

namespace vyr::win_daemon {

// The signals the service answers.
sigset_t ServiceSignals();
// Blocks ServiceSignals() in the calling thread; threads started from it afterwards inherit the
// mask. Throws SystemException on failure.
void BlockServiceSignals();
// The control a signal stands for; nothing for a signal the service does not answer.
std::optional<std::uint32_t> ControlForSignal(int signal);

// Where controls come from.
class IControlSource {
public:
    virtual ~IControlSource() = default;
    // Blocks until a control arrives (returned) or Wake is called (nothing). Called by one thread.
    virtual std::optional<std::uint32_t> Wait() = 0;
    // Ends the current or next Wait early. Any thread.
    virtual void Wake() = 0;
};

// Controls from the service signals, which must be blocked in every thread (BlockServiceSignals).
// Each signal read is logged at INFO: "[ServiceControl] Received <name>: <control>".
class SignalControlSource final : public IControlSource {
public:
    // Throws SystemException when the descriptors cannot be made.
    SignalControlSource();
    std::optional<std::uint32_t> Wait() override;
    void Wake() override;

private:
    platform::UniqueFd mSignals;
    platform::UniqueFd mWake;
};

class ServiceControlDispatcher {
public:
    using ServiceMain = std::function<void()>;
    // Returns NO_ERROR_RESULT for a control it handled, ERROR_CALL_NOT_IMPLEMENTED for another.
    using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

    ServiceControlDispatcher(std::shared_ptr<IControlSource> controls,
                             std::shared_ptr<IServiceStatusReporter> reporter);

    // Runs `serviceMain` on a thread of its own and hands controls to the registered handler on the
    // calling thread; returns once the service has reported SERVICE_STOPPED and `serviceMain` has
    // returned. A control that arrives before a handler is registered waits for the registration.
    // An exception of `serviceMain` is logged and counts as a stopped service. Call once.
    void Run(ServiceMain serviceMain);

    // Any thread; the service main registers its handler first thing.
    void RegisterControlHandler(ControlHandler handler);

    // Records and reports the service's status. INTERROGATE is answered with the last status
    // recorded (logged at INFO), before the handler sees it.
    void SetStatus(const ServiceStatus& status);
    ServiceStatus LastStatus() const;

private:
    void Deliver(std::uint32_t control, const ControlHandler& handler);

    const std::shared_ptr<IControlSource> mControls;
    const std::shared_ptr<IServiceStatusReporter> mReporter;
    mutable std::mutex mMutex;
    ControlHandler mHandler;              // guarded by mMutex
    std::deque<std::uint32_t> mWaiting;   // controls read before a handler was registered
    ServiceStatus mStatus;                // guarded by mMutex
    bool mStopped = false;                // SERVICE_STOPPED reported
    bool mMainReturned = false;
};

}  // namespace vyr::win_daemon
