#pragma once
// How much memory the machine has and what its processors are called.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/win-error.h"

namespace vyr {

// The two memory queries, in the system's shape: the installed memory in KiB, and the global
// memory status's total physical memory in bytes. Each returns false with the Win32 error when it
// fails. System() gives the machine's; tests give their own.
struct SystemMemoryCalls {
    std::function<bool(std::uint64_t& kib, platform::Win32Error& error)> physicallyInstalled;
    std::function<bool(std::uint64_t& bytes, platform::Win32Error& error)> globalStatus;

    static const SystemMemoryCalls& System();
};

class WinSystemInfo {
public:
    // The installed memory in bytes; when it cannot be read, an ERROR record and the global
    // memory status's total. Throws WinException "Failed to get global memory information" when
    // that fails too.
    static std::uint64_t GetTotalRam(const SystemMemoryCalls& calls = SystemMemoryCalls::System());
};

// The name of processor `processor` from the registry
// ("HARDWARE\DESCRIPTION\System\CentralProcessor\<n>", "ProcessorNameString"), in UTF-8. False,
// leaving `name` as it was, when there is no such key or value or it cannot be read (logged).
bool GetCpuName(unsigned processor, std::string& name);

}  // namespace vyr
