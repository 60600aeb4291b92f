#pragma once
// Request and reply records of the driver's control requests, and their checks.
//
// Every check takes the buffer and its length as received, reads only inside it, and returns a
// FilterMessageStatus: the driver completes a failed request with the mapped NTSTATUS, the clients use
// the same codes for the driver's replies. All size arithmetic is overflow-safe: a declared count whose
// byte size does not fit in 64 bits is IntegerOverflow, whatever the buffer's length.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter-api/guid.h"
#include "filter-api/ring-layout.h"
#include "filter-api/status.h"
#include "filter-api/wire.h"

namespace vyr::filter_api {

// Driver version reported by IOCTL_VYR_GET_VERSION.
struct FilterVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
};
static_assert(sizeof(FilterVersion) == 12);
using IoctlVyrGetVersionResponse = FilterVersion;
constexpr FilterVersion kFilterVersion = {13, 0, 1104};

// Most entries a list request is answered for; larger counts are capped, not refused.
constexpr uint64_t kMaxListEntries = 1024;
constexpr uint64_t CapListCount(uint64_t count) {
    return count < kMaxListEntries ? count : kMaxListEntries;
}

// IOCTL_VYR_LIST_ACTIVE_FILTERS, IOCTL_VYR_SEND_SYNC_TAG, IOCTL_START_SENDING,
// IOCTL_VYR_CONFIRM_DELIVERY, IOCTL_VYR_END_INTERVAL and IOCTL_VYR_GET_METRICS take one u64.
constexpr size_t kU64RequestSize = 8;

struct IoctlVyrConnectRequest {
    uint64_t eventHandle;  // must grant at least kConnectEventAccess
    uint64_t capacity;     // data bytes of the ring, below kRingCapacityLimit
};
static_assert(sizeof(IoctlVyrConnectRequest) == 16);
constexpr uint32_t kConnectEventAccess = 0x001F0000;

struct IoctlVyrConnectResponse {
    uint64_t protocolVersion;  // kRingProtocolVersion
    uint64_t ringAddress;      // the mapping's address in the calling process
    uint64_t headerOffset;     // kRingHeaderOffset
    uint64_t dataOffset;       // kRingDataOffset
    uint64_t capacity;         // the requested capacity
    uint64_t mappingSize;      // RingMappingSize(capacity)
};
static_assert(sizeof(IoctlVyrConnectResponse) == 48);

// Metric ids of IOCTL_VYR_GET_METRICS, in reply order.
enum class FilterMetric : uint64_t {
    DirtyBytes = 1,
    SentPacketNumber = 2,
    ConfirmedPacketNumber = 3,
    TotalBytes = 4,
    TrafficStateChanges = 5,
    TransactionsTotalBytes = 6,
    TransactionsTotalCount = 7,
};
constexpr uint64_t kMetricCount = 7;

constexpr const char* FilterMetricName(uint64_t id) {
    switch (id) {
        case 1: return "dirty-bytes";
        case 2: return "sent-packet-number";
        case 3: return "confirmed-packet-number";
        case 4: return "total-bytes";
        case 5: return "traffic-state-changes";
        case 6: return "transactions-total-bytes";
        case 7: return "transactions-total-count";
        default: return nullptr;
    }
}

struct FilterMetricEntry {
    uint64_t id;
    uint64_t value;
};
static_assert(sizeof(FilterMetricEntry) == 16);

// IoctlVyrGetMetricsResponse: u64 n, then n FilterMetricEntry.
constexpr uint64_t MetricsReplyCount(uint64_t requested) {
    return requested < kMetricCount ? requested : kMetricCount;
}
constexpr size_t MetricsReplySize(uint64_t n) { return 8 + 16 * n; }

struct IoctlVyrGetDirtyRegionsRequest {
    uint64_t fromOffset;
    uint64_t maxRegions;  // capped at kMaxListEntries
    uint64_t reserved;    // ignored
};
static_assert(sizeof(IoctlVyrGetDirtyRegionsRequest) == 24);

// A byte range of the volume.
struct SyncRegion {
    uint64_t offset;
    uint64_t size;
};
static_assert(sizeof(SyncRegion) == 16);

// Reply of IOCTL_VYR_GET_DIRTY_REGIONS: u64 k, then k SyncRegion.
constexpr size_t DirtyRegionsReplySize(uint64_t n) { return 8 + 16 * n; }

// Bit 0 of a begin-sync-regions request: answer whether each region's blocks were never written.
enum SyncItemDataFlag : uint64_t { kSyncItemDataIndication = 1 };

// IOCTL_VYR_BEGIN_SYNC_REGIONS: this fixed part, then `count` SyncRegion. The reply (written in place)
// is {dataFlags AND 1, n} followed by n SyncItem.
struct IoctlVyrBeginSyncRegionsHeader {
    uint64_t dataFlags;
    uint64_t count;
};
static_assert(sizeof(IoctlVyrBeginSyncRegionsHeader) == 16);

struct SyncItem {
    uint64_t itemId;  // 0 when the region was not registered
    uint64_t data;    // 1 when asked for and no block of the region was ever written
};
static_assert(sizeof(SyncItem) == 16);
constexpr size_t BeginSyncRegionsReplySize(uint64_t n) { return 16 * (n + 1); }

// Item-id lists (CLEAN_SYNC_REGIONS, DROP_SYNC_REGIONS, SEND_SYNC_ITEM_TAGS): u64 count, then count
// u64 ids; the reply, written in place, has the same layout with the capped count.
struct IoctlVyrItemIdListHeader {
    uint64_t count;
};
using IoctlVyrCleanSyncRegionsRequest = IoctlVyrItemIdListHeader;
using IoctlVyrDropSyncRegionsRequest = IoctlVyrItemIdListHeader;
using IoctlVyrSendSyncItemTagsRequest = IoctlVyrItemIdListHeader;
using IoctlVyrCleanSyncRegionsResponse = IoctlVyrItemIdListHeader;
using IoctlVyrDropSyncRegionsResponse = IoctlVyrItemIdListHeader;
using IoctlVyrSendSyncItemTagsResponse = IoctlVyrItemIdListHeader;
constexpr size_t ItemIdListReplySize(uint64_t n) { return 8 + 8 * n; }

// IOCTL_VYR_ACTIVATE: this fixed part, then optionCount options of 16 bytes (none is defined).
struct IoctlVyrActivateRequest {
    Guid sessionId;
    uint64_t blockSize;
    uint64_t optionCount;
};
static_assert(sizeof(IoctlVyrActivateRequest) == 32);
constexpr size_t kActivateOptionSize = 16;

// Block sizes a volume may be tracked in: a power of two from 512 bytes to 2^31 bytes. Sizes of 2^32
// and above are refused because the driver keeps block sizes as 32-bit quantities.
constexpr uint64_t kMinBlockSize = 512;
constexpr uint64_t kMaxBlockSize = uint64_t{1} << 31;
constexpr bool IsValidBlockSize(uint64_t size) {
    return size >= kMinBlockSize && size <= kMaxBlockSize && (size & (size - 1)) == 0;
}

enum StatusFlag : uint64_t {
    kStatusActive = 1,
    kStatusPersistentStateReady = 2,
    kStatusValid = 4,
};

struct IoctlVyrGetStatusResponse {
    uint64_t flags;
    uint64_t blockSize;
    Guid sessionId;
    uint64_t protocolVersion;
};
static_assert(sizeof(IoctlVyrGetStatusResponse) == 40);

// ---- Checks of requests (driver side) ----

// A fixed-size record must hold at least `size` bytes.
constexpr FilterMessageStatus CheckFixedRecord(size_t length, size_t size) {
    return length < size ? FilterMessageStatus::BufferTooSmall : FilterMessageStatus::Success;
}

// A record of `fixed` bytes followed by `count` elements of `width` bytes (width > 0).
constexpr FilterMessageStatus CheckCountedRecord(size_t length, size_t fixed, size_t width,
                                                 uint64_t count) {
    if (count > (UINT64_MAX - fixed) / width) {
        return FilterMessageStatus::IntegerOverflow;
    }
    if (length < fixed + width * count) {
        return FilterMessageStatus::BufferTooSmall;
    }
    return FilterMessageStatus::Success;
}

// Item-id list request. On success *count is the declared count and every id lies inside the input.
inline FilterMessageStatus CheckItemIdList(const void* input, size_t length, uint64_t* count) {
    if (input == nullptr || length < 8) {
        return FilterMessageStatus::BufferTooSmall;
    }
    const uint64_t c = LoadU64(input);
    const FilterMessageStatus status = CheckCountedRecord(length, 8, 8, c);
    if (status == FilterMessageStatus::Success) {
        *count = c;
    }
    return status;
}

// Region list of IOCTL_VYR_BEGIN_SYNC_REGIONS.
inline FilterMessageStatus CheckRegionList(const void* input, size_t length,
                                           IoctlVyrBeginSyncRegionsHeader* header) {
    if (input == nullptr || length < sizeof(IoctlVyrBeginSyncRegionsHeader)) {
        return FilterMessageStatus::BufferTooSmall;
    }
    IoctlVyrBeginSyncRegionsHeader h;
    std::memcpy(&h, input, sizeof h);
    const FilterMessageStatus status = CheckCountedRecord(length, sizeof h, sizeof(SyncRegion), h.count);
    if (status == FilterMessageStatus::Success) {
        *header = h;
    }
    return status;
}

inline SyncRegion RegionAt(const void* input, uint64_t index) {
    const auto* p = static_cast<const uint8_t*>(input) +
                    ElementOffset(sizeof(IoctlVyrBeginSyncRegionsHeader), sizeof(SyncRegion), index);
    return SyncRegion{LoadU64(p), LoadU64(p + 8)};
}

inline uint64_t ItemIdAt(const void* input, uint64_t index) {
    return LoadU64(static_cast<const uint8_t*>(input) + ElementOffset(8, 8, index));
}

// IOCTL_VYR_ACTIVATE. Only the lengths are checked here; the handler refuses options and invalid
// block sizes (IsValidBlockSize) with STATUS_INVALID_PARAMETER.
inline FilterMessageStatus CheckActivateRequest(const void* input, size_t length,
                                                IoctlVyrActivateRequest* request) {
    if (input == nullptr || length < sizeof(IoctlVyrActivateRequest)) {
        return FilterMessageStatus::BufferTooSmall;
    }
    IoctlVyrActivateRequest r;
    std::memcpy(&r, input, sizeof r);
    const FilterMessageStatus status =
        CheckCountedRecord(length, sizeof r, kActivateOptionSize, r.optionCount);
    if (status == FilterMessageStatus::Success) {
        *request = r;
    }
    return status;
}

// First u64 of option `index` of a checked activate request.
inline uint64_t ActivateOptionName(const void* input, uint64_t index) {
    return LoadU64(static_cast<const uint8_t*>(input) +
                   ElementOffset(sizeof(IoctlVyrActivateRequest), kActivateOptionSize, index));
}

// ---- Checks of replies (client side) ----

inline FilterMessageStatus CheckVersionResponse(const void* reply, size_t length,
                                                FilterVersion* version) {
    if (reply == nullptr || length < sizeof(FilterVersion)) {
        return FilterMessageStatus::BufferTooSmall;
    }
    std::memcpy(version, reply, sizeof *version);
    return FilterMessageStatus::Success;
}

inline FilterMessageStatus CheckConnectResponse(const void* reply, size_t length,
                                                uint64_t requestedCapacity,
                                                IoctlVyrConnectResponse* response) {
    if (reply == nullptr || length < sizeof(IoctlVyrConnectResponse)) {
        return FilterMessageStatus::BufferTooSmall;
    }
    IoctlVyrConnectResponse r;
    std::memcpy(&r, reply, sizeof r);
    if (r.protocolVersion != kRingProtocolVersion) {
        return FilterMessageStatus::ProtocolNotSupported;
    }
    if (r.headerOffset != kRingHeaderOffset || r.dataOffset != kRingDataOffset ||
        r.capacity != requestedCapacity || !IsValidRingCapacity(r.capacity)) {
        return FilterMessageStatus::InvalidMessage;
    }
    if (r.mappingSize != RingMappingSize(r.capacity)) {
        return FilterMessageStatus::InvalidBufferSize;
    }
    *response = r;
    return FilterMessageStatus::Success;
}

// Metrics reply for a request of `requested` metrics. On success *count entries lie inside the reply,
// with ids 1, 2, ... in order.
inline FilterMessageStatus CheckMetricsResponse(const void* reply, size_t length,
                                                uint64_t requested, uint64_t* count) {
    if (reply == nullptr || length < 8) {
        return FilterMessageStatus::BufferTooSmall;
    }
    const uint64_t n = LoadU64(reply);
    if (n > MetricsReplyCount(requested)) {
        return FilterMessageStatus::InvalidMessage;
    }
    const FilterMessageStatus status = CheckCountedRecord(length, 8, sizeof(FilterMetricEntry), n);
    if (status != FilterMessageStatus::Success) {
        return status;
    }
    const auto* p = static_cast<const uint8_t*>(reply);
    for (uint64_t i = 0; i < n; ++i) {
        if (LoadU64(p + ElementOffset(8, 16, i)) != i + 1) {
            return FilterMessageStatus::InvalidMessage;
        }
    }
    *count = n;
    return FilterMessageStatus::Success;
}

inline FilterMetricEntry MetricAt(const void* reply, uint64_t index) {
    const auto* p = static_cast<const uint8_t*>(reply) + ElementOffset(8, 16, index);
    return FilterMetricEntry{LoadU64(p), LoadU64(p + 8)};
}

// Dirty-regions reply for a search from `fromOffset` asking for `requested` regions. Regions must be
// non-empty, ascending, not overlapping, start at or after fromOffset, and end inside 64 bits.
inline FilterMessageStatus CheckDirtyRegionsResponse(const void* reply, size_t length,
                                                     uint64_t fromOffset, uint64_t requested,
                                                     uint64_t* count) {
    if (reply == nullptr || length < 8) {
        return FilterMessageStatus::BufferTooSmall;
    }
    const uint64_t k = LoadU64(reply);
    if (k > CapListCount(requested)) {
        return FilterMessageStatus::InvalidMessage;
    }
    const FilterMessageStatus status = CheckCountedRecord(length, 8, sizeof(SyncRegion), k);
    if (status != FilterMessageStatus::Success) {
        return status;
    }
    const auto* p = static_cast<const uint8_t*>(reply);
    uint64_t previousEnd = fromOffset;
    for (uint64_t i = 0; i < k; ++i) {
        const uint64_t offset = LoadU64(p + ElementOffset(8, 16, i));
        const uint64_t size = LoadU64(p + ElementOffset(8, 16, i) + 8);
        if (size == 0 || offset < previousEnd || size > UINT64_MAX - offset) {
            return FilterMessageStatus::InvalidMessage;
        }
        previousEnd = offset + size;
    }
    *count = k;
    return FilterMessageStatus::Success;
}

inline SyncRegion DirtyRegionAt(const void* reply, uint64_t index) {
    const auto* p = static_cast<const uint8_t*>(reply) + ElementOffset(8, 16, index);
    return SyncRegion{LoadU64(p), LoadU64(p + 8)};
}

// Begin-sync-regions reply for a request of `requested` regions: the reply must answer exactly the
// capped count, its flags may only hold bit 0, and every data indication is 0 or 1.
inline FilterMessageStatus CheckBeginSyncRegionsResponse(const void* reply, size_t length,
                                                         uint64_t requested,
                                                         IoctlVyrBeginSyncRegionsHeader* header) {
    if (reply == nullptr || length < sizeof(IoctlVyrBeginSyncRegionsHeader)) {
        return FilterMessageStatus::BufferTooSmall;
    }
    IoctlVyrBeginSyncRegionsHeader h;
    std::memcpy(&h, reply, sizeof h);
    if (h.count != CapListCount(requested) || (h.dataFlags & ~uint64_t{kSyncItemDataIndication}) != 0) {
        return FilterMessageStatus::InvalidMessage;
    }
    const FilterMessageStatus status = CheckCountedRecord(length, sizeof h, sizeof(SyncItem), h.count);
    if (status != FilterMessageStatus::Success) {
        return status;
    }
    const auto* p = static_cast<const uint8_t*>(reply);
    for (uint64_t i = 0; i < h.count; ++i) {
        const uint64_t id = LoadU64(p + ElementOffset(16, 16, i));
        const uint64_t data = LoadU64(p + ElementOffset(16, 16, i) + 8);
        if (data > 1 || (id == 0 && data != 0)) {
            return FilterMessageStatus::InvalidMessage;
        }
    }
    *header = h;
    return FilterMessageStatus::Success;
}

inline SyncItem SyncItemAt(const void* reply, uint64_t index) {
    const auto* p = static_cast<const uint8_t*>(reply) + ElementOffset(16, 16, index);
    return SyncItem{LoadU64(p), LoadU64(p + 8)};
}

// Item-id list reply to a request of `requestedCount` ids: it answers exactly the capped count, each
// answer being 0 or the id asked for at the same place.
inline FilterMessageStatus CheckItemIdListResponse(const void* reply, size_t length,
                                                   const uint64_t* requestedIds,
                                                   uint64_t requestedCount, uint64_t* count) {
    if (reply == nullptr || length < 8) {
        return FilterMessageStatus::BufferTooSmall;
    }
    const uint64_t n = LoadU64(reply);
    if (n != CapListCount(requestedCount)) {
        return FilterMessageStatus::InvalidMessage;
    }
    const FilterMessageStatus status = CheckCountedRecord(length, 8, 8, n);
    if (status != FilterMessageStatus::Success) {
        return status;
    }
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t id = ItemIdAt(reply, i);
        if (id != 0 && id != requestedIds[i]) {
            return FilterMessageStatus::InvalidMessage;
        }
    }
    *count = n;
    return FilterMessageStatus::Success;
}

inline FilterMessageStatus CheckStatusResponse(const void* reply, size_t length,
                                               IoctlVyrGetStatusResponse* response) {
    if (reply == nullptr || length < sizeof(IoctlVyrGetStatusResponse)) {
        return FilterMessageStatus::BufferTooSmall;
    }
    IoctlVyrGetStatusResponse r;
    std::memcpy(&r, reply, sizeof r);
    if (r.protocolVersion != kRingProtocolVersion) {
        return FilterMessageStatus::ProtocolNotSupported;
    }
    constexpr uint64_t kKnownFlags = kStatusActive | kStatusPersistentStateReady | kStatusValid;
    if ((r.flags & ~kKnownFlags) != 0) {
        return FilterMessageStatus::InvalidMessage;
    }
    *response = r;
    return FilterMessageStatus::Success;
}

}  // namespace vyr::filter_api
