/*
 * Converts between the fields of a Windows GUID and 16 bytes in text order, and builds parsing,
 * generation and printing on that pair. Parse and Generate fill a byte array and finish in
 * FromRfcBytes; ToString goes the other way through ToRfcBytes and leaves the text to Uuid. The
 * random generator is the one piece of shared state, guarded by a mutex.
 */
#include "common/guid.h"

#include <mutex>
#include <random>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "common/exception.h"
#include "common/uuid.h"

namespace vyr {

Guid Guid::FromRfcBytes(const std::array<std::uint8_t, 16>& b) {
    Guid guid;
    // Bytes 6B A7 B8 10 give 0x6BA7B810 on a machine of any byte order. The casts come before the
    // shifts because a byte promotes to signed int, where 0x80 << 24 would reach the sign bit.
    guid.Data1 = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                 static_cast<std::uint32_t>(b[2]) << 8 | b[3];
    guid.Data2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
    guid.Data3 = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
    std::copy(b.begin() + 8, b.end(), guid.Data4.begin());
    return guid;
}

std::array<std::uint8_t, 16> Guid::ToRfcBytes() const {
    std::array<std::uint8_t, 16> b{};
    b[0] = static_cast<std::uint8_t>(Data1 >> 24);
    b[1] = static_cast<std::uint8_t>(Data1 >> 16);
    b[2] = static_cast<std::uint8_t>(Data1 >> 8);
    b[3] = static_cast<std::uint8_t>(Data1);
    b[4] = static_cast<std::uint8_t>(Data2 >> 8);
    b[5] = static_cast<std::uint8_t>(Data2);
    b[6] = static_cast<std::uint8_t>(Data3 >> 8);
    b[7] = static_cast<std::uint8_t>(Data3);
    std::copy(Data4.begin(), Data4.end(), b.begin() + 8);
    return b;
}

Guid Guid::Parse(std::string_view text) {
    std::string_view inner = text;
    // A text of one character keeps its brace and fails in ReadUuidBytes.
    if (inner.size() > 1) {
        if (inner.back() == '}') {
            inner.remove_suffix(1);
        }
        if (!inner.empty() && inner.front() == '{') {
            inner.remove_prefix(1);
        }
    }
    std::array<std::uint8_t, 16> bytes{};
    if (!detail::ReadUuidBytes(inner, bytes)) {
        ThrowRuntimeException("Unable to parse GUID: invalid string format '" + std::string(text) + "'", VYR_HERE);
    }
    return FromRfcBytes(bytes);
}

Guid Guid::Generate() {
    static std::mutex mutex;
    static boost::uuids::basic_random_generator<std::mt19937> generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        // The generator refers to this engine instead of copying it, so the engine must be static
        // to outlive the lambda.
        static std::mt19937 engine(seed);
        return boost::uuids::basic_random_generator<std::mt19937>(engine);
    }();
    boost::uuids::uuid value{};
    {
        // Drawing a value changes the engine's state, so concurrent calls take turns.
        std::lock_guard lock(mutex);
        value = generator();
    }
    std::array<std::uint8_t, 16> bytes{};
    std::copy(value.begin(), value.end(), bytes.begin());
    // The generator marks version 4 and the variant already; set them again so the layout never depends on it.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits become 10, so 0xFF turns into 0xBF; this byte ends up in Data4[0].
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return FromRfcBytes(bytes);
}

std::string Guid::ToString(bool braces) const {
    Uuid uuid;
    uuid.bytes = ToRfcBytes();
    std::string text = uuid.ToString();
    return braces ? "{" + text + "}" : text;
}

}  // namespace vyr
