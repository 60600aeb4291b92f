/*
 * Decodes a drive layout reply held as raw little-endian bytes. The constructor takes over the
 * buffer and checks that the head was filled in, which lets the head getters load fixed offsets
 * without further checks. The entries are checked against the filled size when GetPartitions is
 * called.
 */
#include "common/windows/storage/win-drive-layout-info.h"

#include <span>
#include <string>

#include "common/exception.h"
#include "platform/little-endian.h"

namespace vyr {

namespace {

using platform::LoadLe32;
using platform::LoadLe64;

constexpr std::size_t kStyleAt = 0;
constexpr std::size_t kCountAt = 4;
constexpr std::size_t kMbrSignatureAt = 8;
// Shares offset 8 with the MBR signature: the two views overlay the same bytes, and the style
// tells which one is meaningful.
constexpr std::size_t kGptDiskIdAt = 8;
constexpr std::size_t kGptUsableOffsetAt = 24;
constexpr std::size_t kGptUsableLengthAt = 32;
constexpr std::size_t kGptMaxCountAt = 40;

}  // namespace

WinDriveLayoutInfo::WinDriveLayoutInfo(TypedBuffer<WinDriveLayoutHead> reply, std::uint64_t filled)
    : mReply(std::move(reply)), mFilled(filled) {
    // Uses mReply, since `reply` is already moved from. The lower bound also keeps the subtraction
    // in GetPartitions from wrapping.
    if (mFilled < kHeadSize || mFilled > mReply.size()) {
        VYR_THROW("Drive layout reply of " + std::to_string(mFilled) +
                  " bytes does not hold its head");
    }
}

std::int32_t WinDriveLayoutInfo::GetPartitionStyle() const {
    return static_cast<std::int32_t>(LoadLe32(mReply.data() + kStyleAt));
}

std::uint32_t WinDriveLayoutInfo::GetPartitionCount() const {
    return LoadLe32(mReply.data() + kCountAt);
}

std::vector<WinPartitionInfo> WinDriveLayoutInfo::GetPartitions() const {
    const std::uint64_t count = GetPartitionCount();
    // With 624 bytes filled, (624 - 48) / 144 = 4, so a count of 5 throws. Dividing avoids a
    // product of an unchecked count, and testing before reserve keeps a huge count from allocating
    // memory.
    if (count > (mFilled - kHeadSize) / WinPartitionInfo::kSize) {
        VYR_THROW("Drive layout of " + std::to_string(count) + " partitions does not fit its " +
                  std::to_string(mFilled) + " bytes");
    }
    std::vector<WinPartitionInfo> partitions;
    partitions.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = mReply.data() + kHeadSize + i * WinPartitionInfo::kSize;
        partitions.push_back(
            WinPartitionInfo::Decode(std::span<const std::uint8_t, WinPartitionInfo::kSize>(
                entry, WinPartitionInfo::kSize)));
    }
    return partitions;
}

WinDriveLayoutGptInfo WinDriveLayoutInfo::GetGptInfo() const {
    const std::uint8_t* p = mReply.data();
    WinDriveLayoutGptInfo info;
    info.diskId = LoadGuidLe(p + kGptDiskIdAt);
    info.startingUsableOffset = LoadLe64(p + kGptUsableOffsetAt);
    info.usableLength = LoadLe64(p + kGptUsableLengthAt);
    info.maxPartitionCount = LoadLe32(p + kGptMaxCountAt);
    return info;
}

WinDriveLayoutMbrInfo WinDriveLayoutInfo::GetMbrInfo() const {
    return WinDriveLayoutMbrInfo{LoadLe32(mReply.data() + kMbrSignatureAt)};
}

}  // namespace vyr
