#pragma once
// The device the volume commands talk to: the volume's filter control device, found through the
// volume and opened for control. The handle closes when the object goes, on every way out.
#include <string_view>

#include "common/windows/win-handle.h"
#include "win-guest/filter/device-utils.h"

namespace vyr::tool {

inline WinHandle OpenVolumeControlDevice(std::u16string_view volume) {
    return win_guest::OpenFilterDeviceForControl(win_guest::GetControlDeviceForVolume(volume));
}

}  // namespace vyr::tool
