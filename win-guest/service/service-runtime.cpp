/*
 * Builds the service's object container and brings up the process-wide logging from it. The
 * constructor goes from crash handling to the container, then to the loggers, the banner and last
 * the guest id. The three loggers share one LoggerFrontendStaticConfig, and so one level and one
 * set of attributes. The destructor switches the crash log hook and empties the global container
 * slot.
 */
#include "win-guest/service/service-runtime.h"

#include "common/crash-handler.h"
#include "common/fs/fs-impl.h"
#include "common/logging/console-logger-backend.h"
#include "common/logging/log-attributes.h"
#include "common/logging/log-singleton.h"
#include "common/logging/system-logger.h"
#include "threading/asio-service.h"
#include "win-guest/service/bootstrap-container.h"
#include "win-guest/service/service-logs.h"

namespace vyr::win_daemon {

std::shared_ptr<IocContainer> MakeServiceContainer(const service::config::ServiceConfig& config) {
    auto container = std::make_shared<IocContainer>();
    container->RegisterInstance<LoggerFrontendStaticConfig>(std::make_shared<LoggerFrontendStaticConfig>(
        static_cast<std::int32_t>(config.GetLoggingLevel()), 100,
        std::vector<std::shared_ptr<LogRecordAttribute>>{
            std::make_shared<LogDatetimeAttribute>(), std::make_shared<LogThreadIdAttribute>(),
            std::make_shared<LogSeverityAttribute>(), std::make_shared<LogCoroutineIdRecordAttribute>()}));
    // Made at once, unlike the lazy auxiliary logs. If the file back end fails with a standard
    // exception, the console back end is registered in its place and the service still starts.
    container->RegisterInstance<ILoggerBackend>(
        CreateServiceFileLoggerBackend(std::make_shared<LoggerBackendConfig>(), CreateConsoleLoggerBackend()));
    container->RegisterInstance<fs::Fs>(std::make_shared<fs::FsImpl>());
    // Resolves through the argument `c`. Capturing the shared `container` instead would make it
    // own itself, and it would never be freed.
    container->RegisterFactory<FormatLogger>([](IocContainer& c) {
        return std::make_shared<FormatLogger>(c.Resolve<LoggerFrontendStaticConfig>(), c.Resolve<ILoggerBackend>());
    });
    container->RegisterInstance<IAsioService>(std::make_shared<AsioService>());
    container->RegisterFactory<sys::TimerFactory>(
        [](IocContainer& c) { return MakeOwningTimerFactory(c.Resolve<IAsioService>()); });
    return container;
}

ServiceRuntime::ServiceRuntime(const std::shared_ptr<service::config::ServiceConfig>& config,
                               const StartupInfoSources& sources) {
    // The process has no COM to initialise here: nothing the agent calls needs an apartment.
    ArmCrashHandlers();
    // Comes before the container is built, so that a crash during that work already finds the dump
    // settings in place.
    Minidump::Instance().Configure(config->GetLogDirectory(), config->GetFilenamePrefix());

    std::shared_ptr<IocContainer> container = MakeServiceContainer(*config);
    SetGlobalIocContainer(container);
    Minidump::Instance().SetLogHook(&LogCrashMessage);

    std::shared_ptr<FormatLogger> global = container->Resolve<FormatLogger>();
    GetGlobalLoggerFrontend() = global;
    const std::shared_ptr<LoggerFrontendStaticConfig> logConfig = container->Resolve<LoggerFrontendStaticConfig>();
    // The ".Env" log receives the banner of each start and nothing else: its front end goes with this scope.
    auto environment = std::make_shared<FormatLogger>(logConfig, MakeLazyLoggerBackend(".Env"));
    auto system = std::make_shared<FormatLogger>(logConfig, MakeLazyLoggerBackend(".System"));
    SetSystemLogger(system);

    OptionPairs options;
    // Collected before EnsureGuestId runs, so the banner shows the configuration as it stood
    // before that call.
    for (const service::config::ConfigDumpEntry& entry : config->Describe()) {
        options.emplace_back(std::string(entry.name), entry.text);
    }
    // Raw pointers are enough, because the shared pointers above outlive the call.
    LogBanner(LogStartupInfo(options, sources), {global.get(), environment.get(), system.get()});

    service::config::EnsureGuestId(config);
}

ServiceRuntime::~ServiceRuntime() {
    // Reverses the constructor's order: the hook set after the container went in is replaced
    // before the container goes. The logger front ends stay set.
    Minidump::Instance().SetLogHook(&PrintCrashMessage);
    if (GetGlobalIocContainer()) {
        SetGlobalIocContainer(nullptr);
    }
}

}  // namespace vyr::win_daemon
