#pragma once
// Typed, bounds-checked views of message bodies. Each record's Read checks the body field by field
// in order (MessageValidationState) and raises BufferOverrun at the first field that does not fit;
// the record then holds the values and pointers into the body, which the caller keeps alive.
// Records given as "at least n bytes" are checked only for that size; longer bodies are accepted
// for every record.
#include <array>
#include <cstdint>
#include <vector>

#include "transport/message-validation-state.h"
#include "transport/message.h"

namespace vyr {

// Checks and reads `Record` from a body.
template <class Record>
Record ReadBody(const std::uint8_t* body, std::uint64_t size) {
    MessageValidationState state(body, size, Record::kName);
    return Record::Read(state);
}
template <class Record>
Record ReadBody(const IBuffer::Type& view) {
    return ReadBody<Record>(view.Data(), view.length);
}
template <class Record>
Record ReadBody(const Message& message) {
    return ReadBody<Record>(message.Body());
}

struct ProtocolErrorCode {
    static constexpr const char* kName = "ProtocolErrorCode";
    std::int32_t value;
    std::uint16_t flags;
    ByteRange message;
    ByteRange category;
    static ProtocolErrorCode Read(MessageValidationState& s);
};

struct ProtocolIntroduction {
    static constexpr const char* kName = "ProtocolIntroduction";
    std::uint32_t component;
    std::vector<std::uint16_t> protocols;
    ByteRange moduleVersion;
    static ProtocolIntroduction Read(MessageValidationState& s);
};

struct ProtocolTargetHello {
    static constexpr const char* kName = "ProtocolTargetHello";
    ByteRange replicationId;
    ByteRange connectionId;
    static ProtocolTargetHello Read(MessageValidationState& s);
};

struct ProtocolTargetBye {
    static constexpr const char* kName = "ProtocolTargetBye";
    static constexpr std::uint64_t kMinimumV12 = 12;
    std::uint32_t byeMode;
    std::uint64_t timestamp;  // seconds (or milliseconds, see the text forms)
    ByteRange hint;
    static ProtocolTargetBye Read(MessageValidationState& s);
};

struct ProtocolTargetSetMarker {
    static constexpr const char* kName = "ProtocolTargetSetMarker";
    std::uint32_t traffic;
    std::uint64_t timestamp;
    std::uint32_t rpo;
    std::uint64_t packetNumber;
    static ProtocolTargetSetMarker Read(MessageValidationState& s);
};

struct ProtocolTargetEndShortTermInterval {
    static constexpr const char* kName = "ProtocolTargetEndShortTermInterval";
    std::uint64_t packetNumber;
    std::uint32_t rpo;
    std::uint64_t beginTimestamp;
    std::uint64_t endTimestamp;
    std::uint32_t traffic;
    static ProtocolTargetEndShortTermInterval Read(MessageValidationState& s);
};

// A body with a single length-prefixed value (TARGET_ON_VMOTION_STARTED, FAILOVER_OPEN_REQUEST,
// TARGET_DAEMON_START_TRANSFER).
template <const char* Name>
struct ProtocolPrefixedValue {
    static constexpr const char* kName = Name;
    ByteRange value;
    static ProtocolPrefixedValue Read(MessageValidationState& s) { return {s.Prefixed("value")}; }
};
inline constexpr char kTargetOnVmotionStartedName[] = "ProtocolTargetOnVmotionStarted";
inline constexpr char kFailoverOpenRequestName[] = "ProtocolFailoverOpenRequest";
inline constexpr char kTargetDaemonStartTransferName[] = "ProtocolTargetDaemonStartTransfer";
using ProtocolTargetOnVmotionStarted = ProtocolPrefixedValue<kTargetOnVmotionStartedName>;
using ProtocolFailoverOpenRequest = ProtocolPrefixedValue<kFailoverOpenRequestName>;
using ProtocolTargetDaemonStartTransfer = ProtocolPrefixedValue<kTargetDaemonStartTransferName>;

// A body checked only for a minimum size; `Field` names the failing field (the record name unless
// given).
template <const char* Name, std::uint64_t Minimum, const char* Field = Name>
struct ProtocolMinimumSize {
    static constexpr const char* kName = Name;
    static constexpr std::uint64_t kMinimum = Minimum;
    const std::uint8_t* data;
    std::uint64_t size;
    static ProtocolMinimumSize Read(MessageValidationState& s) {
        s.Minimum(Field, Minimum);
        return {s.body, s.size};
    }
};
inline constexpr char kTargetOnSetConfigName[] = "ProtocolTargetOnSetConfig";
inline constexpr char kTargetStartCalcHashesName[] = "TargetStartCalcHashesView";
inline constexpr char kSourceReplicationStateResultName[] =
    "ProtocolTargetSourceReplicationStateResult";
inline constexpr char kFirstSyncCompleteName[] = "ProtocolTargetFirstSyncComplete";
inline constexpr char kFirstSyncProgressName[] = "ProtocolTargetFirstSyncProgress";
inline constexpr char kFailoverCloseRequestName[] = "ProtocolFailoverCloseRequest";
inline constexpr char kSourceProxyStartTransferName[] = "ProtocolSourceProxyStartTransfer";
inline constexpr char kFilterStartSendingV12Name[] = "ProtocolFilterStartSendingV12";
inline constexpr char kFilterStopSendingName[] = "ProtocolFilterStopSending";
inline constexpr char kFilterDeliveryConfirmName[] = "ProtocolFilterDeliveryConfirm";
inline constexpr char kFilterGetMetricsName[] = "ProtocolFilterGetMetrics";
inline constexpr char kFailoverOpenResponseName[] = "ProtocolFailoverOpenResponse";
inline constexpr char kFailoverWriteResponseName[] = "ProtocolFailoverWriteResponse";
inline constexpr char kFailoverCloseResponseName[] = "ProtocolFailoverCloseResponse";
inline constexpr char kDescriptorField[] = "descriptor";
inline constexpr char kDoneField[] = "done";
inline constexpr char kTargetByeName[] = "ProtocolTargetBye";
using ProtocolTargetOnSetConfig = ProtocolMinimumSize<kTargetOnSetConfigName, 12>;
using TargetStartCalcHashesView = ProtocolMinimumSize<kTargetStartCalcHashesName, 20>;
using TargetStartCalcHashesViewV12 = ProtocolMinimumSize<kTargetStartCalcHashesName, 16>;
using ProtocolTargetSourceReplicationStateResult =
    ProtocolMinimumSize<kSourceReplicationStateResultName, 8>;
using ProtocolTargetFirstSyncComplete = ProtocolMinimumSize<kFirstSyncCompleteName, 4>;
using ProtocolTargetFirstSyncProgress = ProtocolMinimumSize<kFirstSyncProgressName, 1>;
using ProtocolFailoverCloseRequest =
    ProtocolMinimumSize<kFailoverCloseRequestName, 4, kDescriptorField>;
using ProtocolSourceProxyStartTransfer = ProtocolMinimumSize<kSourceProxyStartTransferName, 8>;
using ProtocolFilterStartSendingV12Size = ProtocolMinimumSize<kFilterStartSendingV12Name, 12>;
using ProtocolFilterStopSending = ProtocolMinimumSize<kFilterStopSendingName, 4>;
using ProtocolFilterDeliveryConfirmSize = ProtocolMinimumSize<kFilterDeliveryConfirmName, 8>;
using ProtocolFilterGetMetrics = ProtocolMinimumSize<kFilterGetMetricsName, 8>;
using ProtocolFailoverOpenResponse =
    ProtocolMinimumSize<kFailoverOpenResponseName, 4, kDescriptorField>;
using ProtocolFailoverWriteResponse =
    ProtocolMinimumSize<kFailoverWriteResponseName, 4, kDoneField>;
using ProtocolFailoverCloseResponse =
    ProtocolMinimumSize<kFailoverCloseResponseName, 4, kDoneField>;
using ProtocolTargetByeV12 = ProtocolMinimumSize<kTargetByeName, 12>;

struct ProtocolFilterDeliveryConfirm {
    static constexpr const char* kName = "ProtocolFilterDeliveryConfirm";
    std::uint64_t packetNumber;
    static ProtocolFilterDeliveryConfirm Read(MessageValidationState& s);
};

struct ProtocolSpeedNotification {
    static constexpr const char* kName = "ProtocolSpeedNotification";
    static constexpr std::uint64_t kStatsEntrySize = 24;
    static constexpr std::uint64_t kSocketStatsEntrySize = 56;
    static constexpr std::uint64_t kHeadSize = 16;
    std::uint16_t socketStatsSize;
    std::uint16_t additionalSize;
    std::uint16_t msg;
    std::uint16_t count;
    std::uint64_t created;
    const std::uint8_t* stats;
    const std::uint8_t* additional;   // additionalSize bytes
    const std::uint8_t* socketStats;  // socketStatsSize / 56 entries
    static ProtocolSpeedNotification Read(MessageValidationState& s);
};

struct ProtocolTargetCalcHashes {
    static constexpr const char* kName = "ProtocolTargetCalcHashes";
    std::uint32_t supportedHashingAlgorithms = 0;  // not in version 12
    std::uint32_t count;
    const std::uint8_t* offsets;  // count u64 values
    std::uint64_t Offset(std::uint32_t index) const {
        return platform::LoadLe64(offsets + 8ull * index);
    }
    static ProtocolTargetCalcHashes Read(MessageValidationState& s);
    static ProtocolTargetCalcHashes ReadV12(MessageValidationState& s);
};

struct ProtocolTargetCreateRestorePoint {
    static constexpr const char* kName = "ProtocolTargetCreateRestorePoint";
    std::uint64_t timestamp;
    std::array<std::uint8_t, 16> taskId;
    std::uint64_t packetNumber;
    std::uint32_t pointType;
    ByteRange pointId;
    static ProtocolTargetCreateRestorePoint Read(MessageValidationState& s);
};

struct ProtocolTargetPutMetrics {
    static constexpr const char* kName = "ProtocolTargetPutMetrics";
    std::uint32_t count;
    const std::uint8_t* metrics;  // count 12-byte entries
    static ProtocolTargetPutMetrics Read(MessageValidationState& s);
};

struct ProtocolFailoverReadRequest {
    static constexpr const char* kName = "ProtocolFailoverReadRequest";
    std::uint32_t descriptor;
    std::uint32_t size;
    std::uint64_t offset;
    static ProtocolFailoverReadRequest Read(MessageValidationState& s);
};

// The 15-byte header of microsnapshot metadata ("header" in the checks).
struct MicrosnapshotMetadataHeader {
    static constexpr std::uint64_t kSize = 15;
    std::uint32_t count = 0;
    std::uint64_t timestamp = 0;
    std::uint8_t traffic = 0;
    std::uint16_t rpo = 0;
    static MicrosnapshotMetadataHeader Load(const std::uint8_t* bytes);
};

// 20 bytes: the region's byte position, the position of its bytes in the message data (kNoData:
// none in this message) and its length in 512-byte sectors.
struct MicrosnapshotMetadataEntry {
    static constexpr std::uint64_t kSize = 20;
    static constexpr std::uint64_t kNoData = ~0ull;
    std::uint64_t offset = 0;
    std::uint64_t dataOffset = kNoData;
    std::uint32_t sectors = 0;
    static MicrosnapshotMetadataEntry Load(const std::uint8_t* bytes);
    friend bool operator==(const MicrosnapshotMetadataEntry&,
                           const MicrosnapshotMetadataEntry&) = default;
};

// The 56-byte prefix of a TARGET_TAKE_MICROSNAPSHOT body; the entries and the data follow it.
struct ProtocolTargetTakeMicrosnapshot {
    static constexpr const char* kName = "TargetTakeMicrosnapshot";
    static constexpr std::uint64_t kPrefixSize = 56;
    static constexpr std::uint64_t kFlagsOffset = 40;
    static constexpr std::uint64_t kMetadataOffset = 41;
    std::uint32_t hint = 0;
    std::uint32_t dataSize = 0;
    std::uint64_t dataTotalSize = 0;
    std::uint64_t reversedIndex = 0;
    std::uint64_t firstPacket = 0;
    std::uint64_t lastPacket = 0;
    std::uint8_t flags = 0;
    MicrosnapshotMetadataHeader meta;
    static ProtocolTargetTakeMicrosnapshot Read(MessageValidationState& s);
};

// The version-12 prefix (also 56 bytes).
struct ProtocolTargetTakeMicrosnapshotV12 {
    static constexpr const char* kName = "TargetTakeMicrosnapshot";
    std::uint64_t firstPacket = 0;
    std::uint64_t lastPacket = 0;
    std::uint64_t offsetInFullMicrosnapshot = 0;
    std::uint64_t dataTotalSize = 0;
    std::uint64_t dataSize = 0;
    std::uint8_t flags = 0;
    MicrosnapshotMetadataHeader meta;
    static ProtocolTargetTakeMicrosnapshotV12 Read(MessageValidationState& s);
};

struct ProtocolTargetTakeMicrosnapshotMeta {
    static constexpr const char* kName = "TargetTakeMicrosnapshotMeta";
    static constexpr std::uint64_t kPrefixSize = 32;
    static constexpr std::uint64_t kMetadataOffset = 17;
    std::uint64_t firstPacket = 0;
    std::uint64_t lastPacket = 0;
    std::uint8_t flags = 0;
    MicrosnapshotMetadataHeader meta;
    static ProtocolTargetTakeMicrosnapshotMeta Read(MessageValidationState& s);
};

// A route entry: the protocol version spoken by a node, the node kind and a 32-bit node value (10
// bytes on the wire).
struct RouteEntry {
    static constexpr std::uint64_t kWireSize = 10;
    std::uint16_t version = 0;
    std::uint32_t kind = 0;
    std::uint32_t value = 0;
    friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

struct ProtocolFilterStartSending {
    static constexpr const char* kName = "ProtocolFilterStartSending";
    std::uint64_t lastPacketNumber = 0;
    std::uint32_t notTransferred = 0;
    std::uint32_t routeCount = 0;
    const std::uint8_t* route = nullptr;  // routeCount 10-byte entries
    RouteEntry Entry(std::uint32_t index) const;
    static ProtocolFilterStartSending Read(MessageValidationState& s);
    // The version-12 body: at least 12 bytes, no route.
    static ProtocolFilterStartSending ReadV12(MessageValidationState& s);
};

struct ProtocolFilterPutAllocatedBlocks {
    static constexpr const char* kName = "ProtocolFilterPutAllocatedBlocks";
    std::uint32_t bitsCount;
    DataBlockView blocksMap;
    static ProtocolFilterPutAllocatedBlocks Read(MessageValidationState& s);
};

struct ProtocolFilterPutHashes {
    static constexpr const char* kName = "ProtocolFilterPutHashes";
    std::uint32_t hashingAlgorithm = 0;  // not in version 12
    std::uint32_t count;
    const std::uint8_t* hashes;  // count entries of 40 bytes (24 in version 12)
    static ProtocolFilterPutHashes Read(MessageValidationState& s);
    static ProtocolFilterPutHashes ReadV12(MessageValidationState& s);
};

struct ProtocolFilterSetConfig {
    static constexpr const char* kName = "ProtocolFilterSetConfig";
    std::uint32_t rpo;
    std::uint32_t throttling;
    std::uint32_t vmotion;
    ByteRange properties;
    static ProtocolFilterSetConfig Read(MessageValidationState& s);
};

struct ProtocolFilterCreateRestorePoint {
    static constexpr const char* kName = "ProtocolFilterCreateRestorePoint";
    std::uint8_t ignoreTrafficType;
    std::array<std::uint8_t, 16> taskId;
    std::uint32_t pointType;
    ByteRange pointId;
    static ProtocolFilterCreateRestorePoint Read(MessageValidationState& s);
};

struct ProtocolFailoverReadResponse {
    static constexpr const char* kName = "ProtocolFailoverReadResponse";
    DataBlockView buffer;
    static ProtocolFailoverReadResponse Read(MessageValidationState& s);
};

struct ProtocolFailoverWriteRequest {
    static constexpr const char* kName = "ProtocolFailoverWriteRequest";
    std::uint32_t descriptor;
    std::uint64_t offset;
    DataBlockView buffer;
    static ProtocolFailoverWriteRequest Read(MessageValidationState& s);
};

// One record of a TARGET_TAKE_TRANSACTION or TARGET_DISK_BLOCK body: 37 bytes plus the data.
struct Transaction {
    static constexpr const char* kName = "ProtocolTargetTakeTransaction";
    static constexpr std::uint64_t kFixedSize = 37;
    std::uint64_t packetNumber;
    std::uint64_t timestamp;
    std::uint32_t rpo;
    std::uint32_t traffic;
    std::uint64_t offset;
    DataBlockView data;
    // Bytes the record occupies in the body.
    std::uint64_t WireSize() const { return kFixedSize + (data.isZeroData == 0 ? data.size : 0); }
    // Checks the record at the state's cursor, including that offset + size does not wrap ("offset
    // overflow").
    static Transaction Read(MessageValidationState& s);
};

// Writers of the microsnapshot body. The cursor advances past what was written; the caller sized
// the buffer.
struct MicrosnapshotMetaRecord {
    MicrosnapshotMetadataHeader header;
    const std::vector<MicrosnapshotMetadataEntry>* entries =
        nullptr;  // none: only the header is written
};
void WriteMicrosnapshotMetaRecord(std::uint8_t*& cursor, const MicrosnapshotMetaRecord& record);
void WriteOptionalBlock(std::uint8_t*& cursor, const DataBlockView& block);
struct TargetTakeMicrosnapshotRecord {
    ProtocolTargetTakeMicrosnapshot prefix;
    MicrosnapshotMetaRecord meta;        // its header replaces prefix.meta
    const std::uint8_t* data = nullptr;  // prefix.dataSize bytes, or none
};
void WriteTargetTakeMicrosnapshotBody(std::uint8_t* at,
                                      const TargetTakeMicrosnapshotRecord& record);

}  // namespace vyr
