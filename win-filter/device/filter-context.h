#pragma once
// FilterContext: the state of an active filter, from activation to deactivation: the volume's identity and
// geometry, its delivery tracker, its connection to the agent (ring and sending flag), the pending sync tag and
// its persistence state. Reference counted (first member), published in the device's filter-context slot.
//
// Locks: the connection lock guards `ring` and `sending` and is never held while another lock is taken; the
// tracker lock (the change tracker's, owned by the device) guards numbering, reservation order, the traffic
// class, the delivery-map switch and the pending sync tag.
#include "win-filter/byte-buffer.h"
#include "win-filter/device/ipc-context.h"
#include "win-filter/device/ref-slot.h"
#include "win-filter/kshim/wdf-device.h"
#include "win-filter/memory/change-tracker.h"
#include "win-filter/persist/persistence.h"

struct DriverContext;
struct DeviceContext;
struct DeviceConfig;
struct Worker;

struct FilterContext {
    RefCount ref;
    DriverContext* driverContext;
    uint64_t deviceId;
    WDFDEVICE device;
    WDFIOTARGET ioTarget;
    uint64_t persistentId;     // XXH3-64 of the unique id's bytes
    SharedBuffer* uniqueId;    // the volume's unique identifier (a reference)
    DeviceConfig* config;      // not owned
    DeviceContext* deviceState;  // mount lock and flags; not owned
    vyr::win_filter::ChangeTracker* tracker;  // not owned; its lock is the tracker lock
    uint64_t physicalSectorSize;
    uint64_t logicalSectorSize;
    uint64_t volumeSize;
    uint8_t blockShift;
    vyr::win_filter::DeliveryTracker* delivery;  // owned
    KSPIN_LOCK connectionLock;
    IpcContext* ring;  // guarded by connectionLock; holds a reference
    uint8_t sending;   // guarded by connectionLock
    Persistence persistence;
    uint64_t pendingSyncTag;  // guarded by the tracker lock

    static NTSTATUS Create(WDFDEVICE device, uint64_t volumeSize, uint8_t blockShift, FilterContext** context);
    void Destroy();  // and frees the record

    NTSTATUS AttachDeliveryTracker(bool invalidate);
    NTSTATUS AttachConnection(IpcContext* ring);
    NTSTATUS EnableSending();
    // A ring reference for one sender (IpcContext::ref.Drop when done); STATUS_CONNECTION_DISCONNECTED when no
    // ring is installed or sending is off.
    NTSTATUS AcquireConnection(IpcContext** ring);
    void BreakConnection();
    void Disconnect();

    void PrepareSyncTag(uint64_t id);
    void SendSyncTag();
    NTSTATUS SendIntervalEnd(uint64_t tag);
    NTSTATUS SendTrafficMarker();

    Worker* DeviceWorker();
};
