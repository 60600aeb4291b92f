/*
 * Applies a priority level as two process settings: the I/O priority through ntdll, then the
 * priority class. The default constructor fills the table of calls with the real functions, and
 * SetPriority goes through that table. A level is remembered only after both calls succeed, so
 * repeating it does nothing.
 */
#include "common/windows/win-process-priority.h"

#include <string>

#include "common/logging/log-singleton.h"
#include "common/windows/win-exception.h"
#include "common/windows/win-module.h"
#include "platform/win-error.h"

namespace vyr {

std::ostream& operator<<(std::ostream& stream, ProcessPriorityLevel level) {
    // Values outside the enumeration leave the switch and are printed with their number, such as
    // "undefined (4)".
    switch (level) {
        case ProcessPriorityLevel::None:
            return stream << "unknown";
        case ProcessPriorityLevel::Background:
            return stream << "background";
        case ProcessPriorityLevel::Low:
            return stream << "low";
        case ProcessPriorityLevel::Normal:
            return stream << "normal";
    }
    return stream << "undefined (" << static_cast<uint32_t>(level) << ")";
}

uint32_t LevelToPriorityClass(ProcessPriorityLevel level) {
    switch (level) {
        case ProcessPriorityLevel::Background:
            return IDLE_PRIORITY_CLASS;
        case ProcessPriorityLevel::Low:
            return BELOW_NORMAL_PRIORITY_CLASS;
        case ProcessPriorityLevel::Normal:
            return NORMAL_PRIORITY_CLASS;
        case ProcessPriorityLevel::None:
            // None joins undeclared values at the throw, so it can never be applied.
            break;
    }
    VYR_THROW("Unknown process priority level: " + std::to_string(static_cast<uint32_t>(level)));
}

WinProcessPriority::Impl::Impl() {
    // The module object ends with this constructor, but the addresses stay usable because ntdll
    // remains mapped for the life of a Windows process.
    const WinModule ntdll(u"ntdll");
    mCalls.process = GetCurrentProcess();
    mCalls.ntQueryInformationProcess =
        ntdll.GetProcAddr<NtQueryInformationProcessFn>("NtQueryInformationProcess");
    mCalls.ntSetInformationProcess =
        ntdll.GetProcAddr<NtSetInformationProcessFn>("NtSetInformationProcess");
    mCalls.setPriorityClass = &SetPriorityClass;
}

void WinProcessPriority::Impl::SetBackgroundMode(bool background) {
    // I/O priority values: 0 very low, 2 normal.
    const uint32_t ioPriority = background ? 0 : 2;
    const platform::NtStatus status = mCalls.ntSetInformationProcess(
        mCalls.process, kProcessIoPriorityClass, &ioPriority, sizeof ioPriority);
    if (status != platform::STATUS_SUCCESS) {
        ThrowWinException(platform::HResultFromNtStatus(status),
                          "Failed to set process IO priority information", VYR_HERE);
    }
}

void WinProcessPriority::Impl::SetPriority(ProcessPriorityLevel level) {
    // mLevelSet tells a level that was applied from the initial state.
    if (mLevelSet && mLevel == level) {
        return;
    }
    // Checked first, so that an unknown level changes nothing.
    const uint32_t priorityClass = LevelToPriorityClass(level);
    // Low and Normal both get I/O priority 2, so leaving Background also lifts the I/O limit.
    SetBackgroundMode(level == ProcessPriorityLevel::Background);
    if (const platform::Win32Error error = mCalls.setPriorityClass(mCalls.process, priorityClass);
        error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(error,
                        "Failed to set process priority class: " + std::to_string(priorityClass));
    }
    // Reached only when neither call threw, so a failed request can be repeated.
    mLevel = level;
    mLevelSet = true;
    GetLoggerFrontend().LogFormat(kLogInfo,
                                  "[WinProcessPriority] Process priority has been set: %1%", level);
}

}  // namespace vyr
