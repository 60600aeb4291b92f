// Sync regions: registration of byte ranges the agent is about to copy, their cleaning, dropping and tagging.
// Per-region and per-item failures never fail a request: they answer 0 in the reply.
#include <cstring>

#include "filter-api/packet.h"
#include "filter-api/records.h"
#include "win-filter/device/commands.h"
#include "win-filter/driver-memory.h"
#include "win-filter/logging.h"

namespace fa = vyr::filter_api;
using vyr::win_filter::ChangeTracker;
using vyr::win_filter::SpinLockGuard;

namespace {

// Widens the id because a variadic call converts nothing by itself, and the log formats read their
// ll arguments as unsigned long long.
unsigned long long SyncId(const DeviceContext* device) {
    return static_cast<unsigned long long>(device->deviceId);
}
unsigned long long SyncU(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// The common start of the item-id list requests: filter context, persisted state, a checked private copy of
// the list and an output buffer for the capped count.
struct ItemIdList {
    Cmd::ContextReference held;
    // Owned by this struct: null until CopyInput fills it, freed by the destructor on success and
    // on failure alike.
    uint8_t* copy = nullptr;
    uint64_t count = 0;  // capped
    // Belongs to the request, not to this struct, so nothing may be written through it once the
    // request is completed.
    uint8_t* output = nullptr;

    ItemIdList() = default;
    // A copied object would hold the same pool block and free it a second time.
    ItemIdList(const ItemIdList&) = delete;
    ItemIdList& operator=(const ItemIdList&) = delete;
    ~ItemIdList() {
        // Still null when Start failed before it got as far as copying the input.
        if (copy != nullptr) {
            DriverFree(copy);
        }
    }

    // False when the request failed (and was completed) instead.
    bool Take(const Cmd::Request& r, const char* failureFormat) {
        int line = 0;
        const NTSTATUS status = Start(r, &line);
        if (!NT_SUCCESS(status)) {
            Cmd::Finish(r, status, 0, line, failureFormat);
            return false;
        }
        return true;
    }

    // The steps build on one another: the context first, then the copied input, then its check,
    // then the output buffer sized by the checked count. The first failure returns with its line,
    // which Take logs; what was taken up to then is released with the struct.
    NTSTATUS Start(const Cmd::Request& r, int* line) {
        NTSTATUS status = Cmd::TakeReadyFilterContext(r.device, &held, line);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        size_t length = 0;
        status = Cmd::CopyInput(r.request, sizeof(fa::IoctlVyrItemIdListHeader), &copy, &length);
        if (!NT_SUCCESS(status)) {
            *line = __LINE__;
            return status;
        }
        uint64_t declared = 0;
        // The declared count is the caller's own number, so it is checked against the copied bytes
        // before IdAt reads any id by it.
        status = fa::ToNtStatus(fa::CheckItemIdList(copy, length, &declared));
        if (!NT_SUCCESS(status)) {
            *line = __LINE__;
            return status;
        }
        // Ids past the cap are left unprocessed. The reply is sized by the capped count and
        // carries it, so the caller can tell how many ids were handled.
        count = fa::CapListCount(declared);
        void* buffer = nullptr;
        status = WdfRequestRetrieveOutputBuffer(r.request, fa::ItemIdListReplySize(count), &buffer, &length);
        if (!NT_SUCCESS(status)) {
            *line = __LINE__;
            return status;
        }
        output = static_cast<uint8_t*>(buffer);
        return STATUS_SUCCESS;
    }

    uint64_t IdAt(uint64_t index) const { return fa::ItemIdAt(copy, index); }

    // The count fills the first 8 bytes and the values follow in request order: index 0 is stored
    // at byte 8, index 2 at byte 24. The index must be below count, which is what the output
    // buffer was sized for.
    void Answer(uint64_t index, uint64_t value) { fa::StoreU64(output + fa::ElementOffset(8, 8, index), value); }

    // Call it once, after the last Answer: completing the request gives up the output buffer.
    void Complete(const Cmd::Request& r) {
        fa::StoreU64(output, count);
        WdfRequestCompleteWithInformation(r.request, STATUS_SUCCESS, fa::ItemIdListReplySize(count));
    }
};

}  // namespace

// Each step runs only while the status is still good, so a failure falls through to the single
// exit below, with line telling which step it was. After that point the request succeeds, and a
// refused region shows only as id 0 in its own slot.
void Cmd::BeginSyncRegions(const Request& r) {
    static const char kFailure[] = "[%08llx] [Cmd::BeginSyncRegions] Failed to process: 0x%x (:%d)";
    ContextReference held;
    uint8_t* copy = nullptr;
    size_t length = 0;
    fa::IoctlVyrBeginSyncRegionsHeader header{};
    void* buffer = nullptr;

    int line = 0;
    NTSTATUS status = TakeReadyFilterContext(r.device, &held, &line);
    if (NT_SUCCESS(status)) {
        status = CopyInput(r.request, sizeof header, &copy, &length);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = fa::ToNtStatus(fa::CheckRegionList(copy, length, &header));
        line = __LINE__;
    }
    // The header starts zeroed, so this is also well defined when an earlier step failed and never
    // filled it.
    const uint64_t n = fa::CapListCount(header.count);
    if (NT_SUCCESS(status)) {
        status = WdfRequestRetrieveOutputBuffer(r.request, fa::BeginSyncRegionsReplySize(n), &buffer, &length);
        line = __LINE__;
    }
    if (!NT_SUCCESS(status)) {
        if (copy != nullptr) {
            DriverFree(copy);
        }
        Finish(r, status, 0, line, kFailure);
        return;
    }

    auto* out = static_cast<uint8_t*>(buffer);
    // With buffered I/O the output can be the same memory as the input. That is harmless here
    // since the header and the regions are read from the private copy.
    std::memset(out, 0, sizeof header);
    logPrintExA(kLogNone, kLogDetl,
                "[%08llx] [Cmd::BeginSyncRegions] Processing %lu regions, dataFlags: %08llx",
                SyncId(r.device), static_cast<unsigned long>(n), SyncU(header.dataFlags));

    FilterContext* context = held.context;
    ChangeTracker* tracker = context->tracker;
    for (uint64_t i = 0; i < n; ++i) {
        const fa::SyncRegion region = fa::RegionAt(copy, i);
        uint64_t itemId = 0;
        uint64_t data = 0;
        // Written as a subtraction so that nothing can wrap. On a volume of 1000 bytes, a region
        // of size 20 at offset 2^64 - 10 would end at 10 if added up and seem to fit; here the
        // offset is compared with 980 and refused. Testing size against volumeSize first keeps the
        // subtraction from going below zero.
        const bool valid = region.size != 0 && region.size <= context->volumeSize &&
                           region.offset <= context->volumeSize - region.size;
        if (!valid) {
            logPrintExA(kLogNone, kLogWarn,
                        "[%08llx] [Cmd::BeginSyncRegions] Didn't register invalid region, offset: "
                        "0x%llx, size: %llu",
                        SyncId(r.device), SyncU(region.offset), SyncU(region.size));
        } else {
            bool untouched = false;
            bool registered;
            {
                // Held for one registration at a time and let go before logging, so a long list
                // does not keep the tracker locked throughout. Other holders may change the
                // tracker between two regions.
                SpinLockGuard guard(tracker->lock);
                registered =
                    tracker->RegisterSyncRegion(region.offset, region.size, header.dataFlags, &itemId, &untouched);
            }
            if (!registered) {
                // The reply must say 0 for a refused region, whatever the call left in itemId.
                itemId = 0;
                logPrintExA(kLogNone, kLogDetl,
                            "[%08llx] [Cmd::BeginSyncRegions] Didn't register region, offset: "
                            "0x%llx, size: %llu",
                            SyncId(r.device), SyncU(region.offset), SyncU(region.size));
            } else {
                data = untouched ? 1 : 0;
                logPrintExA(kLogNone, kLogDetl,
                            "[%08llx] [Cmd::BeginSyncRegions] Registered region, offset: 0x%llx, "
                            "size: %llu, id: "
                            "%llu, data: %08llx",
                            SyncId(r.device), SyncU(region.offset), SyncU(region.size),
                            SyncU(itemId), SyncU(data));
            }
        }
        // Refused regions get a slot too, as two zero words, so item i of the reply always belongs
        // to region i of the request.
        fa::StoreU64(out + fa::ElementOffset(sizeof header, sizeof(fa::SyncItem), i), itemId);
        fa::StoreU64(out + fa::ElementOffset(sizeof header, sizeof(fa::SyncItem), i) + 8, data);
    }
    // Of the requested flags only the kSyncItemDataIndication part is echoed back.
    fa::StoreU64(out, header.dataFlags & fa::kSyncItemDataIndication);
    fa::StoreU64(out + 8, n);
    DriverFree(copy);
    WdfRequestCompleteWithInformation(r.request, STATUS_SUCCESS, fa::BeginSyncRegionsReplySize(n));
}

void Cmd::CleanSyncRegions(const Request& r) {
    ItemIdList list;
    if (!list.Take(r, "[%08llx] [Cmd::CleanSyncRegions] Failed to process: 0x%x (:%d)")) {
        return;
    }
    ChangeTracker* tracker = list.held.context->tracker;
    bool becameClean = false;
    for (uint64_t i = 0; i < list.count; ++i) {
        const uint64_t id = list.IdAt(i);
        uint64_t offset = 0;
        uint64_t size = 0;
        bool found;
        {
            // The lookup and the cleaning share one hold of the lock, so the region cannot be
            // dropped in between and the class before and after differs only by this cleaning.
            SpinLockGuard guard(tracker->lock);
            const uint8_t before = tracker->TrafficClass();
            found = tracker->inFlight->Lookup(id, &offset, &size);
            if (found) {
                tracker->CleanRange(offset, size);
                // Remembers a change to clean made by any item. If the second of three items makes
                // the tracker clean, the third already starts clean and must not erase that.
                becameClean = becameClean ||
                              (before != vyr::win_filter::kTrafficClean &&
                               tracker->TrafficClass() == vyr::win_filter::kTrafficClean);
            }
        }
        if (found) {
            logPrintExA(kLogNone, kLogDetl,
                        "[%08llx] [Cmd::CleanSyncRegions] Cleaned item, offset: 0x%llx, size: "
                        "%llu, id: %llu",
                        SyncId(r.device), SyncU(offset), SyncU(size), SyncU(id));
        } else {
            logPrintExA(kLogNone, kLogDetl,
                        "[%08llx] [Cmd::CleanSyncRegions] Didn't clean item, id: %llu",
                        SyncId(r.device), SyncU(id));
        }
        list.Answer(i, found ? id : 0);
    }
    list.Complete(r);
    // Sent once for the whole list, after the lock is released and the request completed, so the
    // reply does not depend on it. The context is still held by list at this point.
    if (becameClean) {
        list.held.context->SendTrafficMarker();  // a failed marker shows in the ring itself
    }
}

void Cmd::DropSyncRegions(const Request& r) {
    ItemIdList list;
    if (!list.Take(r, "[%08llx] [Cmd::DropSyncRegions] Failed to process: 0x%x (:%d)")) {
        return;
    }
    ChangeTracker* tracker = list.held.context->tracker;
    for (uint64_t i = 0; i < list.count; ++i) {
        const uint64_t id = list.IdAt(i);
        {
            SpinLockGuard guard(tracker->lock);
            tracker->inFlight->Drop(id);
        }
        logPrintExA(kLogNone, kLogDetl, "[%08llx] [Cmd::CleanDropRegions] Dropped item, id: %llu",
                    SyncId(r.device), SyncU(id));
        // Answers the id itself whether or not it was registered, since no result is taken from
        // Drop.
        list.Answer(i, id);
    }
    list.Complete(r);
}

void Cmd::SendSyncItemTagsRequest(const Request& r) {
    ItemIdList list;
    if (!list.Take(r, "[%08llx] [Cmd::SendSyncItemTags] Failed to process: 0x%x (:%d)")) {
        return;
    }
    for (uint64_t i = 0; i < list.count; ++i) {
        const uint64_t id = list.IdAt(i);
        // Called without the tracker lock, because SendSyncItemTags takes that lock itself.
        list.Answer(i, SendSyncItemTags(list.held.context, id) ? id : 0);
    }
    list.Complete(r);
}

// Puts one tag packet for the item into the connection's ring. Space, packet number and tagging
// are settled under the tracker lock; the bytes are copied and committed after it is released.
// Returns false on any failure, which the caller turns into a 0 in the reply.
bool Cmd::SendSyncItemTags(FilterContext* context, uint64_t itemId) {
    ChangeTracker* tracker = context->tracker;
    IpcContext* ring = nullptr;
    // A failure here is not returned at once: the lookup below still runs, so an unknown id is
    // reported as STATUS_NOT_FOUND even without a connection.
    NTSTATUS status = context->AcquireConnection(&ring);
    int line = __LINE__;

    vyr::win_filter::IpcReservation reservation{};
    uint64_t packetNumber = 0;
    uint8_t traffic = 0;
    {
        SpinLockGuard guard(tracker->lock);
        uint64_t offset = 0;
        uint64_t size = 0;
        if (!tracker->inFlight->Lookup(itemId, &offset, &size)) {
            status = STATUS_NOT_FOUND;
            line = __LINE__;
        } else if (NT_SUCCESS(status)) {
            // Reserving and numbering under one hold of the lock keeps two concurrent calls from
            // taking ring space in one order and packet numbers in the other.
            status = ring->ring.Reserve(&reservation, fa::kTaggedPacketSize);
            line = __LINE__;
            if (NT_SUCCESS(status)) {
                // Drawn only once the space is reserved, so a full ring uses up no number and
                // leaves the item untagged.
                packetNumber = tracker->NextPacketNumber();
                tracker->TagSyncItem(offset, size);
                traffic = tracker->TrafficClass();
            }
        }
    }

    if (NT_SUCCESS(status)) {
        uint8_t packet[fa::kTaggedPacketSize];
        const fa::FilterMessageHeader header = fa::MakePacketHeader(
            fa::PacketType::SyncItemTag, fa::kTaggedPacketSize, packetNumber, static_cast<fa::TrafficClass>(traffic));
        std::memcpy(packet, &header, sizeof header);
        fa::StoreU64(packet + sizeof header, itemId);
        status = ring->ring.CopyIn(&reservation, packet, sizeof packet);
        line = __LINE__;
        if (!NT_SUCCESS(status)) {
            // Never publish a packet whose bytes did not all arrive: the reader sees the ring broken instead.
            ring->ring.MarkBroken();
        }
        // Runs after a failed copy as well, because the reservation has to be ended either way; by
        // then the ring is already marked broken.
        const NTSTATUS committed = ring->ring.Commit(&reservation);
        // Keeps the copy error, being the earlier cause, when both calls fail.
        if (NT_SUCCESS(status) && !NT_SUCCESS(committed)) {
            status = committed;
            line = __LINE__;
        }
    }
    // The reference is dropped on every path that obtained it, and only after the last use of the
    // ring.
    if (ring != nullptr) {
        ring->ref.Drop();
    }

    if (!NT_SUCCESS(status)) {
        logPrintExA(
            kLogNone, kLogDetl,
            "[%08llx] [Cmd::SendSyncItemTags] Couldn't send item tag, id: %llu, error: 0x%x (:%d)",
            SyncU(context->deviceId), SyncU(itemId), status, line);
        return false;
    }
    logPrintExA(kLogNone, kLogDetl,
                "[%08llx] [Cmd::SendSyncItemTags] Sent item tag, packet number: %llu, traffic: %d, "
                "id: %llu",
                SyncU(context->deviceId), SyncU(packetNumber), static_cast<int>(traffic),
                SyncU(itemId));
    return true;
}
