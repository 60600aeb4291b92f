// "filter.clean-volume": marks every block of a volume's filter clean, without copying anything. Its
// progress goes to the log (VERBOSE); the warning about the replica is always written.
#include <iostream>

#include "tool/clean-volume.h"
#include "tool/commandline-processor.h"
#include "tool/commands/commands.h"
#include "tool/common-options.h"
#include "tool/filter-device.h"

namespace vyr::tool {

int FilterCleanVolume(int argc, char** argv) {
    const auto description = CreateVolumeOptions();
    const auto map = ParseCommandOptions(argc, argv, description);
    const std::u16string volume = GetVolumeOption(description, map);
    WinHandle device = OpenVolumeControlDevice(volume);
    std::cerr << kCleanWarning << std::endl;
    CleanVolumeViaControlDevice(*device.Get());
    return 0;
}

namespace {
const CommandRegistration kFilterCleanVolumeRegistration("filter.clean-volume", "mark all volume blocks as clean",
                                                         FilterCleanVolume);
}  // namespace

}  // namespace vyr::tool
