/*
 * Builds and tears down the state of one filter device and arbitrates which file object controls
 * it. Construct comes first, since Initialize reads the device and id it stores. Initialize then
 * creates the owned members step by step, skipping the rest after a failure, and only binds the
 * volume notifications; registering them is a separate call. Destroy stops event delivery and
 * removes the filter before it frees what they could still use.
 */
#include "win-filter/device/device-context.h"

#include "win-filter/device/filter-context.h"
#include "win-filter/device/volume-query.h"
#include "win-filter/driver-context.h"
#include "win-filter/logging.h"

void DeviceContext::Construct(uint64_t id, WDFDEVICE owner) {
    deviceId = id;
    device = owner;
    ioTarget = WdfDeviceGetIoTarget(owner);
    KeInitializeEvent(&activationLock, SynchronizationEvent, TRUE);
    KeInitializeSpinLock(&mountLock);
    filterSlot.Init();
}

NTSTATUS DeviceContext::Initialize() {
    DriverContext* driver = GetDriverContext(WdfDeviceGetDriver(device));
    DEVICE_OBJECT* physical = WdfDeviceWdmGetPhysicalDevice(device);
    systemVolume = (physical->Flags & DO_SYSTEM_BOOT_PARTITION) != 0 ? 1 : 0;
    // Follows the last step tried, so the one failure line below can tell which call returned the
    // status.
    int line = __LINE__;
    NTSTATUS status = VolumeQuery::QueryObjectName(physical, &volumeName);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name;
        WdfStringGetUnicodeString(volumeName, &name);
        logPrintExA(kLogNone, kLogInfo, "[%08llx] [FilterDevice] Volume device name: %wZ, system: %d", deviceId,
                    &name, systemVolume);
        status = DeviceConfig::Create(&config, deviceId, driver->GetRegistryDatabase(), &driver->globalConfig);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        // The tracker needs the block shift from the configuration, so the configuration has to
        // exist first.
        status = vyr::win_filter::ChangeTracker::Create(deviceId, DeviceConfig::Get(config).block_shift, &tracker);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        targetNotification.Bind(this);
        // The system volume takes the store role by default only when the global configuration
        // names no other volume for it.
        if (systemVolume != 0 && driver->globalConfig.persistent_store_volume_id == nullptr) {
            InterlockedExchange(&persistentStoreRole, 1);
        }
        status = Worker::Create(&worker, deviceId);
        line = __LINE__;
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [FilterDevice] Failed to initialize context: 0x%x (:%d)", deviceId,
                    status, line);
    }
    return status;
}

// The null checks let this run after an Initialize that stopped halfway.
void DeviceContext::Destroy() {
    if (worker != nullptr) {
        Worker::RequestStop(worker);
    }
    targetNotification.Unregister();
    if (FilterContext* context = filterSlot.TakeAndWait(); context != nullptr) {
        context->Destroy();
    }
    Worker::Release(&worker);
    if (tracker != nullptr) {
        vyr::win_filter::ChangeTracker::Destroy(tracker);
        tracker = nullptr;
    }
    if (config != nullptr) {
        DeviceConfig::Destroy(config);
        config = nullptr;
    }
    if (volumeName != nullptr) {
        WdfObjectDelete(volumeName);
        volumeName = nullptr;
    }
}

// Succeeds only while no file holds control; a second claim fails even from the current holder.
bool DeviceContext::ClaimControllingFile(WDFFILEOBJECT file) {
    void* expected = nullptr;
    return __atomic_compare_exchange_n(&controllingFile, &expected, static_cast<void*>(file), false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Clears the claim only if this file holds it, so another file's release leaves the holder in
// place.
bool DeviceContext::ReleaseControllingFile(WDFFILEOBJECT file) {
    void* expected = file;
    return __atomic_compare_exchange_n(&controllingFile, &expected, nullptr, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

bool DeviceContext::IsControllingFile(WDFFILEOBJECT file) {
    return __atomic_load_n(&controllingFile, __ATOMIC_SEQ_CST) == static_cast<void*>(file);
}

WDFFILEOBJECT DeviceContext::GetControllingFile() {
    return static_cast<WDFFILEOBJECT>(__atomic_load_n(&controllingFile, __ATOMIC_SEQ_CST));
}

// Swapping 0 for 0 never changes the value; it serves as an atomic read.
bool DeviceContext::HoldsStoreRole() { return InterlockedCompareExchange(&persistentStoreRole, 0, 0) != 0; }

NTSTATUS DeviceContext::RegisterTargetNotification() { return targetNotification.Register(); }
