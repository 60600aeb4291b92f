#pragma once
// The few native system calls the agent looks up by name in the already-loaded "ntdll", carried out
// on Linux. They are reached through WinModule (win-module.h) exactly as the Windows code reaches
// them; callers never name these functions directly.
//
// Process information class 33 (ProcessIoPriority) is the only class served: its 4-byte value is
// the Windows I/O priority (0 very low, 1 low, 2 normal, 3 high), carried out as the Linux I/O
// scheduling class of every thread of the process (very low: idle; low: best effort 7; normal: best
// effort 4; high: best effort 0). Thread-safe: every call is a system call on the process's
// threads.
#include <cstdint>

#include "platform/win-error.h"

namespace vyr {

// A process handle; this platform serves the current process only, through its pseudo-handle.
using ProcessHandle = intptr_t;
inline constexpr ProcessHandle kCurrentProcessHandle = -1;
inline ProcessHandle GetCurrentProcess() {
    return kCurrentProcessHandle;
}

inline constexpr uint32_t kProcessIoPriorityClass = 33;
inline constexpr platform::NtStatus STATUS_INVALID_INFO_CLASS = platform::MakeNtStatus(0xC0000003);
inline constexpr platform::NtStatus STATUS_INFO_LENGTH_MISMATCH =
    platform::MakeNtStatus(0xC0000004);

using NtQueryInformationProcessFn = platform::NtStatus(ProcessHandle process, uint32_t infoClass,
                                                       void* info, uint32_t length,
                                                       uint32_t* returnLength);
using NtSetInformationProcessFn = platform::NtStatus(ProcessHandle process, uint32_t infoClass,
                                                     const void* info, uint32_t length);

platform::NtStatus NtQueryInformationProcess(ProcessHandle process, uint32_t infoClass, void* info,
                                             uint32_t length, uint32_t* returnLength);
platform::NtStatus NtSetInformationProcess(ProcessHandle process, uint32_t infoClass,
                                           const void* info, uint32_t length);

// The version record RtlGetVersion fills (284 bytes); dwOSVersionInfoSize must be set by the
// caller.
struct RTL_OSVERSIONINFOEXW {
    uint32_t dwOSVersionInfoSize;
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwPlatformId;
    char16_t szCSDVersion[128];
    uint16_t wServicePackMajor;
    uint16_t wServicePackMinor;
    uint16_t wSuiteMask;
    uint8_t wProductType;
    uint8_t wReserved;
};
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284);

// Fills the record from the version record the filter host publishes
// (platform/os-version-record.h): STATUS_INVALID_PARAMETER for a wrong size field,
// STATUS_OBJECT_NAME_NOT_FOUND when nothing is published, STATUS_REGISTRY_CORRUPT for a damaged
// record.
using RtlGetVersionFn = platform::NtStatus(RTL_OSVERSIONINFOEXW* info);
platform::NtStatus RtlGetVersion(RTL_OSVERSIONINFOEXW* info);

// Priority classes, with their Windows values.
inline constexpr uint32_t IDLE_PRIORITY_CLASS = 0x40;
inline constexpr uint32_t BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
inline constexpr uint32_t NORMAL_PRIORITY_CLASS = 0x20;
inline constexpr uint32_t ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
inline constexpr uint32_t HIGH_PRIORITY_CLASS = 0x80;

// Sets the nice value of every thread of the process for the class (idle 19, below normal 10,
// normal 0, above normal -5, high -10). Returns the Win32 error: ERROR_INVALID_PARAMETER for an
// unknown class, ERROR_ACCESS_DENIED when the system refuses (raising priority needs the right to).
using SetPriorityClassFn = platform::Win32Error(ProcessHandle process, uint32_t priorityClass);
platform::Win32Error SetPriorityClass(ProcessHandle process, uint32_t priorityClass);

}  // namespace vyr
