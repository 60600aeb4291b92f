#pragma once
// Looking up optional system routines by name. The substitute offers IoOpenDriverRegistryKey,
// FsRtlAreVolumeStartupApplicationsComplete, CmCallbackGetKeyObjectIDEx and CmCallbackReleaseKeyObjectIDEx;
// a test or the host can make any of them absent, to run the code paths of a system that lacks them.
#include <string_view>

#include "win-filter/kshim/unicode-string.h"

// The routine's address, or nullptr when the system does not have it.
void* MmGetSystemRoutineAddress(const UNICODE_STRING* name);

namespace kshim {

// Makes the named routine absent (or present again). Returns false for a name the substitute does not know.
bool SetSystemRoutineAbsent(std::u16string_view name, bool absent);

}  // namespace kshim
