/*
 * Turns Base64 text into bytes through a lookup table built at compile time, feeding six bits per
 * character into an accumulator that gives up a byte once eight are waiting.
 */
#include "common/base64.h"

#include <array>

#include "common/exception.h"

namespace vyr {
namespace {

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) {
        entry = -1;
    }
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto kDecode = MakeDecodeTable();

}  // namespace

std::vector<std::uint8_t> Base64Decode(std::string_view text) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        text = text.substr(0, nul);
    }
    // Done after the cut at the NUL, so that padding standing right before it is at the end.
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const char c : text) {
        const std::int8_t value = kDecode[static_cast<unsigned char>(c)];
        if (value < 0) {
            ThrowRuntimeException("attempt to decode a value not in base64 char set", VYR_HERE);
        }
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // The cast keeps the low eight bits, so used bits above them do no harm: "TWE" is 19,
            // 22, 4 and gives 77 at 12 bits, then 97 at 10 bits, with 2 bits left over.
            bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
        }
    }
    return bytes;
}

}  // namespace vyr
