#include "tests/peer/wire.h"

#include <xxhash.h>

#include <cstring>

namespace vyr::peer {
namespace {

template <class T>
void Append(Bytes& bytes, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
    }
}

template <class T>
T Load(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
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
    std::uint8_t head[kHeaderSize];
    std::memcpy(head, message.data(), kHeaderSize);
    std::memset(head + 20, 0, 6);
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    XXH3_64bits_update(state, head, kHeaderSize);
    XXH3_64bits_update(state, message.data() + kHeaderSize, message.size() - kHeaderSize);
    const XXH64_hash_t digest = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return static_cast<std::uint32_t>(digest);
}

Bytes Frame(std::uint16_t type, std::span<const std::uint8_t> body, std::uint16_t version,
            bool checksum) {
    Writer w;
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
    if (!need(10)) {
        return std::nullopt;
    }
    ErrorCode e;
    e.value = static_cast<std::int32_t>(ReadU32(body.data()));
    e.flags = ReadU16(body.data() + 4);
    at = 6;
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

}  // namespace vyr::peer
