/*
 * Adapts the monitor's change callback to the coordinator: the returned closure owns only a weak
 * reference and promotes it on each call, so the strong reference in target keeps the coordinator
 * alive until its notification method returns.
 */
#include "win-guest/dev/change-consumer.h"

namespace vyr::win_guest {

SystemChangeMonitor::Consumer MakeCoordinatorChangeConsumer(
    std::weak_ptr<events::ICoordinator> coordinator) {
    return [coordinator = std::move(coordinator)](SystemChangeMonitor::ChangeEvent change) {
        const std::shared_ptr<events::ICoordinator> target = coordinator.lock();
        if (!target) {
            return;
        }
        switch (change) {
            case SystemChangeMonitor::ChangeEvent::Network:
                target->onNetworkDeviceNotification("unspecified");
                break;
            case SystemChangeMonitor::ChangeEvent::BlockDevice:
                target->onBlockDeviceNotification("unspecified");
                break;
        }
    };
}

}  // namespace vyr::win_guest
