/*
 * Carries one volume query from arguments to printed JSON; an exception at any step leaves before
 * a result is written.
 */
#include "tool/filter-device.h"

#include <nlohmann/json.hpp>

#include "tool/common-options.h"

namespace vyr::tool {

int RunVolumeQueryCommand(int argc, char** argv,
                          const std::function<nlohmann::json(platform::DeviceHandle&)>& query) {
    const auto description = CreateVolumeOptions();
    const auto map = ParseCommandOptions(argc, argv, description);
    const std::u16string volume = GetVolumeOption(description, map);
    WinHandle device = OpenVolumeControlDevice(volume);
    const nlohmann::json result = query(*device.Get());
    // Closing comes before writing, so a close that throws leaves no result on standard output.
    device.Close();
    WriteJsonResult(result);
    return 0;
}

}  // namespace vyr::tool
