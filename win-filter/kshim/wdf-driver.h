#pragma once
// The framework driver object: one per driver, the default parent of the driver's framework objects.
#include "win-filter/kshim/driver-object.h"
#include "win-filter/kshim/wdf-object.h"

struct WDFDRIVER__;
using WDFDRIVER = WDFDRIVER__*;
struct WDFDEVICE_INIT;

using EVT_WDF_DRIVER_DEVICE_ADD = NTSTATUS(WDFDRIVER driver, WDFDEVICE_INIT* device_init);
using EVT_WDF_DRIVER_UNLOAD = void(WDFDRIVER driver);

struct WDF_DRIVER_CONFIG {
    ULONG Size;
    EVT_WDF_DRIVER_DEVICE_ADD* EvtDriverDeviceAdd;
    EVT_WDF_DRIVER_UNLOAD* EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
};

inline void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* config, EVT_WDF_DRIVER_DEVICE_ADD* device_add) {
    *config = WDF_DRIVER_CONFIG{};
    config->Size = sizeof(WDF_DRIVER_CONFIG);
    config->EvtDriverDeviceAdd = device_add;
}

// Creates the framework driver for a system driver object (whose RegistryPath the host has set). Fails with
// STATUS_INVALID_DEVICE_STATE when one exists already.
NTSTATUS WdfDriverCreate(DRIVER_OBJECT* driver_object, const UNICODE_STRING* registry_path,
                         WDF_OBJECT_ATTRIBUTES* attributes, WDF_DRIVER_CONFIG* config, WDFDRIVER* driver);

DRIVER_OBJECT* WdfDriverWdmGetDriverObject(WDFDRIVER driver);
WDFDRIVER WdfGetDriver();

namespace kshim {
// The device-add callback the driver registered (for the host's machine model).
EVT_WDF_DRIVER_DEVICE_ADD* DriverDeviceAddCallback(WDFDRIVER driver);
}  // namespace kshim
