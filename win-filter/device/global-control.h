#pragma once
// The global control device "\Device\VyrFilterControl": the driver's version, the list of active filters,
// the driver-wide sync tag, and the system's shutdown notification.
#include "win-filter/kshim/wdf-device.h"

struct DriverContext;

struct GlobalControlDeviceContext {
    DriverContext* driverContext;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(GlobalControlDeviceContext, GetGlobalControlDeviceContext)

namespace Driver {
NTSTATUS CreateGlobalControlDevice(DriverContext* context, WDFDEVICE* device);
EVT_WDF_DEVICE_SHUTDOWN_NOTIFICATION OnShutdown;
}  // namespace Driver

namespace GlobalCmd {
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL Dispatch;
}  // namespace GlobalCmd
