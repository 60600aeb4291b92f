#pragma once
// The device the volume commands talk to: the volume's filter control device, found through the
// volume and opened for control. The handle closes when the object goes, on every way out.
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/windows/win-handle.h"
#include "win-guest/filter/device-utils.h"

namespace vyr::tool {

inline WinHandle OpenVolumeControlDevice(std::u16string_view volume) {
    return win_guest::OpenFilterDeviceForControl(win_guest::GetControlDeviceForVolume(volume));
}

// The frame of the volume commands that print what one request answers: the volume options, the
// volume's control device opened, `query` asked, the device closed, then the result written.
int RunVolumeQueryCommand(int argc, char** argv,
                          const std::function<nlohmann::json(platform::DeviceHandle&)>& query);

}  // namespace vyr::tool
