#pragma once
// The filter device of a volume stack: creation, request routing, plug-and-play and power callbacks, and the
// activation and deactivation of the filter.
#include "win-filter/device/device-context.h"
#include "win-filter/timed-lock.h"

namespace FilterDevice {
NTSTATUS Create(WDFDEVICE_INIT* init, WDFDEVICE* device);
// Called with the activation lock held (holder); neither releases it.
NTSTATUS Activate(DeviceContext* context, const LockHolder* holder, bool invalidate);
void Deactivate(DeviceContext* context, const LockHolder* holder, bool deleteStore);
}  // namespace FilterDevice
