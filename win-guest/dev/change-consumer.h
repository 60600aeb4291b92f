#pragma once
// The consumer the service gives the system change monitor: each change becomes the coordinator's
// device notification of its kind.
#include <memory>

#include "events/coordinator.h"
#include "win-guest/dev/system-change-monitor.h"

namespace vyr::win_guest {

// Network changes call onNetworkDeviceNotification, block-device changes onBlockDeviceNotification,
// each with the reason "unspecified"; other values are ignored. The coordinator is held weakly:
// once it is gone, changes are dropped.
SystemChangeMonitor::Consumer MakeCoordinatorChangeConsumer(
    std::weak_ptr<events::ICoordinator> coordinator);

}  // namespace vyr::win_guest
