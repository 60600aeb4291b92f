#pragma once
// Puts a filter driver on a volume's device stack: its service name becomes the last entry of the
// volume device's upper or lower filter list, and the device is stopped and started so that its
// stack loads the new list. Only adding is offered; nothing takes a filter off a volume.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/guid.h"
#include "platform/device-setup.h"
#include "platform/win-error.h"

namespace vyr {
struct SetupApiCalls;
}

namespace vyr::tool {

enum class AttachFilterLevel : std::uint32_t { Lower = 0, Upper = 1 };

// "lower" or "upper".
const char* ToString(AttachFilterLevel level);
// "lower" or "upper" in any letter case; another text throws RuntimeException "Invalid filter level
// value: <text>".
AttachFilterLevel ParseAttachFilterLevel(const std::string& text);

// The device installer's calls the attach makes, each with its Win32 result; System() the real ones.
struct AttachFilterCalls {
    using Error = platform::Win32Error;
    // The mount manager's unique id of a device; throws as DeviceQueryUniqueId does.
    std::function<std::vector<std::uint8_t>(std::u16string_view path)> queryUniqueId;
    std::shared_ptr<const SetupApiCalls> setupApi;
    std::function<Error(const platform::DeviceInfoList&, const platform::DevInfoData&, std::uint32_t property,
                        std::uint32_t& type, std::span<std::uint8_t> buffer, std::uint32_t& required)>
        getFilterList;
    std::function<Error(const platform::DeviceInfoList&, const platform::DevInfoData&, std::uint32_t property,
                        std::span<const std::uint8_t> bytes)>
        setFilterList;
    // Class-install parameters set to a DIF_PROPERTYCHANGE state change, then the class installer
    // called.
    std::function<Error(const platform::DeviceInfoList&, const platform::DevInfoData&, std::uint32_t stateChange)>
        changeState;
    // The flags word of the device's install parameters.
    std::function<Error(const platform::DeviceInfoList&, const platform::DevInfoData&, std::uint32_t& flags)>
        installFlags;

    static AttachFilterCalls System();
};

// The volume interface class the volume's device is looked for in.
inline constexpr Guid kVolumeInterfaceClass{0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// The volume device path between double quotes, '"' and '&' inside escaped by '&'.
std::string QuotedPath(std::u16string_view path);

// Attaches `filterName` at `level` to the volume (its device path). When the list holds the name (in
// any letter case) once, as its last entry, nothing is written and the device is not restarted;
// otherwise every other occurrence goes and the name, as given, becomes the last entry. Failures
// throw: "Failed to retrieve information about volume <path>" when no volume interface has the
// volume's unique id, "Invalid registry value type: <n>", WinException "Failed to retrieve registry
// keys for volume.", "Failed to update filter driver list for volume <path>", "Failed to stop filter
// driver for volume <path>", "Failed to start filter driver for volume <path>", "Failed to retrieve
// filter driver installation parameters for volume <path>", and WinException 0x80070BC2 "Reboot is
// required." when the restart needs one (the list is written then).
void AttachOrDetachFilter(std::u16string_view volume, std::u16string_view filterName, AttachFilterLevel level,
                          const AttachFilterCalls& calls = AttachFilterCalls::System());

}  // namespace vyr::tool
