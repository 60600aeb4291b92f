#pragma once
// The frame of the guest-information commands: common options only, one collection, one JSON result.
#include <functional>

#include <nlohmann/json.hpp>

namespace vyr::tool {

// Parses and applies the common options, then writes collect()'s value as the command's result and
// returns 0. A collector's failure propagates before anything is written.
int RunGuestInfoCommand(int argc, char** argv, const std::function<nlohmann::json()>& collect);

}  // namespace vyr::tool
