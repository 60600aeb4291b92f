/*
 * Lays out stream messages byte by byte, a fixed header followed by a little-endian body, and
 * hands them on as a Blob, a Message or bytes in the caller's memory. Body sizes are settled
 * first, then memory is allocated once, then the fields go through Writer, which checks no bounds,
 * so a size expression and the writes that follow it must agree. BuildChecksummed stores the
 * checksum last because it covers header and body together. The handshake messages carry no
 * checksum; they are written at plain offsets so that two can share one blob, and in version 12 an
 * identifier takes the header bytes where the checksum would be.
 */
#include "transport/message-builders.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/generic-errc.h"
#include "contracts/enumerations.h"
#include "transport/message-checksum.h"

namespace vyr {
namespace {

using platform::StoreLe16;
using platform::StoreLe32;
using platform::StoreLe64;

// Held in 64 bits so that adding a body size is 64-bit arithmetic.
constexpr std::uint64_t kHeader = StreamMessageHeader::kSize;

// A cursor over memory the caller sized for everything written.
class Writer {
public:
    explicit Writer(std::uint8_t* at) : mAt(at) {}
    void U8(std::uint8_t v) { *mAt++ = v; }
    // The cursor moves by exactly the width of the field, so no padding arises between fields: a
    // U16 followed by a U32 takes 6 bytes.
    void U16(std::uint16_t v) { StoreLe16(mAt, v), mAt += 2; }
    void U32(std::uint32_t v) { StoreLe32(mAt, v), mAt += 4; }
    void U64(std::uint64_t v) { StoreLe64(mAt, v), mAt += 8; }
    void Bytes(const void* data, std::uint64_t size) {
        // An empty string_view or vector may have a null data pointer, which memcpy must not be
        // given even for zero bytes.
        if (size != 0) {
            std::memcpy(mAt, data, size);
        }
        mAt += size;
    }
    void Zeros(std::uint64_t size) {
        std::memset(mAt, 0, size);
        mAt += size;
    }
    // The cast would drop the upper bits of a longer length, so callers pass the same text through
    // PrefixedSize first, which throws for it. No terminator is written: "abc" becomes 03 00 00 00
    // 61 62 63.
    void Prefixed(std::string_view text) {
        U32(static_cast<std::uint32_t>(text.size()));
        Bytes(text.data(), text.size());
    }

private:
    std::uint8_t* mAt;
};

// Length-prefixed fields carry u32 lengths: longer texts cannot be expressed.
std::uint64_t PrefixedSize(std::string_view text) {
    if (text.size() > 0xFFFFFFFFull) {
        throw std::length_error("A message field longer than 4 GiB");
    }
    // An empty text still takes its 4 length bytes; "hint" takes 8.
    return 4 + text.size();
}

// Rewrites the header as a whole, so a checksum or an identifier has to be stored after this call;
// one stored earlier would be lost.
void WriteHeader(std::uint8_t* at, std::uint16_t version, std::uint16_t type,
                 std::uint64_t bodySize) {
    StreamMessageHeader header;
    header.version = version;
    header.type = type;
    header.bodySize = bodySize;
    header.Write(at);
}

// One buffer of header + body from `buffers`; the body is written by `fill`, then the checksum is
// stored.
template <class Fill>
Message BuildChecksummed(IBuffers& buffers, std::uint16_t version, std::uint16_t type,
                         std::uint64_t bodySize, Fill&& fill) {
    std::shared_ptr<IBuffer> buffer = buffers.Create(kHeader + bodySize);
    if (!buffer) {
        throw std::bad_alloc();
    }
    std::uint8_t* at = buffer->Data();
    WriteHeader(at, version, type, bodySize);
    Writer body(at + kHeader);
    // `fill` must write exactly bodySize bytes. With fewer, the rest of the buffer would go into
    // the checksum and onto the wire with whatever it held; with more, the cursor would run past
    // the end.
    fill(body);
    // Comes after both writes: the sum covers the body, and WriteHeader would have reset the
    // checksum fields to 0.
    StoreMessageChecksum(at, kHeader + bodySize);
    return Message::FromBufferViews(SplitHeaderAndBody({buffer, 0, kHeader + bodySize}));
}

Message FromBlob(const Blob& blob) {
    return Message::FromBuffer(GetDefaultBuffers()->Create(blob));
}

std::uint64_t HelloBodySize(std::string_view replicationId, std::string_view connectionId) {
    return PrefixedSize(replicationId) + PrefixedSize(connectionId);
}

// Writes TARGET_HELLO at `at`; returns the bytes written.
std::uint64_t WriteHello(std::uint8_t* at, std::uint16_t version, std::string_view replicationId,
                         std::string_view connectionId) {
    const std::uint64_t body = HelloBodySize(replicationId, connectionId);
    WriteHeader(at, version, protocol::TARGET_HELLO, body);
    Writer w(at + kHeader);
    w.Prefixed(replicationId);
    w.Prefixed(connectionId);
    return kHeader + body;
}

// Follows the same contract as WriteHello with a single text: a path of 10 characters gives a body
// of 14 bytes and a return value of 50.
std::uint64_t WriteDaemonStartTransfer(std::uint8_t* at, std::uint16_t version,
                                       std::string_view replicaPath) {
    const std::uint64_t body = PrefixedSize(replicaPath);
    WriteHeader(at, version, protocol::TARGET_DAEMON_START_TRANSFER, body);
    Writer(at + kHeader).Prefixed(replicaPath);
    return kHeader + body;
}

// Overwrites header bytes 20 to 35, which include the checksum fields. It therefore has to follow
// WriteHeader, and a message marked this way cannot carry a checksum as well.
void WriteIdentifier(std::uint8_t* header, const V12Identifier& identifier) {
    std::memcpy(header + StreamMessageHeader::kIdentifierOffset, identifier.data(),
                identifier.size());
}

// TARGET_HELLO of version 12 followed by a start transfer of `bodySize` bytes written by `fill`.
template <class Fill>
Message BuildV12Pair(const V12Identifier& identifier, std::string_view replicationId,
                     std::string_view connectionId, std::uint16_t type, std::uint64_t bodySize,
                     Fill&& fill) {
    // Size of the complete first message and so the offset of the second. With "r", "c" and a
    // bodySize of 8, the second header starts at byte 46 and the blob holds 46 + 36 + 8 = 90
    // bytes.
    const std::uint64_t hello = kHeader + HelloBodySize(replicationId, connectionId);
    Blob blob(MallocAllocator::Instance(), hello + kHeader + bodySize);
    WriteHello(blob.data(), PROTOCOL_VERSION_V12, replicationId, connectionId);
    WriteIdentifier(blob.data(), identifier);
    std::uint8_t* second = blob.data() + hello;
    WriteHeader(second, PROTOCOL_VERSION_V12, type, bodySize);
    WriteIdentifier(second, identifier);
    Writer w(second + kHeader);
    // As in BuildChecksummed, `fill` must write exactly bodySize bytes; the blob ends right behind
    // them.
    fill(w);
    return FromBlob(blob);
}

// Keeps the stride of the hash lists fixed whatever the digest length. At width 32, a 20-byte
// digest is followed by 12 zeros; at width 16, a 32-byte digest is cut to its first 16 bytes and
// no zeros follow.
void WriteDigest(Writer& w, const std::vector<std::uint8_t>& digest, std::uint64_t width) {
    const std::uint64_t copied = std::min<std::uint64_t>(digest.size(), width);
    w.Bytes(digest.data(), copied);
    w.Zeros(width - copied);
}

// Callers take the count from here before they compute the body size, so a list whose length does
// not fit the u32 field is refused before memory is requested.
std::uint32_t Count(std::size_t size) {
    if (size > 0xFFFFFFFFull) {
        throw std::length_error("More than 2^32 - 1 elements in a message list");
    }
    return static_cast<std::uint32_t>(size);
}

}  // namespace

// `size` counts the header too. The sum reads the checksum fields as zero, so their old content
// does not matter and a second call over unchanged bytes stores the same value.
void StoreMessageChecksum(std::uint8_t* message, std::uint64_t size) {
    const MessageChecksum sum = CalcStoredFormChecksum(message, size);
    StoreLe16(message + StreamMessageHeader::kChecksumKindOffset, sum.kind);
    StoreLe32(message + StreamMessageHeader::kChecksumOffset, sum.value);
}

Message BuildErrorCodeMessage(IBuffers& buffers, const ErrorCodeRecord& record) {
    // The 6 stands for the u32 value and the u16 flags. With the message "ok" and the category
    // "generic" the body is 6 + 6 + 11 = 23 bytes.
    const std::uint64_t body = 6 + PrefixedSize(record.message) + PrefixedSize(record.category);
    return BuildChecksummed(buffers, PROTOCOL_VERSION_CURRENT, protocol::ERROR_CODE, body,
                            [&](Writer& w) {
                                // The cast keeps the bit pattern of a negative value: -1 is
                                // written as FF FF FF FF.
                                w.U32(static_cast<std::uint32_t>(record.value));
                                w.U16(record.flags);
                                w.Prefixed(record.message);
                                w.Prefixed(record.category);
                            });
}

std::shared_ptr<IBuffer> BuildErrorCodeBuffer(const std::error_code& code, std::uint16_t flags) {
    // Value, text and category are all taken from the converted code, so that the three agree
    // within the message.
    const std::error_code wire = ToWireErrorCode(code);
    // The record holds views, so this text has to live until the build has copied it into the
    // buffer.
    const std::string message = wire.message();
    const Message built = BuildErrorCodeMessage(
        *GetDefaultBuffers(), {wire.value(), flags, message, wire.category().name()});
    // Taking front() of an empty view list would be undefined behaviour.
    if (built.Empty()) {
        throw std::out_of_range("The error code message has no view");
    }
    // The first view is enough, because BuildChecksummed takes the whole message from one buffer;
    // the returned pointer keeps that buffer alive after `built` is gone.
    return built.GetViews().front().buffer;
}

Blob BuildTargetHelloBuffer(std::uint16_t version, std::string_view replicationId,
                            std::string_view connectionId) {
    Blob blob(MallocAllocator::Instance(), kHeader + HelloBodySize(replicationId, connectionId));
    WriteHello(blob.data(), version, replicationId, connectionId);
    return blob;
}

// No checksum is stored, so the kind field stays 0 and VerifyMessageChecksum accepts the message
// on its clear bit 0.
Message BuildTargetHello(std::string_view replicationId, std::string_view connectionId) {
    return FromBlob(BuildTargetHelloBuffer(PROTOCOL_VERSION_CURRENT, replicationId, connectionId));
}

Blob BuildTargetDaemonStartTransferBuffer(std::uint16_t version, std::string_view replicaPath) {
    Blob blob(MallocAllocator::Instance(), kHeader + PrefixedSize(replicaPath));
    WriteDaemonStartTransfer(blob.data(), version, replicaPath);
    return blob;
}

// `first` is written twice, as the first text of the hello and as the path of the start transfer.
// With "ab" and "c" the hello takes 36 + 6 + 5 = 47 bytes, the second message starts at byte 47
// without alignment padding, and the blob holds 47 + 42 = 89 bytes.
Message BuildTargetHelloDaemonStartTransfer(std::string_view first, std::string_view connectionId) {
    const std::uint64_t hello = kHeader + HelloBodySize(first, connectionId);
    Blob blob(MallocAllocator::Instance(), hello + kHeader + PrefixedSize(first));
    WriteHello(blob.data(), PROTOCOL_VERSION_CURRENT, first, connectionId);
    WriteDaemonStartTransfer(blob.data() + hello, PROTOCOL_VERSION_CURRENT, first);
    return FromBlob(blob);
}

Message BuildV12SourceProxyStartTransfer(const V12Identifier& identifier,
                                         std::string_view replicationId,
                                         std::string_view connectionId, std::uint32_t first,
                                         std::uint32_t second) {
    // The body size of 8 is that of the two u32 values written below; a further field needs both
    // places changed.
    return BuildV12Pair(identifier, replicationId, connectionId,
                        protocol::SOURCE_PROXY_START_TRANSFER, 8, [&](Writer& w) {
                            w.U32(first);
                            w.U32(second);
                        });
}

Message BuildV12TargetProxyStartTransfer(const V12Identifier& identifier,
                                         std::string_view replicationId,
                                         std::string_view connectionId) {
    // This start transfer is a bare header with body size 0, so the fill step has nothing to
    // write.
    return BuildV12Pair(identifier, replicationId, connectionId,
                        protocol::TARGET_PROXY_START_TRANSFER, 0, [](Writer&) {});
}

Message BuildV12TargetDaemonStartTransfer(const V12Identifier& identifier,
                                          std::string_view replicationId,
                                          std::string_view connectionId,
                                          std::string_view replicaPath) {
    // The size is computed while the arguments are evaluated, so an overlong path throws before
    // the blob is allocated.
    return BuildV12Pair(identifier, replicationId, connectionId,
                        protocol::TARGET_DAEMON_START_TRANSFER, PrefixedSize(replicaPath),
                        [&](Writer& w) { w.Prefixed(replicaPath); });
}

Message BuildTargetBye(IBuffers& buffers, const TargetByeRecord& record) {
    // The 12 covers the u32 mode and the u64 timestamp. An empty hint adds its 4 length bytes,
    // giving a body of 16.
    const std::uint64_t body = 12 + PrefixedSize(record.hint);
    return BuildChecksummed(buffers, PROTOCOL_VERSION_CURRENT, protocol::TARGET_BYE, body,
                            [&](Writer& w) {
                                w.U32(record.byeMode);
                                w.U64(record.timestamp);
                                w.Prefixed(record.hint);
                            });
}

Message BuildTargetByePadded(std::uint32_t byeMode, std::int64_t ticks, std::uint32_t totalLength) {
    // The length of a bye with an empty hint: header 36, mode and timestamp 12, hint length 4. It
    // has to change together with the layout in BuildTargetBye.
    constexpr std::uint32_t kEmptyLength = 52;
    // The comparison keeps the unsigned subtraction from wrapping. A totalLength of 60 gives 8
    // zero bytes and a message of 60; 48 gives an empty hint and a message of 52.
    const std::string hint(totalLength > kEmptyLength ? totalLength - kEmptyLength : 0, '\0');
    return BuildTargetBye(
        *GetDefaultBuffers(),
        {byeMode, static_cast<std::uint64_t>(ticks / 10'000'000), std::string_view(hint)});
}

Message BuildTargetTakeMicrosnapshot() {
    return BuildChecksummed(*GetDefaultBuffers(), PROTOCOL_VERSION_CURRENT,
                            protocol::TARGET_TAKE_MICROSNAPSHOT,
                            ProtocolTargetTakeMicrosnapshot::kPrefixSize, [](Writer& w) {
                                // The three writes must fill the 56-byte prefix exactly, which
                                // they do with the metadata at byte 41: 41 + 12 zeros, the traffic
                                // byte, then 2 zeros.
                                w.Zeros(ProtocolTargetTakeMicrosnapshot::kMetadataOffset + 12);
                                w.U8(static_cast<std::uint8_t>(TrafficType::UNINITED_TRAFFIC));
                                w.Zeros(2);
                            });
}

Message BuildFilterStartSending(IBuffers& buffers, const FilterStartSendingRecord& record) {
    const std::uint32_t count = Count(record.route.size());
    // The 16 covers the u64 packet number and two u32 fields. The loop writes 2 + 4 + 4 = 10 bytes
    // per route entry, so kWireSize has to match that; one entry makes a body of 26.
    const std::uint64_t body = 16 + RouteEntry::kWireSize * count;
    return BuildChecksummed(buffers, PROTOCOL_VERSION_CURRENT, protocol::FILTER_START_SENDING, body,
                            [&](Writer& w) {
                                w.U64(record.lastPacketNumber);
                                w.U32(record.notTransferred);
                                w.U32(count);
                                for (const RouteEntry& entry : record.route) {
                                    w.U16(entry.version);
                                    w.U32(entry.kind);
                                    w.U32(entry.value);
                                }
                            });
}

Message BuildFilterPutHashes(IBuffers& buffers, std::uint32_t hashingAlgorithm,
                             const std::vector<HashEntry>& entries) {
    const std::uint32_t count = Count(entries.size());
    // An entry is an 8-byte offset and a 32-byte digest, so two entries make a body of 88. The ull
    // suffix forces 64-bit multiplication: 120,000,000 entries need 4.8 billion bytes, more than
    // 32 bits hold.
    const std::uint64_t body = 8 + 40ull * count;
    return BuildChecksummed(buffers, PROTOCOL_VERSION_CURRENT, protocol::FILTER_PUT_HASHES, body,
                            [&](Writer& w) {
                                w.U32(hashingAlgorithm);
                                w.U32(count);
                                for (const HashEntry& entry : entries) {
                                    w.U64(entry.offset);
                                    WriteDigest(w, entry.digest, 32);
                                }
                            });
}

// Version 12 has no algorithm field and uses 16-byte digests, so an entry takes 24 bytes and
// longer digests lose their tail in WriteDigest. Unlike the version-12 handshakes, this message
// gets a checksum and no identifier.
Message BuildFilterPutHashesV12(IBuffers& buffers, const std::vector<HashEntry>& entries) {
    const std::uint32_t count = Count(entries.size());
    const std::uint64_t body = 4 + 24ull * count;
    return BuildChecksummed(buffers, PROTOCOL_VERSION_V12, protocol::FILTER_PUT_HASHES, body,
                            [&](Writer& w) {
                                w.U32(count);
                                for (const HashEntry& entry : entries) {
                                    w.U64(entry.offset);
                                    WriteDigest(w, entry.digest, 16);
                                }
                            });
}

Message BuildFilterSetConfig(IBuffers& buffers, const FilterSetConfigRecord& record) {
    // The 12 covers the three u32 settings; the properties text is copied as it is, without being
    // parsed.
    const std::uint64_t body = 12 + PrefixedSize(record.properties);
    return BuildChecksummed(buffers, PROTOCOL_VERSION_CURRENT, protocol::FILTER_SET_CONFIG, body,
                            [&](Writer& w) {
                                w.U32(record.rpo);
                                w.U32(record.throttling);
                                w.U32(record.vmotion);
                                w.Prefixed(record.properties);
                            });
}

Message BuildTargetCalcHashesV12(IBuffers& buffers, const std::vector<std::uint64_t>& offsets) {
    const std::uint32_t count = Count(offsets.size());
    // An empty list is valid and leaves a body of just the 4-byte count; three offsets make 28.
    const std::uint64_t body = 4 + 8ull * count;
    return BuildChecksummed(buffers, PROTOCOL_VERSION_V12, protocol::TARGET_CALC_HASHES, body,
                            [&](Writer& w) {
                                w.U32(count);
                                for (std::uint64_t offset : offsets) {
                                    w.U64(offset);
                                }
                            });
}

void WriteTargetCalcHashes(std::uint8_t* at, std::uint32_t bodySize,
                           std::uint32_t supportedHashingAlgorithms,
                           const std::vector<std::uint64_t>& offsets) {
    const std::uint32_t count = Count(offsets.size());
    // The needed size is computed in 64 bits, so a large count cannot wrap and pass. Two offsets
    // need 8 + 16 = 24 bytes. The check precedes the header write, so a refusal leaves the
    // caller's memory untouched.
    if (bodySize < 8 + 8ull * count) {
        throw std::length_error("TARGET_CALC_HASHES body too small for its offsets");
    }
    // The header announces the whole bodySize even when the offsets need less; bytes behind the
    // last offset are not written here and keep what the caller put there.
    WriteHeader(at, PROTOCOL_VERSION_CURRENT, protocol::TARGET_CALC_HASHES, bodySize);
    Writer w(at + kHeader);
    w.U32(supportedHashingAlgorithms);
    w.U32(count);
    for (std::uint64_t offset : offsets) {
        w.U64(offset);
    }
}

}  // namespace vyr
