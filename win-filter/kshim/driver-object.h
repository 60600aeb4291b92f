#pragma once
// The system's driver object, as the framework's driver wraps it, and the routines that work on it.
#include "win-filter/kshim/object.h"
#include "win-filter/kshim/unicode-string.h"

struct DRIVER_OBJECT {
    // The driver's service key, "\Registry\Machine\System\CurrentControlSet\Services\<name>": the registry path
    // that the driver's entry point receives.
    UNICODE_STRING RegistryPath;
    // The driver's object name ("\Driver\Name", "\FileSystem\Ntfs").
    UNICODE_STRING DriverName;
};

enum DRIVER_REGKEY_TYPE : ULONG {
    DriverRegKeyParameters = 0,
    DriverRegKeyPersistentState = 1,
};

// Opens (creating it when missing) the driver's "Parameters" key or its persistent-state key, both below its
// service key. An optional routine: look it up with MmGetSystemRoutineAddress.
NTSTATUS IoOpenDriverRegistryKey(DRIVER_OBJECT* driver, DRIVER_REGKEY_TYPE type, ACCESS_MASK access,
                                 ULONG flags, HANDLE* key);

// Whether the applications that the system runs at volume start-up have finished (always here). An optional
// routine: look it up with MmGetSystemRoutineAddress.
BOOLEAN FsRtlAreVolumeStartupApplicationsComplete();
