#pragma once
// The per-volume raw control device: one controlling file object at a time, the volume's control requests,
// and reads and identity queries passed through to the volume.
#include "win-filter/device/device-context.h"

struct ControlDeviceContext {
    WDFDEVICE filterDevice;
    WDFQUEUE forwardQueue;
    uint32_t index;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(ControlDeviceContext, GetControlDeviceContext)

namespace FilterDevice {
// Builds and registers the control device as a static child of the filter device.
NTSTATUS CreateControlDevice(WDFDEVICE filterDevice, WDFQUEUE forwardQueue, uint32_t index);
EVT_WDF_IO_QUEUE_IO_READ OnControlDeviceRead;
}  // namespace FilterDevice

namespace Ipc {
EVT_WDF_DEVICE_FILE_CREATE OnFileCreate;
EVT_WDF_FILE_CLEANUP OnFileCleanup;
EVT_WDF_FILE_CLOSE OnFileClose;
}  // namespace Ipc

namespace Cmd {
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL Dispatch;
}  // namespace Cmd
