#pragma once
// The system calls the change monitors make, gathered in one record so that tests can put fakes in
// their place: IP interface notifications and look-ups (platform/ip-interface-notify.h), device
// notifications (platform/cm-notify.h), the listing of present device interfaces and the opening
// of a device without access rights. The real record calls the platform layer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/guid.h"
#include "common/windows/win-handle.h"
#include "platform/cm-notify.h"
#include "platform/ip-interface-notify.h"
#include "win-guest/filter/filter-guid.h"

namespace vyr::win_guest {

struct DeviceMonitorCalls {
    std::function<platform::Win32Error(uint16_t family, platform::IpInterfaceChangeCallback,
                                       void* context, bool initialNotification,
                                       platform::IpInterfaceNotification** handle)>
        notifyIpInterfaceChange;
    std::function<platform::Win32Error(platform::IpInterfaceNotification*)> cancelMibChangeNotify2;
    std::function<platform::Win32Error(platform::MibIpInterfaceRow&)> getIpInterfaceEntry;
    std::function<platform::Win32Error(platform::NetLuid, uint32_t&)> convertInterfaceLuidToIndex;
    std::function<platform::Win32Error(platform::NetLuid, char16_t*, size_t)>
        convertInterfaceLuidToName;
    std::function<platform::ConfigRet(const platform::CmNotifyFilter*, void* context,
                                      platform::CmNotifyCallback, platform::CmNotification**)>
        registerNotification;
    std::function<platform::ConfigRet(platform::CmNotification*)> unregisterNotification;
    // The present interfaces of a class, in enumeration order.
    std::function<std::vector<std::u16string>(const Guid& interfaceClass)> enumerateInterfaces;
    // Failure: WinException.
    std::function<WinHandle(std::u16string_view path)> openDeviceNoPerm;
};

// The platform's calls.
std::shared_ptr<const DeviceMonitorCalls> SystemDeviceMonitorCalls();

}  // namespace vyr::win_guest
