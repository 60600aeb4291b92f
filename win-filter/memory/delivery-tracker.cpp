/*
 * Remembers which blocks went out in numbered packets until those packets are confirmed, so that
 * sending can restart from an earlier number with those blocks dirty again. Each generation pairs
 * a bitmap with the highest packet number recorded for it, and release and replay are decided for
 * the generation as a whole by comparing that number. Numbering raises the current generation's
 * value, a switch rotates to the next generation, a confirmation empties the delivered ones, and a
 * restart moves the undelivered ones into the caller's dirty map, or marks everything dirty when
 * the numbers do not fit together.
 */
#include "win-filter/memory/delivery-tracker.h"

#include <new>

#include "win-filter/memory/pool-hooks.h"
#include "win-filter/memory/tracking-log.h"

namespace vyr::win_filter {

NTSTATUS DeliveryTracker::Create(uint64_t deviceId, uint64_t blocks, DeliveryTracker** tracker) {
    *tracker = nullptr;
    // Zeroed memory supplies the null map pointers and zero counters; Destroy relies on the null
    // pointers when creation stops partway.
    void* memory = PoolAllocateZeroed(sizeof(DeliveryTracker));
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* t = new (memory) DeliveryTracker;
    t->deviceId = deviceId;
    for (uint32_t i = 0; i < kDeliveryGenerations; ++i) {
        const NTSTATUS status = BlockBitmap::CreateFixed(blocks, false, &t->maps[i]);
        if (!NT_SUCCESS(status)) {
            Destroy(t);
            return status;
        }
    }
    *tracker = t;
    return STATUS_SUCCESS;
}

void DeliveryTracker::Destroy(DeliveryTracker* tracker) {
    if (tracker == nullptr) {
        return;
    }
    for (BlockBitmap* map : tracker->maps) {
        if (map != nullptr) {
            BlockBitmap::Destroy(map);
        }
    }
    PoolFree(tracker);
}

uint64_t DeliveryTracker::NextPacketNumber() {
    ++lastPacketNumber;
    // The stored highest can be ahead of the counter: after StartSending(5) with a highest of 10,
    // the next number is 6 and the highest stays 10.
    if (lastPacketNumber > highestPacketNumbers[currentMap]) {
        highestPacketNumbers[currentMap] = lastPacketNumber;
    }
    return lastPacketNumber;
}

// Rotates currentMap by one modulo 3 and empties the map it enters. From c = 0 the next map is n =
// 1; if that still holds blocks, they go to m = 2, the generation closed just before the current
// one.
void DeliveryTracker::SwitchMap() {
    const uint64_t c = currentMap;
    const uint64_t n = (c + 1) % kDeliveryGenerations;
    TrackingLog(0, kLogDetl,
                "[%08llx] [DeliveryTracker] Switching from map '%llu' (Packet '%llu', Blocks '%llu') "
                "to map '%llu' (Packet '%llu', Blocks '%llu')",
                static_cast<unsigned long long>(deviceId), static_cast<unsigned long long>(c),
                static_cast<unsigned long long>(highestPacketNumbers[c]),
                static_cast<unsigned long long>(maps[c]->setCount),
                static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(highestPacketNumbers[n]),
                static_cast<unsigned long long>(maps[n]->setCount));
    if (maps[n]->setCount != 0) {
        // Map n holds the oldest unconfirmed generation: fold it into the middle one.
        const uint64_t m = (n + 1) % kDeliveryGenerations;
        TrackingLog(0, kLogDetl,
                    "[%08llx] [DeliveryTracker] Merging map '%llu' (Packet '%llu', Blocks '%llu') "
                    "into map '%llu' (Packet '%llu', Blocks '%llu')",
                    static_cast<unsigned long long>(deviceId), static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(highestPacketNumbers[n]),
                    static_cast<unsigned long long>(maps[n]->setCount),
                    static_cast<unsigned long long>(m),
                    static_cast<unsigned long long>(highestPacketNumbers[m]),
                    static_cast<unsigned long long>(maps[m]->setCount));
        BlockBitmap::Merge(maps[m], maps[n]);
        // The merged generation may be released only once both parts are delivered, so it takes
        // the larger number: with 4 in n and 7 in m, Confirm(4) must leave the merged blocks
        // alone.
        if (highestPacketNumbers[n] > highestPacketNumbers[m]) {
            highestPacketNumbers[m] = highestPacketNumbers[n];
        }
        maps[n]->ClearAll();
        highestPacketNumbers[n] = 0;
    }
    currentMap = n;
}

void DeliveryTracker::Confirm(uint64_t packetNumber) {
    for (uint32_t i = 0; i < kDeliveryGenerations; ++i) {
        // A bitmap cannot tell which packet carried which block, so a generation is released whole
        // or not at all. With highest numbers 3, 6 and 9, Confirm(8) empties the first two and
        // keeps the third.
        if (highestPacketNumbers[i] <= packetNumber) {
            maps[i]->ClearAll();
            // Raising the number keeps a later StartSending with this packet number from finding a
            // maximum below it, which would mark everything dirty.
            highestPacketNumbers[i] = packetNumber;
        }
    }
    lastConfirmedPacketNumber = packetNumber;
}

void DeliveryTracker::StartSending(uint64_t packetNumber, BlockBitmap* dirtyMap) {
    const auto id = static_cast<unsigned long long>(deviceId);
    TrackingLog(0, kLogInfo, "[%08llx] [DeliveryTracker] Start sending from %llu", id,
                static_cast<unsigned long long>(packetNumber));
    uint64_t max = 0;
    for (uint32_t i = 0; i < kDeliveryGenerations; ++i) {
        const uint64_t highest = highestPacketNumbers[i];
        if (highest > max) {
            max = highest;
        }
        const auto blocks = static_cast<unsigned long long>(maps[i]->setCount);
        if (highest > packetNumber) {
            if (BlockBitmap::Merge(dirtyMap, maps[i])) {
                TrackingLog(0, kLogInfo,
                            "[%08llx] [DeliveryTracker] Merge delivery map with generation: %llu, "
                            "packet number: %llu, unconfirmed blocks: %llu into dirty map",
                            id, static_cast<unsigned long long>(i),
                            static_cast<unsigned long long>(highest), blocks);
            } else {
                TrackingLog(0, kLogErr,
                            "[%08llx] [DeliveryTracker] Failed to merge delivery map with "
                            "generation: %llu, packet number: %llu, unconfirmed blocks: %llu into "
                            "dirty map",
                            id, static_cast<unsigned long long>(i),
                            static_cast<unsigned long long>(highest), blocks);
                // The generation's blocks cannot be placed, so every block becomes dirty.
                dirtyMap->SetAll();
            }
        } else {
            TrackingLog(0, kLogDetl,
                        "[%08llx] [DeliveryTracker] Skip delivery map with generation: %llu, packet "
                        "number: %llu, unconfirmed blocks: %llu",
                        id, static_cast<unsigned long long>(i),
                        static_cast<unsigned long long>(highest), blocks);
        }
        // Cleared in both branches: the blocks are now in the dirty map, or their generation ended
        // at or before packetNumber.
        maps[i]->ClearAll();
    }
    // Two cases leave the maps unable to say what is missing. A packetNumber above every recorded
    // highest was never tracked here, and one below the last confirmation asks for blocks that
    // Confirm has already dropped: after Confirm(6), StartSending(5) must mark everything dirty.
    if (max < packetNumber || packetNumber < lastConfirmedPacketNumber) {
        TrackingLog(0, kLogInfo, "[%08llx] [DeliveryTracker] Resetting all maps: max: %llu, last confirmed: %llu",
                    id, static_cast<unsigned long long>(max),
                    static_cast<unsigned long long>(lastConfirmedPacketNumber));
        dirtyMap->SetAll();
        for (uint32_t i = 0; i < kDeliveryGenerations; ++i) {
            maps[i]->ClearAll();
            highestPacketNumbers[i] = 0;
        }
    }
    TrackingLog(0, kLogInfo, "[%08llx] [DeliveryTracker] Dirty blocks after merge: %llu", id,
                static_cast<unsigned long long>(dirtyMap->setCount));
    // Numbering resumes right after the restart point, so the next packet gets packetNumber + 1.
    lastPacketNumber = packetNumber;
    lastConfirmedPacketNumber = packetNumber;
}

// Returns to the state after Create while keeping the bitmaps. Unconfirmed blocks are forgotten,
// not handed to a dirty map.
void DeliveryTracker::ResetAll() {
    for (uint32_t i = 0; i < kDeliveryGenerations; ++i) {
        maps[i]->ClearAll();
        highestPacketNumbers[i] = 0;
    }
    lastPacketNumber = 0;
    lastConfirmedPacketNumber = 0;
    currentMap = 0;
}

}  // namespace vyr::win_filter
