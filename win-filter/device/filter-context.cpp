/*
 * Owns a volume's connection to its agent and sends numbered marker packets through the shared
 * ring. A send takes a counted reference on the ring, reserves space and a packet number under the
 * tracker lock, then copies and publishes outside it. The connection lock guards the ring slot and
 * the sending flag; a new ring carries no packets until EnableSending is called. Teardown goes the
 * other way: stop new senders, mark the ring broken, empty the slot, wait for the remaining
 * references, then free the ring.
 */
#include "win-filter/device/filter-context.h"

#include <xxhash.h>

#include <atomic>
#include <cstring>

#include "filter-api/packet.h"
#include "win-filter/device/device-context.h"
#include "win-filter/device/volume-query.h"
#include "win-filter/driver-context.h"
#include "win-filter/driver-memory.h"
#include "win-filter/logging.h"

namespace {

using ull = unsigned long long;
using vyr::filter_api::PacketType;
using vyr::win_filter::IpcReservation;

// A second ring for a volume that already has one.
constexpr NTSTATUS kStatusAddressAlreadyAssociated = MakeNtStatus(0xC000023B);

// A reserved and numbered packet, ready to be filled.
struct NumberedPacket {
    IpcReservation reservation;
    uint64_t number;
    // The tracker's class as a raw byte; CommitMarker casts it back to the enum when it builds the
    // head.
    uint8_t traffic;
};

// Requires the tracker lock. Reservation, traffic class, generation switch and numbering happen in
// one section, so that packet numbers rise in ring order and a closed generation holds exactly the
// packets numbered before the marker. A failed reservation consumes no number.
NTSTATUS ReserveNumbered(vyr::win_filter::ChangeTracker* tracker, IpcContext* ring, uint32_t size,
                         bool closesGeneration, NumberedPacket* packet) {
    // Comes first because it is the one step that can fail; on failure neither the generation nor
    // the number has moved.
    const NTSTATUS status = ring->ring.Reserve(&packet->reservation, size);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Read before the switch, so the marker reports the class that held while the generation it
    // closes was still open.
    packet->traffic = tracker->TrafficClass();
    // A volume that is not being tracked still gets its marker numbered and sent, but no
    // generation is switched.
    if (closesGeneration && tracker->IsTracking()) {
        tracker->delivery->SwitchMap();
    }
    packet->number = tracker->NextPacketNumber();
    return STATUS_SUCCESS;
}

// Copies a marker (a head and, for tagged packets, the u64 at offset 32) into its reservation and
// publishes it. Runs without the tracker lock.
NTSTATUS CommitMarker(IpcContext* ring, NumberedPacket* packet, PacketType type, uint32_t size,
                      uint64_t tail) {
    // Sized for the largest marker, so the size passed in must not exceed kTaggedPacketSize.
    uint8_t bytes[vyr::filter_api::kTaggedPacketSize] = {};
    const auto head = vyr::filter_api::MakePacketHeader(
        type, size, packet->number, static_cast<vyr::filter_api::TrafficClass>(packet->traffic));
    std::memcpy(bytes, &head, sizeof head);
    // A traffic marker's size equals the head, so its tail is ignored; a 40-byte tagged packet
    // gets the tail in bytes 32 to 39.
    if (size > sizeof head) {
        vyr::filter_api::StoreU64(bytes + sizeof head, tail);
    }
    const NTSTATUS status = ring->ring.CopyIn(&packet->reservation, bytes, size);
    if (!NT_SUCCESS(status)) {
        // Never publish a half-written packet: break the ring, then let the commit unlink the
        // reservation.
        ring->ring.MarkBroken();
        // The commit's own status is dropped on purpose: the caller gets the copy error that
        // caused the break.
        ring->ring.Commit(&packet->reservation);
        return status;
    }
    return ring->ring.Commit(&packet->reservation);
}

// Common path of the untagged and interval markers. The tracker lock covers only the reservation
// and numbering, so a slow copy does not hold up writes that need the tracker.
NTSTATUS SendMarker(FilterContext* context, PacketType type, uint32_t size, uint64_t tail,
                    bool closesGeneration) {
    IpcContext* ring = nullptr;
    NTSTATUS status = context->AcquireConnection(&ring);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    NumberedPacket packet{};
    vyr::win_filter::ChangeTracker* tracker = context->tracker;
    tracker->lock.Acquire();
    status = ReserveNumbered(tracker, ring, size, closesGeneration, &packet);
    tracker->lock.Release();
    if (NT_SUCCESS(status)) {
        status = CommitMarker(ring, &packet, type, size, tail);
    }
    // Needed after a failed reservation too: a reference left behind would keep TakeRing waiting
    // forever.
    ring->ref.Drop();
    return status;
}

// Takes the ring out of the connection slot and waits until no sender holds it; nullptr when none.
IpcContext* TakeRing(FilterContext* context) {
    KIRQL irql;
    KeAcquireSpinLock(&context->connectionLock, &irql);
    IpcContext* ring = context->ring;
    // Emptied under the lock, so of two callers at once only one gets the ring and goes on to
    // destroy it; the other gets nullptr.
    context->ring = nullptr;
    context->sending = 0;
    KeReleaseSpinLock(&context->connectionLock, irql);
    if (ring != nullptr) {
        // Gives back the slot's own reference, added in AttachConnection, then waits for those of
        // the senders. A caller that still holds a reference of its own would wait for itself.
        ring->ref.Drop();
        ring->ref.WaitReleased();
    }
    return ring;
}

}  // namespace

// Runs the steps that can fail first and undoes the earlier ones on each failure. The out pointer
// stays null until the context is complete, so a caller never sees a half-built one.
NTSTATUS FilterContext::Create(WDFDEVICE device, uint64_t volumeSize, uint8_t blockShift,
                               FilterContext** context) {
    *context = nullptr;
    DeviceContext* deviceContext = GetDeviceContext(device);
    WDFIOTARGET target = WdfDeviceGetIoTarget(device);
    const uint64_t id = deviceContext->deviceId;

    uint64_t physical = 0;
    uint64_t logical = 0;
    NTSTATUS status = VolumeQuery::GetAccessAlignment(target, &physical, &logical);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    logPrintExA(kLogNone, kLogInfo,
                "[%08llx] [FilterContext] Creating for device: size %llu, physical sector size: "
                "%llu, logical "
                "sector size: %llu",
                static_cast<ull>(id), static_cast<ull>(volumeSize), static_cast<ull>(physical),
                static_cast<ull>(logical));

    // Rounds up, so a partial last block is tracked too. With a shift of 12, a volume of 1049088
    // bytes gives 256 full blocks and 512 bytes over, hence 257.
    const uint64_t mask = (uint64_t{1} << blockShift) - 1;
    const uint64_t blocks = (volumeSize >> blockShift) + ((volumeSize & mask) != 0 ? 1 : 0);
    vyr::win_filter::DeliveryTracker* delivery = nullptr;
    status = vyr::win_filter::DeliveryTracker::Create(id, blocks, &delivery);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    OwnedBuffer idBytes;
    SharedBuffer* uniqueId = nullptr;
    status = VolumeQuery::GetUniqueId(target, &idBytes);
    if (NT_SUCCESS(status)) {
        status = SharedBuffer::Create(&uniqueId, &idBytes);
    }
    // One check serves both steps: a failed query skips the buffer creation and arrives here with
    // its own status.
    if (!NT_SUCCESS(status)) {
        idBytes.Reset();
        vyr::win_filter::DeliveryTracker::Destroy(delivery);
        return status;
    }
    // Computed without a seed from the unique id bytes alone, so equal bytes give the same
    // persistent id each time.
    const uint64_t persistentId = XXH3_64bits(uniqueId->buffer.Data(), uniqueId->buffer.length);
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [FilterContext] Persistent id: %08llx",
                static_cast<ull>(id), static_cast<ull>(persistentId));

    void* memory = DriverAllocate(sizeof(FilterContext));
    if (memory == nullptr) {
        SharedBuffer::Dereference(uniqueId);
        vyr::win_filter::DeliveryTracker::Destroy(delivery);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // No constructor runs on this memory. A member not assigned below starts as zero bytes, so a
    // new one that needs another starting value must be set here.
    std::memset(memory, 0, sizeof(FilterContext));
    auto* created = static_cast<FilterContext*>(memory);
    created->ref.Init();
    created->driverContext = GetDriverContext(WdfDeviceGetDriver(device));
    created->deviceId = id;
    created->device = device;
    created->ioTarget = target;
    created->persistentId = persistentId;
    created->uniqueId = uniqueId;
    created->config = deviceContext->config;
    created->deviceState = deviceContext;
    // Borrowed from the device context: Destroy releases the delivery tracker and the unique id
    // but leaves this one alone.
    created->tracker = deviceContext->tracker;
    created->physicalSectorSize = physical;
    created->logicalSectorSize = logical;
    created->volumeSize = volumeSize;
    created->blockShift = blockShift;
    created->delivery = delivery;
    KeInitializeSpinLock(&created->connectionLock);
    created->ring = nullptr;
    created->sending = 0;
    created->pendingSyncTag = 0;
    // Comes last because it is handed the context itself, whose other members are set by now.
    created->persistence.Init(created);
    *context = created;
    return STATUS_SUCCESS;
}

// Frees the object itself, so the pointer is dead afterwards. Senders are turned away first, and
// TakeRing then waits for those still running, so the delivery tracker and the id are released
// only once no sender holds the ring.
void FilterContext::Destroy() {
    BreakConnection();
    persistence.Destroy();
    Ipc::Destroy(TakeRing(this));
    vyr::win_filter::DeliveryTracker::Destroy(delivery);
    SharedBuffer::Dereference(uniqueId);
    DriverFree(this);
}

NTSTATUS FilterContext::AttachDeliveryTracker(bool invalidate) {
    tracker->lock.Acquire();
    // The delivery maps were sized when the context was created. If the tracker's dirty map now
    // has another block count, say 257 against 256, the two would not describe the same blocks, so
    // the call fails before anything is changed.
    if (delivery->maps[0]->blockCount != tracker->dirtyMap->fixedBlockCount) {
        tracker->lock.Release();
        return STATUS_MEDIA_CHANGED;
    }
    // Done before attaching and under the same lock, so no other holder of the lock can see the
    // new delivery tracker next to the old state.
    if (invalidate) {
        tracker->InvalidateState();
    }
    tracker->AttachDeliveryTracker(delivery);
    tracker->lock.Release();
    return STATUS_SUCCESS;
}

// Takes over newRing whatever the outcome: it is either installed or already destroyed on return,
// so the caller must not free it.
NTSTATUS FilterContext::AttachConnection(IpcContext* newRing) {
    KIRQL irql;
    KeAcquireSpinLock(&connectionLock, &irql);
    if (ring != nullptr) {
        // Released before the teardown, because a spin lock keeps the processor at raised IRQL.
        KeReleaseSpinLock(&connectionLock, irql);
        Ipc::Disconnect(newRing);
        Ipc::Destroy(newRing);
        return kStatusAddressAlreadyAssociated;
    }
    // The slot's own reference, which TakeRing gives back; it is added before the ring becomes
    // visible to others.
    newRing->ref.Add();
    ring = newRing;
    sending = 0;
    KeReleaseSpinLock(&connectionLock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS FilterContext::EnableSending() {
    KIRQL irql;
    KeAcquireSpinLock(&connectionLock, &irql);
    // Checked in the same locked section that sets the flag, so the flag cannot be raised for a
    // slot that has just been emptied.
    const bool installed = ring != nullptr;
    if (installed) {
        sending = 1;
    }
    KeReleaseSpinLock(&connectionLock, irql);
    return installed ? STATUS_SUCCESS : STATUS_CONNECTION_DISCONNECTED;
}

// On success the caller owns one reference and must drop it, or a later disconnect never finishes.
NTSTATUS FilterContext::AcquireConnection(IpcContext** acquired) {
    *acquired = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&connectionLock, &irql);
    IpcContext* held = sending != 0 ? ring : nullptr;
    if (held != nullptr) {
        // Added while the lock is held. Otherwise TakeRing could empty the slot, find no holders
        // and let the ring be freed between reading the pointer and counting it.
        held->ref.Add();
    }
    KeReleaseSpinLock(&connectionLock, irql);
    if (held == nullptr) {
        return STATUS_CONNECTION_DISCONNECTED;
    }
    *acquired = held;
    return STATUS_SUCCESS;
}

// Stops new senders but leaves the ring installed. A sender already holding it may finish copying,
// but its commit is refused. With no ring this only clears the flag, so repeated calls do no harm.
void FilterContext::BreakConnection() {
    KIRQL irql;
    KeAcquireSpinLock(&connectionLock, &irql);
    sending = 0;
    IpcContext* held = ring;
    if (held != nullptr) {
        // A temporary reference that keeps the ring alive once the lock is released, should
        // another thread disconnect in the meantime.
        held->ref.Add();
    }
    KeReleaseSpinLock(&connectionLock, irql);
    // The ring's lock is taken outside the connection lock, which nests with nothing.
    if (held != nullptr) {
        held->ring.MarkBroken();
        held->ref.Drop();
    }
}

// Blocks until the last sender lets go, and only then unmaps and frees the ring. With no ring
// installed it does nothing.
void FilterContext::Disconnect() {
    BreakConnection();
    IpcContext* taken = TakeRing(this);
    if (taken != nullptr) {
        Ipc::Disconnect(taken);
        Ipc::Destroy(taken);
    }
}

// Only records the id, replacing one that is still pending; SendSyncTag does the sending. The lock
// is the one under which that method reads and clears the id.
void FilterContext::PrepareSyncTag(uint64_t id) {
    logPrintExA(kLogNone, kLogDetl, "[%08llx] [FilterContext] Preparing sync tag: %llu",
                static_cast<ull>(deviceId), static_cast<ull>(id));
    tracker->lock.Acquire();
    pendingSyncTag = id;
    tracker->lock.Release();
}

void FilterContext::SendSyncTag() {
    IpcContext* held = nullptr;
    // Taken before the tracker lock so that the connection lock is not acquired inside it. The
    // result is kept aside rather than acted on, because a missing connection is worth a log line
    // only if a tag is really due.
    const NTSTATUS connection = AcquireConnection(&held);
    tracker->lock.Acquire();
    const uint64_t id = pendingSyncTag;
    // A tag whose global request has ended (or was replaced) stays pending until a new request
    // overwrites it.
    if (id == 0 || driverContext->CurrentSyncTag() != id) {
        tracker->lock.Release();
        if (held != nullptr) {
            held->ref.Drop();
        }
        return;
    }
    // Cleared before the attempt and under the lock, so of two completions running this at once
    // only one sends, and a failed tag is not tried again.
    pendingSyncTag = 0;
    NTSTATUS status = connection;
    int line = 0;
    NumberedPacket packet{};
    // The step numbers in the failure line are fixed across versions: support reads them.
    constexpr int kStepNoConnection = 335;
    constexpr int kStepReserve = 337;
    constexpr int kStepCommit = 348;
    // The reservation is attempted only when this test passes, since held is null without a
    // connection.
    if (!NT_SUCCESS(status)) {
        tracker->lock.Release();
        line = kStepNoConnection;
    } else if (status = ReserveNumbered(tracker, held, vyr::filter_api::kTaggedPacketSize, true,
                                        &packet);
               !NT_SUCCESS(status)) {
        tracker->lock.Release();
        line = kStepReserve;
    } else {
        tracker->lock.Release();
        status = CommitMarker(held, &packet, PacketType::SyncTag,
                              vyr::filter_api::kTaggedPacketSize, id);
        // Set on success as well, but printed only when the commit failed.
        line = kStepCommit;
    }
    // Null when the connection was refused; otherwise the reference must go back whether or not
    // the tag was sent.
    if (held != nullptr) {
        held->ref.Drop();
    }
    if (NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogDetl, "[%08llx] [FilterContext] Sent sync tag, id: %llu",
                    static_cast<ull>(deviceId), static_cast<ull>(id));
    } else {
        logPrintExA(kLogNone, kLogDetl,
                    "[%08llx] [FilterContext] Couldn't send sync tag, id: %llu: 0x%x (:%d)",
                    static_cast<ull>(deviceId), static_cast<ull>(id), static_cast<unsigned>(status),
                    line);
    }
}

// Closes the current generation: packets numbered before this marker belong to it, later ones to
// the next.
NTSTATUS FilterContext::SendIntervalEnd(uint64_t tag) {
    return SendMarker(this, PacketType::IntervalMarker, vyr::filter_api::kTaggedPacketSize, tag,
                      true);
}

// The size is that of the bare head, so the zero tail is never written, and the generation stays
// open.
NTSTATUS FilterContext::SendTrafficMarker() {
    return SendMarker(this, PacketType::TrafficMarker, sizeof(vyr::filter_api::FilterMessageHeader),
                      0, false);
}

// Read from the device context on each call rather than copied at creation, so a worker set later
// is seen.
Worker* FilterContext::DeviceWorker() {
    return deviceState->worker;
}
