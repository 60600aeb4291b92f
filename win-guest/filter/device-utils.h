#pragma once
// Opening the filter's devices and finding a volume's control device. Every function that opens a
// device closes it again before it returns, on success and on failure.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guid.h"
#include "win-guest/filter/win-ioctl.h"

namespace vyr::win_guest {

// Opens without access rights (status, metrics and the forwarded volume queries only). Failure:
// WinException "Failed to open volume <path>".
WinHandle OpenDeviceNoPerm(std::u16string_view path);
// Opens for reading and writing: on a volume's control device this makes the handle the controlling
// one. Failure: WinException "Failed to open control interface for filter driver <path>".
WinHandle OpenFilterDeviceForControl(std::u16string_view path);
// Opens for shared reading and writing. Failure: WinException "Failed to open volume <path>".
WinHandle OpenDeviceRwShared(std::u16string_view path);
// The global control device "\\.\VyrFilterControl". When it cannot be opened, a driver that is not
// installed or not running is reported as such (win_daemon::CheckFilterIsActive), else the open's
// failure propagates.
WinHandle OpenFilterControlDevice();

// The device paths of the present control-device interfaces, in enumeration order.
using ControlInterfaceEnumerator = std::function<std::vector<std::u16string>()>;

// The device paths of the present interfaces of a class, in enumeration order, through the device
// installer. A failure to close the device information set is only logged.
std::vector<std::u16string> EnumerateFilterControlInterfaces(const Guid& interfaceClass);

// The control device of a volume: asked of the volume itself, else searched among the
// control-device interfaces for the one whose unique id is the volume's (listed by `enumerate`, by
// default the driver's control-device interface class). When both fail, the driver's state is
// checked as for OpenFilterControlDevice.
std::u16string GetControlDeviceForVolume(std::u16string_view volumePath,
                                         const ControlInterfaceEnumerator& enumerate = {});
std::u16string GetControlDeviceForVolumeDevice_ViaIoctl(std::u16string_view volumePath);
std::u16string GetControlDeviceForVolumeDevice_ViaSearch(
    std::u16string_view volumePath, const ControlInterfaceEnumerator& enumerate);

// The mount manager's unique id of a volume (or of a control device, which forwards the query).
std::vector<std::uint8_t> DeviceQueryUniqueId(std::u16string_view path);

// Where a volume's file system keeps its clusters: the byte offset of cluster 0 on the volume and
// the cluster size in bytes.
struct FsLayoutInfo {
    std::uint64_t dataAreaOffset = 0;
    std::uint64_t clusterSize = 0;
};

// The first cluster of the volume open on `volume`, as a sector number. Failure: nested in "Failed
// to retrieve filesystem logical cluster number.".
std::uint64_t DeviceGetFsClusterBase(platform::DeviceHandle& volume);

// The cluster layout of the file system mounted on a volume ("\\?\Volume{GUID}"), asked in the
// form its file system (NTFS, ReFS or another) answers. Failure: nested in "Failed to retrieve
// volume cluster size. ".
FsLayoutInfo DeviceGetFsLayout(std::u16string_view volumePath);

}  // namespace vyr::win_guest
