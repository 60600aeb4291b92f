#pragma once
// An owned device notification registration, and the two ways of making one: for the arrivals and
// removals of a device interface class, and for the events of one device.
#include <atomic>
#include <exception>
#include <memory>
#include <string_view>

#include "common/guid.h"
#include "win-guest/dev/device-monitor-calls.h"

namespace vyr::win_guest {

class CmNotificationHandle {
public:
    explicit CmNotificationHandle(std::shared_ptr<const DeviceMonitorCalls> calls)
        : mCalls(std::move(calls)) {}
    ~CmNotificationHandle() { Reset(); }
    CmNotificationHandle(const CmNotificationHandle&) = delete;
    CmNotificationHandle& operator=(const CmNotificationHandle&) = delete;

    // Takes over a registration, releasing the one held before.
    void Set(platform::CmNotification* handle) noexcept;
    bool IsSet() const noexcept { return mHandle.load() != nullptr; }

    // Takes the registration out atomically and unregisters it; a second call finds nothing. A
    // failure is logged, never thrown. When it returns, the registration's callback is not running
    // (unless called from it).
    void Reset() noexcept;

private:
    std::shared_ptr<const DeviceMonitorCalls> mCalls;
    std::atomic<platform::CmNotification*> mHandle{nullptr};
};

// Registers `callback` for the arrivals and removals of the interfaces of a class. Failure:
// WinException "Failed to subscribe to event notifications for interface class <GUID>".
platform::CmNotification* SubscribeInterface(const DeviceMonitorCalls& calls,
                                             const Guid& interfaceClass, void* context,
                                             platform::CmNotifyCallback callback);

// Registers `callback` for the events of the device at `path` (opened without access rights for
// the registration and closed again). Failure: the open's WinException, or WinException "Failed to
// subscribe to event notifications for volume <path>".
platform::CmNotification* SubscribeHandle(const DeviceMonitorCalls& calls, std::u16string_view path,
                                          void* context, platform::CmNotifyCallback callback);

// True when a WinException anywhere in the chain says that the device has gone
// (ERROR_DEV_NOT_EXIST, ERROR_FILE_NOT_FOUND or ERROR_NOT_FOUND in HRESULT form).
bool IsDeviceGoneError(std::exception_ptr error) noexcept;

}  // namespace vyr::win_guest
