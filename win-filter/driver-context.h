#pragma once
// DriverContext: what exists once per driver. The framework driver object's context.
//
// Lock: the filter lock (a fast mutex) guards the collection of filter devices and, when a filter device is
// removed, the global control device field. Nothing that calls another driver runs under it.
#include "filter-api/records.h"
#include "win-filter/device/volume-interface-notification.h"
#include "win-filter/global-config.h"
#include "win-filter/kshim/fast-mutex.h"
#include "win-filter/kshim/wdf-collection.h"
#include "win-filter/kshim/wdf-device.h"
#include "win-filter/worker.h"

struct RegistryDatabase;

struct DriverContext {
    WDFDRIVER driver;
    vyr::filter_api::FilterVersion version;
    Worker* worker;  // log id 0; runs the persistence tasks of every volume
    FAST_MUTEX filterLock;
    WDFCOLLECTION filterDevices;  // in order of creation
    VolumeInterfaceNotification volumeNotification;
    RegistryDatabase* registryDatabase;
    GlobalConfig globalConfig;
    WDFDEVICE globalControlDevice;  // none once the last filter device has gone
    volatile LONG syncTagFlag;      // 1 while a driver-wide sync tag is being sent
    volatile uint64_t currentSyncTag;

    // Builds the context in place (the framework zeroed it): version, "OperationTimeoutUs" default, lock.
    void Construct(WDFDRIVER driver, const vyr::filter_api::FilterVersion& version);
    NTSTATUS Initialize(const UNICODE_STRING* registry_path);
    // Tears down whatever Initialize built, in the documented order; tolerates a partly built context.
    void Destroy();

    NTSTATUS AddFilter(WDFDEVICE device);
    void RemoveFilter(WDFDEVICE device);
    // The first filter device whose default target's physical device object is `physical`, referenced
    // (WdfObjectDereference); STATUS_NOT_FOUND when none.
    NTSTATUS FindFilterByPhysicalDevice(DEVICE_OBJECT* physical, WDFDEVICE* device);
    // The first filter device holding the persistent store role, referenced; STATUS_NOT_FOUND when none.
    NTSTATUS FindPersistentStoreFilter(WDFDEVICE* device);
    // A new collection of the active filter devices, in order; the caller deletes it (WdfObjectDelete).
    NTSTATUS GetActiveFilters(WDFCOLLECTION* collection);

    RegistryDatabase* GetRegistryDatabase() { return registryDatabase; }
    WDFDRIVER GetDriver() { return driver; }

    // Driver-wide sync tag: STATUS_TRANSACTION? 0xC0000476 when one is in progress already.
    NTSTATUS TryBeginSyncTag();
    void SetSyncTag(uint64_t id);
    uint8_t EndSyncTag();
    // The current sync tag after a full barrier; 0 when none.
    uint64_t CurrentSyncTag();
};

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DriverContext, GetDriverContext)

// The driver's context from anywhere in the driver (the framework driver's context).
DriverContext* TheDriverContext();
