/*
 * Builds, serves and tears down the state that the whole driver shares. DriverEntry calls
 * Construct and then Initialize, and the driver object's cleanup calls Destroy. In between, filter
 * devices join and leave one collection under filterLock, and the searches walk it under the same
 * lock, handing out devices with a reference. The sync tag works without that lock: an interlocked
 * flag admits one owner, which publishes its tag and later clears it.
 */
#include "win-filter/driver-context.h"

#include "win-filter/device/device-context.h"
#include "win-filter/device/global-control.h"
#include "win-filter/logging.h"
#include "win-filter/registry-database.h"

namespace {

constexpr NTSTATUS kSyncTagBusy = MakeNtStatus(0xC0000476);

// A device is listed while it has its context; only devices that finished creation enter the collection.
DeviceContext* ContextOf(WDFOBJECT item) { return GetDeviceContext(item); }

}  // namespace

DriverContext* TheDriverContext() {
    WDFDRIVER driver = WdfGetDriver();
    return driver != nullptr ? GetDriverContext(driver) : nullptr;
}

// Must run before anything takes filterLock. The framework calls no constructor on context memory,
// so assigning GlobalConfig{} is what turns the timeout from 0 into 120,000,000.
void DriverContext::Construct(WDFDRIVER owner, const vyr::filter_api::FilterVersion& driverVersion) {
    driver = owner;
    version = driverVersion;
    ExInitializeFastMutex(&filterLock);
    globalConfig = GlobalConfig{};
    logPrintExA(kLogNone, kLogInfo, "[Driver] Created driver context.");
}

// Each step runs only while status is a success, so the first failure skips the rest. Nothing is
// undone here: what was built stays in the fields for Destroy.
NTSTATUS DriverContext::Initialize(const UNICODE_STRING* registryPath) {
    logPrintExA(kLogDrv, kLogInfo, "[Driver] Initializing context, registry root: %wZ...", registryPath);
    int line = 0;
    NTSTATUS status = Worker::Create(&worker, 0);
    if (!NT_SUCCESS(status)) {
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &filterDevices);
        // Set on success too, so line names the last step tried: if GlobalConfig::Load fails, the
        // control device step is skipped and line still points at the load.
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = volumeNotification.Register(this);
        line = __LINE__;
    }
    WDFSTRING root = nullptr;
    if (NT_SUCCESS(status)) {
        status = WdfStringCreate(registryPath, WDF_NO_OBJECT_ATTRIBUTES, &root);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        // The database takes the string over, also when it fails.
        status = RegistryDatabase::Create(&registryDatabase, driver, root);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = GlobalConfig::Load(registryDatabase, &globalConfig);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        logPrintExA(kLogDrv, kLogInfo, "[GlobalConfig]:");
        GlobalConfig::Print(&globalConfig);
        status = Driver::CreateGlobalControlDevice(this, &globalControlDevice);
        line = __LINE__;
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogDrv, kLogErr, "[Driver] Failed to initialize context: 0x%x (:%d)", status, line);
        return status;
    }
    logPrintExA(kLogDrv, kLogInfo, "[Driver] Initialized context.");
    return STATUS_SUCCESS;
}

void DriverContext::Destroy() {
    logPrintExA(kLogNone, kLogInfo, "[Driver] Destroying driver context.");
    // The worker is asked to stop before anything else is torn down, but its reference is released
    // last.
    if (worker != nullptr) {
        Worker::RequestStop(worker);
    }
    // Already null when RemoveFilter took the control device along with the last filter, so it is
    // not deleted twice.
    if (globalControlDevice != nullptr) {
        WDFDEVICE control = globalControlDevice;
        globalControlDevice = nullptr;
        WdfObjectDelete(control);
    }
    GlobalConfig::Clear(&globalConfig);
    RegistryDatabase::Destroy(registryDatabase);
    registryDatabase = nullptr;
    volumeNotification.Unregister();
    if (filterDevices != nullptr) {
        WdfObjectDelete(filterDevices);
        filterDevices = nullptr;
    }
    Worker::Release(&worker);
}

NTSTATUS DriverContext::AddFilter(WDFDEVICE device) {
    ExAcquireFastMutex(&filterLock);
    const NTSTATUS status = WdfCollectionAdd(filterDevices, device);
    ExReleaseFastMutex(&filterLock);
    return status;
}

void DriverContext::RemoveFilter(WDFDEVICE device) {
    WDFDEVICE control = nullptr;
    ExAcquireFastMutex(&filterLock);
    if (filterDevices != nullptr) {
        WdfCollectionRemove(filterDevices, device);
        // With two filters listed, the first removal leaves a count of 1 and the control device
        // stays; the second reaches 0 and takes it too.
        if (WdfCollectionGetCount(filterDevices) == 0) {
            control = globalControlDevice;
            globalControlDevice = nullptr;
        }
    }
    ExReleaseFastMutex(&filterLock);
    // Deleted after the lock is released, because a held fast mutex raises the IRQL to APC_LEVEL
    // and a control device must be deleted at PASSIVE_LEVEL.
    if (control != nullptr) {
        WdfObjectDelete(control);
    }
}

namespace {

// The first filter device, in creation order, that `matches`, referenced; STATUS_NOT_FOUND when none does.
template <typename Match>
NTSTATUS FindFilter(DriverContext* driver, Match matches, WDFDEVICE* found) {
    NTSTATUS status = STATUS_NOT_FOUND;
    ExAcquireFastMutex(&driver->filterLock);
    const ULONG count = WdfCollectionGetCount(driver->filterDevices);
    for (ULONG i = 0; i < count; ++i) {
        auto device = static_cast<WDFDEVICE>(WdfCollectionGetItem(driver->filterDevices, i));
        if (matches(device)) {
            // Taken while the lock still keeps RemoveFilter out, so the handle stays valid once
            // the lock is gone.
            WdfObjectReference(device);
            *found = device;
            status = STATUS_SUCCESS;
            break;
        }
    }
    ExReleaseFastMutex(&driver->filterLock);
    return status;
}

}  // namespace

NTSTATUS DriverContext::FindFilterByPhysicalDevice(DEVICE_OBJECT* physical, WDFDEVICE* found) {
    return FindFilter(
        this,
        [physical](WDFDEVICE device) {
            DEVICE_OBJECT* target = WdfIoTargetWdmGetTargetDeviceObject(WdfDeviceGetIoTarget(device));
            if (target == nullptr) {
                return false;
            }
            // Returns the bottom device of the stack with a reference, which has to be dropped
            // whether or not it matches.
            DEVICE_OBJECT* base = IoGetDeviceAttachmentBaseRef(target);
            const bool match = base == physical;
            ObDereferenceObject(base);
            return match;
        },
        found);
}

NTSTATUS DriverContext::FindPersistentStoreFilter(WDFDEVICE* found) {
    return FindFilter(
        this, [](WDFDEVICE device) { return ContextOf(device)->HoldsStoreRole(); }, found);
}

NTSTATUS DriverContext::GetActiveFilters(WDFCOLLECTION* result) {
    WDFCOLLECTION active = nullptr;
    NTSTATUS status = WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &active);
    int line = __LINE__;
    if (NT_SUCCESS(status)) {
        ExAcquireFastMutex(&filterLock);
        const ULONG count = WdfCollectionGetCount(filterDevices);
        for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
            auto device = static_cast<WDFDEVICE>(WdfCollectionGetItem(filterDevices, i));
            if (device == nullptr) {
                status = STATUS_INTERNAL_ERROR;
                line = __LINE__;
            } else if (ContextOf(device)->IsActive()) {
                // The new collection takes its own reference on the device, which lasts until that
                // collection is deleted, even if the filter is removed meanwhile.
                status = WdfCollectionAdd(active, device);
                line = __LINE__;
            }
        }
        ExReleaseFastMutex(&filterLock);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[Driver] Failed to get active filters: 0x%x (:%d)", status, line);
        if (active != nullptr) {
            WdfObjectDelete(active);
        }
        return status;
    }
    *result = active;
    return STATUS_SUCCESS;
}

NTSTATUS DriverContext::TryBeginSyncTag() {
    // Setting the flag and reading its old value is one step, so of several simultaneous callers
    // exactly one sees 0 and wins.
    return InterlockedExchange(&syncTagFlag, 1) == 1 ? kSyncTagBusy : STATUS_SUCCESS;
}

void DriverContext::SetSyncTag(uint64_t id) { __atomic_store_n(&currentSyncTag, id, __ATOMIC_SEQ_CST); }

uint8_t DriverContext::EndSyncTag() {
    // The tag is cleared before the flag. In the other order a new owner could set its tag and
    // have it wiped by this store.
    __atomic_store_n(&currentSyncTag, 0, __ATOMIC_SEQ_CST);
    return static_cast<uint8_t>(InterlockedExchange(&syncTagFlag, 0));
}

uint64_t DriverContext::CurrentSyncTag() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return __atomic_load_n(&currentSyncTag, __ATOMIC_SEQ_CST);
}
