#pragma once
// The driver's registration for arrivals of volume device interfaces: for each arrival it finds the filter
// device of that volume and has it register its target-device notification.
#include "win-filter/kshim/pnp.h"

struct DriverContext;

struct VolumeInterfaceNotification {
    void* volatile entry;  // exchanged atomically; null before registration and after unregistration
    DriverContext* driverContext;

    NTSTATUS Register(DriverContext* context);
    void Unregister();
    NTSTATUS OnChange(const DEVICE_INTERFACE_CHANGE_NOTIFICATION* notification);
};

DRIVER_NOTIFICATION_CALLBACK_ROUTINE VolumeInterfaceNotificationCallback;
