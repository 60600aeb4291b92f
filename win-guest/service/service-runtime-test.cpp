/*
 * Checks what the service container resolves and with which settings, and that a record given to
 * its back end reaches the main log file. The fixture points VYR_ROOT at a temporary folder and
 * changes the level before each test. Both belong to the whole process, so it restores them
 * afterwards. The tests call MakeServiceContainer directly, which leaves the global container slot
 * alone.
 */
#include "win-guest/service/service-runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <typeinfo>

#include "common/fs/fs.h"
#include "common/logging/log-attributes.h"
#include "common/logging/logger-frontend.h"
#include "platform/temp-dir-test-util.h"
#include "service/config-impl.h"
#include "threading/asio-service.h"
#include "threading/sys-timer.h"

namespace vyr::win_daemon {
namespace {

using Record = VyrGuestContracts::Config;

// The service container over a fresh VYR_ROOT, with LoggingLevel 5; both are put back afterwards.
class ServiceContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* previous = ::getenv("VYR_ROOT");
        // Copied at once, since the setenv below may invalidate the pointer from getenv. An empty
        // optional means the variable was not set, which differs from set to an empty text, and
        // tells TearDown to unset it.
        mPrevious = previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("VYR_ROOT", mRoot.Path().c_str(), 1);
        // Read before the next line overwrites it in the shared configuration.
        mLevel = service::config::ServiceConfig::Instance()->GetLoggingLevel();
        SetLoggingLevel(5);
    }
    void TearDown() override {
        SetLoggingLevel(mLevel);
        if (mPrevious) {
            ::setenv("VYR_ROOT", mPrevious->c_str(), 1);
        } else {
            ::unsetenv("VYR_ROOT");
        }
    }
    static void SetLoggingLevel(std::uint32_t level) {
        Record change;
        change.LoggingLevel = level;
        service::config::ServiceConfig::Instance()->Set(change);
    }

    platform::TempDir mRoot;
    std::optional<std::string> mPrevious;
    std::uint32_t mLevel = 0;
};

TEST_F(ServiceContainerTest, RegistersTheConfiguredLevelAHistoryOf100AndFourAttributesInOrder) {
    std::shared_ptr<IocContainer> container = MakeServiceContainer(*service::config::ServiceConfig::Instance());
    auto config = container->Resolve<LoggerFrontendStaticConfig>();
    // 5 is the level from SetUp, which shows that the value comes from the configuration passed
    // in.
    EXPECT_EQ(config->level.load(), 5);
    EXPECT_EQ(config->historySize, 100u);
    ASSERT_EQ(config->attributes.size(), 4u);
    // typeid needs the object itself to give the derived type; applied to the pointer it would
    // tell only the pointer's own type.
    const LogRecordAttribute& first = *config->attributes[0];
    const LogRecordAttribute& second = *config->attributes[1];
    const LogRecordAttribute& third = *config->attributes[2];
    const LogRecordAttribute& fourth = *config->attributes[3];
    EXPECT_EQ(typeid(first), typeid(LogDatetimeAttribute));
    EXPECT_EQ(typeid(second), typeid(LogThreadIdAttribute));
    EXPECT_EQ(typeid(third), typeid(LogSeverityAttribute));
    EXPECT_EQ(typeid(fourth), typeid(LogCoroutineIdRecordAttribute));

    auto logger = container->Resolve<FormatLogger>();
    // Shared pointers compare by address, so this and the next check prove that the logger uses
    // the registered objects and not copies.
    EXPECT_EQ(logger->GetConfig(), config);
    EXPECT_EQ(logger->GetBackend(), container->Resolve<ILoggerBackend>());
    // FormatLogger is registered through a factory, so this checks that the container keeps what
    // the factory made.
    EXPECT_EQ(container->Resolve<FormatLogger>(), logger) << "one instance";
    EXPECT_TRUE(container->Resolve<fs::Fs>());
    EXPECT_TRUE(container->Resolve<IAsioService>());
    // Goes on to create a timer, so that the factory is run and not just found.
    EXPECT_TRUE(container->Resolve<sys::TimerFactory>()->Create());
}

// The back end is the main log file: FilenamePrefix + ".log" in LogDirectory.
TEST_F(ServiceContainerTest, TheBackendWritesTheMainLogFile) {
    std::shared_ptr<IocContainer> container = MakeServiceContainer(*service::config::ServiceConfig::Instance());
    std::shared_ptr<ILoggerBackend> backend = container->Resolve<ILoggerBackend>();
    backend->Write(kLogInfo, "into the main log");
    // The test and the container both own the back end. Both let go before the file is read, so
    // that no record is still waiting in a buffer.
    backend.reset();
    container.reset();
    std::ifstream file(mRoot.Path() / "C/ProgramData/Kelvo/Backup/Svc.KelvoVyrAgent.log");
    std::string line;
    std::getline(file, line);
    // The whole line must match: time, thread and level are attributes of the front end, and this
    // record went straight to the back end.
    EXPECT_EQ(line, "into the main log");
}

}  // namespace
}  // namespace vyr::win_daemon
