#include "common/crash-handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>

#include "common/fs/fs-test-support.h"

namespace vyr {
namespace {

namespace bfs = boost::filesystem;
using fs::testing::ReadFile;
using fs::testing::TempDirectory;
using fs::testing::WriteFile;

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

void SetModified(const bfs::path& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Runs the steps before writing a dump and returns the new file's name (closing it).
std::string PrepareDump(const bfs::path& dir) {
    Minidump& dump = Minidump::Instance();
    dump.Configure(dir.string(), "Svc.KelvoVYR");
    std::lock_guard lock(dump.mutex());
    char path[8192];
    const int fd = dump.PrepareDumpFile(path, sizeof(path));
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
    const Case cases[] = {
        {{}, DumpName(0)},
        {{DumpName(0), DumpName(1), DumpName(3)}, DumpName(2)},
        {{DumpName(0), DumpName(1), DumpName(2), DumpName(3)}, DumpName(4)},
        {{"SVC.KELVOVYR_CRASH_0.MDMP", "other.txt", "Svc.KelvoVYR_crash_00.mdmp"}, DumpName(1)},
    };
    for (const Case& c : cases) {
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
    for (int n = 0; n < 25; ++n) {
        WriteFile(dir / DumpName(n), "old");
        const time_t when = 1000 + (n * 7) % 25;
        SetModified(dir / DumpName(n), when);
        ages.emplace_back(when, n);
    }
    std::sort(ages.begin(), ages.end());
    std::set<std::string> expected;
    for (std::size_t i = 6; i < ages.size(); ++i) {
        expected.insert(DumpName(ages[i].second));
    }
    int smallest_freed = 25;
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

void ReportToFile(const char* format, std::va_list args) {
    ::vdprintf(gReportFd, format, args);
    ::write(gReportFd, "\n", 1);
}

enum class Crash { Abort, Segv };

// Forks a child that arms the handlers and crashes; returns the child's wait status.
int CrashChild(const bfs::path& dumps, const bfs::path& report, Crash crash) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        gReportFd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        SetCrashReportHook(&ReportToFile);
        Minidump::Instance().SetLogHook(&ReportToFile);
        Minidump::Instance().Configure(dumps.string(), "Svc.KelvoVYR");
        InstallCrashHandlers();
        if (crash == Crash::Abort) {
            std::abort();
        }
        ::raise(SIGSEGV);
        ::_exit(3);  // not reached
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(CrashHandlerTest, AbortWritesReportAndOneDump) {
    TempDirectory dir;
    bfs::create_directory(dir / "dumps");
    for (int n = 0; n < 25; ++n) {
        WriteFile(dir / "dumps" / DumpName(n), "old");
        SetModified(dir / "dumps" / DumpName(n), 1000 + n);
    }
    const int status = CrashChild(dir / "dumps", dir / "report", Crash::Abort);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);

    const std::string report = ReadFile(dir / "report");
    EXPECT_TRUE(Contains(report, "ABORTED, thread id = ")) << report;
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
    ASSERT_EQ(::stat((dir / "dumps" / DumpName(0)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CrashHandlerTest, FatalSignalReportsItsCodeAndRegisters) {
    TempDirectory dir;
    const int status = CrashChild(dir.path(), dir / "report", Crash::Segv);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string report = ReadFile(dir / "report");
    EXPECT_TRUE(Contains(report, "CAUGHT EXCEPTION 0xb, thread id = ")) << report;
    EXPECT_TRUE(Contains(report, "[Minidump::Write] Unhandled exception 0xb at ")) << report;
    const std::string dump = ReadFile(dir / DumpName(0));
    EXPECT_TRUE(Contains(dump, "CAUGHT EXCEPTION 0xb (SEGV)")) << dump;
    EXPECT_TRUE(Contains(dump, "RIP")) << dump;
}

}  // namespace
}  // namespace vyr
