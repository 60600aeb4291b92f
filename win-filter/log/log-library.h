#pragma once
// The driver's kernel log library ("KelvoKLL"): formatted, levelled lines printed to the debugger
// and queued for a writer thread that appends them to size-rotated log files, within a memory
// quota. Its settings come from the "Logging" key under the driver's "Parameters" key, from the
// driver's defaults and from built-in values; three of them follow registry changes while the
// driver runs.
//
// The log calls themselves (logPrintExA, logPrintExW) are declared in win-filter/logging.h. Every
// call here may come from any thread at or below DISPATCH_LEVEL unless stated.
#include "win-filter/kshim/base.h"
#include "win-filter/kshim/unicode-string.h"
#include "win-filter/logging.h"

// Flags carried in the level argument of a log call.
constexpr ULONG LOG_LEVEL_DEBUGGER_ONLY = 0x10000000;  // printed, never written to the file
constexpr ULONG LOG_LEVEL_DETAIL_ONLY = 0x20000000;  // only when the configured level is exactly 4
constexpr ULONG LOG_LEVEL_NO_QUOTA = 0x40000000;     // exempt from the memory quota
constexpr ULONG LOG_LEVEL_FLAGS = 0x70000000;

// The component index the library uses for its own lines (printed "LOG ").
constexpr ULONG LOG_COMPONENT_LIBRARY = 0x1000;

// Bits of the output control word.
constexpr ULONG LOG_CONTROL_DEBUGGER = 0x1;
constexpr ULONG LOG_CONTROL_FILE = 0x2;
constexpr ULONG LOG_CONTROL_WATCH_KEY = 0x4;
constexpr ULONG LOG_CONTROL_STORED_ONLY = 0x100;  // accepted and kept, read by nothing
constexpr ULONG LOG_CONTROL_ACCEPTED = 0x107;     // the bits "LogOutputControl" may hold
constexpr ULONG LOG_CONTROL_FILE_ACTIVE = 0x40000000;
constexpr ULONG LOG_CONTROL_INITIALISED = 0x80000000;

// Settings by index; the index is the setting's bit in LogConfigRecord::Mask.
enum LogSetting : ULONG {
    LogSettingControl = 0,
    LogSettingLevel = 1,
    LogSettingFileSize = 2,
    LogSettingNumberLimit = 3,
    LogSettingDirectory = 4,
    LogSettingTemplate = 5,
    LogSettingDumpSize = 6,
    LogSettingCurrentNumber = 7,
    LogSettingQuota = 8,
    LogSettingCount = 9,
};

constexpr ULONG LOG_QUOTA_UNLIMITED = 0xFFFFFFFF;

// A set of settings: bit i of Mask says setting i is present. Strings are counted, not necessarily
// terminated; a record read from the registry owns its strings (free with logConfig_FreeRecord).
struct LogConfigRecord {
    ULONG Mask;
    ULONG Control;
    ULONG Level;
    ULONG FileSize;
    ULONG NumberLimit;
    ULONG CurrentNumber;
    ULONG DumpSize;
    ULONG Quota;
    UNICODE_STRING Directory;
    UNICODE_STRING Template;
};

struct LogInitParameters {
    const UNICODE_STRING* RegistryPath;  // the driver's service key
    void* DriverObject;
    ULONG ComponentCount;
    const char* const* Components;  // tags, indexed by component
    LogConfigRecord Defaults;       // the driver's defaults (strings borrowed)
};

// Initialises the library and starts its writer. Always STATUS_SUCCESS: failures are reported on
// the debugger and leave the library running with less output. File output stays held until
// logOutputFileSuspend(0). PASSIVE_LEVEL.
NTSTATUS logInitialize(const LogInitParameters* parameters);

// Stops the writer, closes the log file and frees everything. Later calls fail with
// STATUS_DEVICE_NOT_READY. PASSIVE_LEVEL.
NTSTATUS logDestroy();

// 1 suspends, 0 resumes writing to the log file (queued lines are held meanwhile).
NTSTATUS logOutputFileSuspend(UCHAR suspend);

// Asks the writer to flush the log file; with wait 1 (PASSIVE_LEVEL only) returns the writer's
// result.
NTSTATUS logOutputFileFlush(UCHAR wait);

// Writes the settings flagged in the record to the "Logging" key (only the current file number and
// the quota can be written); clears each bit written.
NTSTATUS logConfig_Store(LogConfigRecord* record);

// The live settings (atomic reads).
ULONG logConfig_GetControl();
ULONG logConfig_GetLevel();
ULONG64 logConfig_GetQuota();
ULONG logConfig_GetFileSize();
ULONG logConfig_GetNumberLimit();
ULONG logConfig_GetCurrentNumber();
ULONG logConfig_GetDumpSize();
