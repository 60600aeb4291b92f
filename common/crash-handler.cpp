/*
 * Turns a fatal signal into a text report, sent through the report hook, and a numbered dump file.
 * InstallCrashHandlers prepares what the handlers need and then arms them; a handler prints its
 * report and calls Minidump::Write, which claims the writer slot, makes room in the dump
 * directory, writes the file and ends the process with the same signal. The same section emitters
 * serve report and file through a LineSink. Log lines produced meanwhile wait in static buffers
 * until a relay thread passes them on. Configure supplies the directory and the file name prefix
 * beforehand.
 */
#include "common/crash-handler.h"

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <semaphore.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/fs/native-path.h"

namespace vyr {
namespace {

constexpr int kMaxModules = 1024;
constexpr int kMaxFrames = 64;
constexpr std::size_t kLineSize = 1024;
// Has to hold the handlers' large locals, among them an 8 KB directory buffer and line buffers of
// 1 KB, in nested calls.
constexpr std::size_t kAltStackSize = 256 * 1024;
constexpr int kMaxListed = 10240;
constexpr char kDumpInfix[] = "_crash_";
constexpr char kDumpExtension[] = ".mdmp";
// Log lines of one dump, held until the dump is written.
constexpr int kMaxDeferredLines = 32;
// How long the crashing thread lets the logger take the held lines before it ends the process anyway.
constexpr long kLogHandOverMilliseconds = 3000;

// Stands in for a missing log hook, so gLogHook is never null and is called without a check.
// gReportHook may be null, and CrashPrintf tests for that.
void DropMessage(const char*, std::va_list) {
}

std::atomic<CrashMessageHook> gReportHook{nullptr};
std::atomic<CrashMessageHook> gLogHook{&DropMessage};

// ---- line output that needs no heap
// ----------------------------------------------------------------

struct LineSink {
    // Receives one finished line without a line break; the sink adds what its target needs.
    void (*write)(void* context, const char* line);
    void* context;
};

void EmitLine(const LineSink& sink, const char* format, ...) __attribute__((format(printf, 2, 3)));
void EmitLine(const LineSink& sink, const char* format, ...) {
    // On the stack, since the heap may be unusable in a crash. Text beyond 1023 characters is cut
    // off.
    char line[kLineSize];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    sink.write(sink.context, line);
}

void ToReportHook(void*, const char* line) {
    // The line goes in as an argument, not as the format: a path or symbol may contain a percent
    // sign.
    CrashPrintf("%s", line);
}
const LineSink kReportSink{&ToReportHook, nullptr};

// The first write error sticks: once a line is lost the dump is incomplete, whatever follows.
struct FileSinkState {
    int fd;
    int error;
};

void ToFile(void* context, const char* line) {
    auto* state = static_cast<FileSinkState*>(context);
    if (state->error != 0) {
        return;
    }
    state->error = WriteFully(state->fd, line, std::strlen(line));
    if (state->error == 0) {
        state->error = WriteFully(state->fd, "\n", 1);
    }
}

// ---- the writer slot and the log lines of a dump
// ---------------------------------------------------------------------------
//
// A crash may come while the crashing thread holds the logger's lock or the allocator's: from the moment
// a dump starts, nothing here may take a lock, allocate or call the logger. The thread writing a dump owns
// the writer slot (an atomic, not a mutex, so that it can be taken in a signal handler); its log lines are
// kept in fixed buffers and handed to the log hook after the dump is written, by a thread started when the
// handlers were armed. The crashing thread waits for that hand-over only a bounded time: a logger whose
// lock it holds itself never answers.

std::atomic<pid_t> gDumpWriter{0};

char gDeferredLines[kMaxDeferredLines][kLineSize];
std::atomic<int> gDeferredCount{0};
std::atomic<int> gDeferredDropped{0};

sem_t gRelayWake;
std::atomic<bool> gRelayStarted{false};
std::atomic<bool> gRelayDone{false};

void CallLogHook(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CallLogHook(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    gLogHook.load()(format, args);
    va_end(args);
}

void DeliverDeferredLines() {
    const int count = gDeferredCount.load();
    for (int i = 0; i < count; ++i) {
        CallLogHook("%s", gDeferredLines[i]);
    }
    const int dropped = gDeferredDropped.load();
    if (dropped > 0) {
        CallLogHook("[Minidump::Write] %d more lines were not kept", dropped);
    }
}

void RelayThread() {
    for (;;) {
        // sem_wait also returns when a signal interrupts it; only a real post may start a
        // delivery.
        while (sem_wait(&gRelayWake) != 0) {
        }
        DeliverDeferredLines();
        // Set after the last line is delivered, because the crashing thread ends the process as
        // soon as it sees this.
        gRelayDone.store(true);
    }
}

// Starts the relay once. If the semaphore or the thread cannot be had, gRelayStarted stays false
// and HandOverDeferredLines delivers the lines itself.
void StartRelay() {
    if (gRelayStarted.load()) {
        return;
    }
    if (sem_init(&gRelayWake, 0, 0) != 0) {
        return;
    }
    try {
        std::thread(&RelayThread).detach();
        gRelayStarted.store(true);
    } catch (...) {
        // Without the relay the lines of a dump go to the log hook from the crashing thread.
    }
}

void SleepMilliseconds(long milliseconds) {
    // The whole pause goes into the nanoseconds field, which must stay below one second, so the
    // argument must be under 1000.
    timespec pause{0, milliseconds * 1'000'000};
    // nanosleep stores the time left in pause when it is interrupted, so the next round sleeps
    // only the rest.
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Hands the held lines to the log hook and forgets them.
void HandOverDeferredLines() {
    if (gRelayStarted.load()) {
        // Cleared before the post; a flag left over from an earlier hand-over would end the wait
        // at once.
        gRelayDone.store(false);
        sem_post(&gRelayWake);
        // At most 300 rounds of 10 ms, which makes the three seconds.
        for (long waited = 0; !gRelayDone.load() && waited < kLogHandOverMilliseconds; waited += 10) {
            SleepMilliseconds(10);
        }
    } else {
        DeliverDeferredLines();
    }
    // After a timeout the buffers are left as they are, since the relay may still be reading them.
    if (gRelayDone.load() || !gRelayStarted.load()) {
        gDeferredCount.store(0);
        gDeferredDropped.store(0);
    }
}

// ---- report sections
// -----------------------------------------------------------------------------

char gExecutablePath[4096];

struct ModuleWalk {
    const LineSink* sink;
    int count;
};

int EmitModule(dl_phdr_info* info, std::size_t, void* data) {
    auto* walk = static_cast<ModuleWalk*>(data);
    if (walk->count >= kMaxModules) {
        // A result other than 0 ends the walk of dl_iterate_phdr.
        return 1;
    }
    const char* name = info->dlpi_name;
    if (name == nullptr || name[0] == '\0') {
        name = walk->count == 0 && gExecutablePath[0] != '\0' ? gExecutablePath : "???";
    }
    EmitLine(*walk->sink, "%s [%p]", name, reinterpret_cast<void*>(info->dlpi_addr));
    ++walk->count;
    return 0;
}

void EmitModules(const LineSink& sink) {
    ModuleWalk walk{&sink, 0};
    dl_iterate_phdr(&EmitModule, &walk);
    if (walk.count == 0) {
        EmitLine(sink, "Failed to enumerate loaded modules.");
    }
}

void* InstructionPointer(const ucontext_t* context) {
#if defined(__x86_64__)
    return reinterpret_cast<void*>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(context->uc_mcontext.pc);
#else
    (void)context;
    // Null matches no frame, so the call stack is then printed from its second entry.
    return nullptr;
#endif
}

void EmitCallStack(const LineSink& sink, const ucontext_t* context) {
    void* frames[kMaxFrames];
    // The first entry is this function itself, hence the start at 1. With a signal context the
    // handler's frames are skipped as well: if the interrupted instruction is entry 4, printing
    // starts at 4. When it is not found, the start stays at 1 and the handler's frames are shown
    // too.
    int count = backtrace(frames, kMaxFrames);
    int first = 1;  // this function
    if (context != nullptr) {
        // Start at the interrupted instruction, below the handler's own frames.
        void* ip = InstructionPointer(context);
        for (int i = 0; i < count; ++i) {
            if (frames[i] == ip) {
                first = i;
                break;
            }
        }
    }
    for (int i = first; i < count; ++i) {
        Dl_info info{};
        // dladdr returns 0 for an address in no loaded module. The raw address is printed in any
        // case, so the frame can still be looked up later.
        const bool known = dladdr(frames[i], &info) != 0;
        const char* module = known && info.dli_fname != nullptr && info.dli_fname[0] != '\0'
                                 ? info.dli_fname
                                 : "???";
        const char* symbol = known && info.dli_sname != nullptr ? info.dli_sname : "???";
        EmitLine(sink, "%s: [%p:%p] %s", module, known ? info.dli_fbase : nullptr, frames[i],
                 symbol);
    }
}

void EmitRegisters(const LineSink& sink, const ucontext_t* context) {
    if (context == nullptr) {
        EmitLine(sink, "(no signal context)");
        return;
    }
#if defined(__x86_64__)
    static constexpr const char* kNames[] = {"R8",     "R9",  "R10",    "R11",     "R12", "R13",
                                             "R14",    "R15", "RDI",    "RSI",     "RBP", "RBX",
                                             "RDX",    "RAX", "RCX",    "RSP",     "RIP", "EFL",
                                             "CSGSFS", "ERR", "TRAPNO", "OLDMASK", "CR2"};
    // The names are indexed like gregs; a different register count on the platform must stop the
    // build rather than shift the names.
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == NGREG);
    for (int i = 0; i < NGREG; ++i) {
        EmitLine(sink, "%-8s 0x%016llx", kNames[i],
                 static_cast<unsigned long long>(context->uc_mcontext.gregs[i]));
    }
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i) {
        EmitLine(sink, "X%-7d 0x%016llx", i,
                 static_cast<unsigned long long>(context->uc_mcontext.regs[i]));
    }
    EmitLine(sink, "SP       0x%016llx", static_cast<unsigned long long>(context->uc_mcontext.sp));
    EmitLine(sink, "PC       0x%016llx", static_cast<unsigned long long>(context->uc_mcontext.pc));
#else
    EmitLine(sink, "(registers not available on this machine)");
#endif
}

// Found when the handlers are armed: the loader's walk takes a lock.
void* gProgramBase = nullptr;

// The callback returns 1 after its first call, so base is the load address of the first module,
// the program itself.
void* ProgramBase() {
    void* base = nullptr;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            *static_cast<void**>(data) = reinterpret_cast<void*>(info->dlpi_addr);
            return 1;
        },
        &base);
    return base;
}

// ---- the dump directory
// --------------------------------------------------------------------------

struct ListedDump {
    char name[NAME_MAX + 1];
    timespec modified;
    int number;  // the decimal number in the name, or -1 when it is not one a dump name can carry
    bool deleted;
};

// Static because the handler cannot allocate and the table is far too large for its stack. Sorting
// moves only the indices in gOrder, not the entries. Both belong to the thread that owns the
// writer slot.
ListedDump gListed[kMaxListed];
int gOrder[kMaxListed];

// The fixed head of a directory entry as getdents64 returns it; the NUL-terminated name follows.
struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
};
// The fields take 8 + 8 + 2 + 1 = 19 bytes. sizeof would give 24, since the compiler pads the
// structure, and would miss the start of the name.
constexpr std::size_t kDirentNameOffset = 19;

// Copies a NUL-terminated text into a fixed buffer; false when it does not fit.
bool CopyBounded(char* target, std::size_t capacity, const char* text) {
    const std::size_t length = std::strlen(text);
    if (length >= capacity) {
        return false;
    }
    std::memcpy(target, text, length + 1);
    return true;
}

// Returns the number of "<prefix>_crash_*.mdmp" (compared without regard to case), or -2 when the
// name does not match, -1 when it matches with something other than a dump number in place of '*'.
int MatchDumpName(const char* name, const char* prefix) {
    const std::size_t length = std::strlen(name);
    const std::size_t prefix_length = std::strlen(prefix);
    const std::size_t infix_length = sizeof(kDumpInfix) - 1;
    const std::size_t extension_length = sizeof(kDumpExtension) - 1;
    // With the prefix "Svc.KelvoVYR" the fixed parts are 12 + 7 + 5 = 24 characters.
    // "Svc.KelvoVYR_crash_12.mdmp" has 26, so two digits remain and the result is 12.
    const std::size_t fixed = prefix_length + infix_length + extension_length;
    // The length is tested first; the comparisons after it rely on it to stay within the name.
    if (length < fixed || strncasecmp(name, prefix, prefix_length) != 0 ||
        strncasecmp(name + prefix_length, kDumpInfix, infix_length) != 0 ||
        strcasecmp(name + length - extension_length, kDumpExtension) != 0) {
        return -2;
    }
    const char* digits = name + prefix_length + infix_length;
    const std::size_t count = length - fixed;
    // New names are printed with %d, which gives no leading zeros, so "00" is not a number of ours
    // while "0" is. At most four digits also keep the sum below far from overflowing.
    if (count == 0 || count > 4 || (count > 1 && digits[0] == '0')) {
        return -1;
    }
    int number = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return -1;
        }
        number = number * 10 + (digits[i] - '0');
    }
    return number;
}

// Names within a directory are unique, so comparing them last gives a strict order even for equal
// times, as std::sort requires, and makes the choice of the oldest repeatable.
bool OlderThan(int a, int b) {
    const timespec& ta = gListed[a].modified;
    const timespec& tb = gListed[b].modified;
    if (ta.tv_sec != tb.tv_sec) {
        return ta.tv_sec < tb.tv_sec;
    }
    if (ta.tv_nsec != tb.tv_nsec) {
        return ta.tv_nsec < tb.tv_nsec;
    }
    return std::strcmp(gListed[a].name, gListed[b].name) < 0;
}

// Lists the dumps of `dir_fd`; returns their count, or -1 when the directory cannot be read.
int ListDumps(int dir_fd, const char* prefix) {
    alignas(LinuxDirent64) char buffer[8192];
    int count = 0;
    for (;;) {
        // The raw system call fills a buffer on the stack, whereas opendir would allocate one.
        const long n = ::syscall(SYS_getdents64, dir_fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        for (long offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + offset);
            const char* name = buffer + offset + kDirentNameOffset;
            // Advanced before any of the checks below, so that each continue moves on to the next
            // entry.
            offset += entry->d_reclen;
            const int number = MatchDumpName(name, prefix);
            // Names with -1 stay in the list: they count towards the limit and can be removed as
            // old dumps, but they occupy no number.
            if (number == -2) {
                continue;
            }
            struct stat st {};
            // A symbolic link is judged by its own time, not that of its target. An entry that has
            // vanished since the listing is passed over.
            if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            if (count == kMaxListed) {
                Minidump::Log("[Minidump::Write] Too many dump files; listing stops at %d", count);
                break;
            }
            ListedDump& dump = gListed[count];
            if (!CopyBounded(dump.name, sizeof(dump.name), name)) {
                continue;
            }
            dump.modified = st.st_mtim;
            dump.number = number;
            dump.deleted = false;
            gOrder[count] = count;
            ++count;
        }
    }
    // Sorts in place, without heap memory.
    std::sort(gOrder, gOrder + count, &OlderThan);
    return count;
}

bool IsTaken(int count, int number) {
    for (int i = 0; i < count; ++i) {
        // A dump removed a moment ago is still listed, but its number is free again.
        if (!gListed[i].deleted && gListed[i].number == number) {
            return true;
        }
    }
    return false;
}

// Ends the process as if the signal had never been handled, so the parent sees the true cause.
void EndBySignal(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // A signal is blocked while its own handler runs; without this the raise below would stay
    // pending. Should the process survive it all the same, _exit ends it with the exit code shells
    // use for a signal, such as 139 for signal 11.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

void CopyText(char* target, std::size_t capacity, const std::string& text) {
    std::snprintf(target, capacity, "%s", text.c_str());
}

}  // namespace

// Returns 0 once everything is written, otherwise an errno value. A single write may take only
// part of the data, so the loop goes on with the rest.
int WriteFully(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            // A write of 0 bytes makes no progress; treated as an error, it cannot keep the loop
            // running forever.
            return EIO;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

void SetCrashReportHook(CrashMessageHook hook) {
    gReportHook.store(hook);
}

void CrashPrintf(const char* format, ...) {
    // Loaded once, so the hook that is tested is also the one that is called.
    CrashMessageHook hook = gReportHook.load();
    if (hook == nullptr) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    hook(format, args);
    va_end(args);
}

void PrintLoadedModules() {
    EmitModules(kReportSink);
}

void PrintCallStack(const ucontext_t* context) {
    EmitCallStack(kReportSink, context);
}

Minidump::Minidump() = default;

Minidump& Minidump::Instance() {
    static Minidump instance;
    return instance;
}

// Keeps the settings twice: as strings, read by the getters under the lock, and as fixed character
// arrays for the crash path, which reads them without locking or allocating.
void Minidump::Configure(const std::string& directory, const std::string& prefix) {
    boost::system::error_code error;
    const boost::filesystem::path native = fs::ToNativePath(directory, error);
    std::lock_guard lock(mMutex);
    mDirectory = directory;
    mPrefix = prefix;
    // A directory that has no place under the root leaves no usable path: creating the dump then
    // fails.
    CopyText(mNativeDirectory, sizeof(mNativeDirectory), error ? std::string() : native.string());
    CopyText(mNativePrefix, sizeof(mNativePrefix), prefix);
    // The directory as it was given, for messages; the converted one may be empty.
    CopyText(mConfiguredDirectory, sizeof(mConfiguredDirectory), directory);
}

void Minidump::SetLogHook(CrashMessageHook hook) {
    gLogHook.store(hook != nullptr ? hook : &DropMessage);
}

std::string Minidump::directory() const {
    std::lock_guard lock(mMutex);
    return mDirectory;
}

std::string Minidump::prefix() const {
    std::lock_guard lock(mMutex);
    return mPrefix;
}

void Minidump::Log(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // Only the thread that owns the writer slot has its lines held back; others reach the log hook
    // directly, as does a call of PrepareDumpFile outside a dump.
    if (gDumpWriter.load() == ::gettid()) {
        const int slot = gDeferredCount.load();
        if (slot < kMaxDeferredLines) {
            std::vsnprintf(gDeferredLines[slot], kLineSize, format, args);
            // Raised only after the line is complete, because the count tells the relay which
            // buffers it may read.
            gDeferredCount.store(slot + 1);
        } else {
            gDeferredDropped.fetch_add(1);
        }
    } else {
        gLogHook.load()(format, args);
    }
    va_end(args);
}

// Returns an open descriptor and the file's path, or -1 after logging the reason. Old dumps are
// removed first, so that their numbers are available to the new one.
int Minidump::PrepareDumpFile(char* path, std::size_t capacity) {
    const char* directory = mNativeDirectory[0] != '\0' ? mNativeDirectory : nullptr;
    const int dir_fd =
        directory != nullptr ? ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dir_fd < 0) {
        Minidump::Log("[Minidump::Write] Failed to create file: %s with %d",
                      directory != nullptr ? directory : mConfiguredDirectory,
                      directory != nullptr ? errno : EINVAL);
        Minidump::Log("[Minidump::Write] Dump generation failed: %s", "Failed to create dump file");
        return -1;
    }

    const int count = ListDumps(dir_fd, mNativePrefix);
    int remaining = std::max(count, 0);
    // Stops one below the limit to leave room for the new dump: with a limit of 20 and 25 files,
    // six are deleted and 19 remain. A file that cannot be deleted is logged and the next oldest
    // is tried instead.
    for (int i = 0; i < count && remaining >= kMaxDumps; ++i) {
        ListedDump& oldest = gListed[gOrder[i]];
        if (::unlinkat(dir_fd, oldest.name, 0) == 0) {
            oldest.deleted = true;
            --remaining;
        } else {
            Minidump::Log("[Minidump::Write] Failed to delete file: %s/%s with %d", directory,
                          oldest.name, errno);
        }
    }
    const char* failure = nullptr;
    int number = -1;
    // Too many files could not be deleted; no new dump is written, so the directory cannot grow
    // without bound.
    if (remaining >= kMaxDumps) {
        failure = "Failed to clean up old core dumps";
    } else {
        // Takes the first gap: with 0, 1 and 3 present, the new dump becomes 2.
        for (int n = 0; n <= kMaxNumber; ++n) {
            if (!IsTaken(count, n)) {
                number = n;
                break;
            }
        }
        if (number < 0) {
            Minidump::Log("[Minidump::Write] Failed to generate file name for new core dump in %s",
                          directory);
            failure = "Failed to generate file name for new core dump";
        }
    }
    int fd = -1;
    if (failure == nullptr) {
        char name[NAME_MAX + 1];
        const int name_length = std::snprintf(name, sizeof(name), "%s%s%d%s", mNativePrefix,
                                              kDumpInfix, number, kDumpExtension);
        const int path_length = std::snprintf(path, capacity, "%s/%s", directory, name);
        if (name_length < 0 || static_cast<std::size_t>(name_length) >= sizeof(name) ||
            path_length < 0 || static_cast<std::size_t>(path_length) >= capacity) {
            // Set by hand, so that the message below reports a cut-off name the same way as a
            // failed openat.
            errno = ENAMETOOLONG;
        } else {
            // Opened relative to dir_fd, so the file lands in the very directory that was just
            // listed. The full path serves messages and the caller.
            fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        }
        if (fd < 0) {
            Minidump::Log("[Minidump::Write] Failed to create file: %s with %d", path, errno);
            failure = "Failed to create dump file";
        }
    }
    ::close(dir_fd);
    if (failure != nullptr) {
        Minidump::Log("[Minidump::Write] Dump generation failed: %s", failure);
    }
    return fd;
}

void Minidump::Write(int signal, const siginfo_t* info, const ucontext_t* context) {
    const pid_t self = ::gettid();
    if (gDumpWriter.load() == self) {
        // A crash inside the dump writer itself: the first dump cannot be finished.
        return;
    }
    // A second crashing thread waits: the first one ends the process once its dump is written.
    for (pid_t idle = 0; !gDumpWriter.compare_exchange_strong(idle, self); idle = 0) {
        // A failed exchange stores the owner's id in idle, which is why the loop sets it back to 0
        // before the next try.
        SleepMilliseconds(10);
    }
    WriteOwned(signal, info, context);
    // Reached only when no dump was completed, since WriteOwned otherwise ends the process. The
    // lines are handed over before the slot is released, or the next writer would mix its own into
    // the same buffers.
    HandOverDeferredLines();
    gDumpWriter.store(0);
}

void Minidump::WriteOwned(int signal, const siginfo_t* info, const ucontext_t* context) {
    // The abort handler has no siginfo to pass, so the line with the address is left out for it.
    if (info != nullptr) {
        Minidump::Log("[Minidump::Write] Unhandled exception 0x%x at 0x%llx, module handle: 0x%llx",
                      static_cast<unsigned>(signal),
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(info->si_addr)),
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(gProgramBase)));
    }
    Minidump::Log("[Minidump::Write] Starting dump generation to %s", mConfiguredDirectory);
    // Room for the directory, a slash, the longest file name and the final NUL.
    char path[sizeof(mNativeDirectory) + NAME_MAX + 2];
    const int fd = PrepareDumpFile(path, sizeof(path));
    if (fd < 0) {
        return;
    }
    FileSinkState state{fd, 0};
    const LineSink sink{&ToFile, &state};
    EmitLine(sink, "Crash report, process id = %d, thread id = %d", static_cast<int>(::getpid()),
             static_cast<int>(::gettid()));
    // The abort handler is the caller that passes no info; the dump's heading then matches the one
    // in the report.
    if (signal == SIGABRT && info == nullptr) {
        EmitLine(sink, "ABORTED");
    } else {
        EmitLine(sink, "CAUGHT EXCEPTION 0x%x (%s)", static_cast<unsigned>(signal),
                 sigabbrev_np(signal) != nullptr ? sigabbrev_np(signal) : "?");
    }
    if (info != nullptr) {
        EmitLine(sink, "signal code = %d, address = %p", info->si_code, info->si_addr);
    }
    EmitLine(sink, "=========== MODULES ===========");
    EmitModules(sink);
    EmitLine(sink, "========== CALLSTACK ==========");
    EmitCallStack(sink, context);
    EmitLine(sink, "========== REGISTERS ==========");
    EmitRegisters(sink, context);
    EmitLine(sink, "===============================");
    // EINVAL means that the file does not support syncing, which says nothing about the data. An
    // earlier write error is kept, as it is the cause worth reporting.
    if (state.error == 0 && ::fsync(fd) != 0 && errno != EINVAL) {
        state.error = errno;
    }
    // On Linux the descriptor is released even when close is interrupted, so EINTR is not counted
    // as a failed dump.
    if (::close(fd) != 0 && state.error == 0 && errno != EINTR) {
        state.error = errno;
    }
    if (state.error != 0) {
        Minidump::Log("[Minidump::Write] Failed to write dump with %d", state.error);
        Minidump::Log("[Minidump::Write] Dump generation failed: %s", "Failed to write dump file");
        return;
    }
    Minidump::Log("[Minidump::Write] Dump generation completed");
    // The process ends only after the log has had its chance at the lines.
    HandOverDeferredLines();
    EndBySignal(signal);
}

// The handler is installed without siginfo and so has no context: the call stack starts at its
// second entry and the register section says that there is no signal context.
void AbortSignalHandler(int signal) {
    CrashPrintf("ABORTED, thread id = %d", static_cast<int>(::gettid()));
    CrashPrintf("=========== MODULES ===========");
    PrintLoadedModules();
    CrashPrintf("========== CALLSTACK ==========");
    PrintCallStack(nullptr);
    CrashPrintf("===============================");
    Minidump::Instance().Write(signal, nullptr, nullptr);
    // Returning lets abort() end the process.
}

// The report comes first, so it is already out if writing the dump fails or hangs.
void FatalSignalHandler(int signal, siginfo_t* info, void* context) {
    const auto* ucontext = static_cast<const ucontext_t*>(context);
    CrashPrintf("CAUGHT EXCEPTION 0x%x, thread id = %d", static_cast<unsigned>(signal),
                static_cast<int>(::gettid()));
    CrashPrintf("=========== MODULES ===========");
    PrintLoadedModules();
    CrashPrintf("========== CALLSTACK ==========");
    PrintCallStack(ucontext);
    CrashPrintf("===============================");
    Minidump::Instance().Write(signal, info, ucontext);
    // Reached when the dump failed, or when Write returned at once because the crash happened
    // inside the dump writer.
    EndBySignal(signal);
}

// An alternate stack belongs to one thread, so each thread that needs its own must call this
// itself; repeated calls on a thread change nothing. If malloc fails, signals are handled on the
// thread's normal stack.
void ArmCrashStack() {
    // Leaked on purpose: the stack must outlive every signal the thread may take.
    static thread_local void* stack = nullptr;
    if (stack != nullptr) {
        return;
    }
    stack = std::malloc(kAltStackSize);
    if (stack == nullptr) {
        return;
    }
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = kAltStackSize;
    alternate.ss_flags = 0;
    ::sigaltstack(&alternate, nullptr);
}

// Everything the handlers read is prepared before the first sigaction, so a crash during the
// set-up cannot run a half-prepared handler.
void InstallCrashHandlers() {
    // Load what the handlers use now, while allocation is safe: the unwinder and the executable's
    // path.
    void* warm[1];
    backtrace(warm, 1);
    gProgramBase = ProgramBase();
    StartRelay();
    const ssize_t n = ::readlink("/proc/self/exe", gExecutablePath, sizeof(gExecutablePath) - 1);
    gExecutablePath[n > 0 ? n : 0] = '\0';
    ArmCrashStack();

    struct sigaction abort_action {};
    abort_action.sa_handler = &AbortSignalHandler;
    // Runs the handler on the alternate stack where the thread has one.
    abort_action.sa_flags = SA_ONSTACK;
    sigemptyset(&abort_action.sa_mask);
    ::sigaction(SIGABRT, &abort_action, nullptr);

    struct sigaction fatal_action {};
    fatal_action.sa_sigaction = &FatalSignalHandler;
    // After a stack overflow a handler can run only on the alternate stack. SA_RESETHAND restores
    // the default action on entry, so the same signal raised again inside the handler ends the
    // process instead of entering it anew.
    fatal_action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&fatal_action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
        ::sigaction(signal, &fatal_action, nullptr);
    }
}

}  // namespace vyr
