#pragma once
// The replication wire format as the test peer writes and reads it: a 36-byte little-endian header
// (magic, body size, version, type, checksum kind, checksum, two reserved fields) and the body. The
// checksum is the low 32 bits of the XXH3-64 digest (seed 0) of the header, with the checksum kind
// and checksum bytes zero, followed by the body.
//
// This code shares nothing with the product's message code on purpose: the tests use it to judge
// what the product writes and to feed it bytes made by a second hand.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::peer {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 36;
inline constexpr std::uint64_t kMagic = 0x4B454C564F5F5246ull;
inline constexpr std::uint16_t kVersion13 = 0x0D00;
inline constexpr std::uint16_t kVersion12 = 0x0C00;

struct Header {
    std::uint64_t magic = kMagic;
    std::uint64_t bodySize = 0;
    std::uint16_t version = kVersion13;
    std::uint16_t type = 0;
    std::uint16_t checksumKind = 0;
    std::uint32_t checksum = 0;
};

// Appends little-endian fields.
class Writer {
public:
    Writer& U8(std::uint8_t value);
    Writer& U16(std::uint16_t value);
    Writer& U32(std::uint32_t value);
    Writer& U64(std::uint64_t value);
    Writer& Raw(std::span<const std::uint8_t> bytes);
    Writer& Raw(std::string_view bytes);
    // u32 length, then the bytes.
    Writer& Text(std::string_view text);

    const Bytes& Get() const { return mBytes; }
    Bytes Take() { return std::move(mBytes); }

private:
    Bytes mBytes;
};

std::uint16_t ReadU16(const std::uint8_t* at);
std::uint32_t ReadU32(const std::uint8_t* at);
std::uint64_t ReadU64(const std::uint8_t* at);

// Header and body; `checksum` false leaves the checksum kind and value zero.
Bytes Frame(std::uint16_t type, std::span<const std::uint8_t> body,
            std::uint16_t version = kVersion13, bool checksum = true);
// The header fields of the first 36 bytes; none when fewer are given.
std::optional<Header> ParseHeader(std::span<const std::uint8_t> bytes);
// The checksum a whole message (header and body) should carry.
std::uint32_t ChecksumOf(std::span<const std::uint8_t> message);

// An ERROR_CODE body: i32 value, u16 flags, then the text and the category name, each with a u32
// length.
Bytes ErrorCodeBody(std::int32_t value, std::uint16_t flags, std::string_view text,
                    std::string_view category);
struct ErrorCode {
    std::int32_t value = 0;
    std::uint16_t flags = 0;
    std::string text;
    std::string category;
};
// None when the body is too short for its own lengths.
std::optional<ErrorCode> ParseErrorCode(std::span<const std::uint8_t> body);

}  // namespace vyr::peer
