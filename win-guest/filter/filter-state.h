#pragma once
// Why a filter device could not be reached: the driver's service state turned into an error of the
// category "win_guest" (1 "I/O filter is not installed", 2 "I/O filter is not running").
#include <system_error>

namespace vyr::win_daemon {

enum class FilterStateError : int {
    NotInstalled = 1,
    NotRunning = 2,
};

const std::error_category& GetErrorCategory();
std::error_code MakeErrorCode(FilterStateError code);

// Returns when the filter driver's service runs. Otherwise throws GuestError "The filter driver is
// not installed." (code 1) or "The filter driver is installed but not running." (code 2); a failed
// query of the service throws RuntimeException "Failed to determine filter driver status." with the
// failure nested.
void CheckFilterIsActive();

}  // namespace vyr::win_daemon
