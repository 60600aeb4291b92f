/*
 * Drives the kernel log library through its public calls over an in-memory registry and a
 * temporary directory tree, and judges it mostly by the log files it leaves behind. A test stores
 * registry values, calls Start, prints lines, then reads the file back through Flushed, which
 * first waits for the writer. Values must be stored before Start unless the test is about live
 * changes, because some settings are taken only at initialisation. The library state, the registry
 * backend and VYR_ROOT are process-wide, so the fixture tears the library down and rebuilds all
 * three around each test, and tests cannot share a process concurrently.
 */
#include "win-filter/log/log-library.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "win-filter/kshim/debug-print.h"
#include "win-filter/kshim/interlocked.h"
#include "win-filter/kshim/irql.h"
#include "win-filter/kshim/pool.h"
#include "win-filter/kshim/registry-backend.h"
#include "win-filter/kshim/registry-notify.h"
#include "win-filter/kshim/registry.h"
#include "win-filter/log-capture.h"
#include "win-filter/log/log-internal.h"
#include "win-filter/log/log-test-support.h"

namespace {

namespace fs = std::filesystem;
using kll_testing::DriverDefaults;

const WCHAR kLoggingKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KelvoVyrFilter\\Parameters\\Loggin"
    u"g";

// One value to store under the Logging key. The type is kept apart from the bytes so that a test
// can store a value under the wrong type, such as a string where a number belongs.
struct RegistryValueSpec {
    const WCHAR* name;
    ULONG type;
    std::vector<uint8_t> data;
};

// Little-endian bytes, as the registry stores a REG_DWORD: 0x102 becomes 02 01 00 00.
std::vector<uint8_t> Dword(ULONG value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// UTF-16LE bytes with the two-byte terminator counted in the data: u"4" becomes 34 00 00 00, which
// is as long as a DWORD.
std::vector<uint8_t> Sz(std::u16string text) {
    std::vector<uint8_t> data;
    for (char16_t c : text) {
        data.push_back(static_cast<uint8_t>(c));
        data.push_back(static_cast<uint8_t>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

// Runs the library as the driver does (its defaults, file output resumed) over an in-memory
// registry and a private root holding the C: drive's ProgramData and Windows folders.
class LogLibraryTest : public ::testing::Test {
protected:
    // The library goes down before the backend and the root change beneath it. It can be up at
    // this point because TearDown ends with InitialiseDebuggerOnly. Start is left to the tests,
    // since they need to store registry values first, or to see the library uninitialised.
    void SetUp() override {
        logDestroy();
        registry_ = std::make_unique<kshim::MemoryRegistry>();
        kshim::SetRegistryBackend(registry_.get());
        // The process id and test name keep test processes that run at the same time out of each
        // other's files. Clearing the path first removes what an interrupted run with the same id
        // may have left.
        root_ = fs::temp_directory_path() /
                ("kll-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "C/ProgramData/Kelvo/Backup");
        fs::create_directories(root_ / "C/Windows");
        // Copied into a string because setenv may invalidate the pointer that getenv returned. An
        // unset variable is held as an empty string, which TearDown takes as the sign to unset it
        // again.
        const char* previous = std::getenv("VYR_ROOT");
        previousRoot_ = previous != nullptr ? previous : "";
        ::setenv("VYR_ROOT", root_.c_str(), 1);
        // The expected control value of 6 holds only without a debugger, so the flag is set here
        // and not left to whatever ran before.
        KdDebuggerEnabled = FALSE;
        ZwClose(kll_testing::CreateKeyPath(kll_testing::kServicePath));
    }

    // The order matters: logDestroy stops the writer while the registry and the directory still
    // exist, and the backend pointer is cleared before the next SetUp replaces the registry it
    // points to.
    void TearDown() override {
        logDestroy();
        kshim::SetRegistryBackend(nullptr);
        if (previousRoot_.empty()) {
            ::unsetenv("VYR_ROOT");
        } else {
            ::setenv("VYR_ROOT", previousRoot_.c_str(), 1);
        }
        fs::remove_all(root_);
        kll_testing::InitialiseDebuggerOnly();
    }

    // Writes the values one by one in the given order. On a running library the live-settings test
    // checks the result straight after this returns, so it relies on a change being applied before
    // ZwSetValueKey comes back. A failed ASSERT leaves only this helper; the calling test carries
    // on with the failure recorded.
    void SetValues(const std::vector<RegistryValueSpec>& values) {
        HANDLE key = OpenLoggingKey();
        for (const auto& v : values) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, v.name);
            ASSERT_EQ(ZwSetValueKey(key, &name, 0, v.type, v.data.data(),
                                    static_cast<ULONG>(v.data.size())),
                      STATUS_SUCCESS);
        }
        ZwClose(key);
    }

    // The value must exist, since deleting a missing one does not return STATUS_SUCCESS.
    void DeleteValue(const WCHAR* value) {
        HANDLE key = OpenLoggingKey();
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, value);
        ASSERT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
        ZwClose(key);
    }

    HANDLE OpenLoggingKey() { return kll_testing::CreateKeyPath(kLoggingKey); }

    // Returns nullopt when the query fails, which includes a value too large for the buffer: the
    // 12-byte header leaves 52 of the 64 bytes for data. The type is not checked and the first
    // four data bytes are taken, so ask only for REG_DWORD values.
    std::optional<ULONG> QueryDword(const WCHAR* value) {
        HANDLE key = OpenLoggingKey();
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, value);
        UCHAR buffer[64];
        ULONG length = 0;
        const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer,
                                                sizeof(buffer), &length);
        ZwClose(key);
        if (!NT_SUCCESS(status)) {
            return std::nullopt;
        }
        ULONG result = 0;
        std::memcpy(&result, reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer)->Data, 4);
        return result;
    }

    // Initialises as the driver does and resumes file output.
    void Start(LogConfigRecord defaults = DriverDefaults()) {
        // Static so that the pointer placed in RegistryPath stays valid after Start returns.
        static UNICODE_STRING path;
        RtlInitUnicodeString(&path, kll_testing::kServicePath);
        LogInitParameters parameters{};
        parameters.RegistryPath = &path;
        parameters.DriverObject = &driverObject_;
        parameters.ComponentCount = 8;
        parameters.Components = kll_testing::kDriverComponents;
        parameters.Defaults = defaults;
        ASSERT_EQ(logInitialize(&parameters), STATUS_SUCCESS);
        // Argument 0 resumes file output and 1 suspends it. Without this call a test would be
        // reading a log that is still held back.
        ASSERT_EQ(logOutputFileSuspend(0), STATUS_SUCCESS);
    }

    // The argument 1 makes the flush wait, so lines queued before the call are in the file when it
    // is read. EXPECT is used because ASSERT cannot appear in a function that returns a value. A
    // missing file gives an empty string, so a search for a line then fails in the test itself.
    std::string Flushed(const fs::path& file) {
        EXPECT_EQ(logOutputFileFlush(1), STATUS_SUCCESS);
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits until the writer has released every queued record.
    static bool QueueDrained() {
        // The deadline turns a record that is never released into a test failure instead of a
        // hang. Call this only while output is running, because a suspended writer keeps its
        // records and the count would not fall.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Adding 0 is an atomic read of the counter, which the writer thread changes concurrently.
        while (InterlockedExchangeAdd64(&g_kll.Queue.Outstanding, 0) != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    fs::path LogDirectory() const { return root_ / "C/ProgramData/Kelvo/Backup"; }
    fs::path LogPath() const { return LogDirectory() / "KelvoVyrFilter.log"; }

    // The backend is registered as a raw pointer to this object, so it must outlive its
    // registration.
    std::unique_ptr<kshim::MemoryRegistry> registry_;
    fs::path root_;
    std::string previousRoot_;
    int driverObject_ = 0;
};

TEST_F(LogLibraryTest, WithoutRegistryValuesTheDriverDefaultsApply) {
    Start();
    // The mask drops the two highest bits and compares the other 30, here against 6, which is bits
    // 1 and 2.
    EXPECT_EQ(logConfig_GetControl() & 0x3FFFFFFF, 6u)
        << "debugger output is off without a debugger";
    EXPECT_NE(logConfig_GetControl() & LOG_CONTROL_FILE_ACTIVE, 0u);
    EXPECT_EQ(logConfig_GetLevel(), 3u);
    EXPECT_EQ(logConfig_GetFileSize(), 10485760u);
    EXPECT_EQ(logConfig_GetNumberLimit(), 10u);
    EXPECT_EQ(logConfig_GetQuota(), 1048576u);
    EXPECT_EQ(logConfig_GetDumpSize(), 4096u) << "the driver's 262144 is out of range";
    EXPECT_EQ(logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] hello %s", 0x1fULL, "world"),
              STATUS_SUCCESS);
    const std::string file = Flushed(LogPath());
    // Steps back from the tag to the preceding line break, or to the start of the file if there is
    // none. The text then runs to the end of the file, so the final comparison also proves that
    // nothing follows this line. If the tag is missing, the scan below fails.
    const size_t start = file.rfind('\n', file.find("[FilterDevice]"));
    const std::string text = file.substr(start == std::string::npos ? 0 : start + 1);
    // "[dd.mm.yyyy hh:mm:ss.mmm] DEV  [pid:tid: irql] [INFO]: text" CR LF
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, milli = 0, consumed = 0;
    // Starts at 99 so that the 0 expected later can only come from the parsed text.
    unsigned pid = 0, tid = 0, irql = 99;
    // Ten conversions are counted: seven for the time, then process, thread and IRQL. %n is not
    // counted; it stores the offset where the message text begins. It stays 0 if the literal text
    // after the IRQL differs, and the comparison of the remainder then fails.
    ASSERT_EQ(std::sscanf(
                  text.c_str(), "[%2d.%2d.%4d %2d:%2d:%2d.%3d] DEV  [%x:%x: %2x] [INFO]: %n", &day,
                  &month, &year, &hour, &minute, &second, &milli, &pid, &tid, &irql, &consumed),
              10)
        << text;
    EXPECT_TRUE(day >= 1 && day <= 31 && month >= 1 && month <= 12 && year >= 2020) << text;
    EXPECT_EQ(pid, static_cast<unsigned>(::getpid()));
    EXPECT_EQ(irql, 0u);
    EXPECT_EQ(text.substr(static_cast<size_t>(consumed)),
              "[0000001f] [FilterDevice] hello world\r\n");
}

// Each case stores one value and lists the settings expected afterwards. A refused value leaves
// the defaults of 6, 3 and 1048576 in place. An accepted control value replaces the whole word:
// 0x102 gives 0x102, not 0x102 combined with 6. The lower-case "logoutputlevel" case shows that
// value names match without regard to case.
TEST_F(LogLibraryTest, RegistryValuesAreCheckedBeforeTheyApply) {
    struct Case {
        const char* name;
        std::vector<RegistryValueSpec> values;
        ULONG control;
        ULONG level;
        ULONG64 quota;
        const char* directory;  // relative to the root
    };
    const std::vector<Case> cases = {
        {"level 0 ignored",
         {{u"LogOutputLevel", REG_DWORD, Dword(0)}},
         6,
         3,
         1048576,
         "C/ProgramData/Kelvo/Backup"},
        {"level 5 ignored",
         {{u"LogOutputLevel", REG_DWORD, Dword(5)}},
         6,
         3,
         1048576,
         "C/ProgramData/Kelvo/Backup"},
        {"level 4 taken",
         {{u"logoutputlevel", REG_DWORD, Dword(4)}},
         6,
         4,
         1048576,
         "C/ProgramData/Kelvo/Backup"},
        {"level as a string ignored",
         {{u"LogOutputLevel", REG_SZ, Sz(u"4")}},
         6,
         3,
         1048576,
         "C/ProgramData/Kelvo/Backup"},
        {"control 0x10 refused",
         {{u"LogOutputControl", REG_DWORD, Dword(0x10)}},
         6,
         3,
         1048576,
         "C/ProgramData/Kelvo/Backup"},
        {"control 0x100 kept",
         {{u"LogOutputControl", REG_DWORD, Dword(0x102)}},
         0x102,
         3,
         1048576,
         "C/ProgramData/Kelvo/Backup"},
        {"no quota",
         {{u"LogQuotaAllocatedMemory", REG_DWORD, Dword(0xFFFFFFFF)}},
         6,
         3,
         0xFFFFFFFF,
         "C/ProgramData/Kelvo/Backup"},
        {"quota 4096 refused",
         {{u"LogQuotaAllocatedMemory", REG_DWORD, Dword(4096)}},
         6,
         3,
         1048576,
         "C/ProgramData/Kelvo/Backup"},
        {"directory on D: refused",
         {{u"LogFileDirectory", REG_SZ, Sz(u"\\??\\D:\\Logs")}},
         6,
         3,
         1048576,
         "C/ProgramData/Kelvo/Backup"},
        {"directory with a trailing backslash",
         {{u"LogFileDirectory", REG_SZ, Sz(u"\\??\\c:\\Logs\\")}},
         6,
         3,
         1048576,
         "C/Logs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture runs once per test, but each case needs an empty registry and a library that
        // is down, so it is cycled by hand.
        TearDown();
        SetUp();
        // The folder has to exist for the trailing-backslash case, since a missing directory sends
        // the log to the system root.
        fs::create_directories(root_ / "C/Logs");
        SetValues(c.values);
        Start();
        EXPECT_EQ(logConfig_GetControl() & 0x3FFFFFFF, c.control);
        EXPECT_EQ(logConfig_GetLevel(), c.level);
        EXPECT_EQ(logConfig_GetQuota(), c.quota);
        logPrintExA(kLogNone, kLogErr, "marker");
        // Without the file bit there is no log file to look in.
        if ((c.control & LOG_CONTROL_FILE) != 0) {
            EXPECT_NE(Flushed(root_ / c.directory / "KelvoVyrFilter.log").find("marker\r\n"),
                      std::string::npos);
        }
    }
}

// At the default level of 3 a detail line is refused, and so is an information line flagged as
// detail only. A debugger-only line is accepted yet must stay out of the file, so STATUS_SUCCESS
// alone does not mean that a line was written.
TEST_F(LogLibraryTest, LevelsAndFlagsFilterLines) {
    Start();
    EXPECT_EQ(logPrintExA(kLogDev, kLogDetl, "detail"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(logPrintExA(kLogDev, kLogInfo | LOG_LEVEL_DETAIL_ONLY, "detail only"),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(logPrintExA(kLogDev, kLogWarn | LOG_LEVEL_DEBUGGER_ONLY, "debugger only"),
              STATUS_SUCCESS);
    EXPECT_EQ(logPrintExA(kLogDev, kLogWarn, "written"), STATUS_SUCCESS);
    // The component table passed by Start has 8 entries, so 99 lies outside it.
    EXPECT_EQ(logPrintExA(99, kLogErr, "unknown component"), STATUS_SUCCESS);
    const std::string text = Flushed(LogPath());
    EXPECT_EQ(text.find("detail"), std::string::npos);
    EXPECT_EQ(text.find("debugger only"), std::string::npos);
    EXPECT_NE(text.find("[WARN]: written\r\n"), std::string::npos);
    EXPECT_NE(text.find("] LOG  ["), std::string::npos)
        << "a component outside the table prints LOG";
}

TEST_F(LogLibraryTest, EveryLineEndsInExactlyOneCrLf) {
    Start();
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"lf\n", "lf"},       {"cr\r", "cr"},       {"lflf\n\n", "lflf"},
        {"lfcr\n\r", "lfcr"}, {"crlf\r\n", "crlf"}, {"none", "none"},
    };
    for (const auto& [message, text] : cases) {
        logPrintExA(kLogNone, kLogInfo, "%s", message);
        // In a wide format string %S takes a narrow string, so the same message serves both calls.
        logPrintExW(kLogNone, kLogInfo, u"w%S", message);
    }
    const std::string file = Flushed(LogPath());
    for (const auto& [message, text] : cases) {
        for (const std::string& body : {std::string(text), "w" + std::string(text)}) {
            // The opening bracket of the next line is part of the pattern, which proves that one
            // CR LF ends the line and nothing comes between. The search appends a bracket to the
            // file so that the last line can match too.
            const std::string expected = "]: " + body + "\r\n[";
            EXPECT_NE((file + "[").find(expected), std::string::npos) << body;
        }
    }
    EXPECT_EQ(file.find("\n\n"), std::string::npos);
    EXPECT_EQ(file.find("\r\r"), std::string::npos);
    EXPECT_EQ(file.find("\n\r\n"), std::string::npos);
}

// Relies on SetUp leaving the library down. The refusal is reported straight to the debugger,
// where the capture sees it: step 1 with c00000a3, the value of STATUS_DEVICE_NOT_READY.
TEST_F(LogLibraryTest, CallsBeforeInitialisationAreRefused) {
    LogCapture capture;
    EXPECT_EQ(logPrintExA(kLogDev, kLogErr, "too early"), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(logOutputFileFlush(0), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(logOutputFileSuspend(0), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(capture.Count("too early"), 0u);
    EXPECT_EQ(capture.Count("ERROR: logPrintExA: 0001, c00000a3"), 1u);
}

// Fills a small quota while the writer is suspended, so that no record is released and the number
// of refused lines is exact. It runs for one and for three drops because the report is worded
// differently for singular and plural.
TEST_F(LogLibraryTest, LinesOverTheQuotaAreDroppedAndCounted) {
    for (const int drops : {1, 3}) {
        SCOPED_TRACE(drops);
        TearDown();
        SetUp();
        SetValues({{u"LogQuotaAllocatedMemory", REG_DWORD, Dword(8192)}});
        Start();
        // Every record is freed first: the start-up lines and the flush's control record are
        // released by the writer after the flush's requester has returned, and a release in
        // the middle of the count below would make room for one more line.
        Flushed(LogPath());
        ASSERT_TRUE(QueueDrained());
        ASSERT_EQ(logOutputFileSuspend(1), STATUS_SUCCESS);  // the writer holds everything
        int accepted = 0;
        // The call that ends the loop is itself the first dropped line, so the loop below adds
        // only drops - 1 more, and the last line accepted is number accepted - 1. At 88 bytes a
        // record, a quota of 8192 holds at most 93 lines even before their text is charged, so
        // reaching 1000 means the quota is not applied.
        while (logPrintExA(kLogNone, kLogInfo, "filler %04d", accepted) == STATUS_SUCCESS) {
            ++accepted;
            ASSERT_LT(accepted, 1000);
        }
        for (int i = 1; i < drops; ++i) {
            // Never shorter than a filler: a shorter line could fit in what the last filler left.
            EXPECT_EQ(logPrintExA(kLogNone, kLogInfo, "dropped %04d", i),
                      STATUS_INSUFFICIENT_RESOURCES);
        }
        ASSERT_EQ(logOutputFileSuspend(0), STATUS_SUCCESS);
        // Writing out the fillers gives their quota back, which leaves room for the next line to
        // be accepted.
        const std::string before = Flushed(LogPath());
        char last[16];
        std::snprintf(last, sizeof last, "filler %04d\r\n", accepted - 1);
        EXPECT_NE(before.find(last), std::string::npos);
        EXPECT_EQ(logPrintExA(kLogNone, kLogInfo, "after"), STATUS_SUCCESS);
        const std::string text = Flushed(LogPath());
        const std::string report = drops == 1
                                       ? "[WARN]: 1 message was not written to the log.\r\n"
                                       : "[WARN]: 3 messages were not written to the log.\r\n";
        const size_t at = text.find(report);
        ASSERT_NE(at, std::string::npos) << text.substr(text.size() > 400 ? text.size() - 400 : 0);
        // The report has to stand before the first line accepted after the loss, so a reader sees
        // where the gap is.
        EXPECT_LT(at, text.find("]: after\r\n"));
        EXPECT_EQ(text.find("dropped"), std::string::npos);
    }
}

// At 1007 bytes or more a line, 3500 lines exceed 3.5 million bytes, while three files of 1048576
// hold only 3145728. A fourth file is therefore needed under a limit of three, which forces a
// number to be reused: the checks expect number 1 again, with file 1 holding the lines just before
// the current file.
TEST_F(LogLibraryTest, FilesRotateBeforeReachingTheSizeLimit) {
    SetValues({{u"LogFileSize", REG_DWORD, Dword(1048576)},
               {u"LogFileNumberLimit", REG_DWORD, Dword(3)}});
    Start();
    const std::string chunk(1000, 'x');
    for (int i = 0; i < 3500; ++i) {
        // Exempt from the quota so that a slow writer cannot cause dropped lines, which would
        // break the check for consecutive numbers. The flush every 500 lines keeps the queue from
        // growing to the full 3.5 MB.
        logPrintExA(kLogNone, kLogInfo | LOG_LEVEL_NO_QUOTA, "%04d %s", i, chunk.c_str());
        if (i % 500 == 0) {
            logOutputFileFlush(1);
        }
    }
    Flushed(LogPath());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(LogDirectory())) {
        names.push_back(entry.path().filename().string());
        EXPECT_LT(fs::file_size(entry.path()), 1048576u) << entry.path();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"KelvoVyrFilter.1.log", "KelvoVyrFilter.2.log",
                                               "KelvoVyrFilter.log"}));
    EXPECT_EQ(QueryDword(u"LogFileCurrentNumber"), 1u);
    // The newest lines are in the current file, the ones before them in file 1.
    std::ifstream current(LogPath());
    std::string first;
    std::getline(current, first);
    std::ifstream one(LogDirectory() / "KelvoVyrFilter.1.log");
    std::string last, line;
    while (std::getline(one, line)) {
        last = line;
    }
    // Reads the four-digit counter after the level tag: "[INFO]: 2970 xxx" gives 2970. The first
    // "]: " in a line is the one that closes the level, because the bracket after the IRQL is
    // followed by a space.
    const auto number = [](const std::string& l) {
        return std::stoi(l.substr(l.find("]: ") + 3, 4));
    };
    EXPECT_EQ(number(first), number(last) + 1);
}

TEST_F(LogLibraryTest, ALockedFileIsReplacedByALockedName) {
    const int held = ::open(LogPath().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    // A flock lock belongs to the open file description, so it conflicts with another open of the
    // file even within this process. It is taken before Start so that the writer meets it from the
    // beginning.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    Start();
    logPrintExA(kLogNone, kLogInfo, "beside the locked file");
    EXPECT_NE(
        Flushed(LogDirectory() / "KelvoVyrFilter.locked-1.log").find("beside the locked file"),
        std::string::npos);
    // The locked file must stay untouched, not merely be supplemented by the second one.
    EXPECT_EQ(fs::file_size(LogPath()), 0u);
    ::close(held);
}

TEST_F(LogLibraryTest, AMissingDirectoryFallsBackToTheSystemRoot) {
    // On C:, unlike the directory on D: that is refused above, but no such folder exists, so the
    // log is expected in the Windows folder that SetUp created.
    SetValues({{u"LogFileDirectory", REG_SZ, Sz(u"\\??\\C:\\Missing")}});
    Start();
    logPrintExA(kLogNone, kLogInfo, "in the system root");
    EXPECT_NE(Flushed(root_ / "C/Windows/KelvoVyrFilter.log").find("in the system root"),
              std::string::npos);
}

// Changes the registry under a running library. Level and quota follow at once, while the file
// size keeps its initial value. The settings are checked without waiting, so the test depends on
// notifications arriving within the registry call.
TEST_F(LogLibraryTest, LiveSettingsFollowTheRegistry) {
    Start();
    EXPECT_EQ(logPrintExA(kLogDev, kLogDetl, "detail 1"), STATUS_UNSUCCESSFUL);
    SetValues({{u"LogOutputLevel", REG_DWORD, Dword(4)}});
    EXPECT_EQ(logConfig_GetLevel(), 4u);
    EXPECT_EQ(logPrintExA(kLogDev, kLogDetl, "detail 2"), STATUS_SUCCESS);
    SetValues({{u"LogOutputLevel", REG_DWORD, Dword(5)}});
    // A refused live value keeps the setting in force, here 4, and does not fall back to the
    // default of 3.
    EXPECT_EQ(logConfig_GetLevel(), 4u) << "5 is refused";
    SetValues({{u"LogFileSize", REG_DWORD, Dword(2097152)}});
    EXPECT_EQ(logConfig_GetFileSize(), 10485760u) << "the file size changes at the next load only";
    SetValues({{u"LogQuotaAllocatedMemory", REG_DWORD, Dword(65536)}});
    EXPECT_EQ(logConfig_GetQuota(), 65536u);
    // Deleting a single value restores its default and is logged as an update to 3. Deleting the
    // whole key, further down, is logged as a reset.
    DeleteValue(u"LogOutputLevel");
    EXPECT_EQ(logConfig_GetLevel(), 3u);
    const std::string text = Flushed(LogPath());
    EXPECT_EQ(text.find("detail 1"), std::string::npos);
    EXPECT_NE(text.find("[DETL]: detail 2\r\n"), std::string::npos);
    EXPECT_NE(
        text.find("Registry CB: update key value [LogOutputLevel], new value [0x00000004]\r\n"),
        std::string::npos);
    EXPECT_NE(
        text.find("Registry CB: update key value [LogOutputLevel], new value [0x00000003]\r\n"),
        std::string::npos);
    kshim::ReportKeyDeleted(
        u"System\\CurrentControlSet\\Services\\KelvoVyrFilter\\Parameters\\Logging");
    EXPECT_EQ(logConfig_GetQuota(), 1048576u) << "deleting the key resets the live settings";
    EXPECT_NE(Flushed(LogPath()).find(
                  "Registry CB: reset key value [LogQuotaAllocatedMemory], new value [0x00100000]"),
              std::string::npos);
}

TEST_F(LogLibraryTest, TeardownLeavesNothingAllocated) {
    logDestroy();
    // Taken with the library down and used as a baseline, since other code in the process may hold
    // pool blocks of its own.
    const int64_t blocks = kshim::PoolOutstandingBlocks();
    Start();
    for (int i = 0; i < 50; ++i) {
        logPrintExA(kLogNone, kLogInfo, "line %d", i);
        logPrintExW(kLogNone, kLogInfo, u"wide %d", i);
    }
    // No flush comes first, so the lines found below can only have been written out in normal
    // running or by the teardown itself.
    EXPECT_EQ(logDestroy(), STATUS_SUCCESS);
    EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks);
    EXPECT_EQ(logPrintExA(kLogNone, kLogErr, "after teardown"), STATUS_DEVICE_NOT_READY);
    // Opened directly because Flushed would call logOutputFileFlush, which is refused once the
    // library is down.
    std::ifstream in(LogPath());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("line 49\r\n"), std::string::npos) << "teardown writes what was queued";
    EXPECT_NE(text.find("wide 49\r\n"), std::string::npos);
}

}  // namespace
