/*
 * Receives plug-and-play events for one volume and turns them into flag updates and store-file
 * work. Register opens the volume by name and hands the system a callback, which leads to OnEvent;
 * there the event is classified and acted on. Lock, unlock, mount and dismount events update the
 * flags under the mount lock. If the device holds the store role, the event also queues closing or
 * reopening of store files on the active filters of the whole driver, because their stores depend
 * on this volume. Bind must run before Register, which needs the owner's names and ids.
 */
#include "win-filter/device/device-pnp-notifications.h"

#include "win-filter/device/device-context.h"
#include "win-filter/device/filter-context.h"
#include "win-filter/device/volume-query.h"
#include "win-filter/driver-context.h"
#include "win-filter/kshim/interlocked.h"
#include "win-filter/logging.h"
#include "win-filter/persist/persistence.h"
#include "win-filter/volume-config.h"

namespace {

constexpr USHORT kNotificationVersion = 1;

enum class VolumeEvent {
    kQueryRemove,
    kRemoveCancelled,
    kRemoveComplete,
    kLock,
    kUnlock,
    kLockFailed,
    kMount,
    kDismount,
    kDismountFailed,
    kOther,
};

// One row of the lookup table: the GUID is matched by value, the event selects the action in
// OnEvent, and the name is used only in the log.
struct KnownEvent {
    const GUID* guid;
    VolumeEvent event;
    const char* name;
};

const KnownEvent kKnownEvents[] = {
    {&GUID_TARGET_DEVICE_QUERY_REMOVE, VolumeEvent::kQueryRemove, "TARGET_DEVICE_QUERY_REMOVE"},
    {&GUID_TARGET_DEVICE_REMOVE_CANCELLED, VolumeEvent::kRemoveCancelled, "TARGET_DEVICE_REMOVE_CANCELLED"},
    {&GUID_TARGET_DEVICE_REMOVE_COMPLETE, VolumeEvent::kRemoveComplete, "TARGET_DEVICE_REMOVE_COMPLETE"},
    {&GUID_IO_VOLUME_LOCK, VolumeEvent::kLock, "IO_VOLUME_LOCK"},
    {&GUID_IO_VOLUME_UNLOCK, VolumeEvent::kUnlock, "IO_VOLUME_UNLOCK"},
    {&GUID_IO_VOLUME_LOCK_FAILED, VolumeEvent::kLockFailed, "IO_VOLUME_LOCK_FAILED"},
    {&GUID_IO_VOLUME_MOUNT, VolumeEvent::kMount, "IO_VOLUME_MOUNT"},
    {&GUID_IO_VOLUME_DISMOUNT, VolumeEvent::kDismount, "IO_VOLUME_DISMOUNT"},
    {&GUID_IO_VOLUME_DISMOUNT_FAILED, VolumeEvent::kDismountFailed, "IO_VOLUME_DISMOUNT_FAILED"},
};

// Logs the event's line and tells which one it is.
VolumeEvent Classify(uint64_t device_id, const GUID& guid) {
    for (const KnownEvent& known : kKnownEvents) {
        if (*known.guid == guid) {
            logPrintExA(kLogNone, kLogInfo, "[%08llx] [DevicePnpNotification] Event: %s", device_id, known.name);
            return known.event;
        }
    }
    // An unlisted GUID is logged in its text form, for which the session-id formatter is reused;
    // the extra character is for the terminator.
    char text[VolumeConfig::kSessionIdChars + 1];
    VolumeConfig::FormatSessionId(guid, text);
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [DevicePnpNotification] Event: %s", device_id, text);
    return VolumeEvent::kOther;
}

// Read afresh at each event, because the role is set by an interlocked write outside the mount
// lock.
bool HasStoreRole(DeviceContext* device) { return ReadAcquire(&device->persistentStoreRole) != 0; }

// Sets the mounted flag and/or the locked flag (a negative value leaves a flag as it is); returns the mounted
// flag as it was.
bool UpdateMountFlags(DeviceContext* device, int mounted, int locked) {
    // Reading the old flag and writing the new ones happen under one lock hold, so the answer
    // matches the moment of the change. For example, (-1, 0) clears `locked`, leaves `mounted`
    // alone and reports whether the volume was mounted.
    KIRQL irql;
    KeAcquireSpinLock(&device->mountLock, &irql);
    const bool was_mounted = device->mounted != 0;
    if (mounted >= 0) {
        device->mounted = static_cast<uint8_t>(mounted);
    }
    if (locked >= 0) {
        device->locked = static_cast<uint8_t>(locked);
    }
    KeReleaseSpinLock(&device->mountLock, irql);
    return was_mounted;
}

using PersistenceQueueRoutine = void (Persistence::*)();

// Queues one persistence task on every active filter of the driver.
void QueueOnActiveFilters(PersistenceQueueRoutine queue) {
    // Without a list nothing is queued, and the caller is not told. A list that was obtained
    // belongs to this function and is deleted at the end.
    WDFCOLLECTION filters = nullptr;
    if (!NT_SUCCESS(TheDriverContext()->GetActiveFilters(&filters))) {
        return;
    }
    const ULONG count = WdfCollectionGetCount(filters);
    for (ULONG i = 0; i < count; ++i) {
        auto device = static_cast<WDFDEVICE>(WdfCollectionGetItem(filters, i));
        // A listed device may have lost its filter by now, in which case the slot yields null.
        // Otherwise the reference keeps the filter alive while its task is queued.
        FilterContext* filter = GetDeviceContext(device)->filterSlot.Acquire();
        if (filter != nullptr) {
            (filter->persistence.*queue)();
            RefSlot<FilterContext>::Release(filter);
        }
    }
    WdfObjectDelete(filters);
}

// Logs the volume's unique name as the mount manager knows it; nothing else depends on it.
void LogVolumeUniqueName(DeviceContext* device) {
    OwnedBuffer id;
    // Zeroed because the Close at the end also runs when the unique id could not be read and
    // Connect was never called.
    MountManagerConnection connection{};
    WDFSTRING name = nullptr;
    NTSTATUS status = VolumeQuery::GetUniqueId(device->ioTarget, &id);
    int line = __LINE__;
    if (NT_SUCCESS(status)) {
        status = MountManager::Connect(device->deviceId, &connection);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = MountManager::QueryVolumeUniqueName(&connection, id.Data(), id.length, &name);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        UNICODE_STRING text;
        WdfStringGetUnicodeString(name, &text);
        logPrintExA(kLogNone, kLogInfo, "[%08llx] [DevicePnpNotification] Volume unique name: %wZ", device->deviceId,
                    &text);
        WdfObjectDelete(name);
    } else {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [DevicePnpNotification] Failed to get volume unique name: 0x%x (:%d)",
                    device->deviceId, status, line);
    }
    MountManager::Close(&connection);
    id.Reset();
}

void OnMount(DeviceContext* device) {
    LogVolumeUniqueName(device);
    // Starts as "none" and the query's status is ignored, so a query that leaves it unset ends in
    // the skip below. A raw volume is skipped too: its mounted flag stays as it was and no store
    // is opened.
    uint8_t kind = kMountedNone;
    VolumeQuery::GetMountedFileSystem(device->device, &kind);
    if (kind == kMountedNone || kind == kMountedRaw) {
        logPrintExA(kLogNone, kLogInfo, "[%08llx] [DevicePnpNotification] Skipping mount event", device->deviceId);
        return;
    }
    UpdateMountFlags(device, 1, -1);
    if (HasStoreRole(device)) {
        DevicePnpNotifications::OpenAllStoresNoWait();
    }
    if (kind == kMountedRefs) {
        // Unlike the store reopening above, this concerns only the filter of the volume that was
        // mounted, whether or not it holds the store role.
        FilterContext* filter = device->filterSlot.Acquire();
        if (filter != nullptr) {
            filter->persistence.QueueUpdateOct();
            RefSlot<FilterContext>::Release(filter);
        }
    }
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [DevicePnpNotification] Event processed", device->deviceId);
}

}  // namespace

void DevicePnpNotifications::Bind(DeviceContext* owner) {
    registration = nullptr;
    device = owner;
}

NTSTATUS DevicePnpNotifications::Register() {
    // An atomic read: a device that is already registered keeps its entry, so repeated calls are
    // harmless. A caller that wants a fresh registration must call Unregister first.
    if (InterlockedCompareExchangePointer(&registration, nullptr, nullptr) != nullptr) {
        return STATUS_SUCCESS;
    }
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [DevicePnpNotifications] Registering.", device->deviceId);

    UNICODE_STRING volume_name;
    WdfStringGetUnicodeString(device->volumeName, &volume_name);
    FILE_OBJECT* file = nullptr;
    DEVICE_OBJECT* top = nullptr;
    // The step numbers in the failure line are fixed across versions: support reads them.
    constexpr int kStepOpenVolume = 56;
    constexpr int kStepRegister = 64;
    // Asking for attribute access alone opens the device without making the system mount a file
    // system on it. Success returns a referenced file object, which both the failure path and the
    // normal end have to release.
    NTSTATUS status = IoGetDeviceObjectPointer(&volume_name, FILE_READ_ATTRIBUTES, &file, &top);
    int line = kStepOpenVolume;
    void* entry = nullptr;
    if (NT_SUCCESS(status)) {
        DRIVER_OBJECT* driver = WdfDriverWdmGetDriverObject(WdfDeviceGetDriver(device->device));
        // The file object tells the system which device to watch. `this` comes back as the
        // callback's context, so the object must outlive the registration; DeviceContext::Destroy
        // unregisters for that reason.
        status = IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, file, driver,
                                                DevicePnpNotificationCallback, this, &entry);
        line = kStepRegister;
    }
    if (!NT_SUCCESS(status)) {
        if (file != nullptr) {
            ObDereferenceObject(file);
        }
        logPrintExA(kLogNone, kLogErr, "[%08llx] [DevicePnpNotifications] Failed to register callback: 0x%x (:%d)",
                    device->deviceId, status, line);
        return status;
    }

    // Two concurrent calls can both pass the check at the top. The exchange gives the later one
    // the earlier entry, which it then unregisters, so a single entry stays stored.
    void* old = InterlockedExchangePointer(&registration, entry);
    if (old != nullptr) {
        status = IoUnregisterPlugPlayNotificationEx(old);
        if (!NT_SUCCESS(status)) {
            logPrintExA(kLogNone, kLogErr, "[%08llx] [DevicePnpNotifications] Failed to unregister: 0x%x",
                        device->deviceId, status);
        }
    }
    // The reference was needed only to register; keeping it would hold the volume's file object
    // open.
    ObDereferenceObject(file);
    return STATUS_SUCCESS;
}

void DevicePnpNotifications::Unregister() {
    // Taking the entry out atomically means that of two concurrent calls only one gets it, and the
    // other returns at the null check.
    void* old = InterlockedExchangePointer(&registration, nullptr);
    if (old == nullptr) {
        return;
    }
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [DevicePnpNotifications] Unregistering.", device->deviceId);
    NTSTATUS status = IoUnregisterPlugPlayNotificationEx(old);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [DevicePnpNotifications] Failed to unregister: 0x%x",
                    device->deviceId, status);
    }
}

void DevicePnpNotifications::OnEvent(const PLUGPLAY_NOTIFICATION_HEADER* notification) {
    // Checked before the event GUID is used. The size is a minimum, so longer notifications with
    // extra data are accepted.
    if (notification->Version != kNotificationVersion ||
        notification->Size < sizeof(TARGET_DEVICE_REMOVAL_NOTIFICATION)) {
        logPrintExA(kLogNone, kLogErr,
                    "[%08llx] [DevicePnpNotification] Unexpected notification version or size: 0x%xh, %uh",
                    device->deviceId, notification->Version, notification->Size);
        return;
    }
    switch (Classify(device->deviceId, notification->Event)) {
    case VolumeEvent::kQueryRemove:
        // Store files left open on the volume would stand in the way of its removal.
        if (HasStoreRole(device)) {
            CloseAllStoreFiles();
        }
        break;
    case VolumeEvent::kRemoveCancelled:
        // The order matters: Register returns at once while an entry is stored, so the old one
        // must go first for the volume to be opened and registered anew.
        Unregister();
        Register();
        if (HasStoreRole(device)) {
            OpenAllStoresNoWait();
        }
        break;
    // The volume is gone, so no further events are wanted and there is nothing to reopen.
    case VolumeEvent::kRemoveComplete:
        Unregister();
        break;
    case VolumeEvent::kLock:
        UpdateMountFlags(device, -1, 1);
        if (HasStoreRole(device)) {
            CloseAllStoreFiles();
        }
        break;
    case VolumeEvent::kUnlock: {
        // The mounted flag decides what an unlock means. If a non-system volume is locked,
        // dismounted and then unlocked, the dismount has set the flag to 0, so the stores are
        // flushed and closed; with the flag still 1 they are reopened.
        const bool mounted = UpdateMountFlags(device, -1, 0);
        if (HasStoreRole(device)) {
            if (mounted) {
                OpenAllStoresNoWait();
            } else {
                FlushAndCloseAllStores(TheDriverContext());
            }
        }
        break;
    }
    case VolumeEvent::kLockFailed:
        // The flag update stands first in the condition so that `locked` is cleared even on a
        // device without the store role.
        if (UpdateMountFlags(device, -1, 0) && HasStoreRole(device)) {
            OpenAllStoresNoWait();
        }
        break;
    case VolumeEvent::kMount:
        OnMount(device);
        break;
    case VolumeEvent::kDismount:
        // The system volume keeps its mounted flag through a dismount, so a later unlock reopens
        // the stores there instead of flushing and closing them.
        if (device->systemVolume == 0) {
            UpdateMountFlags(device, 0, -1);
        }
        if (HasStoreRole(device)) {
            CloseAllStoreFiles();
        }
        break;
    case VolumeEvent::kDismountFailed:
        // The volume is still mounted after all, so this restores the flag and reopens stores that
        // the dismount event may have closed.
        UpdateMountFlags(device, 1, -1);
        if (HasStoreRole(device)) {
            OpenAllStoresNoWait();
        }
        break;
    case VolumeEvent::kOther:
        break;
    }
}

// Walks the whole driver and not just this device, since other volumes' filters can keep their
// store files on this one.
void DevicePnpNotifications::CloseAllStoreFiles() { QueueOnActiveFilters(&Persistence::QueueCloseStoreFile); }

void DevicePnpNotifications::OpenAllStoresNoWait() { QueueOnActiveFilters(&Persistence::QueueOpenStoreNoWait); }

NTSTATUS DevicePnpNotificationCallback(void* notification, void* context) {
    static_cast<DevicePnpNotifications*>(context)->OnEvent(
        static_cast<const PLUGPLAY_NOTIFICATION_HEADER*>(notification));
    // For a query-remove, success means that this driver does not veto the removal, whatever
    // OnEvent managed to do.
    return STATUS_SUCCESS;
}
