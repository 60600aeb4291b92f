#pragma once
// ChangeTracker: per volume, which blocks differ from what the agent has.
//
// Holds the dirty map, the map of blocks ever written, the byte ranges inside dirty blocks that the
// agent already synchronised (partial-clean list), the registry of writes in flight and sync
// regions, the attached delivery tracker and the counters behind the metrics. Byte ranges become
// block ranges by outward rounding; precision is only ever lost towards more dirty blocks.
//
// Locking: every member function except Create, Destroy and ChangeBlockSize requires `lock` to be
// held by the caller (lock order: tracker lock, then ring lock). Nothing here allocates under the
// lock. Tracking is active between AttachDeliveryTracker and Deactivate.
#include <cstdint>

#include "win-filter/kshim/ntstatus.h"
#include "win-filter/memory/block-bitmap.h"
#include "win-filter/memory/delivery-tracker.h"
#include "win-filter/memory/range-list.h"
#include "win-filter/memory/spin-lock.h"
#include "win-filter/memory/sync-region-registry.h"

namespace vyr::win_filter {

// Block shifts the tracker accepts: blocks of 512 bytes to 2^31 bytes (a block size must fit in 32
// bits).
constexpr uint8_t kMinBlockShift = 9;
constexpr uint8_t kMaxBlockShift = 31;
// Tracking id of a write that holds no slot in the registry of writes in flight.
constexpr uint32_t kUntrackedWrite = 0xFFFFFFFF;

// Traffic classes carried by packets.
constexpr uint8_t kTrafficDirty = 1;
constexpr uint8_t kTrafficClean = 2;

struct ChangeTracker {
    uint64_t deviceId;
    SpinLock lock;
    uint8_t blockShift;
    uint64_t volumeSize;  // bytes; 0 while unknown
    uint8_t persistentStatePending;
    SyncRegionRegistry* inFlight;
    RangeList partialClean;  // byte ranges, at most 256
    BlockBitmap* dirtyMap;
    BlockBitmap* writtenMap;
    DeliveryTracker* delivery;  // null while not active
    uint8_t activeStateValid;
    uint64_t trafficTransitions;
    // Write data sent as transaction packets (zero transactions count their length) and the
    // number of those packets, since tracking started.
    uint64_t transactionBytes;
    uint64_t transactionCount;
    // Bumped by every AttachDeliveryTracker, which restarts the counters above.
    uint64_t activation;

    // A tracker with growable maps. STATUS_INVALID_PARAMETER for a shift outside [9, 31],
    // STATUS_INSUFFICIENT_RESOURCES when memory is short (nothing is left allocated).
    static NTSTATUS Create(uint64_t deviceId, uint8_t blockShift, ChangeTracker** tracker);
    static void Destroy(ChangeTracker* tracker);

    uint64_t BlockSize() const { return uint64_t{1} << blockShift; }
    bool IsTracking() const { return delivery != nullptr && inFlight->IsEnabled(); }
    uint8_t TrafficClass() const { return dirtyMap->setCount != 0 ? kTrafficDirty : kTrafficClean; }

    // Geometry. SetVolumeSize fixes both maps at ceil(size / block size) blocks; blocks it adds are
    // set when the active state is not valid. STATUS_INVALID_PARAMETER when the volume is too
    // large.
    NTSTATUS SetVolumeSize(uint64_t size);
    // Takes the lock itself; must be called without it. Rebuilds both maps at the new block size.
    NTSTATUS ChangeBlockSize(uint8_t newShift);
    void AttachDeliveryTracker(DeliveryTracker* tracker);
    void Deactivate();
    void Reset();

    // Write road.
    uint32_t RegisterWrite(uint64_t offset, uint64_t length);
    void CancelWrite(uint64_t offset, uint64_t length, uint32_t id);
    void FinishWrite(uint64_t offset, uint64_t length, bool markDirty, uint32_t id);
    bool IsCoveredByDirty(uint64_t offset, uint64_t length) const;
    void MarkInFlight(uint64_t offset, uint64_t length);
    uint64_t NextPacketNumber();
    // Counts a packet reserved in the ring; returns the activation it was counted in. A packet
    // whose commit fails is taken back only in that same activation: after a re-activation the
    // counters started again from zero and never held it.
    uint64_t CountTransaction(uint64_t length);
    void UncountTransaction(uint64_t length, uint64_t countedIn);
    bool IsActiveStateValid() const { return activeStateValid != 0; }
    void InvalidateActiveState();

    // Agent requests and persistence.
    void StartSending(uint64_t packetNumber);
    void CleanRange(uint64_t offset, uint64_t length);
    void TagSyncItem(uint64_t offset, uint64_t length);
    // Registers a sync region; *untouched is true when flag bit 0 is set and no block of the region
    // was ever written. False when the registry refuses the region.
    bool RegisterSyncRegion(uint64_t offset, uint64_t size, uint64_t flags, uint64_t* itemId,
                            bool* untouched);
    // The next dirty byte range at or after `from`, never beyond the volume size nor inside a
    // partially cleaned range.
    bool GetNextDirtyRegion(uint64_t from, uint64_t* offset, uint64_t* length) const;
    void InvalidateState();
    void InvalidatePersistentState();

private:
    void CountTransition(uint8_t before);
    void BlockRange(uint64_t offset, uint64_t length, uint64_t* first, uint64_t* count) const;
};

}  // namespace vyr::win_filter
