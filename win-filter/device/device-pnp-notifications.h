#pragma once
// A filter device's target-device notifications: removal, lock, mount and dismount events of its own volume.
// They keep the device's mounted and locked flags current and, on the persistent-store volume, close and
// reopen every store file on it.
#include "win-filter/kshim/pnp.h"

struct DeviceContext;

struct DevicePnpNotifications {
    void* volatile registration;  // the notification entry, exchanged atomically; null when not registered
    DeviceContext* device;        // set once when the device context is built

    void Bind(DeviceContext* owner);
    NTSTATUS Register();
    void Unregister();
    void OnEvent(const PLUGPLAY_NOTIFICATION_HEADER* notification);

    // Over every active filter of the driver.
    static void CloseAllStoreFiles();
    static void OpenAllStoresNoWait();
};

// The system's callback entry: calls OnEvent and always answers success.
DRIVER_NOTIFICATION_CALLBACK_ROUTINE DevicePnpNotificationCallback;
