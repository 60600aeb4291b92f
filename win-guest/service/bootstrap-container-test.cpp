/*
 * Checks the container the service starts with and the life of the process-wide slot that holds
 * it: filled, replaced, emptied, and refused emptying while someone else still owns the container.
 * The slot is shared by the whole test program, so the tests that change it in this process put
 * the earlier container back.
 */
#include "win-guest/service/bootstrap-container.h"

#include <gtest/gtest.h>

#include "common/fs/fs.h"
#include "common/logging/logger-frontend.h"
#include "threading/asio-service.h"
#include "threading/sys-timer.h"
#include "threading/test-log-capture.h"

namespace vyr::win_daemon {
namespace {

TEST(BootstrapContainerTest, RegistersTheConsoleLoggerAtInfoAndTheProcessServices) {
    std::shared_ptr<IocContainer> container = MakeBootstrapContainer();
    auto config = container->Resolve<LoggerFrontendStaticConfig>();
    EXPECT_EQ(config->level.load(), kLogInfo);
    EXPECT_EQ(config->historySize, 0u);
    EXPECT_EQ(config->attributes.size(), 3u);
    auto logger = container->Resolve<FormatLogger>();
    // The logger must be wired to the very objects registered in the container; otherwise a level
    // changed later in the configuration would not reach it.
    EXPECT_EQ(logger->GetConfig(), config);
    EXPECT_EQ(logger->GetBackend(), container->Resolve<ILoggerBackend>());
    EXPECT_EQ(container->Resolve<FormatLogger>(), logger) << "one instance";
    EXPECT_TRUE(container->Resolve<fs::Fs>());
    EXPECT_TRUE(container->Resolve<IAsioService>());
    EXPECT_TRUE(container->Resolve<sys::TimerFactory>()->Create());
}

// The slot goes bootstrap -> released; a null context releases nothing. The test's own logging
// container is put back afterwards.
TEST(BootstrapContainerTest, InitializeInstallsAndReleaseEmptiesTheSlot) {
    ::vyr::testing::CapturedLog();
    // Empties the slot without SetGlobalIocContainer, whose ownership check is not wanted here,
    // and keeps the old container alive for the end of the test.
    std::shared_ptr<IocContainer> saved = std::exchange(GetGlobalIocContainer(), nullptr);

    const GlobalContainerCleanup cleanup = InitializeGlobalContainer();
    ASSERT_TRUE(cleanup.Succeeded());
    std::shared_ptr<IocContainer> installed = GetGlobalIocContainer();
    ASSERT_TRUE(installed);
    EXPECT_TRUE(installed->IsRegistered<sys::TimerFactory>());

    ReleaseGlobalContainer(nullptr);
    EXPECT_EQ(GetGlobalIocContainer(), installed);
    // Dropped before the cleanup: with this second owner the slot's use count would be 2, and
    // emptying it would stop the process.
    installed.reset();
    cleanup();
    EXPECT_FALSE(GetGlobalIocContainer());
    cleanup();  // a second release finds the slot empty
    EXPECT_FALSE(GetGlobalIocContainer());

    GetGlobalIocContainer() = saved;
}

TEST(BootstrapContainerTest, ReplacingTheContainerDropsThePreviousOne) {
    std::shared_ptr<IocContainer> saved = GetGlobalIocContainer();
    auto first = std::make_shared<IocContainer>();
    // A weak pointer does not own the container, so it can tell whether the slot held the last
    // reference.
    std::weak_ptr<IocContainer> watch = first;
    SetGlobalIocContainer(std::move(first));
    SetGlobalIocContainer(std::make_shared<IocContainer>());
    EXPECT_TRUE(watch.expired());
    GetGlobalIocContainer() = saved;
}

// Emptying the slot while another owner holds its container is a programming error: the process
// stops with the assertion's text on standard error.
TEST(BootstrapContainerDeathTest, EmptyingASlotWhoseContainerHasAnotherOwnerStopsTheProcess) {
    // The threadsafe style starts the test program anew for the child, which avoids forking while
    // other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child process, so this process's slot stays as it was. The pattern
    // is a regular expression, hence the escaped dot and parentheses.
    EXPECT_DEATH(
        {
            GetGlobalIocContainer() = std::make_shared<IocContainer>();
            const std::shared_ptr<IocContainer> other = GetGlobalIocContainer();
            SetGlobalIocContainer(nullptr);
        },
        "Assertion failed: mIoc\\.use_count\\(\\) <= 1");
}

}  // namespace
}  // namespace vyr::win_daemon
