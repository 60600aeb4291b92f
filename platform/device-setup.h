#pragma once
// The device installer's view of present device interfaces, in place of SetupAPI: the filter host
// answers, on its device "\\.\VyrDeviceSetup", which interfaces of a class are present (the disks
// and volumes of its machine) with their device paths and friendly names. A device-information list
// is a snapshot taken when it is made; the calls below read it as SetupDiEnumDeviceInterfaces,
// SetupDiGetDeviceInterfaceDetailW, SetupDiEnumDeviceInfo and SetupDiGetDeviceRegistryPropertyW
// read theirs, with the same Win32 results.
//
// Listing is one control request, kIoctlDeviceSetupList:
//   input   the interface class GUID (16 bytes, Windows layout)
//   output  u32 entry count, then per entry: u32 flags (bit 0: it has a friendly name), u32 path
//           bytes, UTF-16LE device path, u32 name bytes, UTF-16LE friendly name
// little-endian throughout. A list that does not fit the output capacity is answered
// STATUS_BUFFER_TOO_SMALL. The reply is untrusted and checked in full when decoded.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/storage-events.h"
#include "platform/win-error.h"

namespace vyr::platform {

inline constexpr std::u16string_view kDeviceSetupDevicePath = u"\\\\.\\VyrDeviceSetup";

// Device type FILE_DEVICE_UNKNOWN, function 0x902, METHOD_BUFFERED, FILE_READ_ACCESS.
constexpr uint32_t kIoctlDeviceSetupList = (0x22u << 16) | (1u << 14) | (0x902u << 2);
constexpr uint32_t kDeviceSetupReplyCapacity = 4u << 20;

// Interface classes the host answers.
inline constexpr EventGuid kDiskInterfaceClass{
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr EventGuid kVolumeInterfaceClass{
    0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// SetupDiGetClassDevsW flags: the only combination served is present devices by interface.
constexpr uint32_t DIGCF_PRESENT = 0x2;
constexpr uint32_t DIGCF_DEVICEINTERFACE = 0x10;
// SetupDiGetDeviceRegistryPropertyW properties served: the friendly name from the host's list, the
// filter lists from the registry store.
constexpr uint32_t SPDRP_FRIENDLYNAME = 12;
constexpr uint32_t SPDRP_UPPERFILTERS = 0x11;
constexpr uint32_t SPDRP_LOWERFILTERS = 0x12;
// DIF_PROPERTYCHANGE state changes, and the install-parameter flag of a change that needs a reboot.
constexpr uint32_t DICS_START = 4;
constexpr uint32_t DICS_STOP = 5;
constexpr uint32_t DI_NEEDREBOOT = 0x100;
// The fixed part of SP_DEVICE_INTERFACE_DETAIL_DATA_W (its size field), and the size that field
// must hold on a 64-bit system.
constexpr uint32_t kInterfaceDetailPathOffset = 4;
constexpr uint32_t kInterfaceDetailSize = 8;
constexpr uint32_t kDevInfoDataSize = 32;

struct DeviceInterfaceEntry {
    std::u16string path;
    bool hasFriendlyName = false;
    std::u16string friendlyName;

    friend bool operator==(const DeviceInterfaceEntry&, const DeviceInterfaceEntry&) = default;
};

// Paths and names are at most this many UTF-16 units.
constexpr size_t kMaxDeviceSetupTextUnits = 32767;

// True for a device path that names the device-setup device (compared without regard to ASCII
// case).
bool IsDeviceSetupDevicePath(std::u16string_view path);

// REQUIRES: every path non-empty, paths and names at most kMaxDeviceSetupTextUnits.
std::vector<uint8_t> EncodeDeviceInterfaceList(std::span<const DeviceInterfaceEntry> entries);
// False (with detail, out unchanged) when the bytes are not exactly a well-formed list.
bool DecodeDeviceInterfaceList(std::span<const uint8_t> bytes,
                               std::vector<DeviceInterfaceEntry>& out, std::string& detail);

// SP_DEVINFO_DATA.
struct DevInfoData {
    uint32_t cbSize = 0;
    EventGuid classGuid;
    uint32_t devInst = 0;
    uint64_t reserved = 0;
};

// A device-information list (HDEVINFO).
struct DeviceInfoList {
    EventGuid interfaceClass;
    std::vector<DeviceInterfaceEntry> entries;
};

// SetupDiGetClassDevsW through the host at socket_path: ERROR_INVALID_FLAGS for flags other than
// DIGCF_PRESENT | DIGCF_DEVICEINTERFACE; an empty list when no host runs (nothing is present); the
// Win32 error of a refused open or request; ERROR_INVALID_DATA (with detail) for a malformed reply.
Win32Error GetClassDevices(const std::filesystem::path& socket_path,
                           const EventGuid& interfaceClass, uint32_t flags, DeviceInfoList& out,
                           std::string& detail);

// SetupDiEnumDeviceInterfaces: ERROR_NO_MORE_ITEMS from the end on.
Win32Error EnumDeviceInterfaces(const DeviceInfoList& list, uint32_t index);

// SetupDiGetDeviceInterfaceDetailW into `detail` (SP_DEVICE_INTERFACE_DETAIL_DATA_W: u32 size
// field, then the UTF-16 path and its NUL). `required` is set to the bytes needed whenever the
// index exists. An empty buffer or one under `required` gives ERROR_INSUFFICIENT_BUFFER; a size
// field other than kInterfaceDetailSize ERROR_INVALID_USER_BUFFER; an index past the end
// ERROR_NO_MORE_ITEMS.
Win32Error GetDeviceInterfaceDetail(const DeviceInfoList& list, uint32_t index,
                                    std::span<uint8_t> detail, uint32_t& required);

// SetupDiEnumDeviceInfo: the size field must be kDevInfoDataSize (else ERROR_INVALID_USER_BUFFER);
// ERROR_NO_MORE_ITEMS from the end on.
Win32Error EnumDeviceInfo(const DeviceInfoList& list, uint32_t index, DevInfoData& data);

// SetupDiGetDeviceRegistryPropertyW for the device of `data`: the friendly name as REG_SZ with its
// NUL. ERROR_INVALID_DATA when the device has no such property, ERROR_INSUFFICIENT_BUFFER when it
// does not fit (`required` says how much would), ERROR_INVALID_PARAMETER for another property.
Win32Error GetDeviceRegistryProperty(const DeviceInfoList& list, const DevInfoData& data,
                                     uint32_t property, std::span<uint8_t> buffer,
                                     uint32_t& required);

// The key, below the machine key, that holds the settings of the device a listed interface path
// names: "SYSTEM\CurrentControlSet\Enum\VYR\" and the path without its "\\?\" or "\\.\" head
// ("Volume{GUID}", "PhysicalDrive0").
std::u16string DeviceInstanceKeyPath(std::u16string_view devicePath);

// SetupDiGetDeviceRegistryPropertyW for SPDRP_UPPERFILTERS or SPDRP_LOWERFILTERS: the value
// "UpperFilters" or "LowerFilters" of the device's key in the registry store, as stored. `type`
// receives the value's type; `required` its size whenever it exists. ERROR_INVALID_DATA when the
// device has no such list, ERROR_INSUFFICIENT_BUFFER when it does not fit, ERROR_INVALID_PARAMETER
// for another property or an element not in the list.
Win32Error GetDeviceFilterList(const RegistryKey& machine, const DeviceInfoList& list,
                               const DevInfoData& data, uint32_t property, uint32_t& type,
                               std::span<uint8_t> buffer, uint32_t& required);
// SetupDiSetDeviceRegistryPropertyW for the same: stores `bytes` as REG_MULTI_SZ, creating the key.
Win32Error SetDeviceFilterList(const RegistryKey& machine, const DeviceInfoList& list,
                               const DevInfoData& data, uint32_t property,
                               std::span<const uint8_t> bytes);

// SetupDiSetClassInstallParamsW and SetupDiCallClassInstaller for DIF_PROPERTYCHANGE with DICS_STOP
// or DICS_START: the host at socket_path stops or starts the volume's stack. `needReboot` is set when
// the host reports the device in use (its stack then stays as it was). ERROR_NOT_SUPPORTED for a
// device that is no volume, ERROR_INVALID_PARAMETER for another state change, ERROR_GEN_FAILURE (with
// detail) when the host refuses or answers something unreadable, and the host's own failure when it
// cannot be reached.
Win32Error ChangeDeviceState(const std::filesystem::path& socket_path, const DeviceInfoList& list,
                             const DevInfoData& data, uint32_t stateChange, bool& needReboot,
                             std::string& detail);

}  // namespace vyr::platform
