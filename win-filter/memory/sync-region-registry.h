#pragma once
// SyncRegionRegistry: the writes in flight on a volume and the sync regions the agent registered.
//
// A sync region is a byte range the agent is about to read and send; any write that touches it drops
// it, so that a later clean or tag of the region fails and its blocks stay dirty. A region is never
// registered, cleaned or tagged while a write in flight touches it. Fixed tables of 32 entries; no
// allocation after creation. Every operation runs under the change tracker's lock.
#include <cstdint>

#include "win-filter/kshim/ntstatus.h"

namespace vyr::win_filter {

constexpr uint32_t kSyncRegistrySize = 32;
// Tracking id of a write that holds no slot.
constexpr int32_t kNoWriteSlot = -1;

struct ByteRange {
    uint64_t start;
    uint64_t end;  // exclusive
};

// True when a write of [writeStart, writeEnd) changes or may change bytes of [regionStart,
// regionEnd): any overlap, a write enclosing the region included, and an empty write at a position
// inside the region.
bool RangesTouch(uint64_t writeStart, uint64_t writeEnd, uint64_t regionStart, uint64_t regionEnd);

struct SyncRegionRegistry {
    uint64_t itemIds[kSyncRegistrySize];
    ByteRange regions[kSyncRegistrySize];     // same order as itemIds
    ByteRange writeSlots[kSyncRegistrySize];  // a free slot holds all ones
    uint8_t freeSlots[kSyncRegistrySize];     // stack of free slot numbers; the top is at the end
    uint64_t regionCount;
    uint64_t occupiedSlots;
    uint64_t overflowCount;  // writes in flight that hold no slot
    uint64_t lastItemId;
    uint8_t enabled;
    uint64_t replacementIndex;  // the region overwritten when all 32 are taken

    static NTSTATUS Create(SyncRegionRegistry** registry);
    static void Destroy(SyncRegionRegistry* registry);

    void Init();
    void Enable() { enabled = 1; }
    // Stops registration and forgets the regions; writes in flight keep their slots.
    void Disable();
    bool IsEnabled() const { return enabled != 0; }

    // Registers a write in flight; returns its slot, or kNoWriteSlot when none is free or the registry
    // is disabled (the write then counts as an overflow until it ends).
    int32_t BeginWrite(uint64_t offset, uint64_t size);
    // Ends a write started with BeginWrite. When `dropTouched` (the write completed), every region it
    // touched is dropped.
    void EndWrite(uint64_t offset, uint64_t size, bool dropTouched, int32_t slot);
    // Registers [offset, offset + size); returns the new item id, or 0 when disabled or when a write
    // in flight touches the range. The 33rd registration overwrites an older region.
    uint64_t Register(uint64_t offset, uint64_t size);
    // Finds a registered item. A region that a write in flight touches is dropped and not found.
    bool Lookup(uint64_t itemId, uint64_t* offset, uint64_t* size);
    // Forgets an item; unknown ids are ignored.
    void Drop(uint64_t itemId);

    void RemoveAt(uint64_t index);
    void DropTouched(uint64_t start, uint64_t end);
    bool ConflictsWithWrites(uint64_t start, uint64_t end) const;
};

}  // namespace vyr::win_filter
