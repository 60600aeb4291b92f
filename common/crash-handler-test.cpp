/*
 * Exercises dump numbering, the clean-up of old dumps and the signal handlers. The numbering tests
 * call PrepareDumpFile directly in a temporary directory. The handler tests must die to prove
 * anything, so RunChild forks, the child arms the handlers and crashes, and the parent reads its
 * output from a pipe and then inspects exit status and dump file. Both hooks write into that pipe
 * through gReportFd, except where a test puts a logger in place of the log hook.
 */
#include "common/crash-handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/fs/fs-test-support.h"
#include "common/ioc-container.h"
#include "common/logging/log-singleton.h"

namespace vyr {
namespace {

namespace bfs = boost::filesystem;
using fs::testing::ReadFile;
using fs::testing::TempDirectory;
using fs::testing::WriteFile;

// Gives the whole directory as a set, so a comparison catches files left over as well as files
// missing.
std::set<std::string> Names(const bfs::path& dir) {
    std::set<std::string> names;
    for (bfs::directory_iterator it(dir), end; it != end; ++it) {
        names.insert(it->path().filename().string());
    }
    return names;
}

std::string DumpName(int number) {
    return "Svc.KelvoVYR_crash_" + std::to_string(number) + ".mdmp";
}

// Sets access and modification time alike; the clean-up orders dumps by the modification time.
void SetModified(const bfs::path& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Runs the steps before writing a dump and returns the new file's name (closing it).
std::string PrepareDump(const bfs::path& dir) {
    Minidump& dump = Minidump::Instance();
    dump.Configure(dir.string(), "Svc.KelvoVYR");
    char path[8192];
    const int fd = dump.PrepareDumpFile(path, sizeof(path));
    // An empty name stands for failure, so callers can compare the result with an expected name
    // directly.
    if (fd < 0) {
        return "";
    }
    ::close(fd);
    return bfs::path(path).filename().string();
}

TEST(MinidumpTest, NewDumpTakesSmallestFreeNumber) {
    struct Case {
        std::vector<std::string> present;
        std::string expected;
    };
    // The second case fills the gap at 2 rather than going on after 3. In the last one the
    // upper-case name counts as number 0, because names are compared without regard to case, while
    // "00" is no number a dump can have and blocks nothing, so 1 is the first free one.
    const Case cases[] = {
        {{}, DumpName(0)},
        {{DumpName(0), DumpName(1), DumpName(3)}, DumpName(2)},
        {{DumpName(0), DumpName(1), DumpName(2), DumpName(3)}, DumpName(4)},
        {{"SVC.KELVOVYR_CRASH_0.MDMP", "other.txt", "Svc.KelvoVYR_crash_00.mdmp"}, DumpName(1)},
    };
    for (const Case& c : cases) {
        // Each case gets its own directory, so dumps of an earlier case cannot take numbers.
        TempDirectory dir;
        for (const auto& name : c.present) {
            WriteFile(dir / name, "old");
        }
        EXPECT_EQ(PrepareDump(dir.path()), c.expected);
        std::set<std::string> expected(c.present.begin(), c.present.end());
        expected.insert(c.expected);
        EXPECT_EQ(Names(dir.path()), expected);
    }
}

TEST(MinidumpTest, OldestDumpsAreRemovedDownToTwenty) {
    TempDirectory dir;
    // Dump n was written at time 1000 + (n * 7) % 25: the six oldest are those with the smallest
    // times.
    std::vector<std::pair<time_t, int>> ages;
    // 7 and 25 share no factor, so the 25 times are all different and do not follow the numbers:
    // dumps 0, 18, 11, 4, 22 and 15 get the times 1000 to 1005.
    for (int n = 0; n < 25; ++n) {
        WriteFile(dir / DumpName(n), "old");
        const time_t when = 1000 + (n * 7) % 25;
        SetModified(dir / DumpName(n), when);
        ages.emplace_back(when, n);
    }
    std::sort(ages.begin(), ages.end());
    std::set<std::string> expected;
    // Room is made before the new dump is created: 25 files go down to 19, and the new one makes
    // 20. Hence six are removed, not five.
    for (std::size_t i = 6; i < ages.size(); ++i) {
        expected.insert(DumpName(ages[i].second));
    }
    int smallest_freed = 25;
    // The numbers of removed dumps are free again, and the new dump takes the smallest of them,
    // here 0.
    for (std::size_t i = 0; i < 6; ++i) {
        smallest_freed = std::min(smallest_freed, ages[i].second);
    }
    const std::string created = PrepareDump(dir.path());
    EXPECT_EQ(created, DumpName(smallest_freed));
    expected.insert(created);
    EXPECT_EQ(Names(dir.path()), expected);
}

// Dumps written within one tick of the clock share their time; each one still counts.
TEST(MinidumpTest, DumpsWithEqualTimesAllCount) {
    TempDirectory dir;
    for (int n = 0; n < 25; ++n) {
        WriteFile(dir / DumpName(n), "old");
        // With equal times the name decides the order. Six dumps go and one is added: 25 - 6 + 1 =
        // 20.
        SetModified(dir / DumpName(n), 5000);
    }
    const std::string created = PrepareDump(dir.path());
    EXPECT_FALSE(created.empty());
    EXPECT_EQ(Names(dir.path()).size(), 20u);
}

TEST(MinidumpTest, MissingDirectoryFailsWithoutCreatingIt) {
    TempDirectory dir;
    EXPECT_EQ(PrepareDump(dir / "missing"), "");
    EXPECT_FALSE(bfs::exists(dir / "missing"));
}

// ---- the handlers, in a child process
// -------------------------------------------------------------

int gReportFd = -1;

void ReportToPipe(const char* format, std::va_list args) {
    char line[4096];
    // One byte of the buffer is held back for the line break. vsnprintf returns the length the
    // full text would have had, so the next line limits it to the 4094 characters that can really
    // be there.
    const int length = std::vsnprintf(line, sizeof(line) - 1, format, args);
    std::size_t size = length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof(line) - 2);
    line[size++] = '\n';
    WriteFully(gReportFd, line, size);
}

// The result of one child run; status is in the form waitpid gives and is read with the WIF
// macros.
struct ChildResult {
    bool ended = false;  // false: the child hung and was killed
    int status = 0;
    std::string output;  // what the report and log hooks wrote
};

// Runs `body` in a child process whose hooks write into a pipe; collects the pipe's text until the child
// ends, for at most 20 seconds (then the child is killed).
template <class F>
ChildResult RunChild(F body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Set after the fork, so only the child's copy changes. The hooks take no context
        // argument, which is why the descriptor is a global.
        gReportFd = fds[1];
        // The body is expected to die by a signal. If it returns, the child exits with code 3 and
        // the caller's WIFSIGNALED check fails.
        body();
        ::_exit(3);
    }
    ::close(fds[1]);
    // The parent's own write end is closed by now; otherwise read would never report the end of
    // the pipe after the child is gone.
    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool open = true;
    // Both conditions are needed: output may still lie in the pipe when the child has ended, and
    // the pipe may close shortly before waitpid can report the child.
    while (open || !result.ended) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &result.status, 0);
            result.ended = false;
            break;
        }
        if (open) {
            pollfd poll{fds[0], POLLIN, 0};
            // The short timeout lets the loop come back to the deadline and to waitpid even when
            // the child writes nothing.
            if (::poll(&poll, 1, 20) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
                if (n > 0) {
                    result.output.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0) {
                    open = false;
                }
            }
        } else {
            ::usleep(20'000);
        }
        // Once the child has been collected its process id is no longer ours to wait for, so ended
        // guards against a second call.
        if (!result.ended && ::waitpid(pid, &result.status, WNOHANG) == pid) {
            result.ended = true;
        }
    }
    ::close(fds[0]);
    return result;
}

// Must run in the child: the parent then keeps its normal signal handling, and the relay thread
// that InstallCrashHandlers starts would not survive a fork. The hooks and the directory are set
// before the handlers, so a crash right after arming already finds them.
void ArmInChild(const bfs::path& dumps) {
    SetCrashReportHook(&ReportToPipe);
    Minidump::Instance().SetLogHook(&ReportToPipe);
    Minidump::Instance().Configure(dumps.string(), "Svc.KelvoVYR");
    InstallCrashHandlers();
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(CrashHandlerTest, AbortWritesReportAndOneDump) {
    TempDirectory dir;
    bfs::create_directory(dir / "dumps");
    // Dump n is n seconds younger than dump 0, so age follows the number and the six oldest are 0
    // to 5.
    for (int n = 0; n < 25; ++n) {
        WriteFile(dir / "dumps" / DumpName(n), "old");
        SetModified(dir / "dumps" / DumpName(n), 1000 + n);
    }
    const ChildResult child = RunChild([&] {
        ArmInChild(dir / "dumps");
        std::abort();
    });
    ASSERT_TRUE(child.ended) << "the crashing child hung:\n" << child.output;
    // The handler must not turn the crash into a normal exit: the parent has to see the signal
    // that caused it.
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    EXPECT_EQ(WTERMSIG(child.status), SIGABRT);

    const std::string& report = child.output;
    EXPECT_TRUE(Contains(report, "ABORTED, thread id = ")) << report;
    // The positions are kept so that the order of the sections can be checked, not just their
    // presence.
    const auto modules = report.find("=========== MODULES ===========\n");
    const auto stack = report.find("========== CALLSTACK ==========\n");
    const auto end = report.find("===============================\n");
    ASSERT_NE(modules, std::string::npos) << report;
    ASSERT_NE(stack, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(modules, stack);
    EXPECT_LT(stack, end);
    EXPECT_TRUE(Contains(report, "[Minidump::Write] Dump generation completed")) << report;

    // Dumps 0 to 5 were the oldest: removed; the new one took number 0.
    std::set<std::string> expected;
    for (int n = 6; n < 25; ++n) {
        expected.insert(DumpName(n));
    }
    expected.insert(DumpName(0));
    EXPECT_EQ(Names(dir / "dumps"), expected);
    const std::string dump = ReadFile(dir / "dumps" / DumpName(0));
    EXPECT_TRUE(Contains(dump, "ABORTED"));
    EXPECT_TRUE(Contains(dump, "=========== MODULES ===========\n"));
    EXPECT_TRUE(Contains(dump, "========== CALLSTACK ==========\n"));
    EXPECT_TRUE(Contains(dump, "========== REGISTERS ==========\n"));
    struct stat st {};
    // A dump holds details of the process, so only its owner may read or write it.
    ASSERT_EQ(::stat((dir / "dumps" / DumpName(0)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CrashHandlerTest, FatalSignalReportsItsCodeAndRegisters) {
    TempDirectory dir;
    const ChildResult child = RunChild([&] {
        ArmInChild(dir.path());
        ::raise(SIGSEGV);
    });
    ASSERT_TRUE(child.ended) << "the crashing child hung:\n" << child.output;
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);
    // SIGSEGV is signal 11, which the report prints in hexadecimal as 0xb.
    EXPECT_TRUE(Contains(child.output, "CAUGHT EXCEPTION 0xb, thread id = ")) << child.output;
    EXPECT_TRUE(Contains(child.output, "[Minidump::Write] Unhandled exception 0xb at ")) << child.output;
    const std::string dump = ReadFile(dir / DumpName(0));
    EXPECT_TRUE(Contains(dump, "CAUGHT EXCEPTION 0xb (SEGV)")) << dump;
    // RIP is the x86-64 name of the instruction pointer; it shows that the register section was
    // filled from the signal context.
    EXPECT_TRUE(Contains(dump, "RIP")) << dump;
}

// A dump cut short (here by the file-size limit) is a failed dump, never a completed one.
TEST(CrashHandlerTest, AShortDumpWriteIsReportedAsAFailure) {
    TempDirectory dir;
    const ChildResult child = RunChild([&] {
        ArmInChild(dir.path());
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past 256 bytes fails with EFBIG instead of killing the
        // child. The limit applies to regular files, so the messages sent through the pipe still
        // arrive complete.
        const rlimit limit{256, 256};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::abort();
    });
    ASSERT_TRUE(child.ended) << "the crashing child hung:\n" << child.output;
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    // After a failed dump the handler returns, and abort() itself ends the process with SIGABRT.
    EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
    EXPECT_TRUE(Contains(child.output, "[Minidump::Write] Failed to write dump with " + std::to_string(EFBIG) + "\n"))
        << child.output;
    EXPECT_TRUE(Contains(child.output, "[Minidump::Write] Dump generation failed: Failed to write dump file\n"))
        << child.output;
    EXPECT_FALSE(Contains(child.output, "Dump generation completed")) << child.output;
}

// A back end that crashes while it holds its lock, as a fault inside the logger would.
class CrashingBackend final : public ILoggerBackend {
public:
    void Write(std::int32_t, const std::string& text) override {
        // Still held when the signal is raised below. The handler runs on this same thread, so the
        // lock stays taken until the process ends, and the relay thread blocks here.
        std::lock_guard lock(mMutex);
        if (text == "crash now") {
            ::raise(SIGSEGV);
        }
        const std::string line = "log: " + text + "\n";
        WriteFully(gReportFd, line.data(), line.size());
    }

private:
    std::mutex mMutex;
};

// Builds a logger on top of CrashingBackend and makes it the global one. The log hook set by
// ArmInChild is replaced, so dump messages now pass through the backend and carry its "log: " mark
// in the pipe.
void InstallCrashingLogger() {
    auto config = std::make_shared<LoggerFrontendStaticConfig>(3, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{});
    auto backend = std::make_shared<CrashingBackend>();
    auto container = std::make_shared<IocContainer>();
    container->RegisterInstance<LoggerFrontendStaticConfig>(config);
    container->RegisterInstance<ILoggerBackend>(backend);
    GetGlobalIocContainer() = container;
    GetGlobalLoggerFrontend() = std::make_shared<FormatLogger>(config, backend);
    Minidump::Instance().SetLogHook(&LogCrashMessage);
}

// The dump's log lines go to the logger once the dump is written; a crash inside the logger itself still
// gets its dump and ends the process, and the lines the blocked logger cannot take are given up.
TEST(CrashHandlerTest, ACrashInsideTheLoggerStillWritesTheDumpAndEnds) {
    struct Case {
        const char* label;
        bool insideLogger;
    };
    for (const Case c : {Case{"crash elsewhere", false}, Case{"crash inside the logger", true}}) {
        TempDirectory dir;
        const ChildResult child = RunChild([&] {
            ArmInChild(dir.path());
            InstallCrashingLogger();
            if (c.insideLogger) {
                // The backend raises the signal inside this call, so the raise further down is
                // reached only in the other case.
                GetGlobalLoggerFrontend()->Write(kLogError, "crash now");
            }
            ::raise(SIGSEGV);
        });
        // In the logger case the child first waits out the bounded hand-over of three seconds,
        // well within the 20 seconds that RunChild allows.
        ASSERT_TRUE(child.ended) << c.label << ": the crashing child hung:\n" << child.output;
        ASSERT_TRUE(WIFSIGNALED(child.status)) << c.label << ": " << child.status;
        EXPECT_EQ(WTERMSIG(child.status), SIGSEGV) << c.label;
        // The report hook still writes straight to the pipe, so the report appears even when the
        // logger is blocked.
        EXPECT_TRUE(Contains(child.output, "CAUGHT EXCEPTION 0xb, thread id = ")) << c.label << child.output;
        const std::string dump = ReadFile(dir / DumpName(0));
        EXPECT_TRUE(Contains(dump, "========== REGISTERS ==========\n")) << c.label << dump;
        EXPECT_TRUE(Contains(dump, "===============================\n")) << c.label << dump;
        // The line arrives through the logger only when its lock is free. Inside the logger it
        // must be missing, while the dump checked above is complete all the same.
        EXPECT_EQ(Contains(child.output, "log: [Minidump::Write] Dump generation completed\n"), !c.insideLogger)
            << c.label << child.output;
    }
}

}  // namespace
}  // namespace vyr
