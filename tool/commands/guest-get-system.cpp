// "guest.get-system": get guest system information, as the agent's guest information reports it.
#include <nlohmann/json.hpp>

#include "contracts/guest-info-json.h"
#include "tool/commandline-processor.h"
#include "tool/commands/commands.h"
#include "tool/guest-info-command.h"
#include "win-guest/management/win-guest-info-collector.h"

namespace vyr::tool {

int GuestGetSystem(int argc, char** argv) {
    return RunGuestInfoCommand(argc, argv, [] { return nlohmann::json(win_guest::CollectSystemInfo()); });
}

namespace {
const CommandRegistration kGuestGetSystemRegistration("guest.get-system", "get guest system information", GuestGetSystem);
}  // namespace

}  // namespace vyr::tool
