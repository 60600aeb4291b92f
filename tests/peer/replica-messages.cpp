/*
 * Turns received message bodies into parsed fields, or into an error text or an empty optional
 * when a body does not hold together. Each function walks its body front to back through one
 * Reader, so the order of the reads is the wire layout and cannot be rearranged. Counts and sizes
 * are compared with the bytes left before they drive a loop or an allocation. Parsed data stays a
 * span into the caller's body, which has to outlive the result. CheckControlBody reuses the hash
 * readers, so check and later reading agree on the layout.
 */
#include "tests/peer/replica-messages.h"

#include <limits>

namespace vyr::peer {
namespace {

// Microsnapshot entries count their length in these sectors, while transaction records give theirs
// in bytes and are not scaled.
constexpr std::uint64_t kSector = 512;

// Whether [offset, offset + length) lies inside an image of `size` bytes, without overflow.
bool Inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // The subtraction runs only once offset <= size holds, so it cannot wrap, whereas offset +
    // length could. With size 1048576, offset 1044480 and length 8192, 4096 bytes remain and the
    // region is refused. An offset equal to the size passes only with length 0.
    return offset <= size && length <= size - offset;
}

// `at` is where the checked record starts, not the byte at which reading failed; callers with a
// single record pass 0.
std::string Short(const char* record, const char* field, std::size_t at, std::size_t size) {
    return std::string("Body too short for ") + record + " at " + field + ": " +
           std::to_string(at) + " of " + std::to_string(size) + " bytes checked";
}

}  // namespace

std::string ParseMicrosnapshot(std::span<const std::uint8_t> body, std::uint64_t imageSize,
                               ParsedMicrosnapshot& out) {
    Reader r(body);
    MicrosnapshotPart& f = out.fields;
    f.hint = r.U32();
    out.dataSize = r.U32();
    f.dataTotalSize = r.U64();
    f.reversedIndex = r.U64();
    f.firstPacket = r.U64();
    f.lastPacket = r.U64();
    f.flags = r.U8();
    const std::uint32_t count = r.U32();
    f.timestamp = r.U64();
    f.traffic = r.U8();
    f.rpo = r.U16();
    // The 56 prefix bytes are read first and judged once here, before a field from a short body
    // can influence a decision. From this point on, an error return leaves `out` partly filled, so
    // callers must look at the text first.
    if (!r.Ok()) {
        return Short("the microsnapshot", "prefix", 0, body.size());
    }
    if ((f.flags & 0x05) != 0) {
        return "Microsnapshot flags " + std::to_string(f.flags) +
               " ask for compressed or separate metadata, which this node does not read";
    }
    // Packet 0 is never a valid start, and a range of one packet (first equal to last) is
    // accepted.
    if (f.firstPacket == 0 || f.firstPacket > f.lastPacket) {
        return "Microsnapshot packet range {" + std::to_string(f.firstPacket) + ", " +
               std::to_string(f.lastPacket) + "} is not a range";
    }
    // Only an upper bound, because the total spans several parts and one part may carry less, even
    // nothing.
    if (out.dataSize > f.dataTotalSize) {
        return "Microsnapshot part carries " + std::to_string(out.dataSize) +
               " data bytes, more than its total " + std::to_string(f.dataTotalSize);
    }
    // The count is checked against the bytes there before any entry is stored.
    if (static_cast<std::uint64_t>(count) * kMicrosnapshotEntry > r.Left()) {
        return "Microsnapshot declares " + std::to_string(count) + " entries, the body holds " +
               std::to_string(r.Left() / kMicrosnapshotEntry);
    }
    // `out` may have been used before; without the clear, old entries would precede the new ones.
    // The reserve is bounded by the body length thanks to the count check above.
    f.entries.clear();
    f.entries.reserve(count);
    std::uint64_t described = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Braced initialisation evaluates its reads left to right, which keeps position, marker
        // and sector count in wire order. Constructor-style parentheses would not promise that.
        MicrosnapshotEntry e{r.U64(), r.U64(), r.U32()};
        if (e.sectors == 0) {
            return "Microsnapshot entry " + std::to_string(i) + " covers no sector";
        }
        // Widened before multiplying: 8388608 sectors are 4294967296 bytes, which would wrap to 0
        // in 32 bits.
        const std::uint64_t length = static_cast<std::uint64_t>(e.sectors) * kSector;
        if (!Inside(e.position, length, imageSize)) {
            return "Microsnapshot entry " + std::to_string(i) + " at " +
                   std::to_string(e.position) + " of " + std::to_string(length) +
                   " bytes lies beyond the replica image of " + std::to_string(imageSize) +
                   " bytes";
        }
        // A zero range takes up image space but brings no bytes. A part with 4096 data bytes and a
        // zero range of 8 sectors therefore describes 4096 bytes, not 8192.
        if (e.marker != kZeroRange) {
            described += length;
        }
        f.entries.push_back(e);
    }
    if (described != out.dataSize) {
        return "Microsnapshot entries describe " + std::to_string(described) +
               " data bytes, the part carries " + std::to_string(out.dataSize);
    }
    // Both this and the previous comparison are needed: the entries must add up to the declared
    // size, and the body must really end after that many bytes. A body cut by one byte passes the
    // first and fails here with 4095 against 4096.
    if (r.Left() != out.dataSize) {
        return "Microsnapshot part holds " + std::to_string(r.Left()) +
               " bytes after its entries, its data size is " + std::to_string(out.dataSize);
    }
    out.data = r.Take(out.dataSize);
    return {};
}

std::string ParseTransactions(std::span<const std::uint8_t> body, std::uint64_t imageSize,
                              bool increasing, std::vector<ParsedTransaction>& out) {
    // Also makes out.back() below refer to this body alone; how its first number relates to
    // earlier messages is left to the caller.
    out.clear();
    Reader r(body);
    while (r.Left() > 0) {
        const std::size_t at = r.Offset();
        ParsedTransaction t;
        t.packetNumber = r.U64();
        // These three values are dropped, but they have to be read to bring the reader to the
        // offset.
        r.U64();  // timestamp
        r.U32();  // rpo
        r.U32();  // traffic
        t.offset = r.U64();
        t.size = r.U32();
        t.zero = r.U8() != 0;
        // A zero block still has a size, the length to clear, but no bytes follow its 37-byte
        // head. Taking data here would swallow the next record.
        if (!t.zero) {
            t.data = r.Take(t.size);
        }
        // Comes before the range check so that a cut record is reported as too short instead of
        // being judged by fields that were not there.
        if (!r.Ok()) {
            return Short("a transaction", "record", at, body.size());
        }
        if (!Inside(t.offset, t.size, imageSize)) {
            return "Transaction " + std::to_string(t.packetNumber) + " at " +
                   std::to_string(t.offset) + " of " + std::to_string(t.size) +
                   " bytes lies beyond the replica image of " + std::to_string(imageSize) +
                   " bytes";
        }
        // Equal numbers are refused as well as falling ones. Records before the failing one are
        // already in `out`, so it must not be applied when a text is returned.
        if (increasing && !out.empty() && t.packetNumber <= out.back().packetNumber) {
            return "Transaction packet number " + std::to_string(t.packetNumber) +
                   " does not follow " + std::to_string(out.back().packetNumber);
        }
        out.push_back(t);
    }
    return {};
}

std::optional<ControlRecord> ReadControlRecord(std::uint16_t type,
                                               std::span<const std::uint8_t> body) {
    Reader r(body);
    ControlRecord record;
    record.type = type;
    // The field order differs by type: a marker has its packet number last, an interval has it
    // first. Fields that a type lacks keep their defaults.
    switch (type) {
        case kTargetSetMarker:
            record.traffic = r.U32();
            record.time = r.U64();
            record.rpo = r.U32();
            record.packetNumber = r.U64();
            break;
        case kTargetEndShortTermInterval:
            record.packetNumber = r.U64();
            record.rpo = r.U32();
            record.time = r.U64();
            record.end = r.U64();
            record.traffic = r.U32();
            break;
        case kTargetCreateRestorePoint:
            record.time = r.U64();
            r.Take(16);  // task id
            record.packetNumber = r.U64();
            record.pointType = r.U32();
            record.pointId = r.Text();
            break;
        default:
            return std::nullopt;
    }
    if (!r.Ok()) {
        return std::nullopt;
    }
    return record;
}

std::optional<HashStart> ReadHashStart(std::uint16_t version, std::span<const std::uint8_t> body) {
    Reader r(body);
    HashStart start;
    start.id = r.U64();
    start.blockSize = r.U64();
    // Version 12 has nothing to read here, and reading anyway would make a complete 16-byte body
    // count as short.
    start.algorithms = version == kVersion12 ? 1 : r.U32();
    return r.Ok() ? std::optional<HashStart>(start) : std::nullopt;
}

std::optional<HashRequest> ReadHashRequest(std::uint16_t version,
                                           std::span<const std::uint8_t> body) {
    Reader r(body);
    HashRequest request;
    if (version != kVersion12) {
        request.algorithms = r.U32();
    }
    // Held in 64 bits so that count * 8 cannot wrap: a count of 4294967295 asks for 34359738360
    // bytes and fails the comparison.
    const std::uint64_t count = r.U32();
    // The count is checked against the bytes there before anything is stored.
    if (!r.Ok() || count * 8 > r.Left()) {
        return std::nullopt;
    }
    request.offsets.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        request.offsets.push_back(r.U64());
    }
    return request;
}

std::string CheckControlBody(std::uint16_t type, std::uint16_t version,
                             std::span<const std::uint8_t> body) {
    Reader r(body);
    const bool v12 = version == kVersion12;
    // Types with a fixed layout set this and share the length check at the end; types with text,
    // or with a version-dependent or counted layout, are walked and return from their case. It is
    // a lower bound, so longer bodies pass.
    std::size_t minimum = 0;
    switch (type) {
        case kErrorCode:
            return ParseErrorCode(body) ? std::string()
                                        : Short("ERROR_CODE", "texts", 0, body.size());
        case kTargetBye:
            r.U32();
            r.U64();
            if (!v12) {
                r.Text();
            }
            return r.Ok() ? std::string() : Short("TARGET_BYE", "fields", 0, body.size());
        case kTargetCalcHashes:
            return ReadHashRequest(version, body)
                       ? std::string()
                       : Short("TARGET_CALC_HASHES", "offsets", 0, body.size());
        case kTargetCreateRestorePoint:
            r.U64();
            r.Take(16);
            r.U64();
            r.U32();
            r.Text();
            return r.Ok() ? std::string()
                          : Short("TARGET_CREATE_RESTORE_POINT", "fields", 0, body.size());
        case kTargetSetMarker:
            // 4 + 8 + 4 + 8, the four fields ReadControlRecord takes for this type; change both
            // together. The interval's 32 below is 8 + 4 + 8 + 8 + 4 in the same way.
            minimum = 24;
            break;
        case kTargetEndShortTermInterval:
            minimum = 32;
            break;
        case kTargetStartCalcHashes:
            return ReadHashStart(version, body)
                       ? std::string()
                       : Short("TARGET_START_CALC_HASHES", "fields", 0, body.size());
        case 8:  // configuration notice
            minimum = 12;
            break;
        case 16:  // source replication state
            minimum = 8;
            break;
        case 19:  // first sync complete
            minimum = 4;
            break;
        case 20:  // first sync progress
            minimum = 1;
            break;
        case kTargetStopCalcHashes:
            // The minimum stays 0, so an empty body is accepted.
            break;
        case kHeartbeat:
            if (v12) {
                return "HEARTBEAT is not a version 12 message";
            }
            break;
        default:
            return "Message type " + std::to_string(type) + " is not one a next node receives";
    }
    if (body.size() < minimum) {
        return "Body of type " + std::to_string(type) + " holds " + std::to_string(body.size()) +
               " bytes, it needs at least " + std::to_string(minimum);
    }
    return {};
}

}  // namespace vyr::peer
