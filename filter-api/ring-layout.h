#pragma once
// Memory layout of the ring shared between the driver and the agent.
//
// Offset 0 holds the u32 unread byte count; bytes 4 to 127 are reserved (zero); the data area, a
// circular byte buffer of `capacity` bytes, starts at offset 128. The mapping is capacity + 128 rounded
// up to a whole number of 4096-byte pages. A count above the capacity means the ring is broken.
#include <cstdint>

namespace vyr::filter_api {

constexpr uint64_t kRingProtocolVersion = 3;
constexpr uint64_t kRingHeaderOffset = 0;
constexpr uint64_t kRingDataOffset = 128;
constexpr uint64_t kRingPageSize = 4096;
// Capacities must be strictly below this value (the count is 32 bits and this value means broken).
constexpr uint64_t kRingCapacityLimit = 0xFFFFFFFF;
// The count the driver stores when it breaks the ring.
constexpr uint32_t kRingBrokenCount = 0xFFFFFFFF;

constexpr bool IsValidRingCapacity(uint64_t capacity) { return capacity < kRingCapacityLimit; }

// Size of the whole mapping for a valid capacity (no overflow: the capacity is below 2^32).
constexpr uint64_t RingMappingSize(uint64_t capacity) {
    return (capacity + kRingDataOffset + kRingPageSize - 1) & ~(kRingPageSize - 1);
}

static_assert(RingMappingSize(3968) == 4096);
static_assert(RingMappingSize(3969) == 8192);
static_assert(RingMappingSize(0xFFFFFFFE) == 4294971392ull);

}  // namespace vyr::filter_api
