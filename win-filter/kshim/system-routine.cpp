/*
 * Resolves routine names against a small fixed table and returns the matching address, unless that
 * entry has been switched off. SetSystemRoutineAbsent flips the switch in the same table, so a
 * change affects later lookups but not addresses already handed out.
 */
#include "win-filter/kshim/system-routine.h"

#include <atomic>
#include <string_view>

#include "win-filter/kshim/driver-object.h"
#include "win-filter/kshim/registry-notify.h"

namespace {

struct OptionalRoutine {
    std::u16string_view name;
    void* address;
    // Atomic, so it can be switched while another thread is looking routines up.
    std::atomic<bool> absent;
};

OptionalRoutine routines[] = {
    {u"IoOpenDriverRegistryKey", reinterpret_cast<void*>(&IoOpenDriverRegistryKey), false},
    {u"FsRtlAreVolumeStartupApplicationsComplete",
     reinterpret_cast<void*>(&FsRtlAreVolumeStartupApplicationsComplete), false},
    {u"CmCallbackGetKeyObjectIDEx", reinterpret_cast<void*>(&CmCallbackGetKeyObjectIDEx), false},
    {u"CmCallbackReleaseKeyObjectIDEx", reinterpret_cast<void*>(&CmCallbackReleaseKeyObjectIDEx), false},
};

}  // namespace

void* MmGetSystemRoutineAddress(const UNICODE_STRING* name) {
    if (name == nullptr || name->Buffer == nullptr) {
        return nullptr;
    }
    // Length is in bytes and the buffer need not be terminated, hence the division and the
    // explicit size.
    std::u16string_view wanted(name->Buffer, name->Length / sizeof(WCHAR));
    for (auto& routine : routines) {
        // System routine names are compared exactly.
        if (routine.name == wanted) {
            return routine.absent.load() ? nullptr : routine.address;
        }
    }
    // An unknown name and a routine marked absent look the same to the caller.
    return nullptr;
}

namespace kshim {

bool SetSystemRoutineAbsent(std::u16string_view name, bool absent) {
    for (auto& routine : routines) {
        if (routine.name == name) {
            routine.absent.store(absent);
            return true;
        }
    }
    return false;
}

}  // namespace kshim
