/*
 * Decides whether an incoming microsnapshot part fits behind what the forward queue already holds.
 * A part is compared with the newest message of the last queued microsnapshot: packet range, index
 * and, for a first part, total size. The answer is an empty error code to accept, ProtocolError to
 * refuse or FileExists for a repeat. Nothing is queued here; the caller adds accepted parts, and
 * the next decision relies on that.
 */
#include "replication/microsnapshot-validator.h"

#include "common/generic-errc.h"
#include "common/logging/log-singleton.h"
#include "transport/message-text.h"

namespace vyr {

namespace {

constexpr const char* kTag = "[ForwardStream::TargetTakeMicrosnapshot]";
constexpr std::uint8_t kFirstPartMark = 0x80;

std::error_code Refused() {
    return make_error_code(GenericErrc::ProtocolError);
}

// Kept apart from Refused so that a caller can tell a repeated part from one that breaks the
// sequence.
std::error_code Retransmitted() {
    return make_error_code(GenericErrc::FileExists);
}

// The body of a queued type-26 message; nothing for another type or a body that does not read.
std::optional<ProtocolTargetTakeMicrosnapshot> MicrosnapshotBody(const Message& message) {
    if (message.Empty() || MessageHeader::Type(message) != protocol::TARGET_TAKE_MICROSNAPSHOT) {
        return std::nullopt;
    }
    try {
        return ReadBody<ProtocolTargetTakeMicrosnapshot>(message);
    } catch (const BufferOverrun&) {
        return std::nullopt;
    }
}

// The last packet number a queued microsnapshot message covers.
std::optional<std::uint64_t> LastPacket(const Message& message) {
    // Both message kinds are tried. A body too short to read gives no value, the same as a message
    // of another type.
    if (const auto body = MicrosnapshotBody(message)) {
        return body->lastPacket;
    }
    if (!message.Empty() &&
        MessageHeader::Type(message) == protocol::TARGET_TAKE_MICROSNAPSHOT_META) {
        try {
            return ReadBody<ProtocolTargetTakeMicrosnapshotMeta>(message).lastPacket;
        } catch (const BufferOverrun&) {
        }
    }
    return std::nullopt;
}

// An entry that holds no message yet is not called incomplete: there is nothing to compare, and
// both kinds of part are refused for such an entry by the checks that follow.
bool Incomplete(std::uint64_t packetNumber, const std::optional<IQueuedSequences::Entry>& entry) {
    if (!entry || entry->held == 0) {
        return false;
    }
    // An equal last packet means that the new part belongs to the queued microsnapshot, so missing
    // messages are normal. An unreadable newest message has no value here, compares unequal and
    // leaves the decision to the counts.
    if (LastPacket(entry->newest) == packetNumber) {
        return false;
    }
    if (entry->held >= entry->expected) {
        return false;
    }
    // Reached with, for example, 1 message held of 3 expected while the new part ends at a
    // different packet.
    GetLoggerFrontend().LogFormat(
        kLogWarning,
        "[ForwardStream::UncompletedMicrosnapshot] Last microsnapshot in queue is not completed. "
        "Current messages: %1%, sequence length: %2%. %3%",
        entry->held, entry->expected, MessageDetailsToString(entry->newest));
    return true;
}

}  // namespace

// Shares ownership of the queue, so it stays alive as long as the validator does.
DaemonSequenceValidator::DaemonSequenceValidator(std::shared_ptr<IQueuedSequences> queue)
    : mQueue(std::move(queue)) {
}

bool DaemonSequenceValidator::IsLastMicrosnapshotIncomplete(std::uint64_t packetNumber) {
    return Incomplete(packetNumber, mQueue->LastMicrosnapshotEntry());
}

std::error_code DaemonSequenceValidator::ValidateMicrosnapshotMeta(
    const ProtocolTargetTakeMicrosnapshotMeta& body) {
    GetLoggerFrontend().LogFormat(
        kLogError,
        "[ForwardStream::TargetTakeMicrosnapshotMeta] Separate meta is not supported. %1%", body);
    return Refused();
}

std::error_code DaemonSequenceValidator::ValidateMicrosnapshot(
    const ProtocolTargetTakeMicrosnapshot& n) {
    auto& log = GetLoggerFrontend();
    // Checked before the queue is consulted, so a part without entries is refused whatever is
    // queued.
    if (n.meta.count == 0) {
        log.LogFormat(kLogError, "[ForwardStream::TargetTakeMicrosnapshot] Empty meta. %1%", n);
        return Refused();
    }
    // The two lookups can differ: the newest entry may be a marker while the last microsnapshot
    // lies further back.
    const std::optional<IQueuedSequences::Entry> last = mQueue->LastEntry();
    const std::optional<IQueuedSequences::Entry> lastMicrosnapshot =
        mQueue->LastMicrosnapshotEntry();
    // Worked out once for both branches below. The call writes its own warning, so an incomplete
    // sequence is logged even if another check refuses the part.
    const bool incomplete = Incomplete(n.lastPacket, lastMicrosnapshot);
    if (log.IsEnabled(kLogVerbose)) {
        log.LogFormat(kLogVerbose, "%1% %2%", kTag, n);
    }
    // Stays empty when no microsnapshot is queued, when its entry holds no message, or when the
    // newest message cannot be read as one.
    std::optional<ProtocolTargetTakeMicrosnapshot> e;
    if (lastMicrosnapshot && lastMicrosnapshot->held != 0) {
        e = MicrosnapshotBody(lastMicrosnapshot->newest);
    }
    if ((n.flags & kFirstPartMark) != 0) {
        if (last && last->held == 0) {
            log.LogFormat(kLogError, "%1% Attempt to insert into empty message sequence. %2%", kTag,
                          n);
            return Refused();
        }
        // With nothing to compare against, a first part simply starts a new sequence.
        if (!e) {
            return {};
        }
        if (incomplete) {
            log.LogFormat(kLogWarning, "%1% Microsnapshot dropped. %2%. %3%", kTag, *e, n);
            return Refused();
        }
        // Equal range and total mean that the same microsnapshot is being sent again. This also
        // catches a first part repeated before its continuations arrive, because an equal last
        // packet is not counted as incomplete.
        if (e->firstPacket == n.firstPacket && e->lastPacket == n.lastPacket &&
            e->dataTotalSize == n.dataTotalSize) {
            log.LogFormat(kLogInfo, "%1% Microsnapshot retransmission detected. %2%. %3%", kTag, *e,
                          n);
            return Retransmitted();
        }
        return {};
    }
    // A continuation needs an entry that already holds a message; only a first part may open one.
    if (!last || last->held == 0) {
        log.LogFormat(kLogError, "%1% Attempt to insert into empty queue. %2%", kTag, n);
        return Refused();
    }
    if (!e) {
        log.LogFormat(kLogError, "%1% Last message in sequence is %2%. %3%", kTag,
                      MessageTypeToString(last->newest), n);
        return Refused();
    }
    if (incomplete) {
        log.LogFormat(kLogWarning, "%1% Microsnapshot dropped. %2%. %3%", kTag, *e, n);
        return Refused();
    }
    // The count of the new part is known to be nonzero here, so this refuses a continuation when
    // the queued part had no entries.
    if ((e->meta.count != 0) != (n.meta.count != 0)) {
        log.LogFormat(kLogError, "%1% Different meta. %2%. %3%", kTag, *e, n);
        return Refused();
    }
    if (e->firstPacket != n.firstPacket || e->lastPacket != n.lastPacket) {
        log.LogFormat(kLogError, "%1% Packet number mismatch. %2%. %3%", kTag, *e, n);
        return Refused();
    }
    // Written without n + 1, which would wrap for the largest index.
    if (e->reversedIndex > n.reversedIndex && e->reversedIndex - n.reversedIndex > 1) {
        // At least one part is missing in between: index 0 after index 2 differs by 2.
        log.LogFormat(kLogError, "%1% Attempt to write inside microsnapshot sequence. %2%. %3%",
                      kTag, *e, n);
        return Refused();
    }
    // The gap check above leaves a difference of exactly 1, so this is the next part in the
    // countdown.
    if (e->reversedIndex > n.reversedIndex) {
        return {};
    }
    // The index equals the queued one or is higher, so that place in the countdown has been passed
    // already: 1 after 1, or 2 after 1.
    log.LogFormat(kLogInfo, "%1% Microsnapshot retransmission detected. %2%. %3%", kTag, *e, n);
    return Retransmitted();
}

}  // namespace vyr
