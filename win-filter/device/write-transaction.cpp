#include "win-filter/device/write-transaction.h"

#include <cstring>

#include "filter-api/packet.h"
#include "win-filter/logging.h"
#include "win-filter/memory/is-zero-buffer.h"

namespace {

using ull = unsigned long long;
using vyr::filter_api::kTransactionHeaderSize;

struct WriteRange {
    uint64_t offset;
    uint64_t length;
};

WriteRange ReadRange(WDFREQUEST request) {
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(request, &parameters);
    return {static_cast<uint64_t>(parameters.Parameters.Write.DeviceOffset),
            static_cast<uint64_t>(parameters.Parameters.Write.Length)};
}

// Whether [offset, offset + length) reaches past the volume's end (a wrapping end counts as past
// it).
bool IsOutOfBounds(const WriteRange& range, uint64_t volumeSize) {
    return range.length > volumeSize || range.offset > volumeSize - range.length;
}

void FinishTracked(vyr::win_filter::ChangeTracker* tracker, const WriteRange& range, bool markDirty,
                   uint32_t id) {
    tracker->lock.Acquire();
    tracker->FinishWrite(range.offset, range.length, markDirty, id);
    tracker->lock.Release();
}

// Past the volume's end: the tracking state no longer describes the volume. Its blocks become dirty
// as far as the map reaches; the stream is stopped once per valid active state.
void CompleteOutOfBounds(FilterContext* context, const WriteRange& range, uint32_t id) {
    vyr::win_filter::ChangeTracker* tracker = context->tracker;
    bool invalidated = false;
    tracker->lock.Acquire();
    if (tracker->IsTracking() && tracker->IsActiveStateValid()) {
        tracker->InvalidateActiveState();
        invalidated = true;
    }
    tracker->FinishWrite(range.offset, range.length, true, id);
    tracker->lock.Release();
    if (invalidated) {
        logPrintExA(kLogNone, kLogWarn,
                    "[%08llx] [WriteTransaction] Out of bounds transaction, invalidating state; "
                    "offset: 0x%llx, "
                    "size: %llu, device capacity: %llu",
                    static_cast<ull>(context->deviceId), static_cast<ull>(range.offset),
                    static_cast<ull>(range.length), static_cast<ull>(context->volumeSize));
        context->BreakConnection();
    }
}

void CompleteInBounds(FilterContext* context, WDFREQUEST request, const WriteRange& range,
                      uint32_t id) {
    vyr::win_filter::ChangeTracker* tracker = context->tracker;
    tracker->lock.Acquire();
    if (tracker->IsCoveredByDirty(range.offset, range.length)) {
        tracker->FinishWrite(range.offset, range.length, false, id);
        tracker->lock.Release();
        logPrintExA(kLogDev, kLogDetl,
                    "[%08llx] [WriteTransaction] Dropped transaction, offset: 0x%llx, size: %llu",
                    static_cast<ull>(context->deviceId), static_cast<ull>(range.offset),
                    static_cast<ull>(range.length));
        return;
    }
    tracker->lock.Release();

    void* buffer = nullptr;
    size_t available = 0;
    // The step numbers in the failure line are fixed across versions: support reads them.
    constexpr int kStepRetrieveBuffer = 175;
    constexpr int kStepSend = 176;
    int line = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, range.length, &buffer, &available);
    if (!NT_SUCCESS(status)) {
        line = kStepRetrieveBuffer;
    } else {
        status = WriteTransaction::Send(context, buffer, range.offset, range.length);
        line = kStepSend;
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogDev, kLogDetl,
                    "[%08llx] [WriteTransaction] Couldn't send transaction; marking region as "
                    "dirty, offset: "
                    "0x%llx, size: %llu: 0x%x (:%d)",
                    static_cast<ull>(context->deviceId), static_cast<ull>(range.offset),
                    static_cast<ull>(range.length), static_cast<unsigned>(status), line);
    }
    FinishTracked(tracker, range, !NT_SUCCESS(status), id);
}

}  // namespace

void WriteTransaction::Start(DeviceContext* device, WDFREQUEST request) {
    const WriteRange range = ReadRange(request);
    WriteContext* writeContext = GetWriteContext(request);
    const IRP* irp = WdfRequestWdmGetIrp(request);
    const unsigned long flags = irp != nullptr ? irp->Flags : 0;
    logPrintExA(
        kLogDev, kLogDetl,
        "[%08llx] [WriteTransaction] Write started, offset: 0x%llx, size: %llu, flags: 0x%lx",
        static_cast<ull>(device->deviceId), static_cast<ull>(range.offset),
        static_cast<ull>(range.length), flags);

    FilterContext* context = device->filterSlot.Acquire();
    if (context != nullptr && context->persistence.NeedsInitOct()) {
        context->persistence.TryInitOct(request);
    }
    RefSlot<FilterContext>::Release(context);

    vyr::win_filter::ChangeTracker* tracker = device->tracker;
    tracker->lock.Acquire();
    writeContext->trackingId = tracker->RegisterWrite(range.offset, range.length);
    tracker->lock.Release();

    WdfRequestFormatRequestUsingCurrentType(request);
    WdfRequestSetCompletionRoutine(request, WriteTransaction::OnCompletion, device);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    if (!WdfRequestSend(request, device->ioTarget, &options)) {
        Finish(device, request, WdfRequestGetStatus(request));
    }
}

void WriteTransaction::OnCompletion(WDFREQUEST request, WDFIOTARGET /*target*/,
                                    WDF_REQUEST_COMPLETION_PARAMS* params, WDFCONTEXT context) {
    // The originator learns how many bytes the lower driver wrote.
    WdfRequestSetInformation(request, params->IoStatus.Information);
    Finish(static_cast<DeviceContext*>(context), request, params->IoStatus.Status);
}

void WriteTransaction::Finish(DeviceContext* device, WDFREQUEST request, NTSTATUS status) {
    Complete(device, request, status);
    WdfRequestComplete(request, status);
}

void WriteTransaction::Complete(DeviceContext* device, WDFREQUEST request, NTSTATUS status) {
    const WriteRange range = ReadRange(request);
    const uint32_t id = GetWriteContext(request)->trackingId;
    logPrintExA(
        kLogDev, kLogDetl,
        "[%08llx] [WriteTransaction] Write finished, offset: 0x%llx, size: %llu, status: 0x%x",
        static_cast<ull>(device->deviceId), static_cast<ull>(range.offset),
        static_cast<ull>(range.length), static_cast<unsigned>(status));

    // A failed write may still have changed part of its range on the volume: it counts as dirty,
    // never as unchanged.
    if (status != STATUS_SUCCESS) {
        FinishTracked(device->tracker, range, true, id);
        return;
    }
    FilterContext* context = device->filterSlot.Acquire();
    if (context == nullptr) {
        FinishTracked(device->tracker, range, true, id);
        return;
    }
    // A pending sync tag goes into the ring ahead of this write's packet.
    context->SendSyncTag();
    if (IsOutOfBounds(range, context->volumeSize)) {
        CompleteOutOfBounds(context, range, id);
    } else {
        CompleteInBounds(context, request, range, id);
    }
    RefSlot<FilterContext>::Release(context);
}

NTSTATUS WriteTransaction::Send(FilterContext* context, const void* data, uint64_t offset,
                                uint64_t length) {
    IpcContext* ring = nullptr;
    NTSTATUS status = context->AcquireConnection(&ring);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A zero write costs a header whatever its length.
    const bool zero = vyr::win_filter::IsZeroBuffer(data, length);
    if (!zero && length > UINT64_MAX - kTransactionHeaderSize) {
        ring->ref.Drop();
        return STATUS_BUFFER_TOO_SMALL;
    }
    const uint64_t size = zero ? kTransactionHeaderSize : kTransactionHeaderSize + length;

    vyr::win_filter::ChangeTracker* tracker = context->tracker;
    vyr::win_filter::IpcReservation reservation{};
    tracker->lock.Acquire();
    status = ring->ring.Reserve(&reservation, size);
    if (!NT_SUCCESS(status)) {
        tracker->lock.Release();
        ring->ref.Drop();
        return status;
    }
    // The traffic class is read before the write's blocks enter the delivery map.
    const uint8_t traffic = tracker->TrafficClass();
    const uint64_t number = tracker->NextPacketNumber();
    tracker->MarkInFlight(offset, length);
    // Counted with the reservation, under the lock already held; a packet that fails to commit is
    // taken back out below.
    const uint64_t countedIn = tracker->CountTransaction(length);
    tracker->lock.Release();

    // The reservation holds at most the ring's capacity, which is below 2^32: the size fits the
    // header's u32.
    uint8_t header[kTransactionHeaderSize];
    const auto head = vyr::filter_api::MakePacketHeader(
        zero ? vyr::filter_api::PacketType::ZeroTransaction
             : vyr::filter_api::PacketType::Transaction,
        static_cast<uint32_t>(size), number, static_cast<vyr::filter_api::TrafficClass>(traffic));
    std::memcpy(header, &head, sizeof head);
    vyr::filter_api::StoreU64(header + 32, offset);
    vyr::filter_api::StoreU64(header + 40, length);
    status = ring->ring.CopyIn(&reservation, header, sizeof header);
    if (NT_SUCCESS(status) && !zero) {
        status = ring->ring.CopyIn(&reservation, data, length);
    }
    if (!NT_SUCCESS(status)) {
        // Never publish a half-written packet: break the ring, then let the commit unlink the
        // reservation.
        ring->ring.MarkBroken();
    }
    const NTSTATUS committed = ring->ring.Commit(&reservation);
    if (NT_SUCCESS(status)) {
        status = committed;
    }
    if (!NT_SUCCESS(status)) {
        tracker->lock.Acquire();
        tracker->UncountTransaction(length, countedIn);
        tracker->lock.Release();
        ring->ref.Drop();
        return status;
    }
    logPrintExA(
        kLogDev, kLogDetl,
        "[%08llx] [WriteTransaction] Sent transaction, offset: 0x%llx, size: %llu, zero: %d",
        static_cast<ull>(context->deviceId), static_cast<ull>(offset), static_cast<ull>(length),
        zero ? 1 : 0);
    ring->ref.Drop();
    return STATUS_SUCCESS;
}
