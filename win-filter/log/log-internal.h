#pragma once
// The kernel log library's shared state and the routines its files call on each other. Not for use
// outside win-filter/log/.
#include "win-filter/kshim/dispatcher.h"
#include "win-filter/kshim/list.h"
#include "win-filter/kshim/pool.h"
#include "win-filter/kshim/spin-lock.h"
#include "win-filter/kshim/thread.h"
#include "win-filter/log/log-library.h"

// Pool tags, as they read in a pool dump.
constexpr ULONG KLL_TAG_SETTINGS = 0x6C4C4C4B;  // "KLLl"
constexpr ULONG KLL_TAG_MESSAGE = 0x6D4C4C4B;   // "KLLm"
constexpr ULONG KLL_TAG_PAYLOAD = 0x624C4C4B;   // "KLLb"
constexpr ULONG KLL_TAG_FILE = 0x664C4C4B;      // "KLLf"

// Quota charge of one message record, whatever its in-memory size.
constexpr ULONG64 KLL_MESSAGE_CHARGE = 88;

enum LogMessageKind : ULONG {
    LogKindText = 1,
    LogKindWideText = 2,
    LogKindFlush = 4,
    LogKindClose = 5,
    LogKindStop = 6,
};

// Message flags.
constexpr ULONG KLL_MSG_PAYLOAD_NONPAGED = 0x1;
constexpr ULONG KLL_MSG_PAYLOAD_PAGED = 0x2;
constexpr ULONG KLL_MSG_PRINT_PENDING = 0x100;
constexpr ULONG KLL_MSG_PRINT_PENDING_DEBUGGER_ONLY = 0x200;
constexpr ULONG KLL_MSG_WAITER_PRESENT = 0x02000000;
constexpr ULONG KLL_MSG_WRITER_BUSY = 0x04000000;
constexpr ULONG KLL_MSG_CONTROL_WAITED = 0x80000000;

struct LogMessage {
    LIST_ENTRY Link;
    ULONG64 Time;
    HANDLE ProcessId;
    HANDLE ThreadId;
    ULONG Irql;
    volatile ULONG Flags;
    ULONG Component;
    ULONG Level;
    ULONG Kind;
    ULONG PayloadSize;
    ULONG TextLength;
    void* Payload;
};

// The payload of a control message that someone waits for.
struct LogControlWait {
    KEVENT Done;
    NTSTATUS Status;
};
static_assert(sizeof(LogControlWait) <= 32, "a waiting control message carries 32 bytes");
constexpr ULONG KLL_CONTROL_WAIT_SIZE = 32;

struct MessageQueue {
    LIST_ENTRY Head;
    KSPIN_LOCK Lock;
    KEVENT Ready;  // set while the list holds messages for the writer
    ULONG64 Active;
    ULONG64 Held;
    volatile LONG64 Outstanding;
    volatile LONG64 Dropped;
    volatile LONG64 PayloadBytes;
    NPAGED_LOOKASIDE_LIST Records;
    bool RecordsReady;
};

struct LogFile {
    UNICODE_STRING Directory;  // Windows form, resolved
    UNICODE_STRING BaseName;
    ULONG64 SizeLimit;
    ULONG NumberLimit;
    int Handle;           // -1 when closed
    UNICODE_STRING Path;  // Windows form
    ULONG64 BytesWritten;
    ULONG CurrentNumber;
};

struct LogSettings {
    volatile ULONG Control;
    volatile ULONG Level;
    volatile ULONG FileSize;
    volatile ULONG NumberLimit;
    volatile ULONG CurrentNumber;
    volatile ULONG DumpSize;
    volatile ULONG64 Quota;
    UNICODE_STRING Directory;
    UNICODE_STRING Template;
    UNICODE_STRING KeyName;  // full name of the "Logging" key
    LARGE_INTEGER Cookie;
    volatile ULONG64 RenameMarker;
    // Defaults recorded at initialisation for the settings that change live (0, 1 and 8).
    ULONG DefaultControl;
    ULONG DefaultLevel;
    ULONG DefaultQuota;
};

struct LogLibrary {
    MessageQueue Queue;
    LogFile* File;
    KEVENT StopEvent;
    KEVENT StartedEvent;
    PKTHREAD Thread;
    ULONG ComponentCount;
    const char* const* Components;
    WCHAR* WideComponents;  // ComponentCount tags of WideTagChars characters each, zero-terminated
    ULONG WideTagChars;
    ULONG LongestTag;
    LogSettings Settings;
    WCHAR* SystemRoot;
    ULONG SystemRootChars;
    KEVENT SystemRootLock;
    void* GetKeyObjectIdEx;
    void* ReleaseKeyObjectIdEx;
};

extern LogLibrary g_kll;

// Diagnostics printed straight to the debugger (never queued).
void kllReportError(const char* routine, int step, NTSTATUS status);
void kllReportWarning(const char* routine, int step, NTSTATUS status);

// Counted strings in pool memory.
NTSTATUS kllCopyString(UNICODE_STRING* destination, const WCHAR* text, ULONG bytes, POOL_TYPE pool);
void kllFreeString(UNICODE_STRING* string);

// Settings (log-config.cpp).
void logConfig_InitDefaults();
NTSTATUS logConfig_ChooseAtInit(const LogInitParameters* parameters);
NTSTATUS LogConfig_InitMonitorLoggingKey(void* driver_object);
void logConfig_UnregisterCallback();
void logConfig_FreeLive();
void logConfig_SetControlBits(ULONG bits);
void logConfig_ClearControlBits(ULONG bits);
void logConfig_SetCurrentNumber(ULONG number);
void logInitializeCmAPI();

// Queue (log-queue.cpp).
void MessageQueue_Initialize(MessageQueue* queue);
void MessageQueue_Destroy(MessageQueue* queue);
LogMessage* MessageQueue_Allocate(MessageQueue* queue, ULONG payload_size, bool exempt);
void MessageQueue_Free(MessageQueue* queue, LogMessage* message);
void MessageQueue_Insert(MessageQueue* queue, LogMessage* message, bool file_message);
LogMessage* MessageQueue_Remove(MessageQueue* queue);
NTSTATUS MessageQueue_Suspend(MessageQueue* queue);
NTSTATUS MessageQueue_Resume(MessageQueue* queue);
NTSTATUS MessageQueue_Control(MessageQueue* queue, ULONG kind, UCHAR wait);

// Writer (log-writer.cpp).
NTSTATUS logThread_Start();
NTSTATUS logThread_Stop();

// Files (log-file.cpp). All at PASSIVE_LEVEL, on the writer thread.
NTSTATUS LogFile_Create(LogFile** file);
NTSTATUS LogFile_Write(LogFile* file, const char* data, ULONG length);
NTSTATUS LogFile_Flush(LogFile* file);
void LogFile_Close(LogFile* file);
NTSTATUS rtQuerySystemRoot(const WCHAR** root, ULONG* chars);
void rtFreeSystemRoot();

// Status values of the file layer that the kernel substitute does not declare.
constexpr NTSTATUS KLL_STATUS_SHARING_VIOLATION = MakeNtStatus(0xC0000043);
constexpr NTSTATUS KLL_STATUS_ARC_NAME_REFUSED = MakeNtStatus(0xC0000287);
