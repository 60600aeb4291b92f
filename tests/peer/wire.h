#pragma once
// The replication wire format as the test peer writes and reads it: a 36-byte little-endian header
// (magic, body size, version, type, checksum kind, checksum, two reserved fields) and the body. The
// checksum is the low 32 bits of the XXH3-64 digest (seed 0) of the header, with the checksum kind
// and checksum bytes zero, followed by the body.
//
// This code shares nothing with the product's message code on purpose: the tests use it to judge
// what the product writes and to feed it bytes made by a second hand.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::peer {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 36;
inline constexpr std::uint64_t kMagic = 0x4B454C564F5F5246ull;
inline constexpr std::uint16_t kVersion13 = 0x0D00;
inline constexpr std::uint16_t kVersion12 = 0x0C00;

struct Header {
    std::uint64_t magic = kMagic;
    std::uint64_t bodySize = 0;
    std::uint16_t version = kVersion13;
    std::uint16_t type = 0;
    std::uint16_t checksumKind = 0;
    std::uint32_t checksum = 0;
};

// Appends little-endian fields.
class Writer {
public:
    Writer& U8(std::uint8_t value);
    Writer& U16(std::uint16_t value);
    Writer& U32(std::uint32_t value);
    Writer& U64(std::uint64_t value);
    Writer& Raw(std::span<const std::uint8_t> bytes);
    Writer& Raw(std::string_view bytes);
    // u32 length, then the bytes.
    Writer& Text(std::string_view text);

    const Bytes& Get() const { return mBytes; }
    Bytes Take() { return std::move(mBytes); }

private:
    Bytes mBytes;
};

// Reads little-endian fields from a byte span; every read first checks that the bytes are there
// and, once one fails, all later ones fail too, so a parser checks `Ok()` once at the end.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : mBytes(bytes) {}

    std::uint8_t U8() { return static_cast<std::uint8_t>(Field(1)); }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Field(2)); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(Field(4)); }
    std::uint64_t U64() { return Field(8); }
    // The next `size` bytes; an empty span (and a failed reader) when fewer remain.
    std::span<const std::uint8_t> Take(std::uint64_t size);
    // u32 length, then that many bytes as text.
    std::string Text();

    bool Ok() const { return mOk; }
    std::size_t Offset() const { return mAt; }
    std::size_t Left() const { return mOk ? mBytes.size() - mAt : 0; }

private:
    std::uint64_t Field(std::size_t width);

    std::span<const std::uint8_t> mBytes;
    std::size_t mAt = 0;
    bool mOk = true;
};

std::uint16_t ReadU16(const std::uint8_t* at);
std::uint32_t ReadU32(const std::uint8_t* at);
std::uint64_t ReadU64(const std::uint8_t* at);

// Header and body; `checksum` false leaves the checksum kind and value zero.
Bytes Frame(std::uint16_t type, std::span<const std::uint8_t> body,
            std::uint16_t version = kVersion13, bool checksum = true);
// The header fields of the first 36 bytes; none when fewer are given.
std::optional<Header> ParseHeader(std::span<const std::uint8_t> bytes);
// The checksum a whole message (header and body) should carry.
std::uint32_t ChecksumOf(std::span<const std::uint8_t> message);
std::uint32_t ChecksumOf(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body);

// An ERROR_CODE body: i32 value, u16 flags, then the text and the category name, each with a u32
// length.
Bytes ErrorCodeBody(std::int32_t value, std::uint16_t flags, std::string_view text,
                    std::string_view category);
struct ErrorCode {
    std::int32_t value = 0;
    std::uint16_t flags = 0;
    std::string text;
    std::string category;
};
// None when the body is too short for its own lengths.
std::optional<ErrorCode> ParseErrorCode(std::span<const std::uint8_t> body);

// Message types the test peer writes or reads.
enum MessageType : std::uint16_t {
    kErrorCode = 0,
    kIntroduction = 1,
    kTargetHello = 2,
    kTargetBye = 3,
    kTargetTakeTransaction = 4,
    kTargetSetMarker = 5,
    kTargetDiskBlock = 6,
    kTargetEndShortTermInterval = 7,
    kTargetStartCalcHashes = 12,
    kTargetStopCalcHashes = 13,
    kTargetCalcHashes = 14,
    kTargetCreateRestorePoint = 18,
    kTargetTakeMicrosnapshot = 26,
    kTargetTakeMicrosnapshotMeta = 27,
    kSourceProxyStartTransfer = 28,
    kTargetProxyStartTransfer = 29,
    kTargetDaemonStartTransfer = 30,
    kFilterStartSending = 100,
    kFilterDie = 101,
    kFilterDeliveryConfirm = 104,
    kFilterPutAllocatedBlocks = 105,
    kFilterPutHashes = 106,
    kHeartbeat = 117,
};

// One data record of TARGET_TAKE_TRANSACTION and TARGET_DISK_BLOCK: u64 packet number, u64
// timestamp, u32 rpo, u32 traffic, u64 byte offset, then a block: u32 size, u8 zero flag and, when
// the flag is 0, the bytes (37 bytes before the data).
struct TransactionRecord {
    std::uint64_t packetNumber = 0;
    std::uint64_t timestamp = 0;
    std::uint32_t rpo = 0;
    std::uint32_t traffic = 0;
    std::uint64_t offset = 0;
    bool zero = false;
    std::uint32_t zeroSize = 0;  // the length of a zero block
    Bytes data;                  // the bytes of a data block
};
Bytes TransactionBody(const std::vector<TransactionRecord>& records);

// A region of a microsnapshot: byte position, marker (0 for bytes carried in the message's data,
// kZeroRange for a range of zeros) and length in 512-byte sectors.
inline constexpr std::uint64_t kZeroRange = ~0ull;
struct MicrosnapshotEntry {
    std::uint64_t position = 0;
    std::uint64_t marker = 0;
    std::uint32_t sectors = 0;
};
// One part of a microsnapshot (TARGET_TAKE_MICROSNAPSHOT, current layout): a 56-byte prefix
// (u32 hint, u32 data size, u64 total data size, u64 reversed index, u64 first and u64 last packet
// number, u8 flags, then u32 entry count, u64 timestamp, u8 traffic, u16 rpo), 20 bytes per entry,
// then the data. Flag bit 7 marks the first part; the reversed index counts down to 0 on the last.
struct MicrosnapshotPart {
    std::uint32_t hint = 0;
    std::uint64_t dataTotalSize = 0;
    std::uint64_t reversedIndex = 0;
    std::uint64_t firstPacket = 0;
    std::uint64_t lastPacket = 0;
    std::uint8_t flags = 0;
    std::uint64_t timestamp = 0;
    std::uint8_t traffic = 0;
    std::uint16_t rpo = 0;
    std::vector<MicrosnapshotEntry> entries;
    Bytes data;
};
inline constexpr std::uint8_t kFirstPart = 0x80;
inline constexpr std::size_t kMicrosnapshotPrefix = 56;
inline constexpr std::size_t kMicrosnapshotEntry = 20;
// The body with the data size taken from `data`; `entryCount` overrides the count field.
Bytes MicrosnapshotBody(const MicrosnapshotPart& part,
                        std::optional<std::uint32_t> entryCount = std::nullopt);

// TARGET_SET_MARKER: u32 traffic, u64 timestamp, u32 rpo, u64 packet number.
Bytes MarkerBody(std::uint32_t traffic, std::uint64_t timestamp, std::uint32_t rpo,
                 std::uint64_t packetNumber);
// TARGET_BYE: u32 mode, u64 time, then the hint with its length (version 12: the first two).
Bytes ByeBody(std::uint32_t mode, std::uint64_t time, std::uint16_t version = kVersion13);
// TARGET_HELLO: replication id and connection id, each with its length.
Bytes HelloBody(std::string_view replicationId, std::string_view connectionId);
// FILTER_DELIVERY_CONFIRM: u64 packet number.
Bytes DeliveryConfirmBody(std::uint64_t packetNumber);
// FILTER_PUT_ALLOCATED_BLOCKS: u32 bit count, then the map as a block (u32 size, u8 zero flag 0,
// the bytes).
Bytes AllocatedBlocksBody(std::uint32_t bitsCount, std::span<const std::uint8_t> map);

}  // namespace vyr::peer
