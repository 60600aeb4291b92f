/*
 * Turns little-endian message bodies into typed records, and writes the microsnapshot body in the
 * other direction. Most readers pull fields one after another from a shared
 * MessageValidationState, so the order of the calls is the wire layout and swapping two of them
 * changes what is decoded. A few fixed-size bodies are checked once with a minimum size and then
 * loaded by offset from the start of the body. Variable-length parts mostly stay in the message as
 * pointers and are decoded later, while the writers advance a raw cursor and do no bounds checks
 * of their own.
 */
#include "transport/message-bodies.h"

#include <cstring>

namespace vyr {

using platform::LoadLe16;
using platform::LoadLe32;
using platform::LoadLe64;
using platform::StoreLe16;
using platform::StoreLe32;
using platform::StoreLe64;

ProtocolErrorCode ProtocolErrorCode::Read(MessageValidationState& s) {
    ProtocolErrorCode r;
    // The wire word is read unsigned and reinterpreted, so 0xFFFFFFFF becomes -1.
    r.value = static_cast<std::int32_t>(s.U32("value"));
    r.flags = s.U16("flags");
    r.message = s.Prefixed("message");
    r.category = s.Prefixed("category");
    return r;
}

ProtocolIntroduction ProtocolIntroduction::Read(MessageValidationState& s) {
    ProtocolIntroduction r;
    r.component = s.U32("component");
    const std::uint8_t* protocols = nullptr;
    const std::uint32_t count = s.List("protocols", 2, &protocols);
    // The list has passed its bounds check by now, so an oversized count in a short body fails
    // before memory is reserved for it.
    r.protocols.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        r.protocols.push_back(LoadLe16(protocols + 2ull * i));
    }
    r.moduleVersion = s.Prefixed("moduleVersion");
    return r;
}

ProtocolTargetHello ProtocolTargetHello::Read(MessageValidationState& s) {
    ProtocolTargetHello r;
    r.replicationId = s.Prefixed("replicationId");
    r.connectionId = s.Prefixed("connectionId");
    return r;
}

ProtocolTargetBye ProtocolTargetBye::Read(MessageValidationState& s) {
    ProtocolTargetBye r;
    r.byeMode = s.U32("byeMode");
    r.timestamp = s.U64("timestamp");
    r.hint = s.Prefixed("hint");
    return r;
}

ProtocolTargetSetMarker ProtocolTargetSetMarker::Read(MessageValidationState& s) {
    // 24 is the sum of the four fields, 4 + 8 + 4 + 8. This one check covers the unchecked loads
    // below, whose order must also match the member order of the struct.
    s.Minimum(kName, 24);
    const std::uint8_t* b = s.body;
    return {LoadLe32(b), LoadLe64(b + 4), LoadLe32(b + 12), LoadLe64(b + 16)};
}

ProtocolTargetEndShortTermInterval ProtocolTargetEndShortTermInterval::Read(
    MessageValidationState& s) {
    // 8 + 4 + 8 + 8 + 4 = 32 bytes; adding a field means raising this minimum along with the
    // offsets below.
    s.Minimum(kName, 32);
    const std::uint8_t* b = s.body;
    return {LoadLe64(b), LoadLe32(b + 8), LoadLe64(b + 12), LoadLe64(b + 20), LoadLe32(b + 28)};
}

ProtocolFilterDeliveryConfirm ProtocolFilterDeliveryConfirm::Read(MessageValidationState& s) {
    s.Minimum(kName, 8);
    return {LoadLe64(s.body)};
}

ProtocolSpeedNotification ProtocolSpeedNotification::Read(MessageValidationState& s) {
    ProtocolSpeedNotification r;
    r.socketStatsSize = s.U16("socket_stats_size");
    r.additionalSize = s.U16("additional_size");
    r.msg = s.U16("msg");
    r.count = s.U16("count");
    r.created = s.U64("created");
    // The three variable parts follow the 16-byte head in this order, and their lengths come from
    // fields read above. The entry size is 64-bit, so the product cannot wrap for a 16-bit count.
    r.stats = s.Bytes("stats", kStatsEntrySize * r.count);
    r.additional = s.Bytes("additional_size", r.additionalSize);
    // Integer division drops a partial trailing entry: a socketStatsSize of 120 gives 2 entries,
    // so 112 bytes are checked. Anything below 56 gives none.
    r.socketStats =
        s.Bytes("socketStats", r.socketStatsSize / kSocketStatsEntrySize * kSocketStatsEntrySize);
    return r;
}

ProtocolTargetCalcHashes ProtocolTargetCalcHashes::Read(MessageValidationState& s) {
    ProtocolTargetCalcHashes r;
    r.supportedHashingAlgorithms = s.U32("supportedHashingAlgorithms");
    r.count = s.List("offsets", 8, &r.offsets);
    return r;
}

// Version 12 has no algorithm word in front of the list, so supportedHashingAlgorithms keeps its
// default of 0.
ProtocolTargetCalcHashes ProtocolTargetCalcHashes::ReadV12(MessageValidationState& s) {
    ProtocolTargetCalcHashes r;
    r.count = s.List("offsets", 8, &r.offsets);
    return r;
}

ProtocolTargetCreateRestorePoint ProtocolTargetCreateRestorePoint::Read(MessageValidationState& s) {
    ProtocolTargetCreateRestorePoint r;
    r.timestamp = s.U64("timestamp");
    // The id is copied into the record, unlike pointId, which still refers to the body.
    std::memcpy(r.taskId.data(), s.Bytes("taskId", 16), 16);
    r.packetNumber = s.U64("packetNumber");
    r.pointType = s.U32("pointType");
    r.pointId = s.Prefixed("pointId");
    return r;
}

ProtocolTargetPutMetrics ProtocolTargetPutMetrics::Read(MessageValidationState& s) {
    ProtocolTargetPutMetrics r;
    r.count = s.List("metrics", 12, &r.metrics);
    return r;
}

ProtocolFailoverReadRequest ProtocolFailoverReadRequest::Read(MessageValidationState& s) {
    ProtocolFailoverReadRequest r;
    r.descriptor = s.U32("descriptor");
    r.size = s.U32("size");
    r.offset = s.U64("offset");
    return r;
}

// Fields are packed without padding, which puts rpo at the odd offset 13. Nothing is checked here:
// the caller must pass at least 15 readable bytes, as the readers below do by requesting kSize
// bytes first.
MicrosnapshotMetadataHeader MicrosnapshotMetadataHeader::Load(const std::uint8_t* b) {
    return {LoadLe32(b), LoadLe64(b + 4), b[12], LoadLe16(b + 13)};
}

MicrosnapshotMetadataEntry MicrosnapshotMetadataEntry::Load(const std::uint8_t* b) {
    return {LoadLe64(b), LoadLe64(b + 8), LoadLe32(b + 16)};
}

// Covers only the prefix: 4 + 4 + 8 + 8 + 16 + 1 + 15 = 56 bytes. The entries and data behind it
// are not checked against meta.count or dataSize, so code that walks them has to do that itself.
ProtocolTargetTakeMicrosnapshot ProtocolTargetTakeMicrosnapshot::Read(MessageValidationState& s) {
    ProtocolTargetTakeMicrosnapshot r;
    r.hint = s.U32("hint");
    r.dataSize = s.U32("dataSize");
    r.dataTotalSize = s.U64("dataTotalSize");
    r.reversedIndex = s.U64("reversedIndex");
    const std::uint8_t* packets = s.Bytes("packetNumbers", 16);
    r.firstPacket = LoadLe64(packets);
    r.lastPacket = LoadLe64(packets + 8);
    r.flags = s.U8("flags");
    r.meta =
        MicrosnapshotMetadataHeader::Load(s.Bytes("header", MicrosnapshotMetadataHeader::kSize));
    return r;
}

// Has the same total length as the newer prefix but a different field order and a 64-bit dataSize,
// so the two readers are not interchangeable even though either accepts a 56-byte body.
ProtocolTargetTakeMicrosnapshotV12 ProtocolTargetTakeMicrosnapshotV12::Read(
    MessageValidationState& s) {
    ProtocolTargetTakeMicrosnapshotV12 r;
    const std::uint8_t* packets = s.Bytes("packetNumbers", 16);
    r.firstPacket = LoadLe64(packets);
    r.lastPacket = LoadLe64(packets + 8);
    r.offsetInFullMicrosnapshot = s.U64("offsetInFullMicrosnapshot");
    r.dataTotalSize = s.U64("dataTotalSize");
    r.dataSize = s.U64("dataSize");
    r.flags = s.U8("flags");
    r.meta =
        MicrosnapshotMetadataHeader::Load(s.Bytes("header", MicrosnapshotMetadataHeader::kSize));
    return r;
}

ProtocolTargetTakeMicrosnapshotMeta ProtocolTargetTakeMicrosnapshotMeta::Read(
    MessageValidationState& s) {
    ProtocolTargetTakeMicrosnapshotMeta r;
    const std::uint8_t* packets = s.Bytes("packetNumbers", 16);
    r.firstPacket = LoadLe64(packets);
    r.lastPacket = LoadLe64(packets + 8);
    r.flags = s.U8("flags");
    r.meta =
        MicrosnapshotMetadataHeader::Load(s.Bytes("header", MicrosnapshotMetadataHeader::kSize));
    return r;
}

// Decodes one entry in place; index 3 starts at byte 30, with kind at 32 and value at 36. The
// index must be below routeCount, which is not checked here.
RouteEntry ProtocolFilterStartSending::Entry(std::uint32_t index) const {
    const std::uint8_t* at = route + RouteEntry::kWireSize * index;
    return {LoadLe16(at), LoadLe32(at + 2), LoadLe32(at + 6)};
}

ProtocolFilterStartSending ProtocolFilterStartSending::Read(MessageValidationState& s) {
    ProtocolFilterStartSending r;
    r.lastPacketNumber = s.U64("lastPacketNumber");
    r.notTransferred = s.U32("notTransferred");
    r.routeCount = s.List("route", RouteEntry::kWireSize, &r.route);
    return r;
}

ProtocolFilterStartSending ProtocolFilterStartSending::ReadV12(MessageValidationState& s) {
    // Called only for its 12-byte check, which must come before the direct loads below; the
    // returned view is not needed. The route stays null with a count of 0.
    ProtocolFilterStartSendingV12Size::Read(s);
    ProtocolFilterStartSending r;
    r.lastPacketNumber = LoadLe64(s.body);
    r.notTransferred = LoadLe32(s.body + 8);
    return r;
}

ProtocolFilterPutAllocatedBlocks ProtocolFilterPutAllocatedBlocks::Read(MessageValidationState& s) {
    ProtocolFilterPutAllocatedBlocks r;
    r.bitsCount = s.U32("bitsCount");
    r.blocksMap = s.DataBlock();
    return r;
}

ProtocolFilterPutHashes ProtocolFilterPutHashes::Read(MessageValidationState& s) {
    ProtocolFilterPutHashes r;
    r.hashingAlgorithm = s.U32("hashingAlgorithm");
    r.count = s.List("hashes", 40, &r.hashes);
    return r;
}

// Entries are 24 bytes here against 40 in Read, and the record does not store which reader filled
// it. Code stepping through hashes must therefore know the version to use the right stride.
ProtocolFilterPutHashes ProtocolFilterPutHashes::ReadV12(MessageValidationState& s) {
    ProtocolFilterPutHashes r;
    r.count = s.List("hashes", 24, &r.hashes);
    return r;
}

ProtocolFilterSetConfig ProtocolFilterSetConfig::Read(MessageValidationState& s) {
    ProtocolFilterSetConfig r;
    r.rpo = s.U32("rpo");
    r.throttling = s.U32("throttling");
    r.vmotion = s.U32("vmotion");
    r.properties = s.Prefixed("properties");
    return r;
}

ProtocolFilterCreateRestorePoint ProtocolFilterCreateRestorePoint::Read(MessageValidationState& s) {
    ProtocolFilterCreateRestorePoint r;
    r.ignoreTrafficType = s.U8("ignoreTrafficType");
    std::memcpy(r.taskId.data(), s.Bytes("taskId", 16), 16);
    r.pointType = s.U32("pointType");
    r.pointId = s.Prefixed("pointId");
    return r;
}

ProtocolFailoverReadResponse ProtocolFailoverReadResponse::Read(MessageValidationState& s) {
    return {s.DataBlock()};
}

ProtocolFailoverWriteRequest ProtocolFailoverWriteRequest::Read(MessageValidationState& s) {
    ProtocolFailoverWriteRequest r;
    r.descriptor = s.U32("descriptor");
    r.offset = s.U64("offset");
    r.buffer = s.DataBlock();
    return r;
}

Transaction Transaction::Read(MessageValidationState& s) {
    Transaction r;
    r.packetNumber = s.U64("packetNumber");
    r.timestamp = s.U64("timestamp");
    r.rpo = s.U32("rpo");
    r.traffic = s.U32("traffic");
    r.offset = s.U64("offset");
    r.data = s.DataBlock();
    // Subtracting from the maximum avoids computing offset + size, which could itself wrap. An
    // offset of 0xFFFFFFFFFFFFFFF0 leaves room for 15, so a size of 15 passes and 16 fails.
    // Zero-data blocks are tested too, since their size still describes a range.
    const std::uint64_t room = ~0ull - r.offset;
    if (r.data.size > room) {
        s.Fail("offset overflow", r.data.size, room);
    }
    return r;
}

// Writes 15 bytes plus 20 for each entry, so three entries move the cursor by 75. The count goes
// out exactly as the header holds it, while the loop stops at the shorter of count and the vector,
// so the two should agree when entries are given.
void WriteMicrosnapshotMetaRecord(std::uint8_t*& cursor, const MicrosnapshotMetaRecord& record) {
    const MicrosnapshotMetadataHeader& h = record.header;
    StoreLe32(cursor, h.count);
    StoreLe64(cursor + 4, h.timestamp);
    cursor[12] = h.traffic;
    StoreLe16(cursor + 13, h.rpo);
    cursor += MicrosnapshotMetadataHeader::kSize;
    if (record.entries == nullptr) {
        return;
    }
    for (std::uint32_t i = 0; i < h.count && i < record.entries->size(); ++i) {
        const MicrosnapshotMetadataEntry& e = (*record.entries)[i];
        StoreLe64(cursor, e.offset);
        StoreLe64(cursor + 8, e.dataOffset);
        StoreLe32(cursor + 16, e.sectors);
        cursor += MicrosnapshotMetadataEntry::kSize;
    }
}

// A zero-data block takes 5 bytes whatever its size, because the size is recorded but no contents
// follow. Otherwise the cursor moves by 5 + size, even when data is null; those bytes are then
// left as they were in the buffer.
void WriteOptionalBlock(std::uint8_t*& cursor, const DataBlockView& block) {
    StoreLe32(cursor, block.size);
    cursor[4] = block.isZeroData;
    cursor += 5;
    if (block.isZeroData == 0) {
        if (block.data != nullptr && block.size != 0) {
            std::memcpy(cursor, block.data, block.size);
        }
        cursor += block.size;
    }
}

void WriteTargetTakeMicrosnapshotBody(std::uint8_t* at,
                                      const TargetTakeMicrosnapshotRecord& record) {
    const ProtocolTargetTakeMicrosnapshot& p = record.prefix;
    StoreLe32(at, p.hint);
    StoreLe32(at + 4, p.dataSize);
    StoreLe64(at + 8, p.dataTotalSize);
    StoreLe64(at + 16, p.reversedIndex);
    StoreLe64(at + 24, p.firstPacket);
    StoreLe64(at + 32, p.lastPacket);
    at[40] = p.flags;
    // The header starts at 41, right after the flags byte, and is taken from record.meta. With two
    // entries the data begins at 41 + 15 + 40 = 96. This cursor is local, so the caller has to
    // work out the total length itself.
    std::uint8_t* cursor = at + ProtocolTargetTakeMicrosnapshot::kMetadataOffset;
    WriteMicrosnapshotMetaRecord(cursor, record.meta);
    if (record.data != nullptr && p.dataSize != 0) {
        std::memcpy(cursor, record.data, p.dataSize);
    }
}

}  // namespace vyr
