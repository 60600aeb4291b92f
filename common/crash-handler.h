#pragma once
// Crash reports. When the process meets a fatal signal or aborts (a failed assertion aborts, and so
// does an exception that nothing handles), the handler prints a short report (the signal or abort
// line, the loaded modules, the call stack) through the report hook, writes a dump file into the
// dump directory (keeping at most 20 of them) and ends the process by the same signal.
//
// The dump is a text report of our own: the report's sections plus the registers of the crashing
// context. It never holds memory contents (heap, stack or data), which may hold secrets.
//
// The handlers run on an alternate signal stack and use no heap memory once armed.
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>

namespace vyr {

// Writes all of `data` to `fd`, as a signal handler may: no lock, no allocation. Returns 0, or the
// error that stopped the write (EIO for a write that made no progress).
int WriteFully(int fd, const char* data, std::size_t size);

// Receives a printf-style format and its arguments: one report line per call.
using CrashMessageHook = void (*)(const char* format, std::va_list args);

// The report hook (empty until set); CrashPrintf does nothing while it is empty. Thread-safe.
void SetCrashReportHook(CrashMessageHook hook);
void CrashPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "%s [%p]" per loaded module (at most 1024), or "Failed to enumerate loaded modules.".
void PrintLoadedModules();

// One line per return address (at most 64): "<module>: [<base>:<address>] <symbol>", "???" for what
// is unknown. With a signal context, the stack starts at the interrupted instruction when it can be
// found.
void PrintCallStack(const ucontext_t* context);

// The dump settings and writer; one process-wide object.
class Minidump {
public:
    static constexpr int kMaxDumps = 20;
    static constexpr int kMaxNumber = 9999;

    static Minidump& Instance();

    // Sets the dump directory (as configured; a Windows path is translated under the root here, not
    // in the handler) and the file-name prefix. Thread-safe.
    void Configure(const std::string& directory, const std::string& prefix);
    // Where log lines of the writer go; the default drops them. Thread-safe.
    void SetLogHook(CrashMessageHook hook);

    std::string directory() const;
    std::string prefix() const;

    // Passes a line to the log hook. Lines of the thread writing a dump are held (at most 32, cut to
    // 1023 characters) and reach the hook once the dump is written.
    static void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Writes a dump for `signal` (the context and signal information may be null) and ends the
    // process with that signal. Returns only when the dump could not be written completely. Safe in a
    // signal handler: takes no lock, allocates nothing and calls the log hook only after the dump is
    // written, from the thread that InstallCrashHandlers started, waiting for it at most 3 seconds.
    // A second thread that calls it meanwhile waits for the first; a call from inside the first returns.
    void Write(int signal, const siginfo_t* info, const ucontext_t* context);

    // The steps before writing: lists the dumps "<prefix>_crash_*.mdmp" in the directory, deletes
    // the oldest until fewer than 20 remain, and creates the file under the smallest free number.
    // Returns the open descriptor (and the file's path in `path`, capacity `capacity`), or -1 after
    // logging why. Uses process-wide buffers: one caller at a time (Write serialises its callers).
    int PrepareDumpFile(char* path, std::size_t capacity);

private:
    Minidump();
    void WriteOwned(int signal, const siginfo_t* info, const ucontext_t* context);

    mutable std::mutex mMutex;
    std::string mDirectory = ".";
    std::string mPrefix = "Svc.KelvoVYR";
    // Fixed-size copies of the settings, read by the handlers without allocating.
    char mNativeDirectory[4096] = ".";
    char mNativePrefix[256] = "Svc.KelvoVYR";
    char mConfiguredDirectory[4096] = ".";
};

// Arms the handlers: SIGABRT (AbortSignalHandler) and the fatal signals SIGSEGV, SIGBUS, SIGILL,
// SIGFPE (FatalSignalHandler), on an alternate stack for the calling thread, and starts the thread
// that hands a dump's log lines to the log hook. Call once, early, from the main thread;
// ArmCrashStack gives other threads an alternate stack of their own.
void InstallCrashHandlers();
void ArmCrashStack();

void AbortSignalHandler(int signal);
void FatalSignalHandler(int signal, siginfo_t* info, void* context);

}  // namespace vyr
