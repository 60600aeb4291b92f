#pragma once
// The process-wide container of the agent before its service runtime exists: a console logger at
// INFO, the file system, an I/O service and a timer factory, so that every later step can log and
// resolve these services. The crash handlers are armed before anything that could fail.
#include <memory>

#include "common/ioc-container.h"
#include "threading/asio-service.h"
#include "threading/sys-timer.h"

namespace vyr::win_daemon {

// What the program entry calls when the service has stopped: `function(context)`. A null context
// means the bootstrap failed (its message is on standard error) and nothing is to be released.
struct GlobalContainerCleanup {
    void (*function)(void* context) = nullptr;
    void* context = nullptr;

    bool Succeeded() const { return context != nullptr; }
    void operator()() const {
        if (function != nullptr) {
            function(context);
        }
    }
};

// Arms the crash handlers (reports to standard output), installs the bootstrap container, then
// sends crash messages to the log. On failure writes "Failed to initialize service: <reason>" to
// standard error, installs nothing and returns a cleanup with a null context.
GlobalContainerCleanup InitializeGlobalContainer();

// The bootstrap container's registrations: LoggerFrontendStaticConfig (INFO, no history, time,
// thread and level attributes), ILoggerBackend (console), fs::Fs, FormatLogger (built from the
// first two), IAsioService, sys::TimerFactory (over that service).
std::shared_ptr<IocContainer> MakeBootstrapContainer();

// Installs `container` in the global slot. Emptying a slot whose container has another owner stops
// the process (assertion), since that owner would outlive the services it resolved.
void SetGlobalIocContainer(std::shared_ptr<IocContainer> container);

// With a non-null context: sends crash messages back to standard output and empties the global
// slot (asserting that nobody else holds its container). With null: nothing.
void ReleaseGlobalContainer(void* context);

// A timer factory over `service` that keeps the service alive.
std::shared_ptr<sys::TimerFactory> MakeOwningTimerFactory(std::shared_ptr<IAsioService> service);

// The crash handlers with their reports on standard output, as before any logger exists.
void ArmCrashHandlers();

}  // namespace vyr::win_daemon
