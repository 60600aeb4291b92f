#include "win-guest/service/service-logs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "common/logging/system-logger.h"
#include "platform/temp-dir-test-util.h"
#include "threading/test-wait.h"

namespace vyr::win_daemon {
namespace {

TEST(ServiceLogsTest, TheLogSettingsComeFromTheConfiguration) {
    const LoggerBackendConfig main;
    EXPECT_EQ(main.GetMaxLogSize(), 134217728u);
    EXPECT_EQ(main.GetMaxLogCount(), 10u);
    EXPECT_EQ(main.GetLogDirectory(), u"C:\\ProgramData\\Kelvo\\Backup");
    EXPECT_EQ(main.GetFilenamePrefix(), "Svc.KelvoVyrAgent");
    EXPECT_EQ(main.GetFlushLoggingLevel(), 3u);
    EXPECT_EQ(GuestLoggerBackendConfig(".System").GetFilenamePrefix(), "Svc.KelvoVyrAgent.System");
    EXPECT_EQ(GuestLoggerBackendConfig(".Env").GetFilenamePrefix(), "Svc.KelvoVyrAgent.Env");
}

TEST(LazyLoggerBackendTest, NothingIsCreatedBeforeTheFirstRecordAndThenOnlyOnce) {
    auto memory = std::make_shared<MemoryLoggerBackend>();
    std::atomic<int> created{0};
    LazyLoggerBackend lazy([&]() -> std::shared_ptr<ILoggerBackend> {
        ++created;
        return memory;
    });
    EXPECT_FALSE(lazy.Created());
    EXPECT_EQ(created.load(), 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&lazy, t] {
            for (int i = 0; i < 50; ++i) {
                lazy.Write(kLogInfo, "record " + std::to_string(t));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_TRUE(lazy.Created());
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(memory->Lines().size(), 400u);
}

// A log that cannot be made leaves its records on the fallback, after one line that says why.
TEST(LazyLoggerBackendTest, AFactoryThatFailsFallsBackInsteadOfEndingTheProcess) {
    auto fallback = std::make_shared<MemoryLoggerBackend>();
    LazyLoggerBackend lazy([]() -> std::shared_ptr<ILoggerBackend> { throw std::runtime_error("disk is read-only"); },
                           fallback);
    lazy.Write(kLogInfo, "banner");
    lazy.Write(kLogWarning, "next");
    EXPECT_EQ(fallback->Lines(),
              (std::vector<MemoryLoggerBackend::Line>{
                  {kLogError, "Failed to create the log: disk is read-only. Logger switched to reserved backend"},
                  {kLogInfo, "banner"},
                  {kLogWarning, "next"}}));
}

class ThrowingDirectoryConfig final : public LoggerBackendConfig {
public:
    std::u16string GetLogDirectory() const override { throw std::runtime_error("permission denied"); }
};

class DirectoryConfig final : public LoggerBackendConfig {
public:
    explicit DirectoryConfig(std::string directory) : mDirectory(std::move(directory)) {}
    std::u16string GetLogDirectory() const override { return std::u16string(mDirectory.begin(), mDirectory.end()); }

private:
    std::string mDirectory;
};

// A log folder that cannot be used never ends the service: its records go to the reserve.
TEST(ServiceLogsTest, AnUnusableLogFolderFallsBackToTheReserve) {
    auto reserve = std::make_shared<MemoryLoggerBackend>();
    std::shared_ptr<ILoggerBackend> backend =
        CreateServiceFileLoggerBackend(std::make_shared<ThrowingDirectoryConfig>(), reserve);
    EXPECT_EQ(backend, reserve);
    ASSERT_EQ(reserve->Lines().size(), 1u);
    EXPECT_EQ(reserve->Lines()[0].text,
              "Failed to open the log: permission denied. Logger switched to reserved backend");

    // A folder below a regular file cannot be created.
    platform::TempDir dir;
    std::ofstream(dir.Path() / "file") << "x";
    auto reserve2 = std::make_shared<MemoryLoggerBackend>();
    backend = CreateServiceFileLoggerBackend(
        std::make_shared<DirectoryConfig>((dir.Path() / "file" / "logs").string()), reserve2);
    backend->Write(kLogInfo, "still logged");
    const auto texts = reserve2->Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.front().find("Logger switched to reserved backend"), std::string::npos) << texts.front();
    EXPECT_EQ(texts.back(), "still logged");
}

TEST(ServiceLogsTest, AWritableFolderGetsTheLogFile) {
    platform::TempDir dir;
    auto reserve = std::make_shared<MemoryLoggerBackend>();
    std::shared_ptr<ILoggerBackend> backend =
        CreateServiceFileLoggerBackend(std::make_shared<DirectoryConfig>(dir.Path().string()), reserve);
    backend->Write(kLogInfo, "into the file");
    backend.reset();
    std::ifstream file(dir.Path() / "Svc.KelvoVyrAgent.log");
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line, "into the file");
    EXPECT_TRUE(reserve->Lines().empty());
}

// A back end whose flush answers as told and records the waits it was given.
class FlushProbe final : public ILoggerBackend {
public:
    explicit FlushProbe(bool flushes) : mFlushes(flushes) {}
    void Write(std::int32_t /*level*/, const std::string& /*text*/) override {}
    bool TryFlush(std::chrono::milliseconds wait) noexcept override {
        waits.push_back(wait);
        return mFlushes;
    }
    std::vector<std::chrono::milliseconds> waits;

private:
    const bool mFlushes;
};

// The end-of-process flush reaches the main log and the ".System" log (through its lazy back end, which
// makes nothing for it), and names each log that could not be flushed on standard error.
TEST(ServiceLogsTest, FlushServiceLogsFlushesBothLogsAndNamesTheOnesThatStayBusy) {
    const std::shared_ptr<FormatLogger> savedGlobal = GetGlobalLoggerFrontend();
    const std::shared_ptr<FormatLogger> savedSystem = GetSystemLogger();
    const auto config = savedGlobal->GetConfig();
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "free");
        auto main = std::make_shared<FlushProbe>(!busy);
        auto system = std::make_shared<FlushProbe>(!busy);
        std::atomic<int> made{0};
        auto lazy = std::make_shared<LazyLoggerBackend>([&]() -> std::shared_ptr<ILoggerBackend> {
            ++made;
            return system;
        });
        if (busy) {
            lazy->Write(kLogInfo, "makes the .System log");
        }
        GetGlobalLoggerFrontend() = std::make_shared<FormatLogger>(config, main);
        SetSystemLogger(std::make_shared<FormatLogger>(config, lazy));
        ::testing::internal::CaptureStderr();
        const bool flushed = FlushServiceLogs(std::chrono::milliseconds(5));
        const std::string errors = ::testing::internal::GetCapturedStderr();
        GetGlobalLoggerFrontend() = savedGlobal;
        SetSystemLogger(savedSystem);

        EXPECT_EQ(flushed, !busy);
        EXPECT_EQ(main->waits, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5)});
        EXPECT_EQ(made.load(), busy ? 1 : 0) << "a flush must not make a log nobody wrote to";
        EXPECT_EQ(system->waits.size(), busy ? 1u : 0u);
        EXPECT_EQ(errors, busy ? "The main log could not be flushed within 5 ms\n"
                                 "The .System log could not be flushed within 5 ms\n"
                               : "");
    }
}

// The end-of-process flush of standard output and standard error waits for a stream only as long as it is
// told: a thread stuck inside a write to standard output holds that stream's lock for ever. Once the stream
// is free, it is flushed.
TEST(ServiceLogsTest, TheStandardStreamsFlushSkipsAStreamAThreadHolds) {
    std::promise<void> locked;
    std::promise<void> unlock;
    std::thread holder([&] {
        ::flockfile(stdout);
        locked.set_value();
        unlock.get_future().wait();
        ::funlockfile(stdout);
    });
    const bool held = ::vyr::testing::ReadyWithin(locked.get_future());
    std::future<bool> flush =
        std::async(std::launch::async, [] { return FlushStandardStreams(std::chrono::milliseconds(5)); });
    const bool returned = held && ::vyr::testing::ReadyWithin(flush);
    // Nothing is written to standard output from here until the holder has let it go.
    unlock.set_value();
    holder.join();
    ASSERT_TRUE(held) << "the holder never took standard output";
    EXPECT_TRUE(returned) << "the flush waited for the stream's holder";
    EXPECT_FALSE(flush.get());
    EXPECT_TRUE(FlushStandardStreams(::vyr::testing::kTestWaitLimit));
}

}  // namespace
}  // namespace vyr::win_daemon
