#pragma once
// The 36-byte header in front of every stream message, all integers little-endian:
//   0 u64 magic, 8 u64 bodySize, 16 u16 version, 18 u16 type, 20 u16 checksumKind, 22 u32 checksum,
//   26 u64 reserved, 34 u16 reserved.
// Version-12 messages may carry a 16-byte identifier in bytes 20 to 35 instead of the checksum
// fields.
#include <array>
#include <cstdint>

#include "platform/little-endian.h"

namespace vyr {

// The eight bytes read "FR_OVLEK" in memory.
inline constexpr std::uint64_t MESSAGE_MAGIC = 0x4B454C564F5F5246ull;
inline constexpr std::uint16_t PROTOCOL_VERSION_CURRENT = 0x0D00;
inline constexpr std::uint16_t PROTOCOL_VERSION_V12 = 0x0C00;

// A 16-byte identifier carried by version-12 headers in bytes 20 to 35.
using V12Identifier = std::array<std::uint8_t, 16>;

struct StreamMessageHeader {
    static constexpr std::uint64_t kSize = 36;
    static constexpr std::uint64_t kChecksumKindOffset = 20;
    static constexpr std::uint64_t kChecksumOffset = 22;
    static constexpr std::uint64_t kChecksumFieldsEnd =
        26;  // bytes 20 to 25 hold kind and checksum
    static constexpr std::uint64_t kIdentifierOffset = 20;

    std::uint64_t magic = MESSAGE_MAGIC;
    std::uint64_t bodySize = 0;
    std::uint16_t version = PROTOCOL_VERSION_CURRENT;
    std::uint16_t type = 0;
    std::uint16_t checksumKind = 0;
    std::uint32_t checksum = 0;
    std::uint64_t reserved1 = 0;
    std::uint16_t reserved2 = 0;

    // `bytes` holds at least kSize bytes.
    static StreamMessageHeader Read(const std::uint8_t* bytes) {
        StreamMessageHeader h;
        h.magic = platform::LoadLe64(bytes);
        h.bodySize = platform::LoadLe64(bytes + 8);
        h.version = platform::LoadLe16(bytes + 16);
        h.type = platform::LoadLe16(bytes + 18);
        h.checksumKind = platform::LoadLe16(bytes + 20);
        h.checksum = platform::LoadLe32(bytes + 22);
        h.reserved1 = platform::LoadLe64(bytes + 26);
        h.reserved2 = platform::LoadLe16(bytes + 34);
        return h;
    }

    void Write(std::uint8_t* bytes) const {
        platform::StoreLe64(bytes, magic);
        platform::StoreLe64(bytes + 8, bodySize);
        platform::StoreLe16(bytes + 16, version);
        platform::StoreLe16(bytes + 18, type);
        platform::StoreLe16(bytes + 20, checksumKind);
        platform::StoreLe32(bytes + 22, checksum);
        platform::StoreLe64(bytes + 26, reserved1);
        platform::StoreLe16(bytes + 34, reserved2);
    }
};

namespace protocol {

// Message types (the u16 at header offset 18).
enum MessageType : std::uint16_t {
    ERROR_CODE = 0,
    INTRODUCTION = 1,
    TARGET_HELLO = 2,
    TARGET_BYE = 3,
    TARGET_TAKE_TRANSACTION = 4,
    TARGET_SET_MARKER = 5,
    TARGET_DISK_BLOCK = 6,
    TARGET_END_SHORT_TERM_INTERVAL = 7,
    TARGET_ON_SET_CONFIG = 8,
    TARGET_ON_VMOTION_STARTED = 10,  // no printed name
    SPEED_NOTIFICATION = 11,
    TARGET_START_CALC_HASHES = 12,
    TARGET_STOP_CALC_HASHES = 13,
    TARGET_CALC_HASHES = 14,
    TARGET_NODE_STATE = 15,
    TARGET_SOURCE_REPLICATION_STATE_RESULT = 16,  // no printed name
    TARGET_ERROR_CODE_17 = 17,                    // no printed name; an error code body
    TARGET_CREATE_RESTORE_POINT = 18,
    TARGET_FIRST_SYNC_COMPLETE = 19,
    TARGET_FIRST_SYNC_PROGRESS = 20,
    TARGET_PUT_METRICS = 21,
    TARGET_ON_ERROR_OCCURRED = 22,
    FAILOVER_OPEN_REQUEST = 23,
    FAILOVER_CLOSE_REQUEST = 24,
    FAILOVER_READ_REQUEST = 25,
    TARGET_TAKE_MICROSNAPSHOT = 26,
    TARGET_TAKE_MICROSNAPSHOT_META = 27,
    SOURCE_PROXY_START_TRANSFER = 28,
    TARGET_PROXY_START_TRANSFER = 29,
    TARGET_DAEMON_START_TRANSFER = 30,
    TARGET_GET_SAVED_DELIVERY_CONFIRM = 31,
    INTERNAL_END_MICROSNAPSHOT = 32,
    TARGET_START_TRANSFER = 33,
    FILTER_START_SENDING = 100,
    FILTER_DIE = 101,
    FILTER_STOP_SENDING = 102,
    FILTER_RESET_REPLICATION = 103,
    FILTER_DELIVERY_CONFIRM = 104,
    FILTER_PUT_ALLOCATED_BLOCKS = 105,
    FILTER_PUT_HASHES = 106,
    FILTER_SET_CONFIG = 108,
    FILTER_GET_SOURCE_REPLICATION_STATE = 109,
    FILTER_GET_METRICS = 110,
    FILTER_CREATE_RESTORE_POINT = 111,
    FAILOVER_OPEN_RESPONSE = 112,
    FAILOVER_READ_RESPONSE = 113,
    FAILOVER_WRITE_REQUEST = 114,
    FAILOVER_WRITE_RESPONSE = 115,
    FAILOVER_CLOSE_RESPONSE = 116,
    HEARTBEAT = 117,
    FILTER_LAST_MESSAGE_ID = 118,
    INVALID_MESSAGE_ID = 0xFFFF,
};

}  // namespace protocol
}  // namespace vyr
