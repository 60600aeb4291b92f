/*
 * Turns a disk replicator's transfer records into wire messages, in one of two ways. The copying
 * form takes two steps: TargetMessageBodySize tells the caller how much room to provide, and
 * WriteTargetMessage then fills it. One visitor computes the sizes and another writes the fields,
 * so a change to a body layout has to be made in both. ConvertTransactionInPlace instead reuses
 * the transaction's own header buffer and attaches the payload as a separate view. When it returns
 * nothing, the transaction is still intact and can go out in the copying form.
 */
#include "guest/disk/target-transfer.h"

#include <cstring>
#include <limits>
#include <string>

#include "common/exception.h"
#include "platform/little-endian.h"
#include "transport/message-bodies.h"
#include "transport/message-builders.h"
#include "transport/stream-message-header.h"

namespace vyr::guest {
namespace {

using platform::StoreLe16;
using platform::StoreLe32;
using platform::StoreLe64;

constexpr std::uint64_t kHeaderSize = StreamMessageHeader::kSize;
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kHashBlockSize = 1048576;
// MD5 and BLAKE3.
constexpr std::uint32_t kSupportedHashing = 3;
constexpr std::uint8_t kInPlaceFlags = 0x80;
constexpr std::uint64_t kTicksPerSecond = 10'000'000;
// The fixed body part (56) and one range entry (20).
constexpr std::uint64_t kInPlaceBody = kInPlaceHeaderBlock - kHeaderSize;

// Drops the fraction: 15,000,000 ticks give 1. The cast comes before the division, so ticks must
// not be negative; -1 would be divided as 2^64 - 1.
std::uint64_t Seconds(std::int64_t ticks) noexcept {
    return static_cast<std::uint64_t>(ticks) / kTicksPerSecond;
}

// `bodySize` excludes the header itself. Fields not set here keep the defaults of
// StreamMessageHeader.
void WriteHeader(std::uint8_t* at, std::uint16_t type, std::uint64_t bodySize) {
    StreamMessageHeader header;
    header.bodySize = bodySize;
    header.type = type;
    header.Write(at);
}

// The limit is inclusive: 4294967295 passes and 4294967296 throws. `what` only names the item in
// the error text.
std::uint32_t Bytes32(std::uint64_t bytes, const char* what) {
    if (bytes > std::numeric_limits<std::uint32_t>::max()) {
        VYR_THROW(std::string("Unable to send ") + what + " of " + std::to_string(bytes) +
                  " bytes: it does not fit a 32-bit size field.");
    }
    return static_cast<std::uint32_t>(bytes);
}

// Bytes a transaction's copying form carries after its 37 fixed bytes.
std::uint64_t CopiedBytes(const transfer::TakeTransaction& t) {
    return std::holds_alternative<ZeroWrite>(t.data) ? 0 : DataSize(t.data);
}

// Each result is the sum of the field widths that BodyWriter stores for the same record.
// EndShortTermInterval, for example, is 8 + 4 + 8 + 8 + 4 = 32.
struct BodySizeOf {
    std::uint64_t operator()(const transfer::StartCalcHashes&) const { return 20; }
    std::uint64_t operator()(const transfer::CalcHashes& t) const {
        return 8 + 8 * std::uint64_t{Bytes32(t.offsets.size(), "a hash request")};
    }
    std::uint64_t operator()(const transfer::StopCalcHashes&) const { return 0; }
    std::uint64_t operator()(const transfer::EndShortTermInterval&) const { return 32; }
    // The 40 fixed bytes are time 8, task id 16, packet number 8, point type 4 and id length 4;
    // the id's characters follow without a terminator.
    std::uint64_t operator()(const transfer::CreateLongTermRestorePoint& t) const {
        return 40 + std::uint64_t{Bytes32(t.pointId.size(), "a restore point id")};
    }
    std::uint64_t operator()(const transfer::SetMarker&) const { return 24; }
    std::uint64_t operator()(const transfer::TakeTransaction& t) const {
        // Called only for its throw. A zero write is checked too, since its length is still stored
        // in the block's 32-bit size although no bytes follow.
        Bytes32(DataSize(t.data), "a transaction");
        // 4096 data bytes give 37 + 4096 = 4133, while a zero write of the same length gives 37.
        return Transaction::kFixedSize + CopiedBytes(t);
    }
};

// Does no bounds checks: `size` must come from BodySizeOf for the same record, and `at` must have
// room for the header plus that size. Fields are packed without padding, so 64-bit values also
// land at offsets such as 12 and 20.
struct BodyWriter {
    std::uint8_t* at;      // the header
    std::uint64_t size;    // the body size
    std::uint8_t* body() const { return at + kHeaderSize; }

    void operator()(const transfer::StartCalcHashes& t) const {
        WriteHeader(at, protocol::TARGET_START_CALC_HASHES, size);
        StoreLe64(body(), t.calculationId);
        StoreLe64(body() + 8, kHashBlockSize);
        StoreLe32(body() + 16, kSupportedHashing);
    }
    void operator()(const transfer::CalcHashes& t) const {
        // Gets the start of the message and the body size, not body(), which is why no WriteHeader
        // call precedes it.
        WriteTargetCalcHashes(at, static_cast<std::uint32_t>(size), kSupportedHashing, t.offsets);
    }
    void operator()(const transfer::StopCalcHashes&) const {
        WriteHeader(at, protocol::TARGET_STOP_CALC_HASHES, 0);
    }
    void operator()(const transfer::EndShortTermInterval& t) const {
        WriteHeader(at, protocol::TARGET_END_SHORT_TERM_INTERVAL, size);
        StoreLe64(body(), t.packetNumber);
        StoreLe32(body() + 8, static_cast<std::uint32_t>(t.rpo));
        StoreLe64(body() + 12, Seconds(t.startTicks));
        StoreLe64(body() + 20, Seconds(t.endTicks));
        StoreLe32(body() + 28, static_cast<std::uint32_t>(t.traffic));
    }
    void operator()(const transfer::CreateLongTermRestorePoint& t) const {
        WriteHeader(at, protocol::TARGET_CREATE_RESTORE_POINT, size);
        StoreLe64(body(), Seconds(t.ticks));
        std::memset(body() + 8, 0, 16);  // no task id
        StoreLe64(body() + 24, t.packetNumber);
        StoreLe32(body() + 32, static_cast<std::uint32_t>(t.pointType));
        StoreLe32(body() + 36, static_cast<std::uint32_t>(t.pointId.size()));
        // The length stored just before tells the receiver where the id ends. An empty id copies
        // nothing and leaves a 40-byte body.
        std::memcpy(body() + 40, t.pointId.data(), t.pointId.size());
    }
    // The field order differs from EndShortTermInterval: traffic comes first and the packet number
    // last.
    void operator()(const transfer::SetMarker& t) const {
        WriteHeader(at, protocol::TARGET_SET_MARKER, size);
        StoreLe32(body(), static_cast<std::uint32_t>(t.traffic));
        StoreLe64(body() + 4, Seconds(t.ticks));
        StoreLe32(body() + 12, static_cast<std::uint32_t>(t.rpo));
        StoreLe64(body() + 16, t.packetNumber);
    }
    void operator()(const transfer::TakeTransaction& t) const {
        WriteHeader(at, protocol::TARGET_TAKE_TRANSACTION, size);
        StoreLe64(body(), t.packetNumber);
        StoreLe64(body() + 8, Seconds(t.ticks));
        StoreLe32(body() + 16, static_cast<std::uint32_t>(t.rpo));
        StoreLe32(body() + 20, static_cast<std::uint32_t>(t.traffic));
        StoreLe64(body() + 24, t.diskOffset);
        DataBlockView block;
        // Cannot truncate here, because WriteTargetMessage computes the body size first and that
        // throws for a larger length.
        block.size = static_cast<std::uint32_t>(DataSize(t.data));
        if (const auto* bytes = std::get_if<IBuffer::Type>(&t.data)) {
            block.data = bytes->Data();
        } else {
            block.isZeroData = 1;
        }
        // The block starts after the 8 + 8 + 4 + 4 + 8 bytes stored above.
        std::uint8_t* cursor = body() + 32;
        WriteOptionalBlock(cursor, block);
    }
};

}  // namespace

std::uint64_t TargetMessageBodySize(const TargetTransfer& transfer) {
    return std::visit(BodySizeOf{}, transfer);
}

// The size is computed before the writer runs, so a record that is too large throws before a byte
// at `at` has changed.
void WriteTargetMessage(const TargetTransfer& transfer, std::uint8_t* at) {
    std::visit(BodyWriter{at, TargetMessageBodySize(transfer)}, transfer);
}

// Every check that can return nothing comes before the first write to the buffer; that order is
// what keeps a refused transaction usable. A new check belongs above WriteHeader.
std::optional<Message> ConvertTransactionInPlace(transfer::TakeTransaction& transaction) {
    const std::uint64_t length = DataSize(transaction.data);
    if (length % kSector != 0 || !transaction.header.buffer) {
        return std::nullopt;
    }
    // The sector count is a 32-bit field, the data size too when bytes follow.
    const bool zero = std::holds_alternative<ZeroWrite>(transaction.data);
    // A zero write of 8 GiB is 16777216 sectors and passes. The same length with real bytes is
    // refused, as its data size needs more than 32 bits.
    if (length / kSector > std::numeric_limits<std::uint32_t>::max() ||
        (!zero && length > std::numeric_limits<std::uint32_t>::max())) {
        return std::nullopt;
    }
    IBuffer& buffer = *transaction.header.buffer;
    if (buffer.Data() == nullptr || buffer.Size() < kInPlaceHeaderBlock) {
        return std::nullopt;
    }
    std::uint8_t* at = buffer.Data();
    const std::uint64_t carried = zero ? 0 : length;
    // From here on the ring packet's header bytes are overwritten, so the values below come from
    // the transaction's fields. For 4096 data bytes the body size is 76 + 4096 = 4172, for a zero
    // write 76.
    WriteHeader(at, protocol::TARGET_TAKE_MICROSNAPSHOT, kInPlaceBody + carried);

    // One range covers the whole write: 4096 bytes become 8 sectors at data position 0. The record
    // keeps only a pointer to this vector, which therefore has to live until the body is written.
    const std::vector<MicrosnapshotMetadataEntry> entries{
        {transaction.diskOffset, zero ? MicrosnapshotMetadataEntry::kNoData : 0,
         static_cast<std::uint32_t>(length / kSector)}};
    TargetTakeMicrosnapshotRecord record;
    record.prefix.dataSize = static_cast<std::uint32_t>(carried);
    record.prefix.dataTotalSize = carried;
    // The message holds a single transaction, so the packet range starts and ends at the same
    // number.
    record.prefix.firstPacket = transaction.packetNumber;
    record.prefix.lastPacket = transaction.packetNumber;
    record.prefix.flags = kInPlaceFlags;
    record.meta.header.count = 1;
    record.meta.header.timestamp = Seconds(transaction.ticks);
    record.meta.header.traffic = static_cast<std::uint8_t>(transaction.traffic);
    record.meta.header.rpo = static_cast<std::uint16_t>(transaction.rpo);
    record.meta.entries = &entries;
    WriteTargetTakeMicrosnapshotBody(at + kHeaderSize, record);

    // Both views share ownership of this one buffer, covering bytes 0 to 35 and 36 to 111. Any
    // bytes beyond 112 are not sent.
    std::shared_ptr<IBuffer> header = std::move(transaction.header.buffer);
    transaction.header = {};
    Message::Views views{{header, 0, kHeaderSize}, {header, kHeaderSize, kInPlaceBody}};
    if (auto* bytes = std::get_if<IBuffer::Type>(&transaction.data)) {
        views.push_back(std::move(*bytes));
    }
    // Replaces the moved-from payload, so the transaction no longer refers to either buffer.
    transaction.data = ZeroWrite{};
    return Message::FromBufferViews(std::move(views));
}

}  // namespace vyr::guest
