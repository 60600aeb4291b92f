#pragma once
// The handlers of a volume's control requests, shared by the dispatcher and the handler files.
//
// Every handler completes its request exactly once, with the reply's information on success or with the
// failing status after its failure line. All run at PASSIVE_LEVEL on the requesting thread, in parallel with
// each other; activation and deactivation are serialised by the volume's activation lock.
#include "win-filter/device/device-context.h"
#include "win-filter/device/filter-context.h"

// Statuses of the control requests that the kernel substitute does not declare.
// ACTIVATE on a volume whose filter is active already.
constexpr NTSTATUS kStatusFilterAlreadyActive = MakeNtStatus(0xC0000510);
// CONNECT on a volume that has a ring already.
constexpr NTSTATUS kStatusConnectionActive = MakeNtStatus(0xC000023B);
// A filter device object that uses neither direct nor buffered transfer.
constexpr NTSTATUS kStatusTransferTypeUnsupported = MakeNtStatus(0xC0000463);

namespace Cmd {

// The request as the dispatcher hands it on.
struct Request {
    DeviceContext* device;
    WDFREQUEST request;
    size_t outputLength;
    size_t inputLength;
};

void Connect(const Request& r);
void StartSending(const Request& r);
void DeliveryConfirm(const Request& r);
void EndInterval(const Request& r);
void GetMetrics(const Request& r);
void GetDirtyRegions(const Request& r);
void Activate(const Request& r);
void Deactivate(const Request& r);
void GetStatus(const Request& r);

void BeginSyncRegions(const Request& r);
void CleanSyncRegions(const Request& r);
void DropSyncRegions(const Request& r);
void SendSyncItemTagsRequest(const Request& r);
// Puts one item's tag packet into the ring; true when it was sent.
bool SendSyncItemTags(FilterContext* context, uint64_t itemId);

// Holds a handler's filter-context reference and drops it when the handler ends.
struct ContextReference {
    FilterContext* context = nullptr;
    ContextReference() = default;
    ContextReference(const ContextReference&) = delete;
    ContextReference& operator=(const ContextReference&) = delete;
    ~ContextReference() { RefSlot<FilterContext>::Release(context); }
};

// Shared steps. Each logs nothing; the handler logs its own failure line.
// A counted reference to the volume's filter context (FilterContext::ref.Drop when done);
// STATUS_DEVICE_NOT_READY while the volume is not active.
NTSTATUS TakeFilterContext(DeviceContext* device, FilterContext** context);
// STATUS_DEVICE_NOT_READY while the change tracker waits for its persisted state.
NTSTATUS CheckPersistedState(DeviceContext* device);
// Both of the above, the start of most handlers; *line names the failing step.
NTSTATUS TakeReadyFilterContext(DeviceContext* device, ContextReference* held, int* line);
// The same, then the request's u64.
NTSTATUS TakeReadyFilterContext(const Request& r, ContextReference* held, uint64_t* value, int* line);
// The first u64 of the request's input; STATUS_BUFFER_TOO_SMALL for a shorter input.
NTSTATUS ReadU64(WDFREQUEST request, uint64_t* value);
// A private copy of the whole input of at least `minimum` bytes (DriverFree when done), so that a reply
// written over the request never changes what is still to be read.
NTSTATUS CopyInput(WDFREQUEST request, size_t minimum, uint8_t** copy, size_t* length);
// Completes the request: with `information` on success, else with the status after logging
// `failureFormat` (device id, status, line) as an error of the device component.
void Finish(const Request& r, NTSTATUS status, uintptr_t information, int line, const char* failureFormat);

}  // namespace Cmd
