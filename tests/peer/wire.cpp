/*
 * Builds the test peer's messages byte by byte and takes received ones apart again. Body builders
 * fill a local `Writer` and move its buffer out; `Frame` then puts the header before such a body
 * and patches the checksum in last, because the sum covers the finished header and body. Parsing
 * goes through the unchecked `ReadU*` functions, whose callers test the length first, or through
 * `Reader`, which tests each read itself and remembers a failure. Byte order comes from shifts, so
 * the host's own order and alignment don't matter.
 */
#include "tests/peer/wire.h"

#include <xxhash.h>

#include <cstring>

namespace vyr::peer {
namespace {

template <class T>
void Append(Bytes& bytes, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Widened to 64 bits before the shift, so one loop serves each width up to 8 bytes; 0x0D00
        // as a u16 goes out as 00, then 0D.
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
    }
}

template <class T>
T Load(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Without the cast the byte would be promoted to `int`, and shifts of 32 and more, needed
        // for a u64, would be undefined.
        value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    }
    return static_cast<T>(value);
}

}  // namespace

Writer& Writer::U8(std::uint8_t value) {
    mBytes.push_back(value);
    return *this;
}
Writer& Writer::U16(std::uint16_t value) {
    Append(mBytes, value);
    return *this;
}
Writer& Writer::U32(std::uint32_t value) {
    Append(mBytes, value);
    return *this;
}
Writer& Writer::U64(std::uint64_t value) {
    Append(mBytes, value);
    return *this;
}
Writer& Writer::Raw(std::span<const std::uint8_t> bytes) {
    mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
    return *this;
}
Writer& Writer::Raw(std::string_view bytes) {
    mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
    return *this;
}
Writer& Writer::Text(std::string_view text) {
    U32(static_cast<std::uint32_t>(text.size()));
    return Raw(text);
}

std::uint64_t Reader::Field(std::size_t width) {
    // `mAt` never passes the end, so the subtraction cannot wrap; `mAt + width > size` could
    // overflow for a huge size in `Take`. A failed read leaves `mAt` where it was.
    if (!mOk || mBytes.size() - mAt < width) {
        mOk = false;
        return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint64_t>(mBytes[mAt + i]) << (8 * i);
    }
    mAt += width;
    return value;
}

std::span<const std::uint8_t> Reader::Take(std::uint64_t size) {
    // Compared in 64 bits before `size` is narrowed, so a huge length from the wire fails here
    // instead of being cut to a small one.
    if (!mOk || mBytes.size() - mAt < size) {
        mOk = false;
        return {};
    }
    auto part = mBytes.subspan(mAt, static_cast<std::size_t>(size));
    mAt += static_cast<std::size_t>(size);
    return part;
}

std::string Reader::Text() {
    // A failed length read gives 0 and `Take` then returns an empty span, so only `Ok()` tells a
    // failure from an empty text.
    const auto bytes = Take(U32());
    return std::string(bytes.begin(), bytes.end());
}

// No bounds check in this or the two functions below: the caller guarantees 2, 4 or 8 readable
// bytes.
std::uint16_t ReadU16(const std::uint8_t* at) {
    return Load<std::uint16_t>(at);
}
std::uint32_t ReadU32(const std::uint8_t* at) {
    return Load<std::uint32_t>(at);
}
std::uint64_t ReadU64(const std::uint8_t* at) {
    return Load<std::uint64_t>(at);
}

std::uint32_t ChecksumOf(std::span<const std::uint8_t> message) {
    if (message.size() < kHeaderSize) {
        return 0;
    }
    return ChecksumOf(message.first(kHeaderSize), message.subspan(kHeaderSize));
}

std::uint32_t ChecksumOf(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body) {
    if (header.size() != kHeaderSize) {
        return 0;
    }
    std::uint8_t head[kHeaderSize];
    std::memcpy(head, header.data(), kHeaderSize);
    // Kind (2 bytes) and checksum (4) start at 8 + 8 + 2 + 2 = 20. Blanking them in a copy gives
    // the same sum before and after they are filled in, so a received message can be checked as it
    // stands.
    std::memset(head + 20, 0, 6);
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    XXH3_64bits_update(state, head, kHeaderSize);
    // Feeding the digest in two steps equals hashing one joined buffer, so header and body may lie
    // apart in memory.
    XXH3_64bits_update(state, body.data(), body.size());
    const XXH64_hash_t digest = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return static_cast<std::uint32_t>(digest);
}

Bytes Frame(std::uint16_t type, std::span<const std::uint8_t> body, std::uint16_t version,
            bool checksum) {
    Writer w;
    // 8 + 8 + 2 + 2 + 2 + 4 + 8 + 2 = 36 bytes, which must stay equal to `kHeaderSize`; the patch
    // below relies on these offsets.
    w.U64(kMagic).U64(body.size()).U16(version).U16(type).U16(0).U32(0).U64(0).U16(0).Raw(body);
    Bytes bytes = w.Take();
    if (checksum) {
        const std::uint32_t sum = ChecksumOf(bytes);
        bytes[20] = 1;
        bytes[21] = 0;
        for (int i = 0; i < 4; ++i) {
            bytes[22 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
        }
    }
    return bytes;
}

// Checks only the length: magic, body size and checksum are returned as found, for the caller to
// judge.
std::optional<Header> ParseHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) {
        return std::nullopt;
    }
    const std::uint8_t* at = bytes.data();
    Header h;
    h.magic = ReadU64(at);
    h.bodySize = ReadU64(at + 8);
    h.version = ReadU16(at + 16);
    h.type = ReadU16(at + 18);
    h.checksumKind = ReadU16(at + 20);
    h.checksum = ReadU32(at + 22);
    return h;
}

Bytes ErrorCodeBody(std::int32_t value, std::uint16_t flags, std::string_view text,
                    std::string_view category) {
    Writer w;
    w.U32(static_cast<std::uint32_t>(value)).U16(flags).Text(text).Text(category);
    return w.Take();
}

std::optional<ErrorCode> ParseErrorCode(std::span<const std::uint8_t> body) {
    std::size_t at = 0;
    auto need = [&](std::size_t n) { return body.size() >= at && body.size() - at >= n; };
    // 4 (value) + 2 (flags) + 4 (first length). The second length is checked in the loop, so the
    // shortest body accepted has 14 bytes; bytes after the category are ignored.
    if (!need(10)) {
        return std::nullopt;
    }
    ErrorCode e;
    e.value = static_cast<std::int32_t>(ReadU32(body.data()));
    e.flags = ReadU16(body.data() + 4);
    at = 6;
    // The list order is the wire order: text first, then category.
    for (std::string* text : {&e.text, &e.category}) {
        if (!need(4)) {
            return std::nullopt;
        }
        const std::uint32_t n = ReadU32(body.data() + at);
        at += 4;
        if (!need(n)) {
            return std::nullopt;
        }
        text->assign(reinterpret_cast<const char*>(body.data() + at), n);
        at += n;
    }
    return e;
}

Bytes TransactionBody(const std::vector<TransactionRecord>& records) {
    Writer w;
    for (const TransactionRecord& r : records) {
        w.U64(r.packetNumber).U64(r.timestamp).U32(r.rpo).U32(r.traffic).U64(r.offset);
        // A zero block carries only its length and `data` is ignored; otherwise `zeroSize` is. A
        // 4096-byte data record takes 37 + 4096 = 4133 bytes, a zero one 37 whatever its length.
        if (r.zero) {
            w.U32(r.zeroSize).U8(1);
        } else {
            w.U32(static_cast<std::uint32_t>(r.data.size())).U8(0).Raw(r.data);
        }
    }
    return w.Take();
}

// Only the data size and, by default, the entry count are derived; `dataTotalSize` and the rest go
// out as given. An `entryCount` that differs from `entries` changes the field alone, not the
// entries written. Two entries and 1024 data bytes make 56 + 2 * 20 + 1024 = 1120 bytes.
Bytes MicrosnapshotBody(const MicrosnapshotPart& part, std::optional<std::uint32_t> entryCount) {
    Writer w;
    w.U32(part.hint)
        .U32(static_cast<std::uint32_t>(part.data.size()))
        .U64(part.dataTotalSize)
        .U64(part.reversedIndex)
        .U64(part.firstPacket)
        .U64(part.lastPacket)
        .U8(part.flags)
        .U32(entryCount.value_or(static_cast<std::uint32_t>(part.entries.size())))
        .U64(part.timestamp)
        .U8(part.traffic)
        .U16(part.rpo);
    for (const MicrosnapshotEntry& e : part.entries) {
        w.U64(e.position).U64(e.marker).U32(e.sectors);
    }
    return w.Raw(part.data).Take();
}

Bytes MarkerBody(std::uint32_t traffic, std::uint64_t timestamp, std::uint32_t rpo,
                 std::uint64_t packetNumber) {
    Writer w;
    return w.U32(traffic).U64(timestamp).U32(rpo).U64(packetNumber).Take();
}

Bytes ByeBody(std::uint32_t mode, std::uint64_t time, std::uint16_t version) {
    Writer w;
    w.U32(mode).U64(time);
    // A version 12 body ends after the 4 + 8 = 12 bytes above; any other version value gets the
    // length-prefixed field too.
    if (version != kVersion12) {
        w.Text("");
    }
    return w.Take();
}

Bytes HelloBody(std::string_view replicationId, std::string_view connectionId) {
    Writer w;
    return w.Text(replicationId).Text(connectionId).Take();
}

Bytes DeliveryConfirmBody(std::uint64_t packetNumber) {
    Writer w;
    return w.U64(packetNumber).Take();
}

Bytes AllocatedBlocksBody(std::uint32_t bitsCount, std::span<const std::uint8_t> map) {
    Writer w;
    // The size counts bytes of the map, while `bitsCount` is written as given and not compared
    // with it: a 2-byte map makes a body of 4 + 4 + 1 + 2 = 11 bytes.
    return w.U32(bitsCount).U32(static_cast<std::uint32_t>(map.size())).U8(0).Raw(map).Take();
}

}  // namespace vyr::peer
