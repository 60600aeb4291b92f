/*
 * Listens for volume device interfaces through the Plug and Play manager and hooks up the matching
 * filter device when one arrives. Register passes the object itself as callback context, the
 * callback hands each notification to OnChange, and OnChange filters out what is not an arrival
 * before RegisterListener goes from the symbolic link to the device stack and on to the filter
 * device. The object must outlive its registration, as the callback uses it. Problems with a
 * single notification are logged and not reported to the system.
 */
#include "win-filter/device/volume-interface-notification.h"

#include "win-filter/device/device-context.h"
#include "win-filter/driver-context.h"
#include "win-filter/kshim/interlocked.h"
#include "win-filter/logging.h"
#include "win-filter/volume-config.h"

namespace {

constexpr USHORT kInterfaceNotificationVersion = 1;

// Opens the volume behind an arrived interface and registers its filter device's target-device notification.
NTSTATUS RegisterListener(DriverContext* driver, UNICODE_STRING* link, int* line) {
    FILE_OBJECT* file = nullptr;
    DEVICE_OBJECT* top = nullptr;
    // Only the file object comes back referenced; top stays valid because that reference is held
    // until the end of the function.
    NTSTATUS status = IoGetDeviceObjectPointer(link, FILE_READ_ATTRIBUTES, &file, &top);
    if (!NT_SUCCESS(status)) {
        *line = __LINE__;
        return status;
    }
    DEVICE_OBJECT* physical = IoGetDeviceAttachmentBaseRef(top);
    if (physical == nullptr) {
        // Falls back to the top device with a reference of its own, so the one release below fits
        // both cases.
        physical = top;
        ObReferenceObject(physical);
    }
    WDFDEVICE device = nullptr;
    status = driver->FindFilterByPhysicalDevice(physical, &device);
    *line = __LINE__;
    if (NT_SUCCESS(status)) {
        status = GetDeviceContext(device)->RegisterTargetNotification();
        *line = __LINE__;
        // Balances the reference that came with a successful lookup; a failed lookup leaves
        // nothing to release.
        WdfObjectDereference(device);
    }
    ObDereferenceObject(physical);
    ObDereferenceObject(file);
    return status;
}

}  // namespace

NTSTATUS VolumeInterfaceNotification::Register(DriverContext* context) {
    // An arrival may be reported before the registration call returns, so the context is in place first.
    driverContext = context;
    void* registration = nullptr;
    NTSTATUS status = IoRegisterPlugPlayNotification(
        EventCategoryDeviceInterfaceChange, 0, const_cast<GUID*>(&GUID_DEVINTERFACE_VOLUME),
        WdfDriverWdmGetDriverObject(context->GetDriver()), VolumeInterfaceNotificationCallback, this, &registration);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[DriverPnpNotifications] Failed to register callback: 0x%x", status);
        driverContext = nullptr;
        return status;
    }
    // Published atomically because Unregister takes the value out with the same kind of exchange.
    InterlockedExchangePointer(&entry, registration);
    return STATUS_SUCCESS;
}

void VolumeInterfaceNotification::Unregister() {
    // Taking the pointer out and leaving null means that only one caller ever unregisters it; a
    // repeated call, or one without a registration, returns at once.
    void* registration = InterlockedExchangePointer(&entry, nullptr);
    if (registration == nullptr) {
        return;
    }
    NTSTATUS status = IoUnregisterPlugPlayNotificationEx(registration);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[DrivePnpNotifications] Failed to unregister: 0x%x", status);
    }
}

NTSTATUS VolumeInterfaceNotification::OnChange(const DEVICE_INTERFACE_CHANGE_NOTIFICATION* notification) {
    // Checked before the other fields are read. A larger size is accepted, a smaller one is not.
    if (notification->Version != kInterfaceNotificationVersion ||
        notification->Size < sizeof(DEVICE_INTERFACE_CHANGE_NOTIFICATION)) {
        logPrintExA(kLogNone, kLogErr, "[DriverPnpNotification] Unexpected notification version or size: 0x%xh, %uh",
                    notification->Version, notification->Size);
        return STATUS_SUCCESS;
    }
    char guid_text[VolumeConfig::kSessionIdChars + 1];
    if (!(notification->InterfaceClassGuid == GUID_DEVINTERFACE_VOLUME)) {
        VolumeConfig::FormatSessionId(notification->InterfaceClassGuid, guid_text);
        logPrintExA(kLogNone, kLogInfo, "[DriverPnpNotification] Unsupported interface class guid %s", guid_text);
        return STATUS_SUCCESS;
    }
    UNICODE_STRING* link = notification->SymbolicLinkName;
    // Only logged: no listener is undone here.
    if (notification->Event == GUID_DEVICE_INTERFACE_REMOVAL) {
        logPrintExA(kLogNone, kLogInfo, "[DriverPnpNotification] Volume device interface removed: %wZ", link);
        return STATUS_SUCCESS;
    }
    if (!(notification->Event == GUID_DEVICE_INTERFACE_ARRIVAL)) {
        VolumeConfig::FormatSessionId(notification->Event, guid_text);
        logPrintExA(kLogNone, kLogInfo, "[DriverPnpNotification] Unsupported volume interface event %s", guid_text);
        return STATUS_SUCCESS;
    }
    // Opening the volume needs a name, so an arrival without one ends here.
    if (link == nullptr || link->Length == 0) {
        logPrintExA(kLogNone, kLogErr, "[DriverPnpNotification] Empty interface symbolic link");
        return STATUS_SUCCESS;
    }
    logPrintExA(kLogNone, kLogInfo, "[DriverPnpNotification] Volume device interface arrived: %wZ", link);
    int line = 0;
    NTSTATUS status = RegisterListener(driverContext, link, &line);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr,
                    "[DriverPnpNotification] Failed to register volume pnp notification listener: 0x%x (:%d)",
                    status, line);
    }
    // The status of a failed listener goes to the log only.
    return STATUS_SUCCESS;
}

NTSTATUS VolumeInterfaceNotificationCallback(void* notification, void* context) {
    // The context is the object that Register passed as this.
    static_cast<VolumeInterfaceNotification*>(context)->OnChange(
        static_cast<const DEVICE_INTERFACE_CHANGE_NOTIFICATION*>(notification));
    return STATUS_SUCCESS;
}
