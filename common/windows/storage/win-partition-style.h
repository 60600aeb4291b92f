#pragma once
// A disk's partition style in the system's own numbering (MBR 0, GPT 1, RAW 2), which differs from
// the guest report's (RAW 0, MBR 1, GPT 2): the two are only ever converted through their texts.
#include <compare>
#include <cstdint>
#include <string_view>

namespace vyr {

struct WinPartitionStyle {
    static constexpr std::int32_t MBR = 0;
    static constexpr std::int32_t GPT = 1;
    static constexpr std::int32_t RAW = 2;

    std::int32_t value = RAW;

    // "MBR", "GPT" or "RAW", the whole text exactly. Throws RuntimeException "Unknown partition
    // style: <text>" for any other text.
    static WinPartitionStyle FromString(std::string_view text);
    // The style's name; a value outside 0 to 2 gives "RAW".
    static const char* ToString(WinPartitionStyle style);

    friend auto operator<=>(const WinPartitionStyle&, const WinPartitionStyle&) = default;
};

}  // namespace vyr
