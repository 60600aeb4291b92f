#pragma once
// How large one TARGET_TAKE_MICROSNAPSHOT message may be: the microsnapshot builder cuts no larger
// part, and a receiver refuses a header that announces a larger body.
#include <cstdint>

namespace vyr {

// The most data bytes one message carries (a whole number of 512-byte sectors).
inline constexpr std::uint64_t kMicrosnapshotMostDataSize = 32ull << 20;

// Its 56-byte prefix, the data and the 20-byte entries that describe it. The builder gives a
// message at most one zero entry per 20 bytes of data room plus one per 512-byte sector of it
// (its entry room), and data entries that cover at most its data room, a sector or more each.
// Data entries follow the sectors of the data, not its bytes: when runs are not whole sectors a
// message can carry the entries of more data than it holds, so the data entries are not counted
// within the entry room.
inline constexpr std::uint64_t kMicrosnapshotMostBodySize =
    56 + kMicrosnapshotMostDataSize +
    20 * (kMicrosnapshotMostDataSize / 20 + 2 * (kMicrosnapshotMostDataSize / 512));

}  // namespace vyr
