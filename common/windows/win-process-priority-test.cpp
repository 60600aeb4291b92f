/*
 * Tests the process priority setter against recorded fake calls, then module lookup and the real
 * process calls it relies on. ProcessPriorityTest puts the fakes into an Impl and routes log
 * records to a memory backend, so each test can compare the exact order of calls and the messages.
 * The fakes are plain functions and reach the fixture's state through gSystem, which is valid only
 * between SetUp and TearDown. The NtdllTest cases change real priorities, so one restores the I/O
 * priority and the other runs in a child process.
 */
#include "common/windows/win-process-priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "common/windows/win-exception.h"
#include "common/windows/win-module.h"
#include "common/windows/win-test-support.h"

namespace vyr {
namespace {

using test::FailureText;

// What the fake system calls saw, in order ("io <value>", "class <value>"), and what they answer.
struct FakeSystem {
    std::vector<std::string> calls;
    // Both answers default to success, so a test sets only the failure it wants.
    platform::NtStatus ioStatus = platform::STATUS_SUCCESS;
    platform::Win32Error classError = platform::ERROR_SUCCESS;
};
FakeSystem* gSystem = nullptr;

platform::NtStatus FakeSetInformation(ProcessHandle, uint32_t infoClass, const void* info,
                                      uint32_t length) {
    uint32_t value = 0;
    // Four bytes are read whatever length says. The length goes into the record instead, where a
    // wrong size shows up as a mismatch.
    std::memcpy(&value, info, sizeof value);
    // The record has the form "io class/length=value", for example "io 33/4=0". It is written
    // before the status is returned, so failed calls are listed too.
    gSystem->calls.push_back("io " + std::to_string(infoClass) + "/" + std::to_string(length) +
                             "=" + std::to_string(value));
    return gSystem->ioStatus;
}

platform::Win32Error FakeSetPriorityClass(ProcessHandle, uint32_t priorityClass) {
    gSystem->calls.push_back("class " + std::to_string(priorityClass));
    return gSystem->classError;
}

class ProcessPriorityTest : public ::testing::Test {
protected:
    void SetUp() override {
        gSystem = &mSystem;
        SetThreadLoggerFrontend(&mLog);
    }
    void TearDown() override {
        // The logger and the fake state are members of the fixture, so the outside pointers to
        // them are cleared before they are destroyed.
        SetThreadLoggerFrontend(nullptr);
        gSystem = nullptr;
    }

    WinProcessPriority::Impl MakeImpl() {
        // The process handle and the query function keep their defaults: the fakes ignore the
        // handle, and SetPriority never queries.
        WinProcessPriority::Calls calls;
        calls.ntSetInformationProcess = &FakeSetInformation;
        calls.setPriorityClass = &FakeSetPriorityClass;
        return WinProcessPriority::Impl(calls);
    }

    FakeSystem mSystem;
    // Must be declared before mLog, whose initializer uses it.
    std::shared_ptr<MemoryLoggerBackend> mBackend = std::make_shared<MemoryLoggerBackend>();
    FormatLogger mLog{std::make_shared<LoggerFrontendStaticConfig>(
                          5, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
                      mBackend};
};

// Four requests give three pairs of calls, because the repeated Background is skipped without a
// call or a message. Classes 64, 16384 and 32 are idle, below normal and normal. Only Background
// lowers the I/O priority to 0; Low already puts it back to 2.
TEST_F(ProcessPriorityTest, LevelsSetIoPriorityThenClassOnce) {
    WinProcessPriority::Impl impl = MakeImpl();
    impl.SetPriority(ProcessPriorityLevel::Background);
    impl.SetPriority(ProcessPriorityLevel::Background);
    impl.SetPriority(ProcessPriorityLevel::Low);
    impl.SetPriority(ProcessPriorityLevel::Normal);
    EXPECT_EQ(mSystem.calls, (std::vector<std::string>{"io 33/4=0", "class 64", "io 33/4=2",
                                                       "class 16384", "io 33/4=2", "class 32"}));
    EXPECT_EQ(
        mBackend->Texts(),
        (std::vector<std::string>{"[WinProcessPriority] Process priority has been set: background",
                                  "[WinProcessPriority] Process priority has been set: low",
                                  "[WinProcessPriority] Process priority has been set: normal"}));
}

// None (0) is a declared level and 7 is not, yet both must fail while the level is being mapped to
// a class, before the I/O priority is touched.
TEST_F(ProcessPriorityTest, UnknownLevelsAreRefusedBeforeAnyCall) {
    WinProcessPriority::Impl impl = MakeImpl();
    EXPECT_EQ(FailureText([&] { impl.SetPriority(ProcessPriorityLevel::None); }),
              "Unknown process priority level: 0");
    EXPECT_EQ(FailureText([&] { impl.SetPriority(static_cast<ProcessPriorityLevel>(7)); }),
              "Unknown process priority level: 7");
    EXPECT_TRUE(mSystem.calls.empty());
    EXPECT_TRUE(mBackend->Texts().empty());
}

TEST_F(ProcessPriorityTest, FailuresReportTheirOwnStatusAndAreRetried) {
    WinProcessPriority::Impl impl = MakeImpl();
    // This status is 0xC0000022. Its HRESULT form adds the bit 0x10000000, which gives the
    // 0xD0000022 expected below.
    mSystem.ioStatus = platform::STATUS_ACCESS_DENIED;
    try {
        impl.SetPriority(ProcessPriorityLevel::Background);
        FAIL() << "no failure";
    } catch (const WinException& e) {
        // The NTSTATUS in its HRESULT form.
        EXPECT_EQ(e.Code(), static_cast<int32_t>(0xD0000022));
        // Searching backwards from position 0 can match only at the start, so this checks the
        // beginning and leaves the system's message open.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to set process IO priority information. ", 0),
                  0u);
    }
    mSystem.ioStatus = platform::STATUS_SUCCESS;
    mSystem.classError = platform::ERROR_ACCESS_DENIED;
    // The number is 0x80070005 as a signed value, which is Win32 error 5 in HRESULT form.
    EXPECT_EQ(FailureText([&] { impl.SetPriority(ProcessPriorityLevel::Background); }),
              "Failed to set process priority class: 64. Access is denied.. (system:-2147024891)");
    mSystem.classError = platform::ERROR_SUCCESS;
    impl.SetPriority(ProcessPriorityLevel::Background);
    // The first attempt stops after the I/O call, while the second and third make both calls, five
    // in total. Only the third succeeds, hence the single log message.
    EXPECT_EQ(mSystem.calls, (std::vector<std::string>{"io 33/4=0", "io 33/4=0", "class 64",
                                                       "io 33/4=0", "class 64"}));
    EXPECT_EQ(mBackend->Texts().size(), 1u);
}

// The value 4 has no enumerator and must print as a number instead of failing.
TEST(ProcessPriorityLevelTest, TextForms) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "unknown"}, {1, "background"}, {2, "low"}, {3, "normal"}, {4, "undefined (4)"}};
    for (const auto& [value, text] : cases) {
        std::ostringstream stream;
        stream << static_cast<ProcessPriorityLevel>(value);
        EXPECT_EQ(stream.str(), text);
    }
}

TEST(WinModuleTest, LoadedModulesAndProcedures) {
    // Without the second argument the module is only looked up, not loaded, so the object does not
    // own it.
    const WinModule ntdll(u"NTDLL.dll");
    EXPECT_FALSE(ntdll.IsOwned());
    EXPECT_EQ(ntdll.GetProcAddr<NtSetInformationProcessFn>("NtSetInformationProcess"),
              &NtSetInformationProcess);
    // The codes here and below are 0x8007007F (error 127, procedure not found) and 0x8007007E
    // (error 126, module not found).
    EXPECT_EQ(
        FailureText([&] { ntdll.GetProcAddrImpl("NtSuspendProcess"); }),
        "Failed to get procedure address: NtSuspendProcess (NTDLL.dll). The specified procedure "
        "could not be found.. (system:-2147024769)");
    EXPECT_EQ(
        FailureText([] { WinModule(u"dbghelp"); }),
        "Failed to retrieve handle for dynamic library: dbghelp. The specified module could not be "
        "found.. (system:-2147024770)");
    // Only the start is compared, so the loader's own explanation may vary.
    EXPECT_EQ(FailureText([] {
                  WinModule(u"dbghelp", true);
              }).rfind("Failed to load dynamic library: dbghelp. ", 0),
              0u);
    WinModule owned(u"ntdll", true);
    EXPECT_TRUE(owned.IsOwned());
    owned.Free();
    EXPECT_FALSE(owned.HasHandle());
}

// The real calls on this process: the I/O priority and nice value of every thread change and read
// back.
TEST(NtdllTest, IoPriorityAndClassApplyToTheProcess) {
    uint32_t before = 99;
    uint32_t length = 0;
    ASSERT_EQ(NtQueryInformationProcess(GetCurrentProcess(), kProcessIoPriorityClass, &before, 4,
                                        &length),
              platform::STATUS_SUCCESS);
    EXPECT_EQ(length, 4u);
    const uint32_t low = 1;
    ASSERT_EQ(NtSetInformationProcess(GetCurrentProcess(), kProcessIoPriorityClass, &low, 4),
              platform::STATUS_SUCCESS);
    // 99 is not a value the query should return, so reading 1 proves that the call wrote its
    // result.
    uint32_t after = 99;
    ASSERT_EQ(
        NtQueryInformationProcess(GetCurrentProcess(), kProcessIoPriorityClass, &after, 4, nullptr),
        platform::STATUS_SUCCESS);
    EXPECT_EQ(after, 1u);
    // Puts the I/O priority to normal for the tests that follow in this process.
    const uint32_t normal = 2;
    EXPECT_EQ(NtSetInformationProcess(GetCurrentProcess(), kProcessIoPriorityClass, &normal, 4),
              platform::STATUS_SUCCESS);
    // The refusals are checked one at a time: a bad value, a class that cannot be set, and a wrong
    // length. In the length case the variable has only four bytes, so eight must be refused before
    // the buffer is read.
    const uint32_t invalid = 9;
    EXPECT_EQ(NtSetInformationProcess(GetCurrentProcess(), kProcessIoPriorityClass, &invalid, 4),
              platform::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NtSetInformationProcess(GetCurrentProcess(), 1, &normal, 4),
              STATUS_INVALID_INFO_CLASS);
    EXPECT_EQ(NtSetInformationProcess(GetCurrentProcess(), kProcessIoPriorityClass, &normal, 8),
              STATUS_INFO_LENGTH_MISMATCH);

    EXPECT_EQ(SetPriorityClass(GetCurrentProcess(), 0x1234), platform::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetPriorityClass(42, IDLE_PRIORITY_CLASS), platform::ERROR_INVALID_HANDLE);
}

// In a child process, so that the rest of the tests keep their priority: the idle class reaches a
// thread that was running before the call, not only the caller.
TEST(NtdllTest, PriorityClassReachesEveryThread) {
    // The child reports through its exit code, which is 0 only if the call succeeded and both
    // threads have nice value 19. std::_Exit ends it without running exit handlers or static
    // destructors.
    EXPECT_EXIT(
        {
            std::atomic<pid_t> otherTid{0};
            std::atomic<bool> done{false};
            std::thread other([&] {
                // On Linux, getpriority accepts a kernel thread id, which std::thread does not
                // offer, so the thread publishes its own.
                otherTid = static_cast<pid_t>(::syscall(SYS_gettid));
                // Keeps the thread alive until its nice value has been read.
                while (!done) {
                    std::this_thread::yield();
                }
            });
            while (otherTid == 0) {
                // Waits for the id, so that the thread is certainly running before the class
                // changes.
                std::this_thread::yield();
            }
            const bool set = SetPriorityClass(GetCurrentProcess(), IDLE_PRIORITY_CLASS) == 0;
            const int otherNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(otherTid.load()));
            const int ownNice = ::getpriority(PRIO_PROCESS, 0);
            done = true;
            other.join();
            std::_Exit(set && otherNice == 19 && ownNice == 19 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vyr
