// "filter.get-metrics": a volume filter's metrics by name.
#include <nlohmann/json.hpp>

#include "tool/commandline-processor.h"
#include "tool/commands/commands.h"
#include "tool/filter-device.h"
#include "tool/filter-output.h"
#include "win-guest/filter/device-ioctl-ipc.h"

namespace vyr::tool {

// Supplies only the query: the callback reads the metrics from the device it is given and returns
// them as JSON, and the exit code is whatever RunVolumeQueryCommand returns.
int FilterGetMetrics(int argc, char** argv) {
    return RunVolumeQueryCommand(argc, argv, [](platform::DeviceHandle& device) {
        return FilterMetricsJson(win_guest::IoctlGetMetrics(device));
    });
}

namespace {
const CommandRegistration kFilterGetMetricsRegistration("filter.get-metrics", "get filter metrics", FilterGetMetrics);
}  // namespace

}  // namespace vyr::tool
