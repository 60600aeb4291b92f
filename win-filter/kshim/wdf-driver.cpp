/*
 * Creates the framework driver object and lets later callers find it again. WdfDriverCreate fills
 * a record inside the new object, publishes the handle in current_driver and makes the object the
 * default parent. The accessors reach the same record through Record, which asserts the handle's
 * kind.
 */
#include "win-filter/kshim/wdf-driver.h"

#include <atomic>

namespace {

struct DriverRecord {
    DRIVER_OBJECT* driver_object;
    EVT_WDF_DRIVER_DEVICE_ADD* device_add;
};

std::atomic<WDFDRIVER> current_driver{nullptr};

// Runs when the last reference goes, not at WdfObjectDelete, so WdfDriverCreate keeps failing
// while an undestroyed child still holds the driver.
void TeardownDriver(WDFOBJECT object) {
    WDFDRIVER expected = static_cast<WDFDRIVER>(object);
    current_driver.compare_exchange_strong(expected, nullptr);
}

DriverRecord* Record(WDFDRIVER driver) {
    return static_cast<DriverRecord*>(kshim::WdfRecord(driver, kshim::WdfKind::Driver));
}

}  // namespace

NTSTATUS WdfDriverCreate(DRIVER_OBJECT* driver_object, const UNICODE_STRING* /*registry_path*/,
                         WDF_OBJECT_ATTRIBUTES* attributes, WDF_DRIVER_CONFIG* config, WDFDRIVER* driver) {
    if (driver_object == nullptr || config == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (current_driver.load() != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    WDFOBJECT object = nullptr;
    NTSTATUS status = kshim::CreateWdfObject(kshim::WdfKind::Driver, sizeof(DriverRecord), attributes,
                                             TeardownDriver, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    DriverRecord* record = Record(static_cast<WDFDRIVER>(object));
    record->driver_object = driver_object;
    record->device_add = config->EvtDriverDeviceAdd;
    // Published only after the record is filled, so whoever gets the handle from WdfGetDriver
    // finds both fields set.
    current_driver.store(static_cast<WDFDRIVER>(object));
    kshim::SetDefaultWdfParent(object);
    if (driver != nullptr) {
        *driver = static_cast<WDFDRIVER>(object);
    }
    return STATUS_SUCCESS;
}

DRIVER_OBJECT* WdfDriverWdmGetDriverObject(WDFDRIVER driver) { return Record(driver)->driver_object; }

WDFDRIVER WdfGetDriver() { return current_driver.load(); }

namespace kshim {
EVT_WDF_DRIVER_DEVICE_ADD* DriverDeviceAddCallback(WDFDRIVER driver) { return Record(driver)->device_add; }
}  // namespace kshim
