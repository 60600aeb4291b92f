#pragma once
// The process priority the service applies once at start-up: the I/O priority and the priority
// class of the whole process, set through the native calls looked up in "ntdll" and the
// priority-class call. Not thread-safe: one owner sets the level.
#include <cstdint>
#include <memory>
#include <ostream>

#include "common/windows/ntdll.h"

namespace vyr {

enum class ProcessPriorityLevel : uint32_t { None = 0, Background = 1, Low = 2, Normal = 3 };

// "unknown", "background", "low", "normal", or "undefined (<n>)".
std::ostream& operator<<(std::ostream& stream, ProcessPriorityLevel level);

class WinProcessPriority {
public:
    // The system calls the setter makes; tests give their own.
    struct Calls {
        ProcessHandle process = kCurrentProcessHandle;
        NtQueryInformationProcessFn* ntQueryInformationProcess = nullptr;
        NtSetInformationProcessFn* ntSetInformationProcess = nullptr;
        SetPriorityClassFn* setPriorityClass = nullptr;
    };

    class Impl {
    public:
        // The current process, with the native calls looked up in the loaded "ntdll" (a missing one
        // throws WinException).
        Impl();
        explicit Impl(const Calls& calls) : mCalls(calls) {}

        // Sets the level: the I/O priority (very low for background, normal otherwise), then the
        // priority class. Setting the level already set does nothing. A level without a class (none
        // or unknown) is refused with RuntimeException "Unknown process priority level: <n>" before
        // any call. Failures: WinException "Failed to set process IO priority information" with the
        // call's own status, or "Failed to set process priority class: <class>"; the stored level
        // is then unchanged, so the same level is tried again next time. A success is logged at
        // INFO.
        void SetPriority(ProcessPriorityLevel level);

    private:
        void SetBackgroundMode(bool background);

        Calls mCalls;
        ProcessPriorityLevel mLevel = ProcessPriorityLevel::None;
        bool mLevelSet = false;
    };

    WinProcessPriority() : mImpl(std::make_unique<Impl>()) {}
    explicit WinProcessPriority(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

    void SetPriority(ProcessPriorityLevel level) { mImpl->SetPriority(level); }

private:
    std::unique_ptr<Impl> mImpl;
};

// The priority class of a level: background IDLE_PRIORITY_CLASS, low BELOW_NORMAL_PRIORITY_CLASS,
// normal NORMAL_PRIORITY_CLASS; any other level throws RuntimeException "Unknown process priority
// level: <n>".
uint32_t LevelToPriorityClass(ProcessPriorityLevel level);

}  // namespace vyr
