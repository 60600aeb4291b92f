/*
 * Keeps two tables that are checked against each other: the writes in flight and the regions
 * registered for reading. A write enters through BeginWrite and leaves through EndWrite with the
 * slot it was given, while Register and Lookup consult the write table before they hand out a
 * region. A write without a slot has no known range, so one such write blocks registration and
 * lookup until it ends. Regions stay packed at the front of their arrays, and entries past
 * regionCount are stale.
 */
#include "win-filter/memory/sync-region-registry.h"

#include <cstring>
#include <new>

#include "win-filter/memory/pool-hooks.h"

namespace vyr::win_filter {

// Half-open ranges that only meet do not touch: a write of [0, 10) leaves region [10, 20) alone.
// The endpoint form adds empty writes on an edge, so [10, 10) touches both [0, 10) and [10, 20).
bool RangesTouch(uint64_t writeStart, uint64_t writeEnd, uint64_t regionStart, uint64_t regionEnd) {
    if (writeStart < regionEnd && regionStart < writeEnd) {
        return true;
    }
    // The endpoint form: a write starting or ending inside the region, empty writes included.
    return (writeStart >= regionStart && writeStart < regionEnd) ||
           (writeEnd > regionStart && writeEnd <= regionEnd);
}

NTSTATUS SyncRegionRegistry::Create(SyncRegionRegistry** registry) {
    *registry = nullptr;
    void* memory = PoolAllocateZeroed(sizeof(SyncRegionRegistry));
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* r = new (memory) SyncRegionRegistry;
    r->Init();
    *registry = r;
    return STATUS_SUCCESS;
}

void SyncRegionRegistry::Destroy(SyncRegionRegistry* registry) { PoolFree(registry); }

void SyncRegionRegistry::Init() {
    regionCount = 0;
    occupiedSlots = 0;
    overflowCount = 0;
    lastItemId = 0;
    replacementIndex = 0;
    enabled = 0;
    // All ones in every byte makes start and end both UINT64_MAX, the mark that
    // ConflictsWithWrites and EndWrite read as a free slot.
    std::memset(writeSlots, 0xFF, sizeof writeSlots);
    for (uint32_t i = 0; i < kSyncRegistrySize; ++i) {
        // Slot 0 sits at the top of the stack, so it is taken first.
        freeSlots[i] = static_cast<uint8_t>(kSyncRegistrySize - 1 - i);
    }
}

void SyncRegionRegistry::Disable() {
    if (enabled != 0) {
        enabled = 0;
        regionCount = 0;
    }
}

int32_t SyncRegionRegistry::BeginWrite(uint64_t offset, uint64_t size) {
    if (occupiedSlots < kSyncRegistrySize && enabled != 0) {
        // With nothing occupied this reads index 31, which Init filled with slot 0. EndWrite puts
        // a released slot back at the index that the next call reads.
        const uint8_t slot = freeSlots[kSyncRegistrySize - 1 - occupiedSlots];
        ++occupiedSlots;
        // The end saturates instead of wrapping, since a wrapped end would lie below the start and
        // hide conflicts.
        const uint64_t end = size > UINT64_MAX - offset ? UINT64_MAX : offset + size;
        writeSlots[slot] = ByteRange{offset, end};
        return slot;
    }
    ++overflowCount;
    return kNoWriteSlot;
}

void SyncRegionRegistry::EndWrite(uint64_t offset, uint64_t size, bool dropTouched, int32_t slot) {
    // A slot already released has start UINT64_MAX, so ending it twice does not push it onto the
    // stack twice.
    if (slot >= 0 && static_cast<uint32_t>(slot) < kSyncRegistrySize &&
        writeSlots[slot].start != UINT64_MAX && occupiedSlots > 0) {
        writeSlots[slot] = ByteRange{UINT64_MAX, UINT64_MAX};
        freeSlots[kSyncRegistrySize - occupiedSlots] = static_cast<uint8_t>(slot);
        --occupiedSlots;
    } else if (slot == kNoWriteSlot && overflowCount > 0) {
        --overflowCount;
    }
    // The range comes from the arguments, so writes that overflowed drop regions too.
    if (dropTouched) {
        const uint64_t end = size > UINT64_MAX - offset ? UINT64_MAX : offset + size;
        DropTouched(offset, end);
    }
}

void SyncRegionRegistry::RemoveAt(uint64_t index) {
    --regionCount;
    for (uint64_t i = index; i < regionCount; ++i) {
        itemIds[i] = itemIds[i + 1];
        regions[i] = regions[i + 1];
    }
}

void SyncRegionRegistry::DropTouched(uint64_t start, uint64_t end) {
    // The index stays put after a removal because the next region has moved into it.
    for (uint64_t i = 0; i < regionCount;) {
        if (RangesTouch(start, end, regions[i].start, regions[i].end)) {
            RemoveAt(i);
        } else {
            ++i;
        }
    }
}

bool SyncRegionRegistry::ConflictsWithWrites(uint64_t start, uint64_t end) const {
    if (overflowCount != 0) {
        return true;  // a write whose range is unknown is in flight
    }
    if (occupiedSlots == 0) {
        return false;
    }
    for (uint32_t i = 0; i < kSyncRegistrySize; ++i) {
        const ByteRange& w = writeSlots[i];
        if (w.start == UINT64_MAX && w.end == UINT64_MAX) {
            continue;
        }
        if (RangesTouch(w.start, w.end, start, end)) {
            return true;
        }
    }
    return false;
}

uint64_t SyncRegionRegistry::Register(uint64_t offset, uint64_t size) {
    const uint64_t end = size > UINT64_MAX - offset ? UINT64_MAX : offset + size;
    if (enabled == 0 || ConflictsWithWrites(offset, end)) {
        return 0;
    }
    uint64_t id = lastItemId + 1;
    // Id 0 means failure to callers, so the counter skips it on wrapping.
    if (id == 0) {
        id = 1;
    }
    lastItemId = id;
    uint64_t index;
    if (regionCount < kSyncRegistrySize) {
        index = regionCount++;
    } else {
        // A full table is overwritten in turn: index 31 leaves replacementIndex at 32, which the
        // next call takes as 0.
        index = replacementIndex < kSyncRegistrySize ? replacementIndex : 0;
        replacementIndex = index + 1;
    }
    itemIds[index] = id;
    regions[index] = ByteRange{offset, end};
    return id;
}

bool SyncRegionRegistry::Lookup(uint64_t itemId, uint64_t* offset, uint64_t* size) {
    for (uint64_t i = 0; i < regionCount; ++i) {
        if (itemIds[i] != itemId) {
            continue;
        }
        if (ConflictsWithWrites(regions[i].start, regions[i].end)) {
            RemoveAt(i);
            return false;
        }
        *offset = regions[i].start;
        *size = regions[i].end - regions[i].start;
        return true;
    }
    return false;
}

void SyncRegionRegistry::Drop(uint64_t itemId) {
    for (uint64_t i = 0; i < regionCount; ++i) {
        if (itemIds[i] == itemId) {
            RemoveAt(i);
            return;
        }
    }
}

}  // namespace vyr::win_filter
