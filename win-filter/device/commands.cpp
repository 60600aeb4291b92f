/*
 * Carries out the control requests sent to a filter device, completing each request once on every
 * path. Activate and Deactivate run under the activation lock and change the saved configuration
 * before the running filter. The other commands, except GetStatus, first take the device's filter
 * context into a local ContextReference, and all of those but Connect also refuse while the
 * tracker's persisted state is pending. Tracker data is read and changed under the tracker's lock,
 * and Finish logs failures and completes the request.
 */
#include "win-filter/device/commands.h"

#include <cstring>

#include "filter-api/records.h"
#include "win-filter/device-config.h"
#include "win-filter/device/filter-device.h"
#include "win-filter/driver-memory.h"
#include "win-filter/kshim/object.h"
#include "win-filter/kshim/process.h"
#include "win-filter/logging.h"
#include "win-filter/timed-lock.h"

namespace fa = vyr::filter_api;
using vyr::win_filter::SpinLockGuard;

namespace {

unsigned long long Id(const DeviceContext* device) { return static_cast<unsigned long long>(device->deviceId); }

NTSTATUS ToStatus(fa::FilterMessageStatus status) { return fa::ToNtStatus(status); }

// The dirty blocks in bytes, at most the volume size (the last block may reach past the volume's end).
uint64_t DirtyBytes(uint64_t dirtyBlocks, uint8_t blockShift, uint64_t volumeSize) {
    // Comparing block counts before shifting also keeps the shift from overflowing. With a volume
    // of 10000 bytes and a shift of 12 the limit is 2 whole blocks: 2 dirty blocks give 8192,
    // while 3 give 10000 rather than 12288.
    if (dirtyBlocks > (volumeSize >> blockShift)) {
        return volumeSize;
    }
    return dirtyBlocks << blockShift;
}

}  // namespace

// A slot without a context becomes STATUS_DEVICE_NOT_READY, so callers can test the status alone
// and use the context only on success.
NTSTATUS Cmd::TakeFilterContext(DeviceContext* device, FilterContext** context) {
    *context = device->filterSlot.Acquire();
    return *context == nullptr ? STATUS_DEVICE_NOT_READY : STATUS_SUCCESS;
}

// The answer is a snapshot: the lock is released on return, so the state may change before the
// caller acts on it.
NTSTATUS Cmd::CheckPersistedState(DeviceContext* device) {
    SpinLockGuard guard(device->tracker->lock);
    return device->tracker->persistentStatePending != 0 ? STATUS_DEVICE_NOT_READY : STATUS_SUCCESS;
}

// The context is stored in held before the state is checked, so held may carry a context even when
// this returns a failure. The line is set on both outcomes and matters only to the failure
// message.
NTSTATUS Cmd::TakeReadyFilterContext(DeviceContext* device, ContextReference* held, int* line) {
    NTSTATUS status = TakeFilterContext(device, &held->context);
    if (!NT_SUCCESS(status)) {
        *line = __LINE__;
        return status;
    }
    status = CheckPersistedState(device);
    *line = __LINE__;
    return status;
}

// The input is read last, so a device that is not ready is reported as such even when the
// request's input is too short. The value is written only on success; callers set it to 0
// beforehand.
NTSTATUS Cmd::TakeReadyFilterContext(const Request& r, ContextReference* held, uint64_t* value, int* line) {
    NTSTATUS status = TakeReadyFilterContext(r.device, held, line);
    if (NT_SUCCESS(status)) {
        status = ReadU64(r.request, value);
        *line = __LINE__;
    }
    return status;
}

NTSTATUS Cmd::ReadU64(WDFREQUEST request, uint64_t* value) {
    void* input = nullptr;
    size_t length = 0;
    const NTSTATUS status = WdfRequestRetrieveInputBuffer(request, fa::kU64RequestSize, &input, &length);
    if (NT_SUCCESS(status)) {
        *value = fa::LoadU64(input);
    }
    return status;
}

// Gives the caller a private copy of the whole input, not just of the minimum. The caller owns the
// block, which comes from DriverAllocate; on failure neither output is written and there is
// nothing to free.
NTSTATUS Cmd::CopyInput(WDFREQUEST request, size_t minimum, uint8_t** copy, size_t* length) {
    void* input = nullptr;
    size_t inputLength = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, minimum, &input, &inputLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* block = static_cast<uint8_t*>(DriverAllocate(inputLength));
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(block, input, inputLength);
    *copy = block;
    *length = inputLength;
    return STATUS_SUCCESS;
}

// The format must take the device id, the status and the line, in that order. The information
// value is used only on success, so a caller may pass its reply size before knowing the outcome.
// The request and its buffers must not be touched after this call.
void Cmd::Finish(const Request& r, NTSTATUS status, uintptr_t information, int line, const char* failureFormat) {
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogDev, kLogErr, failureFormat, Id(r.device), status, line);
        WdfRequestComplete(r.request, status);
        return;
    }
    WdfRequestCompleteWithInformation(r.request, status, information);
}

namespace {

// Activation under the held lock. A filter device that fails to activate after its configuration was saved
// as active gets its previous record back, so that no restart activates a volume the agent was told failed.
NTSTATUS ActivateLocked(DeviceContext* device, const LockHolder* holder, const fa::IoctlVyrActivateRequest& request,
                        uint64_t firstOption, int* line) {
    // Refused before the configuration is touched, so a second activation cannot replace the
    // session id or block size of a running filter.
    if (device->IsActive()) {
        *line = __LINE__;
        return kStatusFilterAlreadyActive;
    }
    // Taken before DeviceConfig::Activate replaces the record, since afterwards the old one could
    // no longer be read back for Revert.
    const VolumeConfig previous = DeviceConfig::Get(device->config);
    GUID session;
    // The session id is copied as raw bytes, so both types must have the same size; the build
    // stops if one of them changes.
    static_assert(sizeof session == sizeof request.sessionId);
    std::memcpy(&session, &request.sessionId, sizeof session);
    // The record is saved first, so a failed save returns with the filter device never started and
    // nothing to undo.
    NTSTATUS status = DeviceConfig::Activate(device->config, holder, session, request.blockSize, &firstOption,
                                             request.optionCount);
    if (!NT_SUCCESS(status)) {
        *line = __LINE__;
        return status;
    }
    status = FilterDevice::Activate(device, holder, true);
    if (!NT_SUCCESS(status)) {
        *line = __LINE__;
        // Revert logs its own failure; the request reports the activation's status either way.
        DeviceConfig::Revert(device->config, holder, previous);
    }
    return status;
}

}  // namespace

void Cmd::Activate(const Request& r) {
    static const char kFailure[] = "[%08llx] [Cmd] Activate: Failed to process: 0x%x (:%d)";
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [Cmd] Activating...", Id(r.device));

    void* input = nullptr;
    size_t length = 0;
    fa::IoctlVyrActivateRequest request{};
    NTSTATUS status = WdfRequestRetrieveInputBuffer(r.request, sizeof request, &input, &length);
    if (!NT_SUCCESS(status)) {
        Finish(r, status, 0, __LINE__, kFailure);
        return;
    }
    // The raw input is checked and decoded into request here; the fields used below, optionCount
    // among them, come from this step.
    status = ToStatus(fa::CheckActivateRequest(input, length, &request));
    if (!NT_SUCCESS(status)) {
        Finish(r, status, 0, __LINE__, kFailure);
        return;
    }
    // The option is read from the input only when the request says it has one; otherwise 0 stands
    // in and optionCount tells that it does not count.
    const uint64_t firstOption = request.optionCount != 0 ? fa::ActivateOptionName(input, 0) : 0;

    LockHolder holder;
    // Acquire can fail, and at this point nothing has changed, so the request simply ends with
    // that status.
    status = holder.Acquire(&r.device->activationLock);
    if (!NT_SUCCESS(status)) {
        Finish(r, status, 0, __LINE__, kFailure);
        return;
    }
    int line = 0;
    status = ActivateLocked(r.device, &holder, request, firstOption, &line);
    // Released before the request completes, so a client that reacts to the completion with
    // another command does not find the lock still held by this one.
    holder.Release();
    if (NT_SUCCESS(status)) {
        logPrintExA(kLogDev, kLogInfo, "[%08llx] [Cmd] Activated.", Id(r.device));
    }
    Finish(r, status, 0, line, kFailure);
}

// There is no IsActive check as in activation: a request for an inactive device still rewrites its
// record.
void Cmd::Deactivate(const Request& r) {
    static const char kFailure[] = "[%08llx] [Cmd] Deactivate: Failed to process: 0x%x (:%d)";
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [Cmd] Deactivating...", Id(r.device));

    LockHolder holder;
    NTSTATUS status = holder.Acquire(&r.device->activationLock);
    if (!NT_SUCCESS(status)) {
        Finish(r, status, 0, __LINE__, kFailure);
        return;
    }
    // A configuration that cannot be rewritten leaves the filter active, so that it never runs inactive while
    // the registry still says active.
    status = DeviceConfig::Deactivate(r.device->config, &holder);
    // Kept from the configuration update, the only step after the lock whose status is reported,
    // because Finish runs further down.
    const int line = __LINE__;
    if (NT_SUCCESS(status)) {
        FilterDevice::Deactivate(r.device, &holder, true);
    }
    holder.Release();
    if (NT_SUCCESS(status)) {
        logPrintExA(kLogDev, kLogInfo, "[%08llx] [Cmd] Deactivated...", Id(r.device));
    }
    Finish(r, status, 0, line, kFailure);
}

namespace {

// Sets line only where it fails. The order matters: both buffers are obtained first, then the
// event, then the ring, and the attach comes last, after which only a plain copy remains and
// nothing can fail.
NTSTATUS ConnectWith(const Cmd::Request& r, FilterContext* context, int* line) {
    void* input = nullptr;
    size_t length = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(r.request, sizeof(fa::IoctlVyrConnectRequest), &input, &length);
    if (!NT_SUCCESS(status)) {
        *line = __LINE__;
        return status;
    }
    fa::IoctlVyrConnectRequest request;
    std::memcpy(&request, input, sizeof request);
    // The reply's room is checked before anything is built: a ring attached to a request that then
    // fails would keep the volume connected to nobody, with its state already given up.
    void* output = nullptr;
    status = WdfRequestRetrieveOutputBuffer(r.request, sizeof(fa::IoctlVyrConnectResponse), &output, &length);
    if (!NT_SUCCESS(status)) {
        *line = __LINE__;
        return status;
    }

    void* event = nullptr;
    // Turns the client's handle into a referenced event object. UserMode has the handle's granted
    // access checked, and the object type rejects handles to anything but an event. Handles are
    // looked up in the current process, so this must run in the context of the process that sent
    // the request.
    status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(request.eventHandle)),
                                       fa::kConnectEventAccess, *ExEventObjectType, UserMode, &event, nullptr);
    if (!NT_SUCCESS(status)) {
        *line = __LINE__;
        return status;
    }
    HANDLE thread = WdfRequestGetRequestorThread(r.request);
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Cmd::Connect] buffer size: %llu, thread: %p", Id(r.device),
                static_cast<unsigned long long>(request.capacity), thread);

    IpcContext* ring = nullptr;
    IpcConnectInfo info{};
    status = Ipc::Connect(r.device->deviceId, thread, event, request.capacity, &ring, &info);
    if (!NT_SUCCESS(status)) {
        // Without a ring the event reference is still ours to drop. Once Ipc::Connect has
        // succeeded, no later path here drops it, the refused attach included.
        ObDereferenceObject(event);
        *line = __LINE__;
        return status;
    }
    // Done only once a ring exists, so a bad request, a bad handle or a failed ring leaves the
    // persisted state alone.
    context->persistence.GiveUp();
    // On refusal the filter context disconnects and destroys the new ring itself.
    status = context->AttachConnection(ring);
    if (!NT_SUCCESS(status)) {
        *line = __LINE__;
        return status;
    }

    // The values are matched to the response's fields by position, so their order must follow the
    // structure's declaration.
    const fa::IoctlVyrConnectResponse response{fa::kRingProtocolVersion, info.userAddress, info.headerOffset,
                                               info.dataOffset,          info.capacity,    info.mappingSize};
    std::memcpy(output, &response, sizeof response);
    return STATUS_SUCCESS;
}

}  // namespace

// Uses TakeFilterContext without the persisted state check, so a client can connect while that
// state is still pending. The commands that go through TakeReadyFilterContext are refused at that
// point.
void Cmd::Connect(const Request& r) {
    static const char kFailure[] = "[%08llx] [Cmd::Connect] Failed to process: 0x%x (:%d)";
    ContextReference held;
    // This first value serves a failure to get the context; ConnectWith overwrites it with the
    // place of its own failure.
    int line = __LINE__;
    NTSTATUS status = TakeFilterContext(r.device, &held.context);
    if (NT_SUCCESS(status)) {
        status = ConnectWith(r, held.context, &line);
    }
    Finish(r, status, sizeof(fa::IoctlVyrConnectResponse), line, kFailure);
}

void Cmd::StartSending(const Request& r) {
    static const char kFailure[] = "[%08llx] [Cmd::StartSending] Failed to process: 0x%x (:%d)";
    ContextReference held;
    uint64_t packetNumber = 0;
    int line = 0;
    NTSTATUS status = TakeReadyFilterContext(r, &held, &packetNumber, &line);
    if (NT_SUCCESS(status)) {
        logPrintExA(kLogDev, kLogInfo, "[%08llx] [Cmd::StartSending] Packet number: %llu", Id(r.device),
                    static_cast<unsigned long long>(packetNumber));
        {
            // The tracker learns the starting packet number before sending is enabled, so sending
            // does not begin with the tracker unprepared. The braces end the lock before
            // EnableSending and the marker.
            SpinLockGuard guard(held.context->tracker->lock);
            held.context->tracker->StartSending(packetNumber);
        }
        status = held.context->EnableSending();
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        held.context->SendTrafficMarker();  // a failed marker shows in the ring itself
    }
    Finish(r, status, 0, line, kFailure);
}

void Cmd::DeliveryConfirm(const Request& r) {
    static const char kFailure[] = "[%08llx] [Cmd::DeliveryConfirm] Failed to process: 0x%x (:%d)";
    ContextReference held;
    uint64_t packetNumber = 0;
    int line = 0;
    NTSTATUS status = TakeReadyFilterContext(r, &held, &packetNumber, &line);
    if (NT_SUCCESS(status)) {
        logPrintExA(kLogDev, kLogDetl, "[%08llx] [Cmd::DeliveryConfirm] Packet number: %llu", Id(r.device),
                    static_cast<unsigned long long>(packetNumber));
        vyr::win_filter::ChangeTracker* tracker = held.context->tracker;
        {
            SpinLockGuard guard(tracker->lock);
            // Delivery is touched only while the tracker is tracking. Otherwise the number is
            // ignored, yet the marker is still sent and the request succeeds.
            if (tracker->IsTracking()) {
                tracker->delivery->Confirm(packetNumber);
            }
        }
        held.context->SendTrafficMarker();
    }
    Finish(r, status, 0, line, kFailure);
}

void Cmd::EndInterval(const Request& r) {
    static const char kFailure[] = "[%08llx] [Cmd::EndInterval] Failed to process: 0x%x (:%d)";
    ContextReference held;
    uint64_t tag = 0;
    // The tag is read before the context is taken, the reverse of the commands that use
    // TakeReadyFilterContext with a value: a short input is reported here even when the device is
    // not ready.
    NTSTATUS status = ReadU64(r.request, &tag);
    int line = __LINE__;
    if (NT_SUCCESS(status)) {
        status = TakeReadyFilterContext(r.device, &held, &line);
    }
    if (NT_SUCCESS(status)) {
        logPrintExA(kLogDev, kLogDetl, "[%08llx] [Cmd::EndInterval] Tag: %llu", Id(r.device),
                    static_cast<unsigned long long>(tag));
        held.context->SendIntervalEnd(tag);
    }
    Finish(r, status, 0, line, kFailure);
}

void Cmd::GetMetrics(const Request& r) {
    static const char kFailure[] = "[%08llx] [Cmd::GetMetrics] Failed to process: 0x%x (:%d)";
    ContextReference held;
    uint64_t requested = 0;
    void* output = nullptr;
    size_t outputLength = 0;
    int line = 0;
    NTSTATUS status = TakeReadyFilterContext(r, &held, &requested, &line);
    // Computed before the status is tested; after a failure requested is still 0 and the count
    // goes unused.
    const uint64_t n = fa::MetricsReplyCount(requested);
    if (NT_SUCCESS(status)) {
        status = WdfRequestRetrieveOutputBuffer(r.request, fa::MetricsReplySize(n), &output, &outputLength);
        line = __LINE__;
    }
    if (!NT_SUCCESS(status)) {
        Finish(r, status, 0, line, kFailure);
        return;
    }

    FilterContext* context = held.context;
    uint64_t values[fa::kMetricCount];
    {
        // All seven values are taken under one hold of the lock, so they describe the same moment,
        // and the output buffer is filled after its release.
        SpinLockGuard guard(context->tracker->lock);
        const vyr::win_filter::ChangeTracker* tracker = context->tracker;
        // The index is part of the reply's format, as the loop below sends values[i] under the
        // number i + 1: dirty bytes are metric 1 and the transaction count is metric 7. Reordering
        // these lines would change what clients read.
        values[0] = DirtyBytes(tracker->dirtyMap->setCount, context->blockShift, context->volumeSize);
        values[1] = context->delivery->lastPacketNumber;
        values[2] = context->delivery->lastConfirmedPacketNumber;
        values[3] = context->volumeSize;
        values[4] = tracker->trafficTransitions;
        values[5] = tracker->transactionBytes;
        values[6] = tracker->transactionCount;
    }
    auto* out = static_cast<uint8_t*>(output);
    fa::StoreU64(out, n);
    for (uint64_t i = 0; i < n; ++i) {
        fa::StoreU64(out + fa::ElementOffset(8, sizeof(fa::FilterMetricEntry), i), i + 1);
        fa::StoreU64(out + fa::ElementOffset(8, sizeof(fa::FilterMetricEntry), i) + 8, values[i]);
    }
    logPrintExA(kLogDev, kLogDetl,
                "[%08llx] [Cmd::GetMetrics] Metric count: %llu. Dirty bytes: %llu, last sent packet number: %llu, "
                "confirmed packet number: %llu",
                Id(r.device), static_cast<unsigned long long>(n), static_cast<unsigned long long>(values[0]),
                static_cast<unsigned long long>(values[1]), static_cast<unsigned long long>(values[2]));
    Finish(r, STATUS_SUCCESS, fa::MetricsReplySize(n), line, kFailure);
}

void Cmd::GetDirtyRegions(const Request& r) {
    static const char kFailure[] = "[%08llx] [Cmd::GetDirtyRegions] Failed to process: 0x%x (:%d)";
    ContextReference held;
    fa::IoctlVyrGetDirtyRegionsRequest request{};
    void* buffer = nullptr;
    size_t length = 0;
    int line = 0;
    NTSTATUS status = TakeReadyFilterContext(r.device, &held, &line);
    if (NT_SUCCESS(status)) {
        status = WdfRequestRetrieveInputBuffer(r.request, sizeof request, &buffer, &length);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        // Copied out because the buffer pointer is about to be reused for the output.
        std::memcpy(&request, buffer, sizeof request);
    }
    // If an earlier step failed, request is still zeroed, so this is computed from 0 and not used.
    const uint64_t m = fa::CapListCount(request.maxRegions);
    if (NT_SUCCESS(status)) {
        status = WdfRequestRetrieveOutputBuffer(r.request, fa::DirtyRegionsReplySize(m), &buffer, &length);
        line = __LINE__;
    }
    if (!NT_SUCCESS(status)) {
        Finish(r, status, 0, line, kFailure);
        return;
    }

    vyr::win_filter::ChangeTracker* tracker = held.context->tracker;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t cursor = request.fromOffset;
    uint64_t k = 0;
    while (k < m) {
        uint64_t offset = 0;
        uint64_t size = 0;
        bool found;
        {
            // The lock is taken anew for each region, so other users of the tracker wait for one
            // search at most. The reply is therefore no snapshot: blocks that change between two
            // searches may or may not appear.
            SpinLockGuard guard(tracker->lock);
            found = tracker->GetNextDirtyRegion(cursor, &offset, &size);
        }
        if (!found) {
            break;
        }
        fa::StoreU64(out + fa::ElementOffset(8, sizeof(fa::SyncRegion), k), offset);
        fa::StoreU64(out + fa::ElementOffset(8, sizeof(fa::SyncRegion), k) + 8, size);
        ++k;
        // The next search starts at the end of this region: one at 8192 of 4096 bytes continues
        // from 12288. A client can carry on the same way, passing the end of the last region it
        // received as the next fromOffset.
        cursor = offset + size;
    }
    // The count sits at the start of the reply but is written last, since the search may run out
    // before m regions are found.
    fa::StoreU64(out, k);
    logPrintExA(kLogDev, kLogDetl,
                "[%08llx] [Cmd::GetDirtyRegions] Requested %lu regions from offset %llu; returning %lu regions",
                Id(r.device), static_cast<unsigned long>(m), static_cast<unsigned long long>(request.fromOffset),
                static_cast<unsigned long>(k));
    // The reported size covers the k regions found, not the m there was room for.
    Finish(r, STATUS_SUCCESS, fa::DirtyRegionsReplySize(k), line, kFailure);
}

// Needs neither a filter context nor a finished persisted state, so it also answers for a device
// that is inactive or still waiting; both conditions are reported as flags.
void Cmd::GetStatus(const Request& r) {
    void* output = nullptr;
    size_t length = 0;
    const NTSTATUS status =
        WdfRequestRetrieveOutputBuffer(r.request, sizeof(fa::IoctlVyrGetStatusResponse), &output, &length);
    if (!NT_SUCCESS(status)) {
        Finish(r, status, 0, __LINE__, "[%08llx] [Cmd] GetStatus: Failed to process: 0x%x (:%d)");
        return;
    }
    std::memset(output, 0, sizeof(fa::IoctlVyrGetStatusResponse));

    bool pending;
    bool valid;
    {
        // Both tracker values come from one hold of the lock. The active state and the record are
        // read afterwards, so an activation running alongside may show in some fields and not in
        // others.
        SpinLockGuard guard(r.device->tracker->lock);
        pending = r.device->tracker->persistentStatePending != 0;
        valid = r.device->tracker->IsActiveStateValid();
    }
    const bool active = r.device->IsActive();
    const VolumeConfig record = DeviceConfig::Get(r.device->config);

    fa::IoctlVyrGetStatusResponse response{};
    // The pending state is inverted into a ready flag. An active device with nothing pending but
    // an invalid state reports kStatusActive and kStatusPersistentStateReady without kStatusValid.
    response.flags = (active ? uint64_t{fa::kStatusActive} : 0) |
                     (pending ? 0 : uint64_t{fa::kStatusPersistentStateReady}) | (valid ? uint64_t{fa::kStatusValid} : 0);
    response.blockSize = record.block_size;
    std::memcpy(&response.sessionId, &record.session_id, sizeof response.sessionId);
    response.protocolVersion = fa::kRingProtocolVersion;
    std::memcpy(output, &response, sizeof response);

    // One character more than the formatted id, for the terminating NUL.
    char session[VolumeConfig::kSessionIdChars + 1];
    VolumeConfig::FormatSessionId(record.session_id, session);
    logPrintExA(kLogDev, kLogDetl,
                "[%08llx] [Cmd] GetStatus: Active: %u, Valid: %u, PersistentStateReady: %u, SessionId: %s, "
                "BlockSize: %llu, ProtocolVersion: %llu",
                Id(r.device), active ? 1u : 0u, valid ? 1u : 0u, pending ? 0u : 1u, session,
                static_cast<unsigned long long>(record.block_size),
                static_cast<unsigned long long>(fa::kRingProtocolVersion));
    WdfRequestCompleteWithInformation(r.request, STATUS_SUCCESS, sizeof response);
}
