#include "win-guest/service/agent-entry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/windows/win-reg-key.h"
#include "service/config-impl.h"
#include "service/registry-config-storage.h"
#include "win-guest/service/bootstrap-container.h"
#include "win-guest/service/guest-service-win-svc.h"
#include "win-guest/service/service-logs.h"

namespace vyr::win_daemon {
namespace {

void TerminateHandler() {
    if (std::exception_ptr error = std::current_exception()) {
        LogException(*GetStreamLoggerFrontend(), error, "Terminated with uncaught exception");
    }
    std::abort();
}

}  // namespace

void EndLeavingThreadsRunning(int exitCode) {
    // What must survive the end is on disk by now or goes there here: the state file is written durably,
    // records up to the flush level are flushed as they are written, and the rest of the logs now.
    FlushServiceLogs(kExitLogFlushWait);
    FlushStandardStreams(kExitLogFlushWait);
    std::_Exit(exitCode);
}

int RunAgentService() {
    // Before any thread exists, so that every thread inherits the mask and only the dispatcher reads
    // the service signals.
    try {
        BlockServiceSignals();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to initialize service: %s\n", e.what());
        return 1;
    }
    const GlobalContainerCleanup cleanup = InitializeGlobalContainer();
    if (!cleanup.Succeeded()) {
        return 1;
    }
    std::set_terminate(&TerminateHandler);
    int exitCode = 0;
    try {
        const auto& config = service::config::ServiceConfig::Instance();
        config->Load(std::make_shared<ServiceConfigRegistry>(HKEY_LOCAL_MACHINE));
        if (auto container = GetGlobalIocContainer()) {
            container->Resolve<LoggerFrontendStaticConfig>()->level.store(
                static_cast<std::int32_t>(config->GetLoggingLevel()));
        }
        GuestServiceWinSvc& service = GuestServiceWinSvc::Instance();
        service.Run();
        exitCode = service.StartFailed() ? 1 : 0;
    } catch (...) {
        LogException(*GetStreamLoggerFrontend(), std::current_exception(), "VYR Agent Service");
        exitCode = 1;
    }
    // The service's threads end here, while the logger and the container they use still exist.
    if (!GuestServiceWinSvc::ReleaseInstance()) {
        // Some threads are still inside handlers that may use the service, the logger or the container:
        // nothing may be destroyed while they run, so the process ends here.
        EndLeavingThreadsRunning(exitCode);
    }
    cleanup();
    return exitCode;
}

}  // namespace vyr::win_daemon
