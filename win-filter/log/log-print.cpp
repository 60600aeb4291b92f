// The kernel log library's calls: initialisation and teardown, the two log calls, file output
// suspend and resume, and flush.
#include <cstdarg>
#include <cstring>
#include <string>

#include "win-filter/kshim/debug-print.h"
#include "win-filter/kshim/format.h"
#include "win-filter/kshim/irql.h"
#include "win-filter/kshim/system-time.h"
#include "win-filter/log/log-internal.h"

// Turns a log call into one finished line and sends it to the debugger, the message queue or both.
// A call is first admitted against the live control word and level; then its text is formatted,
// prefixed with time, tag, ids and level, and given a uniform line end. A line bound for the file
// is built directly in a queue message, which belongs to the writer thread once inserted. The
// shared state lives in g_kll, so logInitialize must fill it before log calls are admitted, and
// logDestroy must stop the writer before releasing it.
LogLibrary g_kll;

namespace {

const char* const kLevelTags[] = {"ERR ", "WARN", "TRAC", "INFO", "DETL"};
const WCHAR* const kWideLevelTags[] = {u"ERR ", u"WARN", u"TRAC", u"INFO", u"DETL"};
constexpr ULONG kLevelTagWidth = 4;
// Room for the prefix beyond the tags: "[dd.mm.yy hh:mm:ss.mmm] " and the rest, CR LF and the zero.
constexpr ULONG kPrefixRoom = 59;

bool Initialised() {
    return (logConfig_GetControl() & LOG_CONTROL_INITIALISED) != 0;
}

// An index outside the table gets the library's own tag. LOG_COMPONENT_LIBRARY (0x1000) relies on
// this, so a driver must register no more than 0x1000 components.
const char* ComponentTag(ULONG component) {
    return component < g_kll.ComponentCount && g_kll.Components != nullptr
               ? g_kll.Components[component]
               : "LOG ";
}

// Rows have a fixed width of WideTagChars characters plus a zero: with WideTagChars 4, the tag of
// component 2 starts at character 10. If the table could not be allocated, components print as
// "LOG ".
const WCHAR* WideComponentTag(ULONG component) {
    if (component < g_kll.ComponentCount && g_kll.WideComponents != nullptr) {
        return g_kll.WideComponents + component * (g_kll.WideTagChars + 1);
    }
    return u"LOG ";
}

const char* LevelTag(ULONG level) {
    return level < 5 ? kLevelTags[level] : "????";
}
const WCHAR* WideLevelTag(ULONG level) {
    return level < 5 ? kWideLevelTags[level] : u"????";
}

void TimeFields(ULONG64 time, TIME_FIELDS* fields) {
    LARGE_INTEGER system{static_cast<int64_t>(time)};
    LARGE_INTEGER local{};
    ExSystemTimeToLocalTime(&system, &local);
    RtlTimeToTimeFields(&local, fields);
}

// Line end: a text ending in CR LF is kept; otherwise up to two trailing CR, LF or zero characters
// are dropped and CR LF is appended. Returns the new length; the buffer has room for three more
// characters.
template <typename Char>
ULONG NormaliseLineEnd(Char* text, ULONG length) {
    auto isEnd = [](Char c) { return c == Char('\r') || c == Char('\n') || c == Char(0); };
    if (length >= 2 && text[length - 2] == Char('\r') && text[length - 1] == Char('\n')) {
        return length;
    }
    // "abc" plus LF (length 4) shrinks to 3 and comes back as "abc" CR LF with length 5; the zero
    // is not counted. An empty text becomes a bare CR LF of length 2.
    if (length >= 1 && isEnd(text[length - 1])) {
        --length;
        if (length >= 1 && isEnd(text[length - 1])) {
            --length;
        }
    }
    text[length] = Char('\r');
    text[length + 1] = Char('\n');
    text[length + 2] = Char(0);
    return length + 2;
}

// The checks shared by both calls; STATUS_SUCCESS to go on.
NTSTATUS Admit(const char* routine, ULONG level_argument, ULONG* level) {
    // Misuse of the library is reported on the debugger; a line that is merely filtered out
    // further down returns without a report.
    if (!Initialised()) {
        kllReportError(routine, 1, STATUS_DEVICE_NOT_READY);
        return STATUS_DEVICE_NOT_READY;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        kllReportError(routine, 2, STATUS_INVALID_LEVEL);
        return STATUS_INVALID_LEVEL;
    }
    const ULONG control = logConfig_GetControl();
    const ULONG configured = logConfig_GetLevel();
    *level = level_argument & ~LOG_LEVEL_FLAGS;
    // Lower numbers are more severe: a configured level of 2 admits levels 0 to 2. A level
    // argument of 0x20000003 is level 3 but passes only when the configured level is 4. With both
    // output bits clear, even a debugger-only line stops here.
    if ((control & (LOG_CONTROL_DEBUGGER | LOG_CONTROL_FILE)) == 0 || *level > configured ||
        ((level_argument & LOG_LEVEL_DETAIL_ONLY) != 0 && configured != 4)) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The values shown in the prefix. For a queued line the log calls overwrite the ids and IRQL with
// those recorded in the message, so the text and the record agree.
struct LineHeader {
    ULONG64 Time;
    ULONG Component;
    ULONG Level;
    HANDLE ProcessId;
    HANDLE ThreadId;
    ULONG Irql;
};

// The widths are minimums, so the year prints with four digits. With four-digit ids the prefix
// takes 47 characters besides the two tags, which leaves 12 of kPrefixRoom for longer ids, CR LF
// and the zero. Changing the format means checking kPrefixRoom again.
int FormatPrefix(char* line, ULONG room, const LineHeader& h, const TIME_FIELDS& t) {
    return _snprintf(line, room,
                     "[%02hu.%02hu.%02hu %02hu:%02hu:%02hu.%03hu] %s [%04Ix:%04Ix: %02x] [%s]: ",
                     t.Day, t.Month, t.Year, t.Hour, t.Minute, t.Second, t.Milliseconds,
                     ComponentTag(h.Component), h.ProcessId, h.ThreadId, h.Irql, LevelTag(h.Level));
}

// Must keep the same layout as the narrow overload, because both share kPrefixRoom. In a wide
// format %s takes a wide string, hence the wide tag functions.
int FormatPrefix(WCHAR* line, ULONG room, const LineHeader& h, const TIME_FIELDS& t) {
    return _snwprintf(
        line, room, u"[%02hu.%02hu.%02hu %02hu:%02hu:%02hu.%03hu] %s [%04Ix:%04Ix: %02x] [%s]: ",
        t.Day, t.Month, t.Year, t.Hour, t.Minute, t.Second, t.Milliseconds,
        WideComponentTag(h.Component), h.ProcessId, h.ThreadId, h.Irql, WideLevelTag(h.Level));
}

// Writes the prefix, the text and the line end into `line` (`size` characters). Returns 0, or the
// failing step of the log call.
template <typename Char>
int BuildLine(const LineHeader& header, const std::basic_string<Char>& text, Char* line, ULONG size,
              ULONG* length) {
    TIME_FIELDS t{};
    TimeFields(header.Time, &t);
    const int prefix = FormatPrefix(line, size - 2, header, t);
    if (prefix < 1 || static_cast<ULONG>(prefix) >= size - 2) {
        return 6;
    }
    const ULONG room = size - 2 - static_cast<ULONG>(prefix);
    // The text must be strictly shorter than room, which leaves three characters for CR LF and the
    // zero. With a size of 77 and a prefix of 55, room is 20; a text of 10 ends at 65 and the
    // finished line has length 67.
    if (!text.empty() && text.size() >= room) {
        return 7;
    }
    std::memcpy(line + prefix, text.data(), text.size() * sizeof(Char));
    ULONG used = static_cast<ULONG>(prefix) + static_cast<ULONG>(text.size());
    // NormaliseLineEnd writes no zero when the text already ends in CR LF, so the line has to be
    // terminated here.
    line[used] = Char(0);
    // The checks above already keep used at or below size - 3; this one protects the buffer should
    // they change.
    if (used + 3 > size) {
        return 8;
    }
    *length = NormaliseLineEnd(line, used);
    return 0;
}

// Common exit for a failed log call. It takes back a message that was allocated but not yet
// inserted; null is fine when there is none.
NTSTATUS Fail(const char* routine, int step, NTSTATUS status, LogMessage* message) {
    kllReportError(routine, step, status);
    if (message != nullptr) {
        MessageQueue_Free(&g_kll.Queue, message);
    }
    return status;
}

}  // namespace

// Prints straight to the debugger instead of through the log calls, so it works before
// initialisation and cannot recurse when a log call itself fails. The step number tells apart the
// failure points of one routine.
void kllReportError(const char* routine, int step, NTSTATUS status) {
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL,
               "\nRARUVIVE[%Ix][%Ix]: ERROR: %s: %04i, %08x\n", PsGetCurrentProcessId(),
               PsGetCurrentThreadId(), routine, step, status);
}

void kllReportWarning(const char* routine, int step, NTSTATUS status) {
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL,
               "\nRARUVIVE[%Ix][%Ix]: WARNING: %s: %04i, %08x\n", PsGetCurrentProcessId(),
               PsGetCurrentThreadId(), routine, step, status);
}

// Gives the destination its own zero-terminated copy. The old buffer is not freed, so the caller
// must release it first; on failure the destination is left empty. Lengths are in bytes and must
// fit a USHORT with the zero included: 8 bytes of text give Length 8, MaximumLength 10 and a zero
// at index 4.
NTSTATUS kllCopyString(UNICODE_STRING* destination, const WCHAR* text, ULONG bytes,
                       POOL_TYPE pool) {
    *destination = UNICODE_STRING{};
    if (bytes + sizeof(WCHAR) > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* buffer =
        static_cast<WCHAR*>(ExAllocatePoolWithTag(pool, bytes + sizeof(WCHAR), KLL_TAG_SETTINGS));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (bytes > 0) {
        std::memcpy(buffer, text, bytes);
    }
    buffer[bytes / sizeof(WCHAR)] = 0;
    destination->Buffer = buffer;
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Only for buffers allocated with KLL_TAG_SETTINGS, as kllCopyString does. The string is emptied
// afterwards, so freeing it twice does no harm.
void kllFreeString(UNICODE_STRING* string) {
    if (string->Buffer != nullptr) {
        ExFreePoolWithTag(string->Buffer, KLL_TAG_SETTINGS);
    }
    *string = UNICODE_STRING{};
}

NTSTATUS logPrintExA(uint32_t component, uint32_t level_argument, const char* format, ...) {
    ULONG level = 0;
    NTSTATUS status = Admit("logPrintExA", level_argument, &level);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Only admitted lines read the clock: filtered-out calls sit on the write path.
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    std::string text;
    // A null or empty format still logs a line holding only the prefix. A non-empty format that
    // yields no text, such as "%s" with an empty string, fails with step 4.
    if (format != nullptr && *format != 0) {
        va_list arguments;
        va_start(arguments, format);
        kshim::FormatKernelV(text, format, arguments);
        va_end(arguments);
        if (text.empty()) {
            return Fail("logPrintExA", 4, STATUS_INTERNAL_ERROR, nullptr);
        }
    }
    // One snapshot decides both outputs, so a settings change during the call cannot affect one
    // decision and not the other.
    const ULONG control = logConfig_GetControl();
    const bool debuggerOnly = (level_argument & LOG_LEVEL_DEBUGGER_ONLY) != 0;
    const bool toFile = (control & LOG_CONTROL_FILE) != 0 && !debuggerOnly;
    // Sized for the longest tag, not for this component's. A text of 10 characters with a longest
    // tag of 4 needs 59 + 4 + 4 + 10 = 77.
    const ULONG size =
        kPrefixRoom + kLevelTagWidth + g_kll.LongestTag + static_cast<ULONG>(text.size());
    LineHeader header{static_cast<ULONG64>(now.QuadPart),
                      component,
                      level,
                      PsGetCurrentProcessId(),
                      PsGetCurrentThreadId(),
                      KeGetCurrentIrql()};
    // A line that only goes to the debugger is built aside: the pool and the quota hold queued
    // lines.
    std::string aside;
    LogMessage* message = nullptr;
    char* line = nullptr;
    if (toFile) {
        message =
            MessageQueue_Allocate(&g_kll.Queue, size, (level_argument & LOG_LEVEL_NO_QUOTA) != 0);
        if (message == nullptr || message->PayloadSize != size) {
            return Fail("logPrintExA", 5, STATUS_INSUFFICIENT_RESOURCES, message);
        }
        message->Kind = LogKindText;
        message->Time = header.Time;
        message->Component = component;
        message->Level = level;
        header.ProcessId = message->ProcessId;
        header.ThreadId = message->ThreadId;
        header.Irql = message->Irql;
        line = static_cast<char*>(message->Payload);
    } else {
        aside.resize(size);
        line = aside.data();
    }
    ULONG length = 0;
    const int step = BuildLine(header, text, line, size, &length);
    if (step != 0) {
        return Fail("logPrintExA", step, STATUS_INTERNAL_ERROR, message);
    }
    // Printing has to come before the insert: once queued, the message belongs to the writer,
    // which may free the payload that line points into.
    if ((control & LOG_CONTROL_DEBUGGER) != 0 || debuggerOnly) {
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%s", line);
    }
    if (message != nullptr) {
        message->TextLength = length;
        MessageQueue_Insert(&g_kll.Queue, message, true);
    }
    return STATUS_SUCCESS;
}

// Follows the same steps as logPrintExA, with one more reason to queue: a line for the debugger at
// DISPATCH_LEVEL travels through the queue with a print-pending flag, even when it is not meant
// for the file.
NTSTATUS logPrintExW(uint32_t component, uint32_t level_argument, const WCHAR* format, ...) {
    ULONG level = 0;
    NTSTATUS status = Admit("logPrintExW", level_argument, &level);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Only admitted lines read the clock: filtered-out calls sit on the write path.
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    std::u16string text;
    if (format != nullptr && *format != 0) {
        va_list arguments;
        va_start(arguments, format);
        kshim::FormatKernelWideV(text, format, arguments);
        va_end(arguments);
        if (text.empty()) {
            return Fail("logPrintExW", 4, STATUS_INTERNAL_ERROR, nullptr);
        }
    }
    const ULONG control = logConfig_GetControl();
    const bool debuggerOnly = (level_argument & LOG_LEVEL_DEBUGGER_ONLY) != 0;
    const bool toDebugger = (control & LOG_CONTROL_DEBUGGER) != 0 || debuggerOnly;
    // Wide text is converted on the writer, never at DISPATCH_LEVEL.
    const bool printPending = toDebugger && KeGetCurrentIrql() >= DISPATCH_LEVEL;
    const bool queued = ((control & LOG_CONTROL_FILE) != 0 && !debuggerOnly) || printPending;
    const ULONG chars =
        kPrefixRoom + kLevelTagWidth + g_kll.LongestTag + static_cast<ULONG>(text.size());
    // The payload is allocated and charged to the quota in bytes, while BuildLine and TextLength
    // count characters: 77 characters take 154 bytes.
    const ULONG size = chars * sizeof(WCHAR);
    LineHeader header{static_cast<ULONG64>(now.QuadPart),
                      component,
                      level,
                      PsGetCurrentProcessId(),
                      PsGetCurrentThreadId(),
                      KeGetCurrentIrql()};
    std::u16string aside;
    LogMessage* message = nullptr;
    WCHAR* line = nullptr;
    if (queued) {
        message =
            MessageQueue_Allocate(&g_kll.Queue, size, (level_argument & LOG_LEVEL_NO_QUOTA) != 0);
        if (message == nullptr || message->PayloadSize != size) {
            return Fail("logPrintExW", 5, STATUS_INSUFFICIENT_RESOURCES, message);
        }
        message->Kind = LogKindWideText;
        message->Time = header.Time;
        message->Component = component;
        message->Level = level;
        header.ProcessId = message->ProcessId;
        header.ThreadId = message->ThreadId;
        header.Irql = message->Irql;
        line = static_cast<WCHAR*>(message->Payload);
    } else {
        aside.resize(chars);
        line = aside.data();
    }
    ULONG length = 0;
    const int step = BuildLine(header, text, line, chars, &length);
    if (step != 0) {
        return Fail("logPrintExW", step, STATUS_INTERNAL_ERROR, message);
    }
    if (toDebugger && !printPending) {
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%S", line);
    }
    if (message != nullptr) {
        message->TextLength = length;
        // The flag must be set before the insert, since the writer can pick the message up at
        // once. The debugger-only variant tells it apart from a line that is not restricted to the
        // debugger.
        if (printPending) {
            __atomic_fetch_or(
                &message->Flags,
                debuggerOnly ? KLL_MSG_PRINT_PENDING_DEBUGGER_ONLY : KLL_MSG_PRINT_PENDING,
                __ATOMIC_SEQ_CST);
        }
        MessageQueue_Insert(&g_kll.Queue, message, true);
    }
    return STATUS_SUCCESS;
}

// The order matters: events, queue and default settings come first, then tags and chosen settings,
// then the writer, and only then the bit that admits log calls. A call on a running library
// succeeds and ignores its parameters.
NTSTATUS logInitialize(const LogInitParameters* parameters) {
    if (Initialised()) {
        return STATUS_SUCCESS;
    }
    // Created signalled and auto-resetting, so the first waiter gets it and later ones block until
    // it is set again.
    KeInitializeEvent(&g_kll.SystemRootLock, SynchronizationEvent, TRUE);
    logInitializeCmAPI();
    KeInitializeEvent(&g_kll.StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&g_kll.StartedEvent, NotificationEvent, FALSE);
    MessageQueue_Initialize(&g_kll.Queue);
    logConfig_InitDefaults();

    // Component tags: the longest, at least four characters, sizes every line.
    g_kll.Components = parameters != nullptr ? parameters->Components : nullptr;
    // The tag table is borrowed, not copied, so the driver must keep the strings valid until
    // logDestroy has finished.
    g_kll.ComponentCount = g_kll.Components != nullptr ? parameters->ComponentCount : 0;
    g_kll.LongestTag = 4;
    for (ULONG i = 0; i < g_kll.ComponentCount; ++i) {
        const ULONG length = static_cast<ULONG>(std::strlen(g_kll.Components[i]));
        g_kll.LongestTag = length > g_kll.LongestTag ? length : g_kll.LongestTag;
    }
    g_kll.WideTagChars = g_kll.LongestTag;
    if (g_kll.ComponentCount > 0) {
        // Tags of 4 and 6 characters give rows of 7, the zero included. The narrow tags are
        // converted once here, so wide log calls need no conversion of their own.
        const ULONG bytes = g_kll.ComponentCount * (g_kll.WideTagChars + 1) * sizeof(WCHAR);
        g_kll.WideComponents =
            static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, KLL_TAG_SETTINGS));
        if (g_kll.WideComponents == nullptr) {
            kllReportError("logInitializeComponentsNames", 10, STATUS_INSUFFICIENT_RESOURCES);
        } else {
            for (ULONG i = 0; i < g_kll.ComponentCount; ++i) {
                _snwprintf(g_kll.WideComponents + i * (g_kll.WideTagChars + 1),
                           g_kll.WideTagChars + 1, u"%S", g_kll.Components[i]);
            }
        }
    }
    if (parameters != nullptr) {
        logConfig_ChooseAtInit(parameters);
    }
    // Runs after the settings were chosen, so a configured debugger bit does not survive when no
    // kernel debugger is enabled.
    if (!KdDebuggerEnabled) {
        logConfig_ClearControlBits(LOG_CONTROL_DEBUGGER);
    }
    // Without a writer nothing would drain the queue, so the file bit is cleared and logPrintExA
    // stops queueing lines.
    if (!NT_SUCCESS(logThread_Start())) {
        logConfig_ClearControlBits(LOG_CONTROL_FILE);
        kllReportError("logInitialize", 6, STATUS_UNSUCCESSFUL);
    }
    // The INIT lines below use the ordinary log call, which Admit refuses until this bit is set.
    logConfig_SetControlBits(LOG_CONTROL_INITIALISED);
    if ((logConfig_GetControl() & LOG_CONTROL_WATCH_KEY) != 0 &&
        !NT_SUCCESS(LogConfig_InitMonitorLoggingKey(parameters != nullptr ? parameters->DriverObject
                                                                          : nullptr))) {
        kllReportError("logInitialize", 7, STATUS_UNSUCCESSFUL);
    }
    logPrintExA(LOG_COMPONENT_LIBRARY, kLogTrac, "INIT: output control [%#010x], log level [%i].",
                logConfig_GetControl(), logConfig_GetLevel());
    logPrintExA(LOG_COMPONENT_LIBRARY, kLogTrac, "INIT: control key [%wZ].",
                &g_kll.Settings.KeyName);
    return STATUS_SUCCESS;
}

// Refuses new calls first, then removes the registry callback and stops the writer, and only then
// releases what they use. If the writer cannot be stopped, it returns early and leaves the file,
// queue and settings allocated, because the writer may still be using them.
NTSTATUS logDestroy() {
    logConfig_ClearControlBits(LOG_CONTROL_INITIALISED);
    logConfig_UnregisterCallback();
    const NTSTATUS status = logThread_Stop();
    if (!NT_SUCCESS(status)) {
        kllReportError("logDestroy", 2, status);
        return status;
    }
    if (g_kll.File != nullptr) {
        LogFile_Close(g_kll.File);
        g_kll.File = nullptr;
    }
    // Lines still queued at this point are freed without being written.
    MessageQueue_Destroy(&g_kll.Queue);
    if (g_kll.WideComponents != nullptr) {
        ExFreePoolWithTag(g_kll.WideComponents, KLL_TAG_SETTINGS);
        g_kll.WideComponents = nullptr;
    }
    g_kll.Components = nullptr;
    g_kll.ComponentCount = 0;
    logConfig_FreeLive();
    rtFreeSystemRoot();
    logConfig_InitDefaults();
    return STATUS_SUCCESS;
}

NTSTATUS logOutputFileSuspend(UCHAR suspend) {
    if (!Initialised() || g_kll.Thread == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        return STATUS_INVALID_LEVEL;
    }
    // Both calls fail when the file bit is off; otherwise they only change which queued lines are
    // released to the writer.
    const NTSTATUS status =
        suspend ? MessageQueue_Suspend(&g_kll.Queue) : MessageQueue_Resume(&g_kll.Queue);
    if (!NT_SUCCESS(status)) {
        kllReportError("logOutputFileSuspend", suspend ? 0 : 1, status);
    }
    return status;
}

NTSTATUS logOutputFileFlush(UCHAR wait) {
    if (!Initialised()) {
        return STATUS_DEVICE_NOT_READY;
    }
    const KIRQL irql = KeGetCurrentIrql();
    // Waiting for the writer would block, which is not allowed at DISPATCH_LEVEL; a request
    // without wait is only queued.
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && wait)) {
        return STATUS_INVALID_LEVEL;
    }
    const ULONG control = logConfig_GetControl();
    // A flush is refused while file output is suspended, not just when it is switched off.
    if ((control & LOG_CONTROL_FILE) == 0 || (control & LOG_CONTROL_FILE_ACTIVE) == 0) {
        return STATUS_DEVICE_NOT_READY;
    }
    return MessageQueue_Control(&g_kll.Queue, LogKindFlush, wait);
}
