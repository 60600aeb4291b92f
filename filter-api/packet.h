#pragma once
// Packets of the shared ring. Every packet starts with FilterMessageHeader; packets lie end to end in
// the ring's data area in the order of their packet numbers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter-api/status.h"
#include "filter-api/wire.h"

namespace vyr::filter_api {

// "KELVOFLT" read as a little-endian u64.
constexpr uint64_t kFilterMessageMagic = 0x544C464F564C454Bull;

enum class PacketType : uint32_t {
    TrafficMarker = 1,
    IntervalMarker = 2,
    Transaction = 3,
    ZeroTransaction = 5,
    SyncItemTag = 7,
    SyncTag = 8,
};

// Traffic class of the volume when a packet was numbered.
enum class TrafficClass : uint8_t {
    Dirty = 1,  // the dirty map holds at least one block
    Clean = 2,
};

struct FilterMessageHeader {
    uint64_t magic;
    uint32_t size;  // whole packet, header included
    uint32_t type;  // PacketType
    uint64_t packetNumber;
    uint8_t traffic;  // TrafficClass
    uint8_t zero[7];
};
static_assert(sizeof(FilterMessageHeader) == 32);

// Size of the packets that carry one u64 after the header (interval tag, sync item id, sync tag id).
constexpr uint32_t kTaggedPacketSize = 40;
// Size of a transaction's header: the common header, the byte offset and the length of the write.
constexpr uint32_t kTransactionHeaderSize = 48;

constexpr const char* PacketTypeName(uint32_t type) {
    switch (type) {
        case 1: return "TRAFFIC_MARKER";
        case 2: return "INTERVAL_MARKER";
        case 3: return "TRANSACTION";
        case 5: return "ZERO_TRANSACTION";
        case 7: return "SYNC_ITEM_TAG";
        case 8: return "SYNC_TAG";
        default: return nullptr;
    }
}

// Size of a packet of the given type without its body; 0 for an unknown type.
constexpr uint32_t PacketFixedSize(uint32_t type) {
    switch (type) {
        case 1: return 32;
        case 2:
        case 7:
        case 8: return kTaggedPacketSize;
        case 3:
        case 5: return kTransactionHeaderSize;
        default: return 0;
    }
}

inline FilterMessageHeader MakePacketHeader(PacketType type, uint32_t size, uint64_t packetNumber,
                                            TrafficClass traffic) {
    FilterMessageHeader h{};
    h.magic = kFilterMessageMagic;
    h.size = size;
    h.type = static_cast<uint32_t>(type);
    h.packetNumber = packetNumber;
    h.traffic = static_cast<uint8_t>(traffic);
    return h;
}

// Views of a packet's header, read field by field: each reads only the bytes of its kind's
// minimum size, so a checked packet's head is enough.
struct FilterMessageTrafficMarker {
    uint64_t packetNumber;
    uint8_t traffic;  // TrafficClass; any byte for an unchecked packet

    static FilterMessageTrafficMarker Read(const uint8_t* head) {
        return {LoadU64(head + 16), head[24]};
    }
};

// Interval marker (id: interval id), sync item tag (sync item id) and sync tag (sync tag id).
struct FilterMessageTagged {
    uint64_t packetNumber;
    uint8_t traffic;
    uint64_t id;

    static FilterMessageTagged Read(const uint8_t* head) {
        return {LoadU64(head + 16), head[24], LoadU64(head + 32)};
    }
};

// Transaction and zero transaction: `length` bytes at byte `offset` of the volume.
struct FilterMessageTransaction {
    uint64_t packetNumber;
    uint8_t traffic;
    uint64_t offset;
    uint64_t length;

    static FilterMessageTransaction Read(const uint8_t* head) {
        return {LoadU64(head + 16), head[24], LoadU64(head + 32), LoadU64(head + 40)};
    }
};
using FilterMessageZeroTransaction = FilterMessageTransaction;

// A checked packet. `field32` is the value at offset 32 (tag, item id or write offset), `field40` the
// value at offset 40 (write length); `body` points at the written data of a transaction.
struct PacketView {
    PacketType type;
    uint32_t size;
    uint64_t packetNumber;
    TrafficClass traffic;
    uint64_t field32;
    uint64_t field40;
    const uint8_t* body;
    uint64_t bodySize;
};

// Checks the header at `data` against the bytes available (at least the header must be there) and
// returns the packet's size in *size. Does not look past the header.
inline FilterMessageStatus CheckPacketHeader(const void* data, size_t available, uint32_t* size) {
    if (data == nullptr || available < sizeof(FilterMessageHeader)) {
        return FilterMessageStatus::BufferTooSmall;
    }
    FilterMessageHeader h;
    std::memcpy(&h, data, sizeof h);
    if (h.magic != kFilterMessageMagic) {
        return FilterMessageStatus::InvalidMessage;
    }
    const uint32_t fixed = PacketFixedSize(h.type);
    if (fixed == 0) {
        return FilterMessageStatus::ObjectTypeMismatch;
    }
    if (h.traffic != static_cast<uint8_t>(TrafficClass::Dirty) &&
        h.traffic != static_cast<uint8_t>(TrafficClass::Clean)) {
        return FilterMessageStatus::InvalidMessage;
    }
    for (uint8_t b : h.zero) {
        if (b != 0) {
            return FilterMessageStatus::InvalidMessage;
        }
    }
    const bool variable = h.type == static_cast<uint32_t>(PacketType::Transaction);
    if (variable ? h.size < fixed : h.size != fixed) {
        return FilterMessageStatus::InvalidBufferSize;
    }
    *size = h.size;
    return FilterMessageStatus::Success;
}

// Checks one whole packet of `length` bytes.
inline FilterMessageStatus CheckPacket(const void* data, size_t length, PacketView* view) {
    uint32_t size = 0;
    FilterMessageStatus status = CheckPacketHeader(data, length, &size);
    if (status != FilterMessageStatus::Success) {
        return status;
    }
    if (length < size) {
        return FilterMessageStatus::BufferTooSmall;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    PacketView v{};
    v.type = static_cast<PacketType>(LoadU32(p + 12));
    v.size = size;
    v.packetNumber = LoadU64(p + 16);
    v.traffic = static_cast<TrafficClass>(p[24]);
    if (size >= kTaggedPacketSize) {
        v.field32 = LoadU64(p + 32);
    }
    if (size >= kTransactionHeaderSize) {
        v.field40 = LoadU64(p + 40);
    }
    if (v.type == PacketType::Transaction || v.type == PacketType::ZeroTransaction) {
        if (v.field40 > UINT64_MAX - v.field32) {
            return FilterMessageStatus::IntegerOverflow;
        }
    }
    if (v.type == PacketType::Transaction) {
        if (v.field40 != uint64_t{size} - kTransactionHeaderSize) {
            return FilterMessageStatus::InvalidBufferSize;
        }
        v.body = p + kTransactionHeaderSize;
        v.bodySize = v.field40;
    }
    *view = v;
    return FilterMessageStatus::Success;
}

}  // namespace vyr::filter_api
