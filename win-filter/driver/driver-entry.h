#pragma once
// The driver's entry point, as the system (the host's machine model) calls it at load.
#include "win-filter/kshim/driver-object.h"

NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);

// The driver's build identity and the start parameters of its log library.
extern const char* const kDriverComponentNames[8];
