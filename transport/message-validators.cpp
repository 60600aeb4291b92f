/*
 * Decides whether a received body is well formed, and turns each failure into log lines and a
 * false result. Transactions are read record after record by one shared walk, which serves both
 * the validator and the callback iterator. Microsnapshots go through a prefix read, then a
 * metadata check, then a data size check, with flag bits switching off the later stages. Other
 * types go through a switch that reads the matching record and throws on refusal; a wrapper
 * catches that. A MessageValidationState carries the position and failure figures between the
 * steps, so it has to be logged before anything else changes it.
 */
#include "transport/message-validators.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/text.h"
#include "transport/message-text.h"

namespace vyr {
namespace {

// Bytes per sector; metadata entries give their length in sectors, so 2 sectors address 1024
// bytes.
constexpr std::uint64_t kSector = 512;

// Gives the name used in overrun texts. Any type other than TARGET_DISK_BLOCK gets the transaction
// name, so callers that care must check the type themselves.
const char* TransactionRecordName(std::uint16_t type) {
    return type == protocol::TARGET_DISK_BLOCK ? "TargetDiskBlock" : "TargetTakeTransaction";
}

// Walks the records from the body's start to its end; false when a record check failed, with
// *stoppedAt the offset of that record.
template <class Visit>
bool WalkTransactions(MessageValidationState& state, Visit&& visit,
                      std::uint64_t* stoppedAt = nullptr) {
    // An empty body never enters the loop and counts as a complete walk. The loop ends well only
    // when a record finishes exactly on the last byte; leftover bytes are taken as the start of
    // another record.
    while (state.Remaining() != 0) {
        // Saved before the read because a failed read leaves the state's position in the middle of
        // the record. With a record at 40 that breaks after 32 good bytes, the position is 72 but
        // the record start is still 40.
        const std::uint64_t start = state.Position();
        Transaction record{};
        try {
            record = Transaction::Read(state);
        } catch (const BufferOverrun&) {
            // ForEach passes no pointer, as it does not report where the walk stopped.
            if (stoppedAt != nullptr) {
                *stoppedAt = start;
            }
            return false;
        }
        // Outside the try: whatever the visitor throws reaches the caller, never reads as a bad
        // record.
        visit(state.body + start, start, record);
    }
    return true;
}

}  // namespace

// Prints the figures exactly as the state holds them, so the caller must have set field, verified,
// expected and found first. A failed read of a 4-byte field with 2 bytes left gives "expected 4,
// found 2"; a broken metadata rule gives 0 for both, since no bytes were missing.
void LogValidationFailure(const MessageValidationState& state) {
    GetLoggerFrontend().LogFormat(
        kLogError,
        "[Validate] Validation for message %1%, size %2% (%3%) has failed (Verified %4%. "
        "Failed at %5%, expected %6%, found %7%)",
        static_cast<const void*>(state.body), state.size, MessageTypeNameText(state.type),
        state.verified, state.field, state.expected, state.found);
}

void TransactionIterator::ForEach(const StreamMessageHeader& header, const IBuffer::Type& body,
                                  const Callback& callback) {
    // Bodies of other types have a different layout, and walking them as transactions would hand
    // meaningless records to the callback.
    if (header.type != protocol::TARGET_TAKE_TRANSACTION &&
        header.type != protocol::TARGET_DISK_BLOCK) {
        return;
    }
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.LogFormat(kLogTrivia, "[TransactionIterator::ForEach] Header at %p, header->size: %lld",
                  static_cast<const void*>(&header), static_cast<long long>(header.bodySize));
    // The walk is bounded by the length of the body view. The header's bodySize is only logged, so
    // a wrong value there cannot move the end of the walk.
    MessageValidationState state(body.Data(), body.length, TransactionRecordName(header.type),
                                 header.type);
    // The result is dropped on purpose of the contract: records before a malformed one have
    // already been delivered, and the caller gets no sign that the walk ended early. Run
    // TransactionValidator first where that matters.
    WalkTransactions(
        state, [&](const std::uint8_t* at, std::uint64_t offset, const Transaction& record) {
            log.LogFormat(kLogTrivia,
                          "[TransactionIterator::ForEach] Buffer offset: %lld, transaction at %p, "
                          "transaction offset: "
                          "0x%lx, packet number: %lld, data size: %lld, is zero data: %d",
                          static_cast<long long>(offset), static_cast<const void*>(at),
                          record.offset, static_cast<long long>(record.packetNumber),
                          static_cast<long long>(record.data.size),
                          static_cast<int>(record.data.isZeroData));
            // An exception from the callback, including the one an empty std::function raises,
            // passes through the walk to the caller, and later records are not visited.
            callback(at, offset, record.data.size, record.data.isZeroData);
        });
}

void ForEachTransaction(const Message& message, const TransactionIterator::Callback& callback) {
    const Message::Views& views = message.GetViews();
    // Must come before the views are indexed. View 0 is the header and view 1 the body; further
    // views are not walked.
    if (views.size() < 2) {
        throw std::out_of_range("A transaction message needs a header and a body view");
    }
    // StreamMessageHeader::Read gets a bare pointer without a length, so the size has to be
    // established here.
    if (views[0].length < StreamMessageHeader::kSize) {
        throw std::out_of_range("A transaction message header shorter than 36 bytes");
    }
    TransactionIterator::ForEach(StreamMessageHeader::Read(views[0].Data()), views[1], callback);
}

bool TransactionValidator::Validate(const IBuffer::Type& body, std::uint16_t type) {
    // The same walk as ForEach with a visitor that does nothing, so both agree on what a whole
    // record is.
    MessageValidationState state(body.Data(), body.length, TransactionRecordName(type), type);
    std::uint64_t readOffset = 0;
    if (WalkTransactions(
            state, [](const std::uint8_t*, std::uint64_t, const Transaction&) {}, &readOffset)) {
        return true;
    }
    const std::uint8_t* start = body.Data();
    // Everything from the start of the failed record, not from the failed field. A 74-byte body
    // whose second record starts at 40 gives 34. The subtraction cannot wrap, as a record starts
    // inside the body.
    const std::uint64_t remaining = body.length - readOffset;
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.LogFormat(kLogError,
                  "[TransactionValidator::Validate] Transaction iterator could not reach message "
                  "end due to malformed "
                  "data. dataStart: %1%, dataEnd %2%, readPtr %3%, remainingData %4%",
                  static_cast<const void*>(start), static_cast<const void*>(start + body.length),
                  static_cast<const void*>(start + readOffset), remaining);
    // Dumps the whole remainder, so the line grows with the unread part of the body.
    log.LogFormat(kLogError, "[TransactionValidator::Validate] Remaining unprocessed data: %1%",
                  ToHexString(start + readOffset, remaining));
    // The state still holds the figures of the failed field, which adds the exact field to the
    // record-level lines above.
    LogValidationFailure(state);
    return false;
}

// The caller must already have read the prefix, because the metadata header is loaded from `meta`
// without a bounds check. On failure the state is filled in for LogValidationFailure, but logging
// is left to the caller.
bool CheckMicrosnapshotMetadata(MessageValidationState& state, const std::uint8_t* meta,
                                std::uint64_t bodySize, std::uint64_t dataSize, bool skipSum) {
    // Only `count` is used from the header; it decides how many entries the body must hold.
    const MicrosnapshotMetadataHeader header = MicrosnapshotMetadataHeader::Load(meta);
    if (header.count == 0) {
        state.ok = true;
        return true;
    }
    // Offset of the first entry from the body's start. With the metadata header at 41 this is 41 +
    // 15 = 56.
    const std::uint64_t entriesAt =
        static_cast<std::uint64_t>(meta - state.body) + MicrosnapshotMetadataHeader::kSize;
    const std::uint64_t entriesSize = MicrosnapshotMetadataEntry::kSize * header.count;
    state.field = "block";
    state.verified = entriesAt;
    // The remainder is compared by subtraction, after the first test has ruled out a negative
    // result. With one 20-byte entry at 56 in a 75-byte body, 20 > 19 fails and both numbers go
    // into the state.
    if (entriesAt > bodySize || entriesSize > bodySize - entriesAt) {
        state.expected = entriesSize;
        state.found = entriesAt > bodySize ? 0 : bodySize - entriesAt;
        state.ok = false;
        return false;
    }
    // The entries are now known to be readable, so the loop can load them without further bounds
    // checks. Zeroing expected and found marks later failures as broken rules, not missing bytes.
    state.verified = entriesAt + entriesSize;
    state.expected = 0;
    state.found = 0;
    std::uint64_t addressed = 0;
    bool sumOverflow = false;
    for (std::uint32_t i = 0; i < header.count; ++i) {
        const MicrosnapshotMetadataEntry entry = MicrosnapshotMetadataEntry::Load(
            state.body + entriesAt + MicrosnapshotMetadataEntry::kSize * i);
        const std::uint64_t bytes = std::uint64_t{entry.sectors} * kSector;  // < 2^41, cannot wrap
        // An entry marked kNoData describes a range without bytes in the message, so its data
        // position is not checked and it adds nothing to the sum.
        const bool hasData = entry.dataOffset != MicrosnapshotMetadataEntry::kNoData;
        // Written as a comparison with the maximum minus `bytes`, since adding first could wrap
        // and hide the error. An offset of ~0 - 100 with one sector is refused because 512 is more
        // than the 100 left. Zero sectors are reported under the same field name.
        if (entry.sectors == 0 || entry.offset > ~0ull - bytes ||
            (hasData && entry.dataOffset > ~0ull - bytes)) {
            state.field = "Metadata block overflow";
            state.ok = false;
            return false;
        }
        if (hasData && !skipSum) {
            // The entry's bytes must lie inside the message data, or a consumer would read past the
            // message.
            if (entry.dataOffset + bytes > dataSize) {
                state.field = "Metadata entry outside data";
                state.ok = false;
                return false;
            }
            // Kept once set, so that a total which wraps around and happens to land on `dataSize`
            // is still refused. It must be tested before the addition below.
            sumOverflow = sumOverflow || addressed > ~0ull - bytes;
            addressed += bytes;
        }
    }
    // Catches data that no entry accounts for, and entries that count the same data twice: one
    // sector against a data size of 1024 gives 512 and fails.
    if (!skipSum && (sumOverflow || addressed != dataSize)) {
        state.field = "Addressable space by metadata";
        state.ok = false;
        return false;
    }
    state.ok = true;
    return true;
}

// Works in three stages: the prefix must be readable, the entries must be consistent with
// dataSize, and the data must be present. Each stage relies on the one before it.
bool ValidateTargetTakeMicrosnapshot(const IBuffer::Type& body, std::uint16_t version) {
    MessageValidationState state(body.Data(), body.length, ProtocolTargetTakeMicrosnapshot::kName,
                                 protocol::TARGET_TAKE_MICROSNAPSHOT);
    std::uint64_t dataSize = 0;
    std::uint32_t count = 0;
    std::uint8_t flags = 0;
    try {
        // The version chooses the prefix reader only. Afterwards both versions use the same three
        // values and the same metadata offset and prefix size.
        if (version == PROTOCOL_VERSION_V12) {
            const auto prefix = ProtocolTargetTakeMicrosnapshotV12::Read(state);
            dataSize = prefix.dataSize;
            count = prefix.meta.count;
            flags = prefix.flags;
        } else {
            const auto prefix = ProtocolTargetTakeMicrosnapshot::Read(state);
            dataSize = prefix.dataSize;
            count = prefix.meta.count;
            flags = prefix.flags;
        }
    } catch (const BufferOverrun&) {
        LogValidationFailure(state);
        return false;
    }
    // Bits 0 and 2 together choose the stages. With neither set, metadata and data are checked;
    // bit 0 alone skips both; bit 2, with or without bit 0, keeps the metadata check and skips the
    // data check.
    if ((flags & 5) != 1 &&
        !CheckMicrosnapshotMetadata(state,
                                    state.body + ProtocolTargetTakeMicrosnapshot::kMetadataOffset,
                                    state.size, dataSize, false)) {
        LogValidationFailure(state);
        return false;
    }
    // With either bit set, the presence of the data bytes is not required, so a flags value of 4
    // passes with nothing after the entries.
    if ((flags & 5) != 0) {
        return true;
    }
    // The count is widened before multiplying, so a large count cannot wrap in 32 bits and make
    // the entries look short.
    const std::uint64_t entriesEnd = ProtocolTargetTakeMicrosnapshot::kPrefixSize +
                                     MicrosnapshotMetadataEntry::kSize * std::uint64_t{count};
    const std::uint64_t after = entriesEnd < state.size ? state.size - entriesEnd : 0;
    // The data must fit after the entries, but extra bytes behind it are accepted. For one entry
    // the data starts at 56 + 20 = 76; with 1000 bytes behind it and a dataSize of 1024, the log
    // shows expected 1024, found 1000.
    if (entriesEnd > state.size || dataSize > after) {
        state.field = "data";
        state.verified = entriesEnd < state.size ? entriesEnd : state.size;
        state.expected = dataSize;
        state.found = after;
        state.ok = false;
        LogValidationFailure(state);
        return false;
    }
    return true;
}

// Here the data length arrives as a number, so the sizes are compared without the data being
// touched.
bool ValidateTargetTakeMicrosnapshotSplit(const IBuffer::Type& prefix, std::uint64_t dataLength) {
    MessageValidationState state(prefix.Data(), prefix.length,
                                 ProtocolTargetTakeMicrosnapshot::kName,
                                 protocol::TARGET_TAKE_MICROSNAPSHOT);
    ProtocolTargetTakeMicrosnapshot fields;
    try {
        fields = ProtocolTargetTakeMicrosnapshot::Read(state);
    } catch (const BufferOverrun&) {
        LogValidationFailure(state);
        return false;
    }
    // Uses the same flag rule as the single-body check, so bit 0 alone skips the metadata.
    if ((fields.flags & 5) != 1 &&
        !CheckMicrosnapshotMetadata(state,
                                    state.body + ProtocolTargetTakeMicrosnapshot::kMetadataOffset,
                                    state.size, fields.dataSize, false)) {
        LogValidationFailure(state);
        return false;
    }
    const std::uint64_t entriesEnd =
        ProtocolTargetTakeMicrosnapshot::kPrefixSize +
        MicrosnapshotMetadataEntry::kSize * std::uint64_t{fields.meta.count};
    // Both comparisons are for equality, unlike the single-body check: the first part must end
    // with its last entry, and neither short nor surplus data passes. The flag bits do not waive
    // this step.
    if (entriesEnd != state.size || dataLength != fields.dataSize) {
        state.field = "data";
        state.verified = std::min(entriesEnd, state.size);
        state.expected = fields.dataSize;
        state.found = dataLength;
        state.ok = false;
        LogValidationFailure(state);
        return false;
    }
    return true;
}

// A meta message describes regions without a data size, so only the prefix, the fit of the entries
// and their wrap rules are checked.
bool ValidateTargetTakeMicrosnapshotMeta(const IBuffer::Type& body) {
    MessageValidationState state(body.Data(), body.length,
                                 ProtocolTargetTakeMicrosnapshotMeta::kName,
                                 protocol::TARGET_TAKE_MICROSNAPSHOT_META);
    std::uint8_t flags = 0;
    try {
        flags = ProtocolTargetTakeMicrosnapshotMeta::Read(state).flags;
    } catch (const BufferOverrun&) {
        LogValidationFailure(state);
        return false;
    }
    // Bit 0 alone decides here; bit 2 has no influence on this message type.
    if ((flags & 1) != 0) {
        return true;
    }
    // With skipSum true the data size argument is not consulted, so the 0 sets no limit on the
    // entries.
    if (!CheckMicrosnapshotMetadata(
            state, state.body + ProtocolTargetTakeMicrosnapshotMeta::kMetadataOffset, state.size, 0,
            true)) {
        LogValidationFailure(state);
        return false;
    }
    return true;
}

namespace {

// The record that is read is thrown away; what counts is whether reading it throws.
template <class Record>
void Check(const IBuffer::Type& body) {
    ReadBody<Record>(body);
}

// For records that keep one type for both versions but have a separate v12 reader. The state gets
// no message type, so its type stays at the default 0xFFFF; the type's name is added by
// ValidateByTable.
template <class Record>
void CheckV12(const IBuffer::Type& body) {
    MessageValidationState state(body.Data(), body.length, Record::kName);
    Record::ReadV12(state);
}

// Runs the record check of `type`; raises BufferOverrun for a short body and RuntimeException for a
// type that the table refuses.
void CheckBody(std::uint16_t type, const IBuffer::Type& body, bool v12) {
    using namespace protocol;
    // Returning normally means the body passed. The `v12` flag matters only for the types whose
    // layout or support differs, and a new type needs a case here or it ends in the final throw.
    switch (type) {
        case ERROR_CODE:
        case TARGET_ERROR_CODE_17:
        case TARGET_ON_ERROR_OCCURRED:
            return Check<ProtocolErrorCode>(body);
        case INTRODUCTION:
            return Check<ProtocolIntroduction>(body);
        case TARGET_HELLO:
            return Check<ProtocolTargetHello>(body);
        case TARGET_BYE:
            return v12 ? Check<ProtocolTargetByeV12>(body) : Check<ProtocolTargetBye>(body);
        case TARGET_TAKE_TRANSACTION:
        case TARGET_DISK_BLOCK:
        case TARGET_TAKE_MICROSNAPSHOT:
        case TARGET_TAKE_MICROSNAPSHOT_META:
            // These four have validators of their own, so reaching this point means the caller
            // dispatched the message wrongly; it is refused whatever its body holds.
            VYR_THROW("Another validator should be used");
        case TARGET_SET_MARKER:
            return Check<ProtocolTargetSetMarker>(body);
        case TARGET_END_SHORT_TERM_INTERVAL:
            return Check<ProtocolTargetEndShortTermInterval>(body);
        case TARGET_ON_SET_CONFIG:
            return Check<ProtocolTargetOnSetConfig>(body);
        case 9:
        case TARGET_NODE_STATE:
            VYR_THROW("Id is not used");
        case TARGET_ON_VMOTION_STARTED:
            return Check<ProtocolTargetOnVmotionStarted>(body);
        case SPEED_NOTIFICATION:
            return Check<ProtocolSpeedNotification>(body);
        case TARGET_START_CALC_HASHES:
            return v12 ? Check<TargetStartCalcHashesViewV12>(body)
                       : Check<TargetStartCalcHashesView>(body);
        case TARGET_STOP_CALC_HASHES:
        case TARGET_PROXY_START_TRANSFER:
        case TARGET_GET_SAVED_DELIVERY_CONFIRM:
        case FILTER_DIE:
        case FILTER_RESET_REPLICATION:
        case FILTER_GET_SOURCE_REPLICATION_STATE:
            // These types pass without their body being read, so even a non-empty one is accepted.
            return;
        case TARGET_CALC_HASHES:
            return v12 ? CheckV12<ProtocolTargetCalcHashes>(body)
                       : Check<ProtocolTargetCalcHashes>(body);
        case TARGET_SOURCE_REPLICATION_STATE_RESULT:
            return Check<ProtocolTargetSourceReplicationStateResult>(body);
        case TARGET_CREATE_RESTORE_POINT:
            return Check<ProtocolTargetCreateRestorePoint>(body);
        case TARGET_FIRST_SYNC_COMPLETE:
            return Check<ProtocolTargetFirstSyncComplete>(body);
        case TARGET_FIRST_SYNC_PROGRESS:
            return Check<ProtocolTargetFirstSyncProgress>(body);
        case TARGET_PUT_METRICS:
            return Check<ProtocolTargetPutMetrics>(body);
        case FAILOVER_OPEN_REQUEST:
            return Check<ProtocolFailoverOpenRequest>(body);
        case FAILOVER_CLOSE_REQUEST:
            return Check<ProtocolFailoverCloseRequest>(body);
        case FAILOVER_READ_REQUEST:
            return Check<ProtocolFailoverReadRequest>(body);
        case SOURCE_PROXY_START_TRANSFER:
            return Check<ProtocolSourceProxyStartTransfer>(body);
        case TARGET_DAEMON_START_TRANSFER:
            return Check<ProtocolTargetDaemonStartTransfer>(body);
        case INTERNAL_END_MICROSNAPSHOT:
        case TARGET_START_TRANSFER:
            VYR_THROW("Id is internal");
        case FILTER_START_SENDING:
            return v12 ? Check<ProtocolFilterStartSendingV12Size>(body)
                       : Check<ProtocolFilterStartSending>(body);
        case FILTER_STOP_SENDING:
            return Check<ProtocolFilterStopSending>(body);
        case FILTER_DELIVERY_CONFIRM:
            return Check<ProtocolFilterDeliveryConfirm>(body);
        case FILTER_PUT_ALLOCATED_BLOCKS:
            return Check<ProtocolFilterPutAllocatedBlocks>(body);
        case FILTER_PUT_HASHES:
            return v12 ? CheckV12<ProtocolFilterPutHashes>(body)
                       : Check<ProtocolFilterPutHashes>(body);
        case FILTER_SET_CONFIG:
            return Check<ProtocolFilterSetConfig>(body);
        case FILTER_GET_METRICS:
            return Check<ProtocolFilterGetMetrics>(body);
        case FILTER_CREATE_RESTORE_POINT:
            return Check<ProtocolFilterCreateRestorePoint>(body);
        case FAILOVER_OPEN_RESPONSE:
            return Check<ProtocolFailoverOpenResponse>(body);
        case FAILOVER_READ_RESPONSE:
            return Check<ProtocolFailoverReadResponse>(body);
        case FAILOVER_WRITE_REQUEST:
            return Check<ProtocolFailoverWriteRequest>(body);
        case FAILOVER_WRITE_RESPONSE:
            return Check<ProtocolFailoverWriteResponse>(body);
        case FAILOVER_CLOSE_RESPONSE:
            return Check<ProtocolFailoverCloseResponse>(body);
        case HEARTBEAT:
            // Known to the current table only; under v12 it leaves the switch and is refused like
            // an unknown id.
            if (!v12) {
                return;
            }
            break;
        default:
            break;
    }
    // Reached by ids without a case and by the v12 heartbeat.
    VYR_THROW("Unsupported message id");
}

// The boundary that turns exceptions into a result, so callers of either table see only true or
// false from the check.
bool ValidateByTable(std::uint16_t type, const IBuffer::Type& body, bool v12) {
    try {
        CheckBody(type, body, v12);
        return true;
    } catch (...) {
        // Must run inside the handler, where std::current_exception still refers to the failure.
        // The prefix names the message type, which the exception's own text may lack.
        LogExceptionDefault(std::current_exception(),
                            "[MessageValidator::Validate] " + MessageTypeNameText(type));
        return false;
    }
}

}  // namespace

// The table type serves as a tag that selects the flag for the shared switch. Validate is defined
// per table, so another table needs its own specialization.
template <>
bool ProtocolTypeValidator<SupportedProtocolTypes>::Validate(std::uint16_t type,
                                                             const IBuffer::Type& body) {
    return ValidateByTable(type, body, false);
}

template <>
bool ProtocolTypeValidator<iof::v12::SupportedProtocolTypes>::Validate(std::uint16_t type,
                                                                       const IBuffer::Type& body) {
    return ValidateByTable(type, body, true);
}

}  // namespace vyr
