// "filter.get-active": the volumes whose filter is active, as the driver lists them.
#include <nlohmann/json.hpp>

#include "tool/commandline-processor.h"
#include "tool/commands/commands.h"
#include "tool/common-options.h"
#include "tool/filter-output.h"
#include "win-guest/filter/device-ioctl-ipc.h"
#include "win-guest/filter/device-utils.h"

namespace vyr::tool {

// No volume is asked for: the list comes from the filter's own control device, so only the common
// options are declared, and they are applied before the device is opened.
int FilterGetActive(int argc, char** argv) {
    const auto description = CreateCommonOptions();
    const auto map = ParseCommandOptions(argc, argv, description);
    ApplyCommonOptions(description, map);
    WinHandle device = win_guest::OpenFilterControlDevice();
    const nlohmann::json result = ActiveFiltersJson(win_guest::IoctlListActiveFilters(*device.Get()));
    // The list is already turned into JSON, so the handle is released before output begins.
    device.Close();
    WriteJsonResult(result);
    return 0;
}

namespace {
const CommandRegistration kFilterGetActiveRegistration("filter.get-active", "list active filters", FilterGetActive);
}  // namespace

}  // namespace vyr::tool
