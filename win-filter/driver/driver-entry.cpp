/*
 * Starts the driver and ties its lifetime to the framework driver object. DriverEntry opens the
 * log first so that every later step can report, then creates the driver object with a
 * DriverContext attached and fills that context. From then on OnDeviceAdd creates and lists one
 * filter for each device offered, and OnDriverCleanup undoes everything, closing the log last.
 */
#include "win-filter/driver/driver-entry.h"

#include "filter-api/records.h"
#include "win-filter/device/filter-device.h"
#include "win-filter/driver-context.h"
#include "win-filter/log/log-library.h"
#include "win-filter/logging.h"

// Four characters each, padded with spaces. StartLogLibrary passes the count as a separate 8,
// which must change together with this array.
const char* const kDriverComponentNames[8] = {"    ", "VOL ", "SNAP", "CTRL", "OCD ", "DRV ", "DEV ", "QUE "};

namespace {

constexpr const char* kBranch = "tags/v13.0.11040";
constexpr const char* kCommit = "143308612";
constexpr const char* kVersion = "13.0.1104";
constexpr const char* kDirty = "1";

// Settings 0, 1, 2, 4, 5 and 6 carry the driver's defaults.
constexpr ULONG kLogDefaultsMask = 0x77;

void StartLogLibrary(DRIVER_OBJECT* driverObject, const UNICODE_STRING* registryPath) {
    LogInitParameters parameters{};
    parameters.RegistryPath = registryPath;
    parameters.DriverObject = driverObject;
    parameters.ComponentCount = 8;
    parameters.Components = kDriverComponentNames;
    // 0x77 is binary 0111 0111: bits 0 to 2 and 4 to 6 are set, and bit 3 is clear.
    parameters.Defaults.Mask = kLogDefaultsMask;
    parameters.Defaults.Control = 7;
    parameters.Defaults.Level = 3;
    parameters.Defaults.FileSize = 0xA00000;
    parameters.Defaults.Directory = RTL_CONSTANT_STRING(u"\\??\\C:\\ProgramData\\Kelvo\\Backup");
    parameters.Defaults.Template = RTL_CONSTANT_STRING(u"KelvoVyrFilter");
    // Out of the library's range: the library drops it and keeps its own default.
    parameters.Defaults.DumpSize = 0x40000;
    logInitialize(&parameters);
    logOutputFileSuspend(0);
}

NTSTATUS OnDeviceAdd(WDFDRIVER driver, WDFDEVICE_INIT* init) {
    WDFDEVICE device = nullptr;
    NTSTATUS status = FilterDevice::Create(init, &device);
    if (NT_SUCCESS(status)) {
        status = GetDriverContext(driver)->AddFilter(device);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogDrv, kLogErr, "[Driver] Failed to create device: 0x%x", status);
    }
    return status;
}

// Destroy still writes log lines, so the log is flushed and closed only after it.
void OnDriverCleanup(WDFOBJECT object) {
    logPrintExA(kLogDrv, kLogInfo, "[Driver] Cleaning up...");
    GetDriverContext(object)->Destroy();
    logOutputFileFlush(1);
    logDestroy();
}

}  // namespace

NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath) {
    StartLogLibrary(driverObject, registryPath);
    logPrintExA(kLogNone, kLogInfo, "[Driver] Git info, branch: %s, commit: %s, version: %s, is-dirty: %s",
                kBranch, kCommit, kVersion, kDirty);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DriverContext);
    attributes.EvtCleanupCallback = OnDriverCleanup;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, OnDeviceAdd);
    WDFDRIVER driver = nullptr;
    NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogDrv, kLogErr, "[Driver] Failed to create driver object: 0x%x", status);
        // Without a driver object no cleanup will close the log, so it is closed here. The later
        // failure path leaves that to OnDriverCleanup and therefore logs before deleting the
        // driver.
        logDestroy();
        return status;
    }
    DriverContext* context = GetDriverContext(driver);
    context->Construct(driver, vyr::filter_api::kFilterVersion);
    status = context->Initialize(registryPath);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogDrv, kLogErr, "[Driver] Failed to initialize context: 0x%x", status);
        // A failed load deletes the driver object; its cleanup tears down whatever was built.
        WdfObjectDelete(driver);
        return status;
    }
    logPrintExA(kLogDrv, kLogInfo, "[Driver] Loaded.");
    return STATUS_SUCCESS;
}
