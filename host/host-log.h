#pragma once
// The host's own diagnostics (not the driver's log files): one line per call on standard error,
// prefixed with the UTC time. Thread-safe.
#include <string>

namespace vyr::host {

void HostLog(const std::string& line);

}  // namespace vyr::host
