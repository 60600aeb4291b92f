/*
 * Turns the platform's IP interface notifications into handler calls. Subscribe passes this object
 * as the callback's context, OnSystemNotification maps the type to an event, and OnNotification
 * finds the interface's LUID before it calls the handler. The object must stay in place while
 * subscribed, which is why the destructor unsubscribes first.
 */
#include "win-guest/dev/network-change-monitor.h"

#include <sys/socket.h>

#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/windows/win-exception.h"

namespace vyr::win_guest {

std::string ToString(NetworkChangeMonitor::Event event) {
    switch (event) {
        case NetworkChangeMonitor::Event::Add:
            return "add";
        case NetworkChangeMonitor::Event::Remove:
            return "remove";
        case NetworkChangeMonitor::Event::Change:
            return "change";
    }
    return "unknown";
}

NetworkChangeMonitor::NetworkChangeMonitor(std::shared_ptr<const DeviceMonitorCalls> calls,
                                           Handler handler)
    : mCalls(std::move(calls)), mHandler(std::move(handler)) {
}

NetworkChangeMonitor::~NetworkChangeMonitor() {
    Unsubscribe();
}

void NetworkChangeMonitor::Subscribe() {
    platform::IpInterfaceNotification* handle = nullptr;
    const platform::Win32Error error = mCalls->notifyIpInterfaceChange(
        AF_UNSPEC, &NetworkChangeMonitor::OnSystemNotification, this, false, &handle);
    if (error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(error, "Failed to subscribe to network interface change notifications.");
    }
    // Notifications may arrive before this store; the callback does not use the handle. The store
    // overwrites a handle held before, so call Subscribe only when none is held.
    mHandle.store(handle);
}

void NetworkChangeMonitor::Unsubscribe() noexcept {
    // The exchange hands the handle to one caller only, so a repeated or concurrent call does not
    // cancel it twice.
    platform::IpInterfaceNotification* handle = mHandle.exchange(nullptr);
    if (handle == nullptr) {
        return;
    }
    // Stays in place when the call throws, so that an exception is logged as a failure too.
    platform::Win32Error result = platform::ERROR_GEN_FAILURE;
    try {
        result = mCalls->cancelMibChangeNotify2(handle);
    } catch (...) {
    }
    if (result != platform::ERROR_SUCCESS) {
        GetLoggerFrontend().LogFormat(
            kLogError, "[DeviceMonitor] Network: failed to unsubscribe from notifications: 0x%x",
            result);
    }
}

void NetworkChangeMonitor::OnSystemNotification(void* context,
                                                const platform::MibIpInterfaceRow* row,
                                                platform::MibNotificationType type) {
    auto* self = static_cast<NetworkChangeMonitor*>(context);
    Event event = Event::Change;
    switch (type) {
        case platform::MibParameterNotification:
            event = Event::Change;
            break;
        case platform::MibAddInstance:
            event = Event::Add;
            break;
        case platform::MibDeleteInstance:
            event = Event::Remove;
            break;
        default:
            GetLoggerFrontend().LogFormat(
                kLogWarning, "[DeviceMonitor] Network: skipping unknown notification of type %1%",
                static_cast<uint32_t>(type));
            return;
    }
    // This runs on the platform's thread, which must not see an exception; a throwing handler
    // costs just this one notification.
    try {
        self->OnNotification(event, row);
    } catch (...) {
        LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                     "[DeviceMonitor] Network: failed to process notification");
    }
}

void NetworkChangeMonitor::OnNotification(Event event, const platform::MibIpInterfaceRow* row) {
    std::optional<NetworkInterfaceEntry> entry;
    if (row != nullptr && row->interfaceLuid != 0) {
        entry.emplace(mCalls, row->interfaceLuid);
    } else if (row != nullptr) {
        // The look-up writes into its argument, so it works on a copy. A row with LUID 0 and index
        // 7 is looked up by index and yields the LUID.
        platform::MibIpInterfaceRow found = *row;
        const platform::Win32Error error = mCalls->getIpInterfaceEntry(found);
        if (error == platform::ERROR_SUCCESS) {
            entry.emplace(mCalls, found.interfaceLuid);
        } else if (error != platform::ERROR_FILE_NOT_FOUND && error != platform::ERROR_NOT_FOUND) {
            // Thrown and caught on the spot to log it with the exception's details. The handler
            // still runs below, with no interface.
            try {
                VYR_THROW_WIN32(error, "Failed to retrieve entry for network interface " +
                                           std::to_string(row->interfaceIndex) + " of type " +
                                           std::to_string(row->family));
            } catch (...) {
                LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                             "[DeviceMonitor]");
            }
        }
    }
    // Empty after ResetHandler, and then the notification is dropped.
    if (mHandler) {
        mHandler(event, entry);
    }
}

}  // namespace vyr::win_guest
