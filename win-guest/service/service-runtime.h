#pragma once
// The guest service's runtime, its first member: building it prepares the process for the service
// (crash handlers, crash dumps next to the logs), replaces the bootstrap container with the service
// container whose logger writes the rotating main log, opens the ".Env" and ".System" logs, writes
// the start-up banner with the configuration into all three and makes sure the guest has an id.
// Destroying it empties the global container slot. Built and destroyed on the main thread.
#include <memory>

#include "common/ioc-container.h"
#include "common/windows/startup-report.h"
#include "service/config-impl.h"

namespace vyr::win_daemon {

// The service container's registrations: the service LoggerFrontendStaticConfig (LoggingLevel,
// history of 100 records, time, thread, level and coroutine attributes), the main log's file back
// end as ILoggerBackend (the console behind it), fs::Fs, FormatLogger, IAsioService and
// sys::TimerFactory.
std::shared_ptr<IocContainer> MakeServiceContainer(const service::config::ServiceConfig& config);

class ServiceRuntime {
public:
    // Throws when a step fails; what was done is undone by the throw only as far as the global
    // slot goes (the bootstrap container is gone once the service container is in).
    explicit ServiceRuntime(const std::shared_ptr<service::config::ServiceConfig>& config,
                            const StartupInfoSources& sources = StartupInfoSources::SystemSources());
    ~ServiceRuntime();

    ServiceRuntime(const ServiceRuntime&) = delete;
    ServiceRuntime& operator=(const ServiceRuntime&) = delete;
};

}  // namespace vyr::win_daemon
