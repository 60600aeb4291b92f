/*
 * Handles the options ahead of the collector, so an exception from either option step ends the
 * command before anything is collected.
 */
#include "tool/guest-info-command.h"

#include "tool/common-options.h"

namespace vyr::tool {

int RunGuestInfoCommand(int argc, char** argv, const std::function<nlohmann::json()>& collect) {
    const auto description = CreateCommonOptions();
    const auto map = ParseCommandOptions(argc, argv, description);
    ApplyCommonOptions(description, map);
    const nlohmann::json result = collect();
    WriteJsonResult(result);
    return 0;
}

}  // namespace vyr::tool
