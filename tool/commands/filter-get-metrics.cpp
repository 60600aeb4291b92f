// "filter.get-metrics": a volume filter's metrics by name.
#include <nlohmann/json.hpp>

#include "tool/commandline-processor.h"
#include "tool/commands/commands.h"
#include "tool/common-options.h"
#include "tool/filter-device.h"
#include "tool/filter-output.h"
#include "win-guest/filter/device-ioctl-ipc.h"

namespace vyr::tool {

int FilterGetMetrics(int argc, char** argv) {
    const auto description = CreateVolumeOptions();
    const auto map = ParseCommandOptions(argc, argv, description);
    const std::u16string volume = GetVolumeOption(description, map);
    WinHandle device = OpenVolumeControlDevice(volume);
    const nlohmann::json result = FilterMetricsJson(win_guest::IoctlGetMetrics(*device.Get()));
    device.Close();
    WriteJsonResult(result);
    return 0;
}

namespace {
const CommandRegistration kFilterGetMetricsRegistration("filter.get-metrics", "get filter metrics", FilterGetMetrics);
}  // namespace

}  // namespace vyr::tool
