/*
 * Opens an emulated driver's registry subkeys in two steps, first the existing service key and
 * then the named key below it, which is created when missing.
 */
#include "win-filter/kshim/driver-object.h"

#include "win-filter/kshim/registry.h"

NTSTATUS IoOpenDriverRegistryKey(DRIVER_OBJECT* driver, DRIVER_REGKEY_TYPE type, ACCESS_MASK access,
                                 ULONG flags, HANDLE* key) {
    if (driver == nullptr || key == nullptr || flags != 0 ||
        (type != DriverRegKeyParameters && type != DriverRegKeyPersistentState)) {
        return STATUS_INVALID_PARAMETER;
    }
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &driver->RegistryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    HANDLE service = nullptr;
    // This step opens without creating, so a missing service key ends the call here.
    NTSTATUS status = ZwOpenKey(&service, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING name = type == DriverRegKeyParameters ? RTL_CONSTANT_STRING(u"Parameters")
                                                         : RTL_CONSTANT_STRING(u"State");
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, service,
                               nullptr);
    status = ZwCreateKey(key, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    // The service handle served as the root for the create call, so it is closed on success and
    // failure alike.
    ZwClose(service);
    return status;
}

BOOLEAN FsRtlAreVolumeStartupApplicationsComplete() { return TRUE; }
