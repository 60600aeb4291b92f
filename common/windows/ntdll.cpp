/*
 * Provides a few Windows process and version calls on top of Linux. I/O priority maps to the
 * kernel's ioprio classes and the priority class to nice values. Linux keeps both per thread, so
 * the setters walk all threads of the process, while the I/O priority query reads the calling
 * thread alone. Only the current process is accepted, and errno values are translated to the
 * status or error type each call returns.
 */
#include "common/windows/ntdll.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/os-version-record.h"

namespace vyr {
namespace {

// Values of the kernel's ioprio interface, which is reached through raw system calls because glibc
// has no wrapper for it.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassRealTime = 1;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;

// The class sits above bit 13 and the level below it: best effort at level 4 is 2 << 13 | 4, or
// 16388.
int MakeIoprio(int ioClass, int level) {
    return (ioClass << kIoprioClassShift) | level;
}

// Calls apply for every thread of the process; a thread that ended meanwhile (ESRCH) is skipped.
// Returns the first other errno, or 0.
int ForEachThread(const std::function<int(pid_t)>& apply) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return errno;
    }
    int failure = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        // Skips "." and ".."; the other entries are thread ids.
        if (entry->d_name[0] == '.') {
            continue;
        }
        const pid_t tid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        // Stops at the first real failure. Threads handled before it keep their new setting, as
        // nothing is rolled back. errno is saved at once, since closedir could change it.
        if (apply(tid) != 0 && errno != ESRCH) {
            failure = errno;
            break;
        }
    }
    ::closedir(tasks);
    return failure;
}

platform::NtStatus StatusFromErrno(int error) {
    switch (error) {
        case EPERM:
        case EACCES:
            return platform::STATUS_ACCESS_DENIED;
        case EINVAL:
            return platform::STATUS_INVALID_PARAMETER;
        case ENOMEM:
        case EMFILE:
        case ENFILE:
            return platform::STATUS_INSUFFICIENT_RESOURCES;
        default:
            return platform::STATUS_UNSUCCESSFUL;
    }
}

// The one request the process information calls serve: the I/O priority of the current process.
platform::NtStatus CheckIoPriorityRequest(ProcessHandle process, uint32_t infoClass,
                                          const void* info, uint32_t length) {
    // The order of the checks decides which status a request with several faults gets. Length and
    // pointer are checked last, and the callers copy four bytes only after all have passed.
    if (process != kCurrentProcessHandle) {
        return platform::STATUS_INVALID_HANDLE;
    }
    if (infoClass != kProcessIoPriorityClass) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (length != sizeof(uint32_t) || info == nullptr) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    return platform::STATUS_SUCCESS;
}

}  // namespace

platform::NtStatus NtQueryInformationProcess(ProcessHandle process, uint32_t infoClass, void* info,
                                             uint32_t length, uint32_t* returnLength) {
    if (const platform::NtStatus status = CheckIoPriorityRequest(process, infoClass, info, length);
        status != platform::STATUS_SUCCESS) {
        return status;
    }
    // An id of 0 means the calling thread.
    const long ioprio = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
    if (ioprio < 0) {
        return StatusFromErrno(errno);
    }
    const int ioClass = static_cast<int>(ioprio >> kIoprioClassShift);
    const int level = static_cast<int>(ioprio & ((1 << kIoprioClassShift) - 1));
    // Normal is the default for what the branches below leave over: best effort at levels 1 to 4,
    // and threads with no class set.
    uint32_t priority = 2;
    if (ioClass == kIoprioClassIdle) {
        priority = 0;
    } else if (ioClass == kIoprioClassRealTime ||
               (ioClass == kIoprioClassBestEffort && level == 0)) {
        // Real time is never set by this file but may come from outside, and is reported as the
        // highest value.
        priority = 3;
    } else if (ioClass == kIoprioClassBestEffort && level >= 5) {
        priority = 1;
    }
    std::memcpy(info, &priority, sizeof priority);
    if (returnLength != nullptr) {
        *returnLength = sizeof priority;
    }
    return platform::STATUS_SUCCESS;
}

platform::NtStatus NtSetInformationProcess(ProcessHandle process, uint32_t infoClass,
                                           const void* info, uint32_t length) {
    if (const platform::NtStatus status = CheckIoPriorityRequest(process, infoClass, info, length);
        status != platform::STATUS_SUCCESS) {
        return status;
    }
    uint32_t priority = 0;
    std::memcpy(&priority, info, sizeof priority);
    int ioprio = 0;
    // The levels are chosen to read back as the same value: 1 is stored as level 7, which the
    // query reports as 1 because it is at least 5; 2 is stored as level 4 and falls to the
    // default.
    switch (priority) {
        case 0:
            ioprio = MakeIoprio(kIoprioClassIdle, 0);
            break;
        case 1:
            ioprio = MakeIoprio(kIoprioClassBestEffort, 7);
            break;
        case 2:
            ioprio = MakeIoprio(kIoprioClassBestEffort, 4);
            break;
        case 3:
            ioprio = MakeIoprio(kIoprioClassBestEffort, 0);
            break;
        default:
            // Refused before any thread is touched.
            return platform::STATUS_INVALID_PARAMETER;
    }
    const int failure = ForEachThread([ioprio](pid_t tid) {
        return static_cast<int>(::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, ioprio));
    });
    return failure == 0 ? platform::STATUS_SUCCESS : StatusFromErrno(failure);
}

platform::NtStatus RtlGetVersion(RTL_OSVERSIONINFOEXW* info) {
    // The caller must fill in the size field beforehand; only an exact match is accepted.
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOEXW)) {
        return platform::STATUS_INVALID_PARAMETER;
    }
    platform::OsVersionRecord record;
    // The record is read before the output is cleared, so a failure leaves the caller's structure
    // as it was. Clearing also wipes the size field, which is why it is set again.
    if (const platform::NtStatus status = platform::ReadOsVersionRecord(record);
        !platform::NtSuccess(status)) {
        return status;
    }
    *info = RTL_OSVERSIONINFOEXW{};
    info->dwOSVersionInfoSize = sizeof(RTL_OSVERSIONINFOEXW);
    info->dwMajorVersion = record.majorVersion;
    info->dwMinorVersion = record.minorVersion;
    info->dwBuildNumber = record.buildNumber;
    info->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
    info->wServicePackMajor = record.servicePackMajor;
    info->wServicePackMinor = record.servicePackMinor;
    info->wProductType = record.productType;
    return platform::STATUS_SUCCESS;
}

platform::Win32Error SetPriorityClass(ProcessHandle process, uint32_t priorityClass) {
    if (process != kCurrentProcessHandle) {
        return platform::ERROR_INVALID_HANDLE;
    }
    // A lower nice value means more CPU time. Going below the current value usually needs a
    // privilege, so the two raised classes often end in access denied.
    int nice = 0;
    switch (priorityClass) {
        case IDLE_PRIORITY_CLASS:
            nice = 19;
            break;
        case BELOW_NORMAL_PRIORITY_CLASS:
            nice = 10;
            break;
        case NORMAL_PRIORITY_CLASS:
            nice = 0;
            break;
        case ABOVE_NORMAL_PRIORITY_CLASS:
            nice = -5;
            break;
        case HIGH_PRIORITY_CLASS:
            nice = -10;
            break;
        default:
            return platform::ERROR_INVALID_PARAMETER;
    }
    // On Linux, setpriority with a thread id changes that thread only, hence the walk.
    const int failure = ForEachThread(
        [nice](pid_t tid) { return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice); });
    if (failure == 0) {
        return platform::ERROR_SUCCESS;
    }
    // setpriority reports a refused raise as EACCES and a thread of another user as EPERM; both
    // become the same error.
    return failure == EPERM || failure == EACCES ? platform::ERROR_ACCESS_DENIED
                                                 : platform::ERROR_GEN_FAILURE;
}

}  // namespace vyr
