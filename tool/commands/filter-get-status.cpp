// "filter.get-status": a volume filter's flags, block size, session and protocol version.
#include <nlohmann/json.hpp>

#include "tool/commandline-processor.h"
#include "tool/commands/commands.h"
#include "tool/common-options.h"
#include "tool/filter-device.h"
#include "tool/filter-output.h"
#include "win-guest/filter/device-ioctl-ipc.h"

namespace vyr::tool {

int FilterGetStatus(int argc, char** argv) {
    const auto description = CreateVolumeOptions();
    const auto map = ParseCommandOptions(argc, argv, description);
    const std::u16string volume = GetVolumeOption(description, map);
    WinHandle device = OpenVolumeControlDevice(volume);
    const nlohmann::json result = FilterStatusJson(win_guest::IoctlGetStatus(*device.Get()));
    device.Close();
    WriteJsonResult(result);
    return 0;
}

namespace {
const CommandRegistration kFilterGetStatusRegistration("filter.get-status", "get filter status", FilterGetStatus);
}  // namespace

}  // namespace vyr::tool
