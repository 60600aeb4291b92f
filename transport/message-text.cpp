/*
 * Turns message headers and decoded bodies into the text that log lines show. For a whole message
 * the type number is read from the header and mapped to a name; for types with a detail text, the
 * body is then read into its record and the matching operator<< prints it. An exception while
 * reading or printing the body is caught in MessageDetailsToString. The operators can also be used
 * directly on a record, and then nothing here catches what they throw. No state is kept between
 * calls.
 */
#include "transport/message-text.h"

#include <exception>
#include <sstream>
#include <stdexcept>

#include "common/guid.h"
#include "common/text.h"
#include "common/timezone.h"
#include "transport/protocol-version.h"

namespace vyr {
namespace {

// Returns a literal that lives for the whole program, or null when the number has no name, so that
// the caller can print the number instead. A type added to the protocol prints as UNKNOWN until it
// also gets a case here.
const char* KnownTypeName(std::uint16_t type) {
    using namespace protocol;
    switch (type) {
        case ERROR_CODE:
            return "ERROR_CODE";
        case INTRODUCTION:
            return "INTRODUCTION";
        case TARGET_HELLO:
            return "TARGET_HELLO";
        case TARGET_BYE:
            return "TARGET_BYE";
        case TARGET_TAKE_TRANSACTION:
            return "TARGET_TAKE_TRANSACTION";
        case TARGET_SET_MARKER:
            return "TARGET_SET_MARKER";
        case TARGET_DISK_BLOCK:
            return "TARGET_DISK_BLOCK";
        case TARGET_END_SHORT_TERM_INTERVAL:
            return "TARGET_END_SHORT_TERM_INTERVAL";
        case TARGET_ON_SET_CONFIG:
            return "TARGET_ON_SET_CONFIG";
        case SPEED_NOTIFICATION:
            return "SPEED_NOTIFICATION";
        case TARGET_START_CALC_HASHES:
            return "TARGET_START_CALC_HASHES";
        case TARGET_STOP_CALC_HASHES:
            return "TARGET_STOP_CALC_HASHES";
        case TARGET_CALC_HASHES:
            return "TARGET_CALC_HASHES";
        case TARGET_NODE_STATE:
            return "TARGET_NODE_STATE";
        case TARGET_CREATE_RESTORE_POINT:
            return "TARGET_CREATE_RESTORE_POINT";
        case TARGET_FIRST_SYNC_COMPLETE:
            return "TARGET_FIRST_SYNC_COMPLETE";
        case TARGET_FIRST_SYNC_PROGRESS:
            return "TARGET_FIRST_SYNC_PROGRESS";
        case TARGET_PUT_METRICS:
            return "TARGET_PUT_METRICS";
        case TARGET_ON_ERROR_OCCURRED:
            return "TARGET_ON_ERROR_OCCURRED";
        case FAILOVER_OPEN_REQUEST:
            return "FAILOVER_OPEN_REQUEST";
        case FAILOVER_CLOSE_REQUEST:
            return "FAILOVER_CLOSE_REQUEST";
        case FAILOVER_READ_REQUEST:
            return "FAILOVER_READ_REQUEST";
        case TARGET_TAKE_MICROSNAPSHOT:
            return "TARGET_TAKE_MICROSNAPSHOT";
        case TARGET_TAKE_MICROSNAPSHOT_META:
            return "TARGET_TAKE_MICROSNAPSHOT_META";
        case SOURCE_PROXY_START_TRANSFER:
            return "SOURCE_PROXY_START_TRANSFER";
        case TARGET_PROXY_START_TRANSFER:
            return "TARGET_PROXY_START_TRANSFER";
        case TARGET_DAEMON_START_TRANSFER:
            return "TARGET_DAEMON_START_TRANSFER";
        case TARGET_GET_SAVED_DELIVERY_CONFIRM:
            return "TARGET_GET_SAVED_DELIVERY_CONFIRM";
        case INTERNAL_END_MICROSNAPSHOT:
            return "INTERNAL_END_MICROSNAPSHOT";
        case TARGET_START_TRANSFER:
            return "TARGET_START_TRANSFER";
        case FILTER_START_SENDING:
            return "FILTER_START_SENDING";
        case FILTER_DIE:
            return "FILTER_DIE";
        case FILTER_STOP_SENDING:
            return "FILTER_STOP_SENDING";
        case FILTER_RESET_REPLICATION:
            return "FILTER_RESET_REPLICATION";
        case FILTER_DELIVERY_CONFIRM:
            return "FILTER_DELIVERY_CONFIRM";
        case FILTER_PUT_ALLOCATED_BLOCKS:
            return "FILTER_PUT_ALLOCATED_BLOCKS";
        case FILTER_PUT_HASHES:
            return "FILTER_PUT_HASHES";
        case FILTER_SET_CONFIG:
            return "FILTER_SET_CONFIG";
        case FILTER_GET_SOURCE_REPLICATION_STATE:
            return "FILTER_GET_SOURCE_REPLICATION_STATE";
        case FILTER_GET_METRICS:
            return "FILTER_GET_METRICS";
        case FILTER_CREATE_RESTORE_POINT:
            return "FILTER_CREATE_RESTORE_POINT";
        case FAILOVER_OPEN_RESPONSE:
            return "FAILOVER_OPEN_RESPONSE";
        case FAILOVER_READ_RESPONSE:
            return "FAILOVER_READ_RESPONSE";
        case FAILOVER_WRITE_REQUEST:
            return "FAILOVER_WRITE_REQUEST";
        case FAILOVER_WRITE_RESPONSE:
            return "FAILOVER_WRITE_RESPONSE";
        case FAILOVER_CLOSE_RESPONSE:
            return "FAILOVER_CLOSE_RESPONSE";
        case HEARTBEAT:
            return "HEARTBEAT";
        case FILTER_LAST_MESSAGE_ID:
            return "FILTER_LAST_MESSAGE_ID";
        case INVALID_MESSAGE_ID:
            return "INVALID_MESSAGE_ID";
        default:
            return nullptr;
    }
}

// Unlike the other name tables here, this one throws on an unknown number. Inside
// MessageDetailsToString a type of 3 thus replaces the whole detail text with a failure text
// ending in "Unknown restore point type 3".
const char* RestorePointTypeName(std::uint32_t type) {
    switch (type) {
        case 0:
            return "CRASH_CONSISTENT";
        case 1:
            return "APP_CONSISTENT";
        case 2:
            return "TECHNICAL";
        default:
            throw std::out_of_range("Unknown restore point type " + std::to_string(type));
    }
}

// The 16 bytes in stored order as lower-case hexadecimal, grouped 8-4-4-4-12.
std::string TaskIdText(const std::array<std::uint8_t, 16>& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // A hyphen goes in before bytes 4, 6, 8 and 10, which splits the 16 bytes into 4, 2, 2, 2
        // and 6, two digits each.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += kDigits[id[i] >> 4];
        text += kDigits[id[i] & 0xF];
    }
    return text;
}

std::uint16_t HeaderType(const Message& message) {
    return MessageHeader::Type(message);
}

// Record selects both how the body is read and which operator<< prints it. The text is collected
// in a local stream, so when either step throws, the part already written is dropped.
template <class Record>
std::string Detail(const Message& message) {
    std::ostringstream text;
    text << ReadBody<Record>(message);
    return std::move(text).str();
}

}  // namespace

std::ostream& MessageTypeName(std::ostream& stream, std::uint16_t type) {
    if (const char* name = KnownTypeName(type)) {
        return stream << name;
    }
    return stream << "UNKNOWN (" << type << ")";
}

std::string MessageTypeNameText(std::uint16_t type) {
    std::ostringstream text;
    MessageTypeName(text, type);
    return std::move(text).str();
}

std::string MessageTypeToString(const Message& message) {
    const std::uint16_t type = HeaderType(message);
    // Both conditions matter: a message that does have a header with type 0xFFFF prints as type
    // '65535' ('INVALID_MESSAGE_ID'), and only one that is also empty prints as "<null>".
    // MessageDetailsToString goes by the type alone and returns "<null>" for both.
    if (type == protocol::INVALID_MESSAGE_ID && message.Empty()) {
        return "<null>";
    }
    return "Message type: '" + std::to_string(type) + "' ('" + MessageTypeNameText(type) + "')";
}

std::string MessageDetailsToString(const Message& message) {
    const std::uint16_t type = HeaderType(message);
    try {
        switch (type) {
            case protocol::INVALID_MESSAGE_ID:
                return "<null>";
            case protocol::TARGET_SET_MARKER:
                return Detail<ProtocolTargetSetMarker>(message);
            case protocol::TARGET_END_SHORT_TERM_INTERVAL:
                return Detail<ProtocolTargetEndShortTermInterval>(message);
            case protocol::TARGET_CREATE_RESTORE_POINT:
                return Detail<ProtocolTargetCreateRestorePoint>(message);
            case protocol::TARGET_TAKE_MICROSNAPSHOT:
                // A V12 message of this type gets empty details; its body is not read as the
                // record below.
                if (MessageHeader::Version(message) == PROTOCOL_VERSION_V12) {
                    return {};
                }
                return Detail<ProtocolTargetTakeMicrosnapshot>(message);
            case protocol::TARGET_TAKE_MICROSNAPSHOT_META:
                return Detail<ProtocolTargetTakeMicrosnapshotMeta>(message);
            // Types that have a body printer but no case above, such as TARGET_BYE and
            // FILTER_SET_CONFIG, end here too; their printers serve callers that stream the record
            // themselves.
            default:
                return {};
        }
    } catch (const std::exception& e) {
        // The raw bytes go into the text, so a body that cannot be read can still be examined from
        // the log: bytes AB 01 appear as (AB01).
        const IBuffer::Type body = message.Body();
        return "Failed to print message " + MessageTypeToString(message) + "(" +
               ToHexString(body.Data(), body.length) + ") due to: " + e.what();
    }
}

std::string MessageTypeAndVersionToString(const Message& message) {
    std::string text = MessageTypeToString(message) + ", protocol version: ";
    // The same test as in MessageTypeToString, so an empty message reads "<null>, protocol
    // version: <null>" and no version is taken from a header that is not there.
    if (HeaderType(message) == protocol::INVALID_MESSAGE_ID && message.Empty()) {
        return text + "<null>";
    }
    return text + ProtocolVersionText(MessageHeader::Version(message));
}

std::ostream& WriteMessage(std::ostream& stream, const Message& message) {
    // Empty has to be tested first, because front() on a list without views is undefined. A first
    // view with a null pointer also writes nothing, not even the type.
    if (message.Empty() || message.GetViews().front().Data() == nullptr) {
        return stream;
    }
    return stream << MessageTypeToString(message) << ". " << MessageDetailsToString(message);
}

// The tests require these names to match what the contracts' TrafficType prints, including the
// form for an unknown number: 9 gives "Unknown(9)".
std::string TrafficTypeName(std::uint32_t traffic) {
    switch (traffic) {
        case 0:
            return "CLEAN_TRAFFIC";
        case 1:
            return "DIRTY_TRAFFIC";
        case 2:
            return "UNINITED_TRAFFIC";
        default:
            return "Unknown(" + std::to_string(traffic) + ")";
    }
}

// The named modes start at 1, so a zeroed field prints as "Unknown(0)" and not as a real mode.
std::string ByeModeName(std::uint32_t mode) {
    switch (mode) {
        case 1:
            return "WAIT_FOR_COMPLETE";
        case 2:
            return "AUTO_COMPLETE";
        case 3:
            return "CONTINUE_SENDING";
        case 4:
            return "URGENT_STOP";
        case 5:
            return "SWITCH_IN_PROGRESS";
        default:
            return "Unknown(" + std::to_string(mode) + ")";
    }
}

// Apart from 4096, the compound kinds hold one of the plain node numbers 5, 8 or 9 in their low
// four bits: 21 is 16 + 5 (trgDaemonRecv) and 40 is 32 + 8 (srcProxySend). The switch still
// matches whole values, so a combination without a case, such as 20, prints as "Unknown: 20".
std::string RouteNodeKindText(std::uint32_t kind) {
    switch (kind) {
        case 4:
            return "SOURCE_DAEMON";
        case 5:
            return "TARGET_DAEMON";
        case 8:
            return "SOURCE_PROXY";
        case 9:
            return "TARGET_PROXY";
        case 21:
            return "trgDaemonRecv";
        case 24:
            return "srcProxyRecv";
        case 25:
            return "trgProxyRecv";
        case 40:
            return "srcProxySend";
        case 41:
            return "trgProxySend";
        case 89:
            return "trgProxyDecryptionRecv";
        case 104:
            return "srcProxyEncryptionSend";
        case 153:
            return "trgProxyDecompressionRecv";
        case 168:
            return "srcProxyCompressionSend";
        case 261:
            return "trgDaemonWrite";
        case 533:
            return "trgDaemonAlloc";
        case 537:
            return "trgProxyAlloc";
        case 4096:
            return "AZURE_TARGET";
        default:
            return "Unknown: " + std::to_string(kind);
    }
}

std::string MessageTimeText(std::uint64_t stored) {
    constexpr std::uint64_t kMillisecondsAbove = 100'000'000'000ull;
    // The comparison is strict, so 100,000,000,000 itself is taken as seconds and lands in the
    // year 5138. A stored 1 becomes 1000 milliseconds, and 0 gives the start of 1970.
    const std::uint64_t milliseconds = stored > kMillisecondsAbove ? stored : stored * 1000;
    // Datetime takes ticks of 100 nanoseconds, 10,000 to the millisecond. The seconds branch
    // yields at most 10^14 milliseconds, or 10^18 ticks, which fits in a signed 64-bit number.
    return TimestampToString(Datetime{static_cast<std::int64_t>(milliseconds * 10'000)}, true);
}

std::ostream& operator<<(std::ostream& stream, const ProtocolTargetSetMarker& body) {
    return stream << TrafficTypeName(body.traffic) << ", packet: " << body.packetNumber
                  << ", RPO: " << body.rpo << ", timestamp: " << MessageTimeText(body.timestamp);
}

std::ostream& operator<<(std::ostream& stream, const ProtocolTargetEndShortTermInterval& body) {
    return stream << MessageTimeText(body.beginTimestamp) << " - "
                  << MessageTimeText(body.endTimestamp) << ": " << TrafficTypeName(body.traffic)
                  << "(" << body.rpo << ") " << body.packetNumber;
}

std::ostream& operator<<(std::ostream& stream, const ProtocolTargetCreateRestorePoint& body) {
    stream << "point-id: " << body.pointId.Text() << ", task-id: " << TaskIdText(body.taskId)
           << ", point-type: " << RestorePointTypeName(body.pointType)
           << ", packet: " << body.packetNumber
           << ", timestamp: " << MessageTimeText(body.timestamp) << " (";
    // The stored number follows in hexadecimal; it still tells whether seconds or milliseconds
    // were stored, which the formatted time does not.
    return WriteHex(stream, body.timestamp) << ")";
}

// unsigned{} makes the flags print as a number, where an 8-bit type would be streamed as a
// character. The braces also reject a type that would be narrowed.
std::ostream& operator<<(std::ostream& stream, const ProtocolTargetTakeMicrosnapshot& body) {
    return stream << "First packet: " << body.firstPacket << ", last packet: " << body.lastPacket
                  << ", reversed index: " << body.reversedIndex << ", data size: " << body.dataSize
                  << ", total data size: " << body.dataTotalSize
                  << ", flags: " << unsigned{body.flags}
                  << ", timestamp: " << MessageTimeText(body.meta.timestamp)
                  << ", traffic: " << TrafficTypeName(body.meta.traffic)
                  << ", rpo: " << body.meta.rpo << ", meta count: " << body.meta.count
                  << ", hint: " << body.hint;
}

std::ostream& operator<<(std::ostream& stream, const ProtocolTargetTakeMicrosnapshotMeta& body) {
    return stream << "First packet: " << body.firstPacket << ", last packet: " << body.lastPacket
                  << ", flags: " << unsigned{body.flags}
                  << ", timestamp: " << MessageTimeText(body.meta.timestamp)
                  << ", traffic: " << TrafficTypeName(body.meta.traffic)
                  << ", rpo: " << body.meta.rpo << ", meta count: " << body.meta.count;
}

// The space before the colon in "throttling :" is part of the fixed form that the tests compare.
std::ostream& operator<<(std::ostream& stream, const ProtocolFilterSetConfig& body) {
    return stream << "rpo: " << body.rpo << ", throttling : " << body.throttling
                  << ", vmotion: " << body.vmotion << ", properties: '" << body.properties.Text()
                  << "'";
}

// Prints the two numbers only; route entries in the same message are read separately, with
// ParseRouteEntries.
std::ostream& operator<<(std::ostream& stream, const ProtocolFilterStartSending& body) {
    return stream << "last packet number: " << body.lastPacketNumber
                  << ", not transferred: " << body.notTransferred;
}

std::ostream& operator<<(std::ostream& stream, const ProtocolTargetBye& body) {
    return stream << "mode: " << ByeModeName(body.byeMode)
                  << ", timestamp: " << MessageTimeText(body.timestamp);
}

std::ostream& operator<<(std::ostream& stream, const ProtocolTargetCalcHashes& body) {
    stream << "supported hashing algorithms " << body.supportedHashingAlgorithms << ", blocks ("
           << body.count << "):";
    // Each offset brings its own leading space, so a count of 0 ends the text at "blocks (0):".
    // Offsets 4096 and 255 give "blocks (2): 0x1000 0xff".
    for (std::uint32_t i = 0; i < body.count; ++i) {
        stream << " ";
        WriteHex(stream, body.Offset(i));
    }
    return stream;
}

// Shows the first byte alone, widened so that a value of 50 prints as "50" and not as the
// character '2'.
std::ostream& operator<<(std::ostream& stream, const ProtocolTargetFirstSyncProgress& body) {
    return stream << "progress: " << unsigned{body.data[0]};
}

// Decodes straight from the raw bytes, little-endian: two 64-bit numbers at 0 and 8, then a 32-bit
// one at 16. body.data must therefore have 20 readable bytes, as no length is checked here.
std::ostream& operator<<(std::ostream& stream, const TargetStartCalcHashesView& body) {
    return stream << "session id: " << platform::LoadLe64(body.data)
                  << ", block size: " << platform::LoadLe64(body.data + 8)
                  << ", supported hashing algorithms: " << platform::LoadLe32(body.data + 16);
}

std::ostream& operator<<(std::ostream& stream, const Transaction& record) {
    stream << "timestamp: " << MessageTimeText(record.timestamp)
           << ", packet number: " << record.packetNumber << ", offset: ";
    WriteHex(stream, record.offset);
    // A non-zero isZeroData of whatever value prints as 1. The data's bytes are not printed, just
    // their size.
    return stream << ", size: " << record.data.size << " (" << record.data.size
                  << "), zero data: " << (record.data.isZeroData != 0 ? 1 : 0);
}

}  // namespace vyr
