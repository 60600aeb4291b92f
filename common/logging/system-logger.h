#pragma once
// The process-wide slot of the ".System" log: the front end the service sets up for the records of
// the device monitors and the guest information print-outs. Empty until the program fills it. Any
// thread may read or replace it.
#include <memory>

#include "common/logging/logger-frontend.h"

namespace vyr {

// The ".System" front end, or null when none is set.
std::shared_ptr<FormatLogger> GetSystemLogger();
// Sets (or, with null, clears) the slot.
void SetSystemLogger(std::shared_ptr<FormatLogger> frontEnd);

}  // namespace vyr
