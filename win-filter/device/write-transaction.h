#pragma once
// The write road: every write through a filter device is registered in flight, sent down, and decided once the
// lower driver has completed it: sent as a transaction packet, marked dirty, dropped as already dirty, or (past
// the volume's end) invalidating the tracking state.
#include "win-filter/device/device-context.h"
#include "win-filter/device/filter-context.h"

namespace WriteTransaction {
// The write handler of the filter device's default queue.
void Start(DeviceContext* device, WDFREQUEST request);
void OnCompletion(WDFREQUEST request, WDFIOTARGET target, WDF_REQUEST_COMPLETION_PARAMS* params,
                  WDFCONTEXT context);
void Finish(DeviceContext* device, WDFREQUEST request, NTSTATUS status);
void Complete(DeviceContext* device, WDFREQUEST request, NTSTATUS status);
NTSTATUS Send(FilterContext* context, const void* data, uint64_t offset, uint64_t length);
}  // namespace WriteTransaction

// The queue callback: takes the device from the queue.
EVT_WDF_IO_QUEUE_IO_WRITE OnFilterWrite;
