#pragma once
// Watches IP interfaces coming, going and changing, and hands each notification to its handler with
// the interface it names (none when the notification names none or the interface has gone).
// Notifications arrive on the platform's notification thread; the handler runs there.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "threading/function.h"
#include "win-guest/dev/device-monitor-calls.h"
#include "win-guest/dev/network-interface-entry.h"

namespace vyr::win_guest {

class NetworkChangeMonitor {
public:
    enum class Event : uint32_t { Add = 0, Remove = 1, Change = 2 };
    using Handler = Function<void(Event, const std::optional<NetworkInterfaceEntry>&)>;

    NetworkChangeMonitor(std::shared_ptr<const DeviceMonitorCalls> calls, Handler handler);
    // Unsubscribes.
    ~NetworkChangeMonitor();
    NetworkChangeMonitor(const NetworkChangeMonitor&) = delete;
    NetworkChangeMonitor& operator=(const NetworkChangeMonitor&) = delete;

    // Subscribes for both address families, without an initial notification. Failure: WinException
    // "Failed to subscribe to network interface change notifications.".
    void Subscribe();
    // Ends the subscription; when it returns, the handler is not running. Never throws.
    void Unsubscribe() noexcept;

    // One notification as the system gives it (the subscription's callback).
    static void OnSystemNotification(void* context, const platform::MibIpInterfaceRow* row,
                                     platform::MibNotificationType type);
    // One notification of a known kind: finds the interface the row names and calls the handler.
    void OnNotification(Event event, const platform::MibIpInterfaceRow* row);

    // Drops the handler; call after Unsubscribe.
    void ResetHandler() { mHandler = nullptr; }

private:
    std::shared_ptr<const DeviceMonitorCalls> mCalls;
    Handler mHandler;
    std::atomic<platform::IpInterfaceNotification*> mHandle{nullptr};
};

// "add", "remove", "change"; "unknown" for any other value.
std::string ToString(NetworkChangeMonitor::Event event);

}  // namespace vyr::win_guest
