#pragma once
// Walks the interfaces of a device-information set one by one: each interface's device path and, on
// request, its device's friendly name. FindNextDevice comes first; the other calls refer to the
// device it reached last.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/windows/device-setup/win-dev-info-set.h"

namespace vyr {

class WinSetupDevEnumerator {
public:
    explicit WinSetupDevEnumerator(std::unique_ptr<WinDevInfoSet> set);

    // The device path of the next interface; nothing once the set has no more. Any other failure
    // throws RuntimeException "Failed to retrieve information for device number N in device class
    // {guid}" around the WinException of the failing call. The index advances on every call.
    std::optional<std::u16string> FindNextDevice();

    // SP_DEVINFO_DATA of the current device; WinException "Failed to retrieve device information
    // for device number N" on failure.
    platform::DevInfoData GetDeviceInfo() const;

    // The device's friendly name (read into a 1024-byte buffer). Any failure throws
    // RuntimeException "Failed to retrieve friendly name for device number N" around its cause.
    std::u16string GetDeviceFriendlyName() const;
    // The friendly name, or `fallback` (after a level-1 record "Failed to obtain device friendly
    // name") when it cannot be read.
    std::u16string GetDeviceFriendlyNameOr(const std::u16string& fallback) const;

private:
    uint32_t Index() const { return mIndex.value_or(0); }

    std::unique_ptr<WinDevInfoSet> mSet;
    std::optional<uint32_t> mIndex;
};

}  // namespace vyr
