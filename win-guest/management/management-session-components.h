#pragma once
// The services every management method may use, bundled with the root interruption context of all
// management work, and the process-wide slot through which the methods reach them. The record is
// immutable and always held as a shared pointer to const; the slot is empty until a management
// server starts and again after it stops.
#include <memory>

#include "async/interruption-context.h"

namespace vyr {
class IAsyncTimers;
class IExecutor;
namespace events {
class EventStorage;
}  // namespace events
}  // namespace vyr

namespace vyr::guest {
class GuestReplicatorPool;
class GuestRestorePointCreator;
class GuestShortTermRestorePointTicker;
}  // namespace vyr::guest

namespace vyr::win_guest {

struct ManagementSessionComponents {
    // Creates the root interruption context.
    ManagementSessionComponents(std::shared_ptr<IAsyncTimers> timers,
                                std::shared_ptr<IExecutor> executor,
                                std::shared_ptr<guest::GuestReplicatorPool> replicatorPool,
                                std::weak_ptr<events::EventStorage> eventStorage,
                                std::shared_ptr<guest::GuestRestorePointCreator> restorePointCreator,
                                std::shared_ptr<guest::GuestShortTermRestorePointTicker> shortTermTicker);

    // The current components; RuntimeException "Management interface has not been initialized."
    // when none are installed. Any thread.
    static std::shared_ptr<const ManagementSessionComponents> Get();
    // The same, empty when none are installed.
    static std::shared_ptr<const ManagementSessionComponents> TryGet();
    // Replaces the installed components (empty to withdraw them). Any thread.
    static void Set(std::shared_ptr<const ManagementSessionComponents> components);

    std::shared_ptr<IAsyncTimers> mTimers;
    // Every management task runs on it.
    std::shared_ptr<IExecutor> mExecutor;
    std::shared_ptr<guest::GuestReplicatorPool> mReplicatorPool;
    // Weak: the management side never keeps the store alive.
    std::weak_ptr<events::EventStorage> mEventStorage;
    std::shared_ptr<guest::GuestRestorePointCreator> mRestorePointCreator;
    std::shared_ptr<guest::GuestShortTermRestorePointTicker> mShortTermTicker;
    // Every management task's interruption context descends from it.
    InterruptionContextRef mInterruptionContext;
};

}  // namespace vyr::win_guest
