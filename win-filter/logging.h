#pragma once
// The driver's log calls. Every line names a component (the index into the driver's table of component tags)
// and a level; the kernel log library formats it with the kernel's printf conventions (%wZ and friends),
// filters it by the configured level and writes it to the debugger and the log files.
#include "win-filter/kshim/pool.h"

// Component indexes of the driver's table: "    ", "VOL ", "SNAP", "CTRL", "OCD ", "DRV ", "DEV ", "QUE ".
enum LogComponent : uint32_t {
    kLogNone = 0,
    kLogVol = 1,
    kLogSnap = 2,
    kLogCtrl = 3,
    kLogOcd = 4,
    kLogDrv = 5,
    kLogDev = 6,
    kLogQue = 7,
};

// Levels: a line is written when its level is at most the configured one.
enum LogLevel : uint32_t {
    kLogErr = 0,
    kLogWarn = 1,
    kLogTrac = 2,
    kLogInfo = 3,
    kLogDetl = 4,
};

// STATUS_SUCCESS when the line was produced, STATUS_UNSUCCESSFUL when it was filtered out, else the failure.
// Callable at or below DISPATCH_LEVEL.
NTSTATUS logPrintExA(uint32_t component, uint32_t level, const char* format, ...);
NTSTATUS logPrintExW(uint32_t component, uint32_t level, const WCHAR* format, ...);

// The allocation routine the log library allocates through: paged requests pass unchanged; non-paged ones
// become non-executable (cache-aligned stays cache-aligned, the per-session bit is kept). Must-succeed pool is
// never asked for (asserted). nullptr when the pool is exhausted.
void* LogAllocatePool(POOL_TYPE type, size_t size, ULONG tag);

// The pool type LogAllocatePool uses for a requested type.
POOL_TYPE LogPoolType(POOL_TYPE type);
