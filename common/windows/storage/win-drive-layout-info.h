#pragma once
// A disk's drive layout as the system reports it (DRIVE_LAYOUT_INFORMATION_EX): a 48-byte head and
// PartitionCount entries of 144 bytes. The reply comes from a device and is read with every count
// checked against the bytes it holds.
#include <cstdint>
#include <vector>

#include "common/guid.h"
#include "common/typed-buffer.h"
#include "common/windows/storage/win-partition-info.h"

namespace vyr {

struct WinDriveLayoutHead {
    std::uint8_t bytes[48];
};

struct WinDriveLayoutGptInfo {
    Guid diskId;
    std::uint64_t startingUsableOffset = 0;
    std::uint64_t usableLength = 0;
    std::uint32_t maxPartitionCount = 0;
};

struct WinDriveLayoutMbrInfo {
    std::uint32_t signature = 0;
};

class WinDriveLayoutInfo {
public:
    static constexpr std::size_t kHeadSize = sizeof(WinDriveLayoutHead);

    // `reply` holds the layout; `filled` is how many of its bytes the device wrote (at most its
    // size). Throws RuntimeException when they do not hold the head.
    WinDriveLayoutInfo(TypedBuffer<WinDriveLayoutHead> reply, std::uint64_t filled);

    // The style in the system's numbering (MBR 0, GPT 1, RAW 2).
    std::int32_t GetPartitionStyle() const;
    std::uint32_t GetPartitionCount() const;
    // All PartitionCount entries in reply order, unused MBR slots included. Throws RuntimeException
    // "Drive layout of N partitions does not fit its M bytes" when the reply is shorter than its
    // count says.
    std::vector<WinPartitionInfo> GetPartitions() const;
    // Read whatever the style; the caller asks for its own style's view.
    WinDriveLayoutGptInfo GetGptInfo() const;
    WinDriveLayoutMbrInfo GetMbrInfo() const;

private:
    TypedBuffer<WinDriveLayoutHead> mReply;
    std::uint64_t mFilled;
};

}  // namespace vyr
