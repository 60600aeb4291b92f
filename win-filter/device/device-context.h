#pragma once
// DeviceContext: the state of one filter device (one volume stack), for the device's whole life.
//
// Locks: the activation lock (an event, 55-second waits) serialises activation, deactivation and the first
// configuration load; the filter-context slot's spin lock is held only to take a reference; the mount lock
// guards `mounted` and `locked`. The controlling file object and the store role change only atomically.
#include "win-filter/device-config.h"
#include "win-filter/device/device-pnp-notifications.h"
#include "win-filter/device/ref-slot.h"
#include "win-filter/kshim/wdf-device.h"
#include "win-filter/memory/change-tracker.h"
#include "win-filter/worker.h"

struct FilterContext;

struct DeviceContext {
    uint64_t deviceId;
    WDFDEVICE device;
    WDFIOTARGET ioTarget;  // the next-lower driver of the volume stack
    KEVENT activationLock;  // synchronization event, created signalled
    WDFSTRING volumeName;   // object name of the volume's physical device object
    uint8_t systemVolume;
    volatile LONG persistentStoreRole;
    void* volatile controllingFile;  // WDFFILEOBJECT, changed only by compare-and-swap
    DeviceConfig* config;
    KSPIN_LOCK mountLock;
    uint8_t mounted;
    uint8_t locked;
    vyr::win_filter::ChangeTracker* tracker;
    Worker* worker;  // log id = device id; runs "init-oct"
    RefSlot<FilterContext> filterSlot;
    DevicePnpNotifications targetNotification;
    WDFQUEUE forwardQueue;

    // Builds the context in place (the framework zeroed it).
    void Construct(uint64_t id, WDFDEVICE device);
    NTSTATUS Initialize();
    void Destroy();

    bool IsActive() { return filterSlot.IsOccupied(); }
    bool ClaimControllingFile(WDFFILEOBJECT file);
    bool ReleaseControllingFile(WDFFILEOBJECT file);
    bool IsControllingFile(WDFFILEOBJECT file);
    WDFFILEOBJECT GetControllingFile();
    bool HoldsStoreRole();
    NTSTATUS RegisterTargetNotification();
};

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DeviceContext, GetDeviceContext)

// The one u32 every request of a filter device carries: the write's tracking id.
struct WriteContext {
    uint32_t trackingId;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WriteContext, GetWriteContext)
