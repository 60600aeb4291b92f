#pragma once
// For tests: VYR_ROOT pointed at a fresh directory for the life of the object.
#include "platform/temp-dir-test-util.h"

namespace kshim {

using TempVyrRoot = vyr::platform::TempVyrRoot;

}  // namespace kshim
