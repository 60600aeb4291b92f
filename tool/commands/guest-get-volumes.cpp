// "guest.get-volumes": the fixed volumes as the agent's guest information reports them. The disks and
// the Virtual Disk Service's volume table are collected first, in that order, to fill the volumes'
// members; only the volumes are printed.
#include <nlohmann/json.hpp>

#include "contracts/guest-info-json.h"
#include "tool/commandline-processor.h"
#include "tool/commands/commands.h"
#include "tool/guest-info-command.h"
#include "win-guest/management/win-guest-info-collector.h"
#include "win-guest/management/win-physical-disks.h"

namespace vyr::tool {

int GuestGetVolumes(int argc, char** argv) {
    return RunGuestInfoCommand(argc, argv, [] {
        const auto disks = win_guest::EnumeratePhysicalDisks();
        const win_guest::VdsVolumeMap vds = win_guest::EnumerateVdsVolumes();
        return nlohmann::json(win_guest::EnumerateFixedVolumes(disks, vds));
    });
}

namespace {
const CommandRegistration kGuestGetVolumesRegistration("guest.get-volumes", "get guest volumes information", GuestGetVolumes);
}  // namespace

}  // namespace vyr::tool
