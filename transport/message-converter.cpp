/*
 * Moves messages between the version-12 layout and the current one, and stores their checksums.
 * MessageConverter::Convert reads the header once and picks a path by message type: pass through,
 * build a new message from the parsed body, or rewrite the header and microsnapshot prefix in
 * place. The rebuild helpers parse with one layout's reader and write with the other's builder.
 * The header bytes that hold the checksum hold the identifier in version 12, so each path that
 * changes the version also fills or clears them. Where a body has to be parsed, that happens
 * before the input is modified.
 */
#include "transport/message-converter.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/exception.h"
#include "common/generic-errc.h"
#include "transport/message-bodies.h"
#include "transport/message-builders.h"
#include "transport/message-checksum.h"

namespace vyr {
namespace {

using platform::LoadLe16;
using platform::LoadLe32;
using platform::LoadLe64;
using platform::StoreLe16;
using platform::StoreLe32;
using platform::StoreLe64;

constexpr std::uint64_t kHeaderBytes = StreamMessageHeader::kSize;
constexpr std::uint64_t kMillisecondsAbove = 100'000'000'000ull;

// Callers depend on this not returning: ByeTicks and DowngradeMicrosnapshot go straight on to
// arithmetic that would wrap for the values refused here.
[[noreturn]] void Refuse(GenericErrc code, const std::string& text) {
    VYR_THROW_SYSTEM(make_error_code(code), text);
}

// The pointer leads into the message's own first buffer although the message is const, so writes
// through it change the message itself. It must not outlive that buffer.
std::uint8_t* MutableHeader(const Message& message) {
    if (message.Empty()) {
        throw std::out_of_range("The message has no header");
    }
    return message.GetViews().front().Data();
}

void SetVersion(std::uint8_t* header, std::uint16_t version) {
    StoreLe16(header + 16, version);
}

void StoreIdentifier(std::uint8_t* header, const V12Identifier& identifier) {
    std::memcpy(header + StreamMessageHeader::kIdentifierOffset, identifier.data(),
                identifier.size());
}

// Clears the same bytes that StoreIdentifier fills, so no version-12 identifier is left behind to
// be read as a checksum.
void ZeroChecksumFields(std::uint8_t* header) {
    std::memset(header + StreamMessageHeader::kIdentifierOffset, 0, 16);
}

// A stored bye time in 100-ns ticks: milliseconds above 100,000,000,000, else seconds.
std::int64_t ByeTicks(std::uint64_t stored) {
    // Largest millisecond count whose tick value still fits a signed 64-bit integer:
    // 922,337,203,685,477.
    constexpr std::uint64_t kMaxMilliseconds = std::numeric_limits<std::int64_t>::max() / 10'000;
    // The comparison is strict, so exactly 100,000,000,000 counts as seconds. 1,700,000,000 is
    // scaled to 1,700,000,000,000 ms, and a stored 1,700,000,000,000 is taken as it is, so both
    // give 17,000,000,000,000,000 ticks. Seconds reach at most 10^14 ms here, so the product
    // cannot overflow and only the millisecond form can fail the range check.
    const std::uint64_t milliseconds = stored > kMillisecondsAbove ? stored : stored * 1000;
    if (milliseconds > kMaxMilliseconds) {
        Refuse(GenericErrc::ProtocolError, "Bye timestamp out of range: " + std::to_string(stored));
    }
    return static_cast<std::int64_t>(milliseconds * 10'000);
}

// One buffer from the default buffers holding a version-12 message of `type` with the body written
// by `fill`.
template <class Fill>
Message BuildV12(std::uint16_t type, std::uint64_t bodySize, Fill&& fill) {
    std::shared_ptr<IBuffer> buffer = GetDefaultBuffers()->Create(kHeaderBytes + bodySize);
    StreamMessageHeader header;
    header.version = PROTOCOL_VERSION_V12;
    header.type = type;
    header.bodySize = bodySize;
    header.Write(buffer->Data());
    // The body bytes are written by `fill` alone, so it has to cover exactly bodySize bytes. It
    // runs before this function returns, which lets callers capture their locals by reference.
    fill(buffer->Data() + kHeaderBytes);
    return Message::FromBufferViews(SplitHeaderAndBody({buffer, 0, kHeaderBytes + bodySize}));
}

Message ByeToV12(const Message& message) {
    const auto bye = ReadBody<ProtocolTargetBye>(message);
    // Going through ticks accepts a stored time in either unit. The division drops any fraction of
    // a second, so 1,700,000,000,999 ms becomes 1,700,000,000.
    const std::int64_t seconds = ByeTicks(bye.timestamp) / 10'000'000;
    return BuildV12(protocol::TARGET_BYE, 12, [&](std::uint8_t* body) {
        StoreLe32(body, bye.byeMode);
        StoreLe64(body + 4, static_cast<std::uint64_t>(seconds));
    });
}

Message StartCalcHashesToV12(const Message& message) {
    const auto view = ReadBody<TargetStartCalcHashesView>(message);
    // The algorithms word at offset 16 has no place in the 16-byte version-12 body, so it is
    // checked here before being dropped.
    MessageConverter::ValidateRequestHashAlgorithms(LoadLe32(view.data + 16));
    return BuildV12(protocol::TARGET_START_CALC_HASHES, 16,
                    [&](std::uint8_t* body) { std::memcpy(body, view.data, 16); });
}

Message CalcHashesToV12(const Message& message) {
    const auto calc = ReadBody<ProtocolTargetCalcHashes>(message);
    // The version-12 builder receives offsets alone, so a request that lacks bit 0 must be refused
    // before that information is lost.
    MessageConverter::ValidateRequestHashAlgorithms(calc.supportedHashingAlgorithms);
    std::vector<std::uint64_t> offsets;
    offsets.reserve(calc.count);
    for (std::uint32_t i = 0; i < calc.count; ++i) {
        offsets.push_back(calc.Offset(i));
    }
    return BuildTargetCalcHashesV12(*GetDefaultBuffers(), offsets);
}

Message StartSendingToV12(const Message& message) {
    const auto start = ReadBody<ProtocolFilterStartSending>(message);
    return BuildV12(protocol::FILTER_START_SENDING, 12, [&](std::uint8_t* body) {
        StoreLe64(body, start.lastPacketNumber);
        StoreLe32(body + 8, start.notTransferred);
    });
}

Message PutHashesToV12(const Message& message) {
    const auto hashes = ReadBody<ProtocolFilterPutHashes>(message);
    MessageConverter::ValidateResponseHashAlgorithms(hashes.hashingAlgorithm);
    std::vector<HashEntry> entries(hashes.count);
    for (std::uint32_t i = 0; i < hashes.count; ++i) {
        // A current entry takes 40 bytes: an 8-byte offset and a 32-byte digest field. Entry 2
        // starts at byte 80. Only the first 16 digest bytes are kept, giving the 24-byte entry
        // that RebuildAsCurrent reads back. The 40ull keeps the multiplication in 64 bits.
        const std::uint8_t* entry = hashes.hashes + 40ull * i;
        entries[i].offset = LoadLe64(entry);
        entries[i].digest.assign(entry + 8, entry + 24);
    }
    return BuildFilterPutHashesV12(*GetDefaultBuffers(), entries);
}

// Rule A: the version-12 layout, identifier in place of the checksum.
Message RebuildAsV12(const Message& message, std::uint16_t type, const V12Identifier& identifier) {
    Message built;
    switch (type) {
        case protocol::TARGET_BYE:
            built = ByeToV12(message);
            break;
        case protocol::TARGET_START_CALC_HASHES:
            built = StartCalcHashesToV12(message);
            break;
        case protocol::TARGET_CALC_HASHES:
            built = CalcHashesToV12(message);
            break;
        case protocol::FILTER_START_SENDING:
            built = StartSendingToV12(message);
            break;
        // Convert passes just five types to this function, so what remains here is
        // FILTER_PUT_HASHES. A new type routed here needs its own case, or its body would be
        // parsed as hashes.
        default:
            built = PutHashesToV12(message);
            break;
    }
    // The header was built afresh, so the identifier has to be stored after the rebuild; the
    // input's own header is not carried over.
    std::uint8_t* header = MutableHeader(built);
    SetVersion(header, PROTOCOL_VERSION_V12);
    StoreIdentifier(header, identifier);
    return built;
}

template <class Record>
Record ReadV12Record(const Message& message) {
    const IBuffer::Type body = message.Body();
    MessageValidationState state(body.Data(), body.length, Record::kName);
    return Record::ReadV12(state);
}

// Rule B: version 12 to the current layout, with a stored checksum.
Message RebuildAsCurrent(const Message& message, std::uint16_t type) {
    switch (type) {
        case protocol::TARGET_BYE: {
            // The version-12 body is a 4-byte mode followed by an 8-byte time at offset 4, the
            // order ByeToV12 writes. ByeTicks again accepts either unit.
            const auto bye = ReadBody<ProtocolTargetByeV12>(message);
            return BuildTargetByePadded(LoadLe32(bye.data), ByeTicks(LoadLe64(bye.data + 4)), 0);
        }
        case protocol::TARGET_START_CALC_HASHES: {
            const auto start = ReadBody<TargetStartCalcHashesViewV12>(message);
            auto buffer = GetDefaultBuffers()->Create(kHeaderBytes + 20);
            StreamMessageHeader header;
            header.type = protocol::TARGET_START_CALC_HASHES;
            header.bodySize = 20;
            header.Write(buffer->Data());
            std::memcpy(buffer->Data() + kHeaderBytes, start.data, 16);
            // Version 12 names no algorithm, so the added word gets bit 0, the one bit
            // ValidateRequestHashAlgorithms insists on in the other direction.
            StoreLe32(buffer->Data() + kHeaderBytes + 16, 1);
            // The checksum comes last, once header and body are both in place; a later edit to the
            // body would leave it stale.
            StoreMessageChecksum(buffer->Data(), kHeaderBytes + 20);
            return Message::FromBuffer(buffer);
        }
        case protocol::TARGET_CALC_HASHES: {
            const auto calc = ReadV12Record<ProtocolTargetCalcHashes>(message);
            std::vector<std::uint64_t> offsets;
            offsets.reserve(calc.count);
            for (std::uint32_t i = 0; i < calc.count; ++i) {
                offsets.push_back(calc.Offset(i));
            }
            // Eight fixed bytes, then eight per offset: three offsets give a 32-byte body.
            const std::uint64_t body = 8 + 8ull * calc.count;
            auto buffer = GetDefaultBuffers()->Create(kHeaderBytes + body);
            WriteTargetCalcHashes(buffer->Data(), static_cast<std::uint32_t>(body), 1, offsets);
            StoreMessageChecksum(buffer->Data(), kHeaderBytes + body);
            return Message::FromBuffer(buffer);
        }
        // Convert sends four types here, so this branch handles FILTER_PUT_HASHES.
        default: {
            const auto hashes = ReadV12Record<ProtocolFilterPutHashes>(message);
            std::vector<HashEntry> entries(hashes.count);
            for (std::uint32_t i = 0; i < hashes.count; ++i) {
                // Version-12 entries are packed at 24 bytes, 8 of offset and 16 of digest, against
                // 40 in the current layout. Using the wrong stride would misread every entry after
                // the first.
                const std::uint8_t* entry = hashes.hashes + 24ull * i;
                entries[i].offset = LoadLe64(entry);
                entries[i].digest.assign(entry + 8,
                                         entry + 24);  // the builder pads with 16 zero bytes
            }
            return BuildFilterPutHashes(*GetDefaultBuffers(), 1, entries);
        }
    }
}

// Both layouts read the prefix before anything is rewritten.
void CheckMicrosnapshotPrefix(const std::uint8_t* prefix, std::uint64_t size) {
    // The parsed results are discarded; the calls matter for the exceptions they throw on a body
    // that cannot be read, before the raw offsets in the rewriting methods are used.
    ReadBody<ProtocolTargetTakeMicrosnapshot>(prefix, size);
    ReadBody<ProtocolTargetTakeMicrosnapshotV12>(prefix, size);
}

// The microsnapshot prefix a SPEED_NOTIFICATION carries, or null.
std::uint8_t* SpeedNotificationPrefix(const Message& message) {
    const IBuffer::Type body = message.Body();
    const auto notification = ReadBody<ProtocolSpeedNotification>(body);
    // Both the type and the exact size must match. Otherwise the extra bytes are not treated as a
    // microsnapshot prefix and Convert changes just the header.
    if (notification.msg != protocol::TARGET_TAKE_MICROSNAPSHOT ||
        notification.additionalSize != ProtocolTargetTakeMicrosnapshot::kPrefixSize) {
        return nullptr;
    }
    // The prefix follows the fixed head and `count` stats entries, so its position varies from
    // message to message.
    std::uint8_t* prefix = body.Data() + ProtocolSpeedNotification::kHeadSize +
                           ProtocolSpeedNotification::kStatsEntrySize * notification.count;
    CheckMicrosnapshotPrefix(prefix, ProtocolTargetTakeMicrosnapshot::kPrefixSize);
    return prefix;
}

}  // namespace

Message MessageChecksumConverter::Convert(Message message) {
    if (message.Empty()) {
        return message;
    }
    const IBuffer::Type& head = message.GetViews().front();
    // Anything that does not start with a complete, contiguous header carrying the magic is
    // returned untouched, not rejected.
    if (head.Data() == nullptr || head.length < kHeaderBytes ||
        LoadLe64(head.Data()) != MESSAGE_MAGIC) {
        return message;
    }
    const std::uint64_t total = message.TotalSize();
    if (mTarget && mTarget->Data() != nullptr) {
        // Checked before the copy, which needs room for the whole message. The failure is returned
        // as a message, not thrown.
        if (mTarget->Size() < total) {
            return Message::FromErrorCode(std::make_error_code(std::errc::invalid_argument), 0);
        }
        const MessageChecksum sum = ComputeMessageChecksum(message, mTarget.get());
        // The header's claimed body size is capped by the bytes present, so the body view stays
        // within what was copied. With 100 body bytes and a claim of 500, the view covers 100. The
        // subtraction cannot wrap, since the first view alone holds a full header.
        const std::uint64_t bodySize =
            std::min(StreamMessageHeader::Read(mTarget->Data()).bodySize, total - kHeaderBytes);
        message = Message::FromBufferViews(
            {{mTarget, 0, kHeaderBytes}, {mTarget, kHeaderBytes, bodySize}});
        // The sum is stored in the target's header, leaving the source buffers' header as it was.
        StoreLe16(mTarget->Data() + StreamMessageHeader::kChecksumKindOffset, sum.kind);
        StoreLe32(mTarget->Data() + StreamMessageHeader::kChecksumOffset, sum.value);
        return message;
    }
    const MessageChecksum sum = ComputeMessageChecksum(message, nullptr);
    StoreLe16(head.Data() + StreamMessageHeader::kChecksumKindOffset, sum.kind);
    StoreLe32(head.Data() + StreamMessageHeader::kChecksumOffset, sum.value);
    return message;
}

// mChecksummer is default-constructed without a target buffer, so it stores checksums in the
// message's own header.
MessageConverter::MessageConverter(std::shared_ptr<protocol::IVersion> target,
                                   const V12Identifier& identifier)
    : mTarget(std::move(target)), mIdentifier(identifier) {
}

std::shared_ptr<MessageConverter> MessageConverter::ForVersion(std::uint16_t version) {
    return std::make_shared<MessageConverter>(std::make_shared<protocol::ExactVersion>(version));
}

void MessageConverter::ValidateRequestHashAlgorithms(std::uint32_t algorithms) {
    // 1 and 3 pass, while 0 and 2 are refused: other bits may be set as long as bit 0 is among
    // them.
    if ((algorithms & 1) == 0) {
        Refuse(GenericErrc::NoProtocolOption,
               "Unsupported algorithms: " + std::to_string(algorithms));
    }
}

void MessageConverter::ValidateResponseHashAlgorithms(std::uint32_t algorithms) {
    // Unlike a request, a response of 0 passes; 2 is still refused.
    if (algorithms != 0 && (algorithms & 1) == 0) {
        Refuse(GenericErrc::NoProtocolOption,
               "Unsupported algorithms: " + std::to_string(algorithms));
    }
}

void MessageConverter::DowngradeMicrosnapshot(std::uint8_t* p) {
    const std::uint64_t dataSize = LoadLe32(p + 4);
    const std::uint64_t dataTotalSize = LoadLe64(p + 8);
    const std::uint64_t reversedIndex = LoadLe64(p + 16);
    const std::uint64_t first = LoadLe64(p + 24);
    const std::uint64_t last = LoadLe64(p + 32);
    std::uint64_t offset = 0;
    if (dataSize != 0) {
        if (reversedIndex == 0) {
            if (dataSize > dataTotalSize) {
                Refuse(GenericErrc::ProtocolError,
                       "Microsnapshot chunk larger than its microsnapshot");
            }
            // Index 0 is the last chunk, which may be shorter than the rest, so its offset is
            // counted back from the end: a total of 1000 with a final chunk of 100 gives 900.
            offset = dataTotalSize - dataSize;
        } else {
            // Zero-based number of the last chunk. A total of 1000 in chunks of 300 gives 3, so
            // reversed index 2 lies at offset 300. A total of 900 divides evenly and gives 2, so
            // index 2 lies at offset 0.
            const std::uint64_t chunks =
                dataTotalSize / dataSize - (dataTotalSize % dataSize == 0 ? 1 : 0);
            // A total of 0 makes the subtraction above wrap to the maximum, and the first test
            // catches that. The second keeps chunks - reversedIndex from going below zero.
            if (dataTotalSize < dataSize || reversedIndex > chunks ||
                chunks - reversedIndex > std::numeric_limits<std::uint64_t>::max() / dataSize) {
                Refuse(GenericErrc::ProtocolError, "Microsnapshot reversed index out of range: " +
                                                       std::to_string(reversedIndex));
            }
            offset = (chunks - reversedIndex) * dataSize;
        }
    }
    // The two layouts share these 40 bytes, so all fields had to be loaded before the first store.
    // The refusals also come earlier, so a refused prefix is left unchanged.
    StoreLe64(p, first);
    StoreLe64(p + 8, last);
    StoreLe64(p + 16, offset);
    StoreLe64(p + 24, dataTotalSize);
    StoreLe64(p + 32, dataSize);
    p[40] &= 0x3F;
}

void MessageConverter::UpgradeMicrosnapshot(std::uint8_t* p) {
    const std::uint64_t first = LoadLe64(p);
    const std::uint64_t last = LoadLe64(p + 8);
    const std::uint64_t offset = LoadLe64(p + 16);
    const std::uint64_t dataTotalSize = LoadLe64(p + 24);
    const std::uint64_t dataSize = LoadLe64(p + 32);
    // The current layout stores the chunk size in 32 bits, so a larger one would be truncated by
    // the cast below.
    if (dataSize > 0xFFFFFFFFull) {
        Refuse(GenericErrc::NotEnoughMemory, "Too big message size: " + std::to_string(dataSize));
    }
    std::uint64_t reversedIndex = 0;
    // A chunk that ends exactly at the total is the last one and keeps index 0, whatever its
    // length. Testing the offset first stops the subtraction from wrapping.
    if (dataSize != 0 && !(offset <= dataTotalSize && dataTotalSize - offset == dataSize)) {
        if (offset > dataTotalSize) {
            Refuse(GenericErrc::ProtocolError, "Microsnapshot offset beyond its total size");
        }
        // Inverse of the downgrade: total 1000, offset 300 and size 300 leave 700, so 2 chunks and
        // index 2. With a total of 900 the remaining 600 also gives 2, but the even split takes
        // one off, leaving index 1.
        const std::uint64_t chunks = (dataTotalSize - offset) / dataSize;
        const std::uint64_t adjust = dataTotalSize % dataSize == 0 ? 1 : 0;
        if (chunks < adjust) {
            Refuse(GenericErrc::ProtocolError, "Microsnapshot chunk beyond its total size");
        }
        reversedIndex = chunks - adjust;
    }
    StoreLe32(p, 0);
    StoreLe32(p + 4, static_cast<std::uint32_t>(dataSize));
    StoreLe64(p + 8, dataTotalSize);
    StoreLe64(p + 16, reversedIndex);
    StoreLe64(p + 24, first);
    StoreLe64(p + 32, last);
    // The downgrade clears the top two bits of this byte. Here 0x80 is set again for a chunk at
    // offset 0, while 0x40 is not restored.
    if (offset == 0) {
        p[40] |= 0x80;
    }
}

Message MessageConverter::Convert(Message message) {
    // Throws std::out_of_range for an empty message, where the checksum converter would return it
    // as it came.
    std::uint8_t* header = MutableHeader(message);
    const std::uint16_t v = mTarget->Value();
    // A copy taken before any rewriting, so later tests still see the incoming version and
    // checksum kind after SetVersion has changed the buffer.
    const StreamMessageHeader h = StreamMessageHeader::Read(header);
    // A version object that was never pinned names no version to convert to.
    if (v == protocol::kAnyVersion) {
        return message;
    }
    const bool toV12 = v == PROTOCOL_VERSION_V12;
    const bool fromV12 = h.version == PROTOCOL_VERSION_V12;
    switch (h.type) {
        case protocol::TARGET_HELLO:
        case protocol::FILTER_STOP_SENDING:
        case protocol::FILTER_RESET_REPLICATION:
        case protocol::FILTER_SET_CONFIG:
        case protocol::FILTER_GET_SOURCE_REPLICATION_STATE:
        case protocol::FILTER_GET_METRICS:
        case protocol::FILTER_CREATE_RESTORE_POINT:
        case protocol::INVALID_MESSAGE_ID:
            // These types come back entirely as they were, including the version in their header.
            return message;
        case protocol::HEARTBEAT:
            if (toV12) {
                Refuse(GenericErrc::NoProtocolOption, "Unsupported message: HEARTBEAT");
            }
            return message;
        case protocol::FILTER_START_SENDING:
            return toV12 ? RebuildAsV12(message, h.type, mIdentifier) : message;
        case protocol::TARGET_BYE:
        case protocol::TARGET_START_CALC_HASHES:
        case protocol::TARGET_CALC_HASHES:
        case protocol::FILTER_PUT_HASHES:
            if (toV12) {
                return RebuildAsV12(message, h.type, mIdentifier);
            }
            return fromV12 ? RebuildAsCurrent(message, h.type) : message;
        case protocol::TARGET_TAKE_MICROSNAPSHOT: {
            if (toV12 || fromV12) {
                const IBuffer::Type body = message.Body();
                // The body is checked and rewritten before the header changes, so an exception
                // from either step leaves the message with its old version and layout.
                CheckMicrosnapshotPrefix(body.Data(), body.length);
                if (toV12) {
                    DowngradeMicrosnapshot(body.Data());
                    SetVersion(header, PROTOCOL_VERSION_V12);
                    StoreIdentifier(header, mIdentifier);
                } else {
                    UpgradeMicrosnapshot(body.Data());
                    SetVersion(header, v);
                    ZeroChecksumFields(header);
                }
                return message;
            }
            // With version 12 on neither side the layout stays, and a checksum is added only if
            // the message has none yet.
            return h.checksumKind == 0 ? mChecksummer.Convert(std::move(message)) : message;
        }
        case protocol::SPEED_NOTIFICATION: {
            if (toV12) {
                if (std::uint8_t* prefix = SpeedNotificationPrefix(message)) {
                    DowngradeMicrosnapshot(prefix);
                }
                SetVersion(header, PROTOCOL_VERSION_V12);
                StoreIdentifier(header, mIdentifier);
            } else if (fromV12) {
                if (std::uint8_t* prefix = SpeedNotificationPrefix(message)) {
                    UpgradeMicrosnapshot(prefix);
                }
                SetVersion(header, v);
                ZeroChecksumFields(header);
            }
            return message;
        }
        default:
            // Other types keep their body, and only the header is adapted. When the version rises,
            // the checksum is stored last, because clearing the fields afterwards would wipe it.
            // When it falls, the identifier takes those bytes, so no checksum is computed. Equal
            // versions change nothing.
            if (h.version < v) {
                SetVersion(header, v);
                ZeroChecksumFields(header);
                return mChecksummer.Convert(std::move(message));
            }
            if (v < h.version) {
                SetVersion(header, v);
                StoreIdentifier(header, mIdentifier);
            }
            return message;
    }
}

ReplicationIdUuids::ReplicationIdUuids(std::string_view replicationId) {
    const std::size_t split = replicationId.find('_');
    // The missing-separator test must come first, because npos + 1 wraps to 0 and would restart
    // the search at the beginning. "a_b" is split, while "a" and "a_b_c" both throw.
    if (split == std::string_view::npos ||
        replicationId.find('_', split + 1) != std::string_view::npos) {
        VYR_THROW("Cannot split GUIDs");
    }
    first = Uuid::Parse(replicationId.substr(0, split));
    second = Uuid::Parse(replicationId.substr(split + 1));
}

V12Identifier ReplicationIdToUuid(std::string_view replicationId) {
    // Both halves are parsed even though just the second is returned, so the first has to get
    // through Uuid::Parse as well.
    return ReplicationIdUuids(replicationId).second.bytes;
}

}  // namespace vyr
