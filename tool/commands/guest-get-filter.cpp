// "guest.get-filter": get guest filter information, as the agent's guest information reports it.
#include <nlohmann/json.hpp>

#include "contracts/guest-info-json.h"
#include "tool/commandline-processor.h"
#include "tool/commands/commands.h"
#include "tool/guest-info-command.h"
#include "win-guest/filter/filter-info.h"

namespace vyr::tool {

int GuestGetFilter(int argc, char** argv) {
    return RunGuestInfoCommand(argc, argv, [] { return nlohmann::json(win_guest::CollectFilterInfo()); });
}

namespace {
const CommandRegistration kGuestGetFilterRegistration("guest.get-filter", "get guest filter information", GuestGetFilter);
}  // namespace

}  // namespace vyr::tool
