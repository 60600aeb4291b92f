/*
 * Keeps one process-wide record of the services management methods use, in a slot that Set swaps,
 * TryGet reads and Get reads with an exception for an empty one. A caller that has loaded the
 * record shares its ownership, so it can go on using the services and the interruption context
 * after the slot is emptied.
 */
#include "win-guest/management/management-session-components.h"

#include "common/exception.h"
#include "threading/spin-locked-shared-ptr.h"

namespace vyr::win_guest {

namespace {

// A function-local static is built on first use, under the language's own guard, so callers do not
// depend on the initialisation order of other translation units.
SpinLockedSharedPtr<const ManagementSessionComponents>& Slot() {
    static SpinLockedSharedPtr<const ManagementSessionComponents> slot;
    return slot;
}

}  // namespace

ManagementSessionComponents::ManagementSessionComponents(
    std::shared_ptr<IAsyncTimers> timers, std::shared_ptr<IExecutor> executor,
    std::shared_ptr<guest::GuestReplicatorPool> replicatorPool,
    std::weak_ptr<events::EventStorage> eventStorage,
    std::shared_ptr<guest::GuestRestorePointCreator> restorePointCreator,
    std::shared_ptr<guest::GuestShortTermRestorePointTicker> shortTermTicker)
    : mTimers(std::move(timers)),
      mExecutor(std::move(executor)),
      mReplicatorPool(std::move(replicatorPool)),
      mEventStorage(std::move(eventStorage)),
      mRestorePointCreator(std::move(restorePointCreator)),
      mShortTermTicker(std::move(shortTermTicker)),
      mInterruptionContext(futures::detail::MakeInterruptionContext()) {
}

std::shared_ptr<const ManagementSessionComponents> ManagementSessionComponents::TryGet() {
    return Slot().Load();
}

std::shared_ptr<const ManagementSessionComponents> ManagementSessionComponents::Get() {
    auto components = TryGet();
    if (!components) {
        VYR_THROW("Management interface has not been initialized.");
    }
    return components;
}

void ManagementSessionComponents::Set(std::shared_ptr<const ManagementSessionComponents> components) {
    // The previous components are released here, outside the slot's lock.
    auto previous = Slot().Exchange(std::move(components));
}

}  // namespace vyr::win_guest
