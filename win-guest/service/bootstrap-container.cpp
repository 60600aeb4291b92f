/*
 * Builds the first set of process services (console logger, file system, asio service, timers) and
 * manages the global slot they are reached through. Initialization arms the crash handlers, fills
 * the slot and returns a cleanup whose context tells success from failure; that cleanup later
 * empties the slot. The hook for crash messages follows the slot: the logging one is set only
 * while a container is installed, the printing one before and after.
 */
#include "win-guest/service/bootstrap-container.h"

#include <exception>
#include <iostream>

#include "common/assert.h"
#include "common/crash-handler.h"
#include "common/fs/fs-impl.h"
#include "common/logging/console-logger-backend.h"
#include "common/logging/log-attributes.h"
#include "common/logging/log-singleton.h"
#include "threading/asio-service.h"
#include "threading/sys-timer.h"

namespace vyr::win_daemon {
namespace {

// Any non-null address marks a successful bootstrap.
char gBootstrapped = 0;

// The timer factory keeps the service it makes timers on alive.
struct TimerFactoryHolder {
    explicit TimerFactoryHolder(std::shared_ptr<IAsioService> owner) : service(std::move(owner)), factory(*service) {}
    // Must stay declared before the factory: members are built in this order and destroyed in
    // reverse, so the factory never outlives the service it refers to.
    std::shared_ptr<IAsioService> service;
    sys::AsioTimerFactory factory;
};

}  // namespace

// The service must not be null, as the holder dereferences it. The returned pointer points at the
// factory but shares ownership of the whole holder, so the last user of the factory also releases
// the service reference.
std::shared_ptr<sys::TimerFactory> MakeOwningTimerFactory(std::shared_ptr<IAsioService> service) {
    auto holder = std::make_shared<TimerFactoryHolder>(std::move(service));
    return std::shared_ptr<sys::TimerFactory>(holder, &holder->factory);
}

void ArmCrashHandlers() {
    // Set before the handlers are installed, so that a crash right afterwards already finds its
    // hook.
    SetCrashReportHook(&PrintCrashMessage);
    InstallCrashHandlers();
    Minidump::Instance().SetLogHook(&PrintCrashMessage);
}

std::shared_ptr<IocContainer> MakeBootstrapContainer() {
    auto container = std::make_shared<IocContainer>();
    container->RegisterInstance<LoggerFrontendStaticConfig>(std::make_shared<LoggerFrontendStaticConfig>(
        kLogInfo, 0,
        std::vector<std::shared_ptr<LogRecordAttribute>>{std::make_shared<LogDatetimeAttribute>(),
                                                         std::make_shared<LogThreadIdAttribute>(),
                                                         std::make_shared<LogSeverityAttribute>()}));
    container->RegisterInstance<ILoggerBackend>(CreateConsoleLoggerBackend());
    container->RegisterInstance<fs::Fs>(std::make_shared<fs::FsImpl>());
    // Built on request from the configuration and backend registered above, so the logger shares
    // them with everyone who resolves them.
    container->RegisterFactory<FormatLogger>([](IocContainer& c) {
        return std::make_shared<FormatLogger>(c.Resolve<LoggerFrontendStaticConfig>(), c.Resolve<ILoggerBackend>());
    });
    container->RegisterInstance<IAsioService>(std::make_shared<AsioService>());
    container->RegisterFactory<sys::TimerFactory>(
        [](IocContainer& c) { return MakeOwningTimerFactory(c.Resolve<IAsioService>()); });
    return container;
}

void SetGlobalIocContainer(std::shared_ptr<IocContainer> container) {
    std::shared_ptr<IocContainer>& slot = GetGlobalIocContainer();
    // The slot's own reference counts as one, so a count above 1 means another owner would keep
    // the container alive past the release. Only emptying is checked; replacing one container by
    // another is not.
    if (!container && slot.use_count() > 1) {
        // The slot's container is known by this name in the report the service's operators read.
        AssertFailed("mIoc.use_count() <= 1", __FILE__, __LINE__);
    }
    slot = std::move(container);
}

// Does not throw for a failed build: the error goes to standard error, since there may be no
// logger yet, and the caller has to ask Succeeded.
GlobalContainerCleanup InitializeGlobalContainer() {
    ArmCrashHandlers();
    try {
        SetGlobalIocContainer(MakeBootstrapContainer());
    } catch (const std::exception& e) {
        std::cerr << "Failed to initialize service: " << e.what() << std::endl;
        // The null context makes the later cleanup a no-op, as nothing was installed.
        return {&ReleaseGlobalContainer, nullptr};
    } catch (...) {
        std::cerr << "Failed to initialize service: unexpected error" << std::endl;
        return {&ReleaseGlobalContainer, nullptr};
    }
    Minidump::Instance().SetLogHook(&LogCrashMessage);
    return {&ReleaseGlobalContainer, &gBootstrapped};
}

// May run twice with the same context: the second time the slot is already empty and passes the
// ownership check.
void ReleaseGlobalContainer(void* context) {
    if (context == nullptr) {
        return;
    }
    // Switched back before the slot is emptied, so the logging hook is never in place without a
    // container.
    Minidump::Instance().SetLogHook(&PrintCrashMessage);
    SetGlobalIocContainer(nullptr);
}

}  // namespace vyr::win_daemon
