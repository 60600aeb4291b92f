// KelvoVyrAgentSvc: the agent service. It takes no arguments and runs in the foreground; SIGTERM and
// SIGINT stop it, SIGPWR and SIGUSR1 stand for shutdown and pre-shutdown, SIGHUP interrogates it.
// Exit code: 0 after a stop (a failed stop is logged), 1 when the service could not be built or could not
// start.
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

namespace {

void TerminateHandler() {
    if (std::exception_ptr error = std::current_exception()) {
        vyr::LogException(*vyr::GetStreamLoggerFrontend(), error, "Terminated with uncaught exception");
    }
    std::abort();
}

}  // namespace

int main() {
    namespace wd = vyr::win_daemon;
    // Before any thread exists, so that every thread inherits the mask and only the dispatcher reads
    // the service signals.
    try {
        wd::BlockServiceSignals();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to initialize service: %s\n", e.what());
        return 1;
    }
    const wd::GlobalContainerCleanup cleanup = wd::InitializeGlobalContainer();
    if (!cleanup.Succeeded()) {
        return 1;
    }
    std::set_terminate(&TerminateHandler);
    int exitCode = 0;
    try {
        const auto& config = vyr::service::config::ServiceConfig::Instance();
        config->Load(std::make_shared<wd::ServiceConfigRegistry>(vyr::HKEY_LOCAL_MACHINE));
        if (auto container = vyr::GetGlobalIocContainer()) {
            container->Resolve<vyr::LoggerFrontendStaticConfig>()->level.store(
                static_cast<std::int32_t>(config->GetLoggingLevel()));
        }
        wd::GuestServiceWinSvc& service = wd::GuestServiceWinSvc::Instance();
        service.Run();
        exitCode = service.StartFailed() ? 1 : 0;
    } catch (...) {
        vyr::LogException(*vyr::GetStreamLoggerFrontend(), std::current_exception(), "VYR Agent Service");
        exitCode = 1;
    }
    // The service's threads end here, while the logger and the container they use still exist.
    if (!wd::GuestServiceWinSvc::ReleaseInstance()) {
        // Some threads are still inside handlers that may use the service, the logger or the container:
        // nothing may be destroyed while they run, so the process ends here, running no destructor.
        // What must survive it is already on disk: the state file is written durably, and log records up
        // to the flush level, errors among them, are flushed as they are written.
        std::fflush(nullptr);
        std::_Exit(exitCode);
    }
    cleanup();
    return exitCode;
}
