/*
 * Maps a requested pool type to its non-executable form and allocates with it, after asserting
 * that must-succeed pool was not asked for.
 */
#include "win-filter/logging.h"

#include "win-filter/driver-assert.h"

namespace {

constexpr POOL_TYPE kPagedBit = 0x1;
constexpr POOL_TYPE kSessionBit = 0x20;
constexpr POOL_TYPE kCacheAlignedBit = 0x4;

}  // namespace

POOL_TYPE LogPoolType(POOL_TYPE type) {
    if ((type & kPagedBit) != 0) {
        return type;
    }
    POOL_TYPE base = (type & kCacheAlignedBit) != 0 ? NonPagedPoolNxCacheAligned : NonPagedPoolNx;
    // NonPagedPoolSession, which is 0x20, gives NonPagedPoolNx | 0x20.
    return base | (type & kSessionBit);
}

void* LogAllocatePool(POOL_TYPE poolType, size_t size, ULONG tag) {
    DRIVER_ASSERT(!(poolType & NonPagedPoolMustSucceed), "logging");
    return ExAllocatePoolWithTag(LogPoolType(poolType), size, tag);
}
