/*
 * Keeps the record of which blocks of a volume still have to reach the agent. RegisterWrite opens
 * a write in the registry and FinishWrite or CancelWrite closes it; a finished write marks the
 * written map and, on request, the dirty map. GetNextDirtyRegion reads out what is left,
 * CleanRange and TagSyncItem take blocks off, and StartSending puts undelivered ones back. The
 * delivery calls do nothing until AttachDeliveryTracker has run, and blocks are cleared only once
 * SetVolumeSize has fixed the maps.
 */
#include "win-filter/memory/change-tracker.h"

#include <new>

#include "win-filter/memory/pool-hooks.h"
#include "win-filter/memory/tracking-log.h"

namespace vyr::win_filter {
namespace {

using ull = unsigned long long;

// Step numbers in the failure lines, fixed across versions: support matches them.
constexpr int kStepCreateRegistry = 18;
constexpr int kStepCreateDirtyMap = 21;
constexpr int kStepCreateWrittenMap = 24;
constexpr int kStepAllocateTracker = 33;
constexpr int kStepNoVolumeSize = 100;
constexpr int kStepCreateNewDirtyMap = 106;
constexpr int kStepCreateNewWrittenMap = 109;
constexpr int kStepSizeChanged = 116;

uint64_t Lesser(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

// Ranges may run up to the top of the 64-bit space; clamping keeps an end from wrapping round to a
// small number and making the range look empty.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

uint64_t SaturatingShiftLeft(uint64_t value, uint8_t shift) {
    return value > (UINT64_MAX >> shift) ? UINT64_MAX : value << shift;
}

// Rounds up without adding the mask first, so a byte count close to UINT64_MAX cannot wrap. With
// shift 12, 4096 bytes give 1 block and 4097 give 2.
uint64_t BlocksFor(uint64_t bytes, uint8_t shift) {
    const uint64_t mask = (uint64_t{1} << shift) - 1;
    return (bytes >> shift) + ((bytes & mask) != 0 ? 1 : 0);
}

// Undoes the mapping of RegisterWrite: an id outside the registry table, such as kUntrackedWrite,
// becomes kNoWriteSlot, so EndWrite is still called for writes that got no slot.
int32_t SlotOf(uint32_t id) {
    return id < kSyncRegistrySize ? static_cast<int32_t>(id) : kNoWriteSlot;
}

// Copies every set run of `from` (blocks of 2^fromShift bytes) into `to` (blocks of 2^toShift
// bytes), converting through byte ranges with outward rounding.
void CopyRuns(const BlockBitmap* from, uint8_t fromShift, BlockBitmap* to, uint8_t toShift) {
    uint64_t block = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    while (from->FindNextSetRun(block, &start, &length)) {
        const uint64_t byteStart = SaturatingShiftLeft(start, fromShift);
        const uint64_t byteEnd = SaturatingShiftLeft(start + length, fromShift);
        // Going from shift 12 to shift 14, the run of blocks 3 and 4 is bytes 12288 to 20480. The
        // start rounds down to block 0 and the end up to 2 blocks, so blocks 0 and 1 are set
        // although only part of each was.
        const uint64_t first = byteStart >> toShift;
        to->SetRange(first, BlocksFor(byteEnd, toShift) - first);
        block = start + length;
    }
}

}  // namespace

NTSTATUS ChangeTracker::Create(uint64_t deviceId, uint8_t blockShift, ChangeTracker** tracker) {
    *tracker = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    int line = 0;
    SyncRegionRegistry* registry = nullptr;
    BlockBitmap* dirty = nullptr;
    BlockBitmap* written = nullptr;
    void* memory = nullptr;
    // Each branch runs only if the ones before it succeeded, so the first failure fixes both
    // status and line. The tracker's own memory comes last and therefore never needs freeing on
    // the failure path.
    if (blockShift < kMinBlockShift || blockShift > kMaxBlockShift) {
        status = STATUS_INVALID_PARAMETER;
        line = __LINE__;
    } else if (status = SyncRegionRegistry::Create(&registry); !NT_SUCCESS(status)) {
        line = kStepCreateRegistry;
    } else if (status = BlockBitmap::CreateGrowable(false, &dirty); !NT_SUCCESS(status)) {
        line = kStepCreateDirtyMap;
    } else if (status = BlockBitmap::CreateGrowable(false, &written); !NT_SUCCESS(status)) {
        line = kStepCreateWrittenMap;
    } else if (memory = PoolAllocateZeroed(sizeof(ChangeTracker)); memory == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        line = kStepAllocateTracker;
    }
    if (!NT_SUCCESS(status)) {
        TrackingLog(0, kLogErr,
                    "[%08llx] [ChangeTracker] Failed to initialize change tracker: 0x%x (:%d)",
                    static_cast<ull>(deviceId), static_cast<unsigned>(status), line);
        // Objects the chain never reached are still null here, so this path depends on the Destroy
        // functions accepting null.
        BlockBitmap::Destroy(written);
        BlockBitmap::Destroy(dirty);
        SyncRegionRegistry::Destroy(registry);
        return status;
    }
    auto* t = new (memory) ChangeTracker;
    t->deviceId = deviceId;
    t->blockShift = blockShift;
    t->volumeSize = 0;
    // Starts as pending, so the first InvalidatePersistentState logs its line and later ones stay
    // quiet.
    t->persistentStatePending = 1;
    t->inFlight = registry;
    t->partialClean.Clear();
    t->dirtyMap = dirty;
    t->writtenMap = written;
    t->delivery = nullptr;
    t->activeStateValid = 1;
    t->trafficTransitions = 0;
    t->transactionBytes = 0;
    t->transactionCount = 0;
    t->activation = 0;
    *tracker = t;
    return STATUS_SUCCESS;
}

// Frees the maps and the registry, which the tracker owns. The delivery tracker is not freed:
// whoever passed it to AttachDeliveryTracker keeps ownership.
void ChangeTracker::Destroy(ChangeTracker* tracker) {
    if (tracker == nullptr) {
        return;
    }
    BlockBitmap::Destroy(tracker->writtenMap);
    BlockBitmap::Destroy(tracker->dirtyMap);
    SyncRegionRegistry::Destroy(tracker->inFlight);
    PoolFree(tracker);
}

void ChangeTracker::BlockRange(uint64_t offset, uint64_t length, uint64_t* first,
                               uint64_t* count) const {
    *first = offset >> blockShift;
    *count = BlocksFor(SaturatingAdd(offset, length), blockShift) - *first;
}

// Takes the traffic class sampled before a change and counts one transition if the class now
// differs. The sample must be taken before the maps are touched, or the two values would always
// match.
void ChangeTracker::CountTransition(uint8_t before) {
    if (TrafficClass() != before) {
        ++trafficTransitions;
    }
}

// The block count is checked before anything is stored, so a refused size leaves the tracker as it
// was. A size of 10000 bytes with shift 12 gives 3 blocks, the last one only partly inside the
// volume.
NTSTATUS ChangeTracker::SetVolumeSize(uint64_t size) {
    const uint64_t blocks = BlocksFor(size, blockShift);
    if (blocks > kBitmapMaxBlocks) {
        return STATUS_INVALID_PARAMETER;
    }
    volumeSize = size;
    // While the active state is invalid, changes may have gone unrecorded, so added blocks start
    // as set rather than as clean.
    const bool fill = activeStateValid == 0;
    dirtyMap->Resize(blocks, fill);
    writtenMap->Resize(blocks, fill);
    return STATUS_SUCCESS;
}

// Allocates the new maps with the lock released, then takes it again to copy and swap. On failure
// the old maps and shift stay in use. The partial-clean list needs no conversion, as it holds byte
// ranges rather than blocks.
NTSTATUS ChangeTracker::ChangeBlockSize(uint8_t newShift) {
    lock.Acquire();
    const uint64_t size = volumeSize;
    const uint8_t oldShift = blockShift;
    lock.Release();
    if (newShift == oldShift) {
        return STATUS_SUCCESS;
    }
    // This is logged before newShift is validated. Shifting a 64-bit value by 64 or more is
    // undefined, so such a shift is printed as 0.
    TrackingLog(0, kLogInfo, "[%08llx] [ChangeTracker] Changing block size from %llu to %llu",
                static_cast<ull>(deviceId), static_cast<ull>(uint64_t{1} << oldShift),
                newShift < 64 ? static_cast<ull>(uint64_t{1} << newShift) : 0ull);
    NTSTATUS status = STATUS_SUCCESS;
    int line = 0;
    BlockBitmap* dirty = nullptr;
    BlockBitmap* written = nullptr;
    if (newShift < kMinBlockShift || newShift > kMaxBlockShift) {
        status = STATUS_INVALID_PARAMETER;
        line = __LINE__;
    } else if (size == 0) {
        status = STATUS_INVALID_PARAMETER;
        line = kStepNoVolumeSize;
    } else if (status = BlockBitmap::CreateFixed(BlocksFor(size, newShift), false, &dirty);
               !NT_SUCCESS(status)) {
        line = kStepCreateNewDirtyMap;
    } else if (status = BlockBitmap::CreateFixed(BlocksFor(size, newShift), false, &written);
               !NT_SUCCESS(status)) {
        line = kStepCreateNewWrittenMap;
    } else {
        lock.Acquire();
        // The new maps were sized from the value read under the first lock. If the volume was
        // resized in between they no longer fit, and the call gives up instead of copying.
        if (volumeSize != size) {
            lock.Release();
            status = STATUS_MEDIA_CHANGED;
            line = kStepSizeChanged;
        } else {
            CopyRuns(dirtyMap, blockShift, dirty, newShift);
            CopyRuns(writtenMap, blockShift, written, newShift);
            BlockBitmap* oldDirty = dirtyMap;
            BlockBitmap* oldWritten = writtenMap;
            dirtyMap = dirty;
            writtenMap = written;
            blockShift = newShift;
            lock.Release();
            // The old maps are freed after the lock is released; by then no member points to them.
            BlockBitmap::Destroy(oldDirty);
            BlockBitmap::Destroy(oldWritten);
            return STATUS_SUCCESS;
        }
    }
    TrackingLog(0, kLogErr, "[%08llx] [ChangeTracker] Failed to change block size: 0x%x (:%d)",
                static_cast<ull>(deviceId), static_cast<unsigned>(status), line);
    BlockBitmap::Destroy(written);
    BlockBitmap::Destroy(dirty);
    return status;
}

void ChangeTracker::AttachDeliveryTracker(DeliveryTracker* tracker) {
    inFlight->Enable();
    activeStateValid = 1;
    trafficTransitions = 0;
    transactionBytes = 0;
    transactionCount = 0;
    // Makes values handed out earlier by CountTransaction stale, so a late UncountTransaction
    // cannot touch the counters just set to zero.
    ++activation;
    partialClean.Clear();
    delivery = tracker;
}

uint64_t ChangeTracker::CountTransaction(uint64_t length) {
    transactionBytes += length;
    ++transactionCount;
    return activation;
}

void ChangeTracker::UncountTransaction(uint64_t length, uint64_t countedIn) {
    // Without this check, a packet counted in activation 3 and taken back in activation 4 would
    // subtract from counters that never held it, and the unsigned values could wrap below zero.
    if (countedIn != activation) {
        return;
    }
    transactionBytes -= length;
    --transactionCount;
}

void ChangeTracker::Deactivate() {
    if (!IsTracking()) {
        return;
    }
    InvalidatePersistentState();
    inFlight->Disable();
    partialClean.Clear();
    // With an invalid active state the maps cannot be relied on to hold every change, so both are
    // filled. The full written map also stops RegisterSyncRegion from reporting a region as
    // untouched.
    if (activeStateValid == 0) {
        dirtyMap->SetAll();
        writtenMap->SetAll();
    }
    delivery = nullptr;
}

// Forgets the geometry but not the tracking state. Until SetVolumeSize runs again,
// GetNextDirtyRegion finds nothing, because it clamps to a volume size of 0.
void ChangeTracker::Reset() {
    volumeSize = 0;
    dirtyMap->MakeGrowable();
    writtenMap->MakeGrowable();
}

uint32_t ChangeTracker::RegisterWrite(uint64_t offset, uint64_t length) {
    const int32_t slot = inFlight->BeginWrite(offset, length);
    return slot < 0 ? kUntrackedWrite : static_cast<uint32_t>(slot);
}

void ChangeTracker::CancelWrite(uint64_t offset, uint64_t length, uint32_t id) {
    inFlight->EndWrite(offset, length, false, SlotOf(id));
}

// The written map is marked even when markDirty is false, since RegisterSyncRegion asks whether a
// block was ever written, not whether it is still dirty.
void ChangeTracker::FinishWrite(uint64_t offset, uint64_t length, bool markDirty, uint32_t id) {
    inFlight->EndWrite(offset, length, true, SlotOf(id));
    uint64_t first = 0;
    uint64_t count = 0;
    BlockRange(offset, length, &first, &count);
    writtenMap->SetRange(first, count);
    if (markDirty) {
        const uint8_t before = TrafficClass();
        dirtyMap->SetRange(first, count);
        // The written bytes are no longer synchronised: a partial-clean entry over them would let a
        // later clean complete the block and lose this write.
        partialClean.Remove(offset, length, nullptr);
        CountTransition(before);
    }
}

bool ChangeTracker::IsCoveredByDirty(uint64_t offset, uint64_t length) const {
    if (dirtyMap->setCount == 0) {
        return false;
    }
    uint64_t first = 0;
    uint64_t count = 0;
    BlockRange(offset, length, &first, &count);
    if (!dirtyMap->AllSet(first, count)) {
        return false;
    }
    // Bytes in the partial-clean list count as synchronised although their block is dirty. A range
    // that overlaps such an entry is therefore not covered, and a new write there still has to be
    // recorded.
    const uint32_t i = partialClean.LowerBound(offset);
    return i == partialClean.count ||
           partialClean.entries[i].start() >= SaturatingAdd(offset, length);
}

// Records the blocks in the current delivery generation, from which StartSending can make them
// dirty again if their packet never arrived.
void ChangeTracker::MarkInFlight(uint64_t offset, uint64_t length) {
    if (!IsTracking()) {
        return;
    }
    uint64_t first = 0;
    uint64_t count = 0;
    BlockRange(offset, length, &first, &count);
    delivery->Current()->SetRange(first, count);
}

uint64_t ChangeTracker::NextPacketNumber() {
    return IsTracking() ? delivery->NextPacketNumber() : 0;
}

// Leaves the maps alone for now. The cleared flag takes effect later, when SetVolumeSize adds
// blocks or Deactivate fills both maps.
void ChangeTracker::InvalidateActiveState() {
    if (IsTracking() && activeStateValid != 0) {
        TrackingLog(0, kLogWarn, "[%08llx] [ChangeTracker] Invalidating active state!",
                    static_cast<ull>(deviceId));
        InvalidatePersistentState();
        activeStateValid = 0;
    }
}

void ChangeTracker::InvalidatePersistentState() {
    if (persistentStatePending != 0) {
        TrackingLog(0, kLogInfo, "[%08llx] [ChangeTracker] Invalidating persistent state!",
                    static_cast<ull>(deviceId));
    }
    persistentStatePending = 0;
}

void ChangeTracker::InvalidateState() {
    if (persistentStatePending != 0 || dirtyMap->setCount < dirtyMap->fixedBlockCount) {
        TrackingLog(0, kLogInfo, "[%08llx] [ChangeTracker] Invalidating state!",
                    static_cast<ull>(deviceId));
    }
    InvalidatePersistentState();
    // Tests the pointer rather than IsTracking, so generations are reset even if the registry is
    // disabled. Every block becomes dirty below, so there is nothing left to return from them.
    if (delivery != nullptr) {
        delivery->ResetAll();
    }
    const uint8_t before = TrafficClass();
    partialClean.Clear();
    dirtyMap->SetAll();
    CountTransition(before);
}

void ChangeTracker::StartSending(uint64_t packetNumber) {
    if (!IsTracking()) {
        return;
    }
    const uint8_t before = TrafficClass();
    delivery->StartSending(packetNumber, dirtyMap);
    // Returned blocks have to be sent whole. A partial-clean entry left over them would make
    // GetNextDirtyRegion skip bytes the agent never received.
    partialClean.Clear();
    CountTransition(before);
}

// Clears blocks lying wholly inside the range and collects partial pieces at either end until they
// cover their block. With 4096-byte blocks, cleaning bytes 1000 to 9000 of a larger volume clears
// block 1 and lists 1000 to 4096 and 8192 to 9000. If 0 to 1000 is cleaned later, block 0 is
// complete and is cleared too.
void ChangeTracker::CleanRange(uint64_t offset, uint64_t length) {
    if (length == 0) {
        return;
    }
    const uint64_t bs = BlockSize();
    const uint64_t mask = bs - 1;
    uint64_t end = SaturatingAdd(offset, length);
    if (end >= volumeSize) {
        // The volume's last block counts whole.
        end = SaturatingAdd(end, mask) & ~mask;
    }
    const uint8_t before = TrafficClass();
    uint64_t clearFirst = BlocksFor(offset, blockShift);  // first block entirely inside
    uint64_t clearEnd = end >> blockShift;                // end of the blocks entirely inside
    const uint64_t headBlockStart = offset & ~mask;
    if ((offset & mask) != 0 && end <= headBlockStart + bs) {
        // The whole range lies inside one block.
        partialClean.Add(offset, end - offset, nullptr);
        if (partialClean.RemoveIfCovered(headBlockStart, bs, nullptr)) {
            clearFirst = headBlockStart >> blockShift;
            clearEnd = clearFirst + 1;
        } else {
            // Makes the clear range empty, as the block still has bytes that are not synchronised.
            clearEnd = clearFirst;
        }
    } else {
        if ((offset & mask) != 0) {
            partialClean.Add(offset, headBlockStart + bs - offset, nullptr);
            if (partialClean.RemoveIfCovered(headBlockStart, bs, nullptr)) {
                clearFirst = headBlockStart >> blockShift;
            }
        }
        if ((end & mask) != 0) {
            const uint64_t tailBlockStart = end & ~mask;
            partialClean.Add(tailBlockStart, end - tailBlockStart, nullptr);
            if (partialClean.RemoveIfCovered(tailBlockStart, bs, nullptr)) {
                clearEnd = (tailBlockStart >> blockShift) + 1;
            }
        }
        const uint64_t wholeStart = (offset + mask) & ~mask;
        const uint64_t wholeEnd = end & ~mask;
        if (wholeEnd > wholeStart) {
            // Blocks cleaned whole need no partial entries any more; stale ones could let a later
            // partial clean complete a block that was written again.
            partialClean.Remove(wholeStart, wholeEnd - wholeStart, nullptr);
        }
    }
    if (dirtyMap->IsFixed() && clearEnd > clearFirst) {
        dirtyMap->ClearRange(clearFirst, clearEnd - clearFirst);
    }
    CountTransition(before);
}

void ChangeTracker::TagSyncItem(uint64_t offset, uint64_t length) {
    if (!IsTracking()) {
        return;
    }
    uint64_t first = 0;
    uint64_t count = 0;
    BlockRange(offset, length, &first, &count);
    // Recorded as in flight in whole blocks before being cleaned by bytes, so losing the item
    // makes at least its full range dirty again.
    delivery->Current()->SetRange(first, count);
    CleanRange(offset, length);
}

bool ChangeTracker::RegisterSyncRegion(uint64_t offset, uint64_t size, uint64_t flags,
                                       uint64_t* itemId, bool* untouched) {
    // An id of 0 means refusal, and both outputs are then left unwritten.
    const uint64_t id = inFlight->Register(offset, size);
    if (id == 0) {
        return false;
    }
    *itemId = id;
    *untouched = false;
    if ((flags & 1) != 0) {
        uint64_t first = 0;
        uint64_t count = 0;
        BlockRange(offset, size, &first, &count);
        *untouched = !writtenMap->AnySet(first, count);
    }
    return true;
}

// Walks the dirty runs and cuts out partial-clean bytes. With 4096-byte blocks, block 1 dirty and
// bytes 4096 to 5000 already clean, a search from 0 returns offset 5000 and length 3192.
bool ChangeTracker::GetNextDirtyRegion(uint64_t from, uint64_t* offset, uint64_t* length) const {
    for (;;) {
        uint64_t runStart = 0;
        uint64_t runLength = 0;
        if (!dirtyMap->FindNextSetRun(from >> blockShift, &runStart, &runLength)) {
            return false;
        }
        const uint64_t runStartBytes =
            Lesser(SaturatingShiftLeft(runStart, blockShift), volumeSize);
        const uint64_t runEndBytes =
            Lesser(SaturatingShiftLeft(runStart + runLength, blockShift), volumeSize);
        // The block search rounds `from` down, so a run may begin before it; bytes already passed
        // must not be returned again.
        uint64_t start = from > runStartBytes ? from : runStartBytes;
        uint32_t i = partialClean.LowerBound(start);
        if (i < partialClean.count && partialClean.entries[i].start() <= start) {
            start = partialClean.entries[i].end;
            ++i;
        }
        if (start >= volumeSize) {
            return false;
        }
        uint64_t end = runEndBytes;
        // Stops at the next synchronised entry; a caller that continues from the end of the
        // returned range then skips over it.
        if (i < partialClean.count) {
            end = Lesser(end, partialClean.entries[i].start());
        }
        if (start < end) {
            *offset = start;
            *length = end - start;
            return true;
        }
        // The run's remaining bytes are all synchronised; search on from there. `start` is at or
        // beyond the run's end here, so the search always advances.
        from = start;
    }
}

}  // namespace vyr::win_filter
