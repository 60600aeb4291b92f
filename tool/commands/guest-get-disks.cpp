// "guest.get-disks": get guest disks information, as the agent's guest information reports it.
#include <nlohmann/json.hpp>

#include "contracts/guest-info-json.h"
#include "tool/commandline-processor.h"
#include "tool/commands/commands.h"
#include "tool/guest-info-command.h"
#include "win-guest/management/win-physical-disks.h"

namespace vyr::tool {

int GuestGetDisks(int argc, char** argv) {
    return RunGuestInfoCommand(argc, argv, [] { return nlohmann::json(win_guest::EnumeratePhysicalDisks()); });
}

namespace {
const CommandRegistration kGuestGetDisksRegistration("guest.get-disks", "get guest disks information", GuestGetDisks);
}  // namespace

}  // namespace vyr::tool
