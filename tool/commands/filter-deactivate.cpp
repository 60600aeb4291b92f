// "filter.deactivate": deactivates a volume's filter.
#include "tool/commandline-processor.h"
#include "tool/commands/commands.h"
#include "tool/common-options.h"
#include "tool/filter-device.h"
#include "win-guest/filter/device-ioctl-ipc.h"

namespace vyr::tool {

// The command line is checked before the device is opened, so a bad option sends nothing to the
// driver. The request carries no data either way, hence the null buffers. The result is 0 whenever
// the end is reached; a failure shows only as an exception.
int FilterDeactivate(int argc, char** argv) {
    const auto description = CreateVolumeOptions();
    const auto map = ParseCommandOptions(argc, argv, description);
    const std::u16string volume = GetVolumeOption(description, map);
    WinHandle device = OpenVolumeControlDevice(volume);
    win_guest::SendIoctl(*device.Get(), win_guest::kDeactivate, nullptr, 0, nullptr, 0);
    return 0;
}

namespace {
const CommandRegistration kFilterDeactivateRegistration("filter.deactivate", "deactivate filter", FilterDeactivate);
}  // namespace

}  // namespace vyr::tool
