#pragma once
// DeliveryTracker: the blocks of packets the agent has not confirmed yet, in three generations.
//
// The current map receives the blocks of every data-carrying packet; an interval end or a sync tag
// closes the generation (SwitchMap). Confirm(P) releases the generations delivered up to P;
// StartSending(P) puts the blocks of undelivered generations back into the dirty map. Generation
// order: current c is the newest, (c + 2) mod 3 the one before, (c + 1) mod 3 the oldest.
//
// All operations run under the change tracker's lock; none allocates.
#include <cstdint>

#include "win-filter/kshim/ntstatus.h"
#include "win-filter/memory/block-bitmap.h"

namespace vyr::win_filter {

constexpr uint32_t kDeliveryGenerations = 3;

struct DeliveryTracker {
    uint64_t deviceId;
    BlockBitmap* maps[kDeliveryGenerations];
    uint64_t highestPacketNumbers[kDeliveryGenerations];
    uint64_t lastPacketNumber;       // the last number handed out
    uint64_t lastConfirmedPacketNumber;
    uint64_t currentMap;

    // Three empty fixed maps of `blocks` blocks. STATUS_INSUFFICIENT_RESOURCES when memory is short.
    static NTSTATUS Create(uint64_t deviceId, uint64_t blocks, DeliveryTracker** tracker);
    static void Destroy(DeliveryTracker* tracker);

    BlockBitmap* Current() { return maps[currentMap]; }

    // Takes the next packet number and records it as the current generation's highest.
    uint64_t NextPacketNumber();
    void SwitchMap();
    void Confirm(uint64_t packetNumber);
    void StartSending(uint64_t packetNumber, BlockBitmap* dirtyMap);
    void ResetAll();
};

}  // namespace vyr::win_filter
