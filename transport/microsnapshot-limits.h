#pragma once
// How large one TARGET_TAKE_MICROSNAPSHOT message may be: the microsnapshot builder cuts no larger
// part, and a receiver refuses a header that announces a larger body.
#include <cstdint>

namespace vyr {

// The most data bytes one message carries (a whole number of 512-byte sectors).
inline constexpr std::uint64_t kMicrosnapshotMostDataSize = 32ull << 20;

// Its 56-byte prefix, the data and the 20-byte entries that describe it: the builder gives a
// message at most one entry per 20 bytes of data it leaves out plus one per 512-byte sector.
inline constexpr std::uint64_t kMicrosnapshotMostBodySize =
    56 + kMicrosnapshotMostDataSize + 20 * (kMicrosnapshotMostDataSize / 512);

}  // namespace vyr
