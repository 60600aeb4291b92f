// "filter.get-status": a volume filter's flags, block size, session and protocol version.
#include <nlohmann/json.hpp>

#include "tool/commandline-processor.h"
#include "tool/commands/commands.h"
#include "tool/filter-device.h"
#include "tool/filter-output.h"
#include "win-guest/filter/device-ioctl-ipc.h"

namespace vyr::tool {

int FilterGetStatus(int argc, char** argv) {
    return RunVolumeQueryCommand(argc, argv, [](platform::DeviceHandle& device) {
        return FilterStatusJson(win_guest::IoctlGetStatus(device));
    });
}

namespace {
const CommandRegistration kFilterGetStatusRegistration("filter.get-status", "get filter status", FilterGetStatus);
}  // namespace

}  // namespace vyr::tool
