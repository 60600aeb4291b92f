/*
 * Fills the one record of system calls that the monitors share, joining the platform's
 * notification and look-up functions to the filter code's helpers for listing and opening devices.
 */
#include "win-guest/dev/device-monitor-calls.h"

#include <algorithm>

#include "win-guest/filter/device-utils.h"

namespace vyr::win_guest {

std::shared_ptr<const DeviceMonitorCalls> SystemDeviceMonitorCalls() {
    // Built on the first call and kept until the process ends. Initialisation of a local static is
    // thread-safe, so callers racing here still get the same record.
    static const std::shared_ptr<const DeviceMonitorCalls> calls = [] {
        auto made = std::make_shared<DeviceMonitorCalls>();
        made->notifyIpInterfaceChange = platform::NotifyIpInterfaceChange;
        made->cancelMibChangeNotify2 = platform::CancelMibChangeNotify2;
        made->getIpInterfaceEntry = platform::GetIpInterfaceEntry;
        made->convertInterfaceLuidToIndex = platform::ConvertInterfaceLuidToIndex;
        made->convertInterfaceLuidToName = platform::ConvertInterfaceLuidToNameW;
        made->registerNotification = platform::CM_Register_Notification;
        made->unregisterNotification = platform::CM_Unregister_Notification;
        made->enumerateInterfaces = EnumerateFilterControlInterfaces;
        made->openDeviceNoPerm = OpenDeviceNoPerm;
        return made;
    }();
    return calls;
}

}  // namespace vyr::win_guest
