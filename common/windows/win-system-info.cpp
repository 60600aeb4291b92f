/*
 * Reads the machine's total memory and its processors' names. GetTotalRam takes its two queries
 * from a SystemMemoryCalls, by default the one backed by sysconf and sysinfo, and asks the second
 * only when the first fails. GetCpuName reads the registry instead.
 */
#include "common/windows/win-system-info.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include "common/logging/log-singleton.h"
#include "common/windows/registry-options.h"
#include "common/windows/win-exception.h"

namespace vyr {

const SystemMemoryCalls& SystemMemoryCalls::System() {
    static const SystemMemoryCalls calls{
        [](std::uint64_t& kib, platform::Win32Error& error) {
            const long pages = ::sysconf(_SC_PHYS_PAGES);
            const long pageSize = ::sysconf(_SC_PAGE_SIZE);
            // sysconf reports failure as -1, which must be caught before the cast to unsigned.
            if (pages <= 0 || pageSize <= 0) {
                error = platform::ERROR_INVALID_FUNCTION;
                return false;
            }
            // For example, 4194304 pages of 4096 bytes give 16777216 KiB.
            kib = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 1024;
            return true;
        },
        [](std::uint64_t& bytes, platform::Win32Error& error) {
            struct sysinfo info {};
            if (::sysinfo(&info) != 0) {
                error = platform::ERROR_INVALID_FUNCTION;
                return false;
            }
            // sysinfo counts totalram in units of mem_unit bytes.
            bytes = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
            return true;
        },
    };
    return calls;
}

std::uint64_t WinSystemInfo::GetTotalRam(const SystemMemoryCalls& calls) {
    std::uint64_t kib = 0;
    platform::Win32Error error = platform::ERROR_SUCCESS;
    if (calls.physicallyInstalled(kib, error)) {
        return kib * 1024;
    }
    GetLoggerFrontend().LogFormat(
        kLogError, "%1%",
        FormatWinError(
            "Could not get host physical memory using GetPhysicallyInstalledSystemMemory",
            platform::HResultFromWin32(error)));
    std::uint64_t bytes = 0;
    // The second query overwrites the first one's error, so the exception reports the later
    // failure.
    if (!calls.globalStatus(bytes, error)) {
        VYR_THROW_WIN32(error, "Failed to get global memory information");
    }
    return bytes;
}

bool GetCpuName(unsigned processor, std::string& name) {
    const std::string number = std::to_string(processor);
    // Decimal digits are ASCII, so copying them one by one gives valid UTF-16.
    const RegistryOptions key(u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\" +
                              std::u16string(number.begin(), number.end()));
    return key.TryGetString(u"ProcessorNameString", name);
}

}  // namespace vyr
