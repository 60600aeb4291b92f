/*
 * Produces the first page of a Linux swap partition on demand, without storing it. The constructor
 * validates the sizes and keeps the UUID as text. Read clips the request to the blocks given by
 * Extent, zeroes them and, if the request goes past the first 1024 bytes, builds the full page and
 * copies out the part asked for.
 */
#include "disklib/synthetic/synthetic-swap.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "common/exception.h"
#include "common/uuid.h"
#include "platform/little-endian.h"

namespace vyr::disklib {
namespace {

constexpr std::uint64_t kMinimumSize = 4096;
constexpr std::uint64_t kHeaderFieldsOffset =
    1024;  // the boot block area precedes the header fields
constexpr char kSignature[] = "SWAPSPACE2";
// Leaves out the terminating zero, which is not written to the page.
constexpr std::size_t kSignatureLength = sizeof(kSignature) - 1;

}  // namespace

SyntheticLinuxSwapPartition::SyntheticLinuxSwapPartition(std::uint64_t size,
                                                         std::uint64_t blockSize, std::string uuid,
                                                         std::uint32_t pageSize)
    : mBlockSize(blockSize), mSize(0), mPageSize(pageSize), mUuid(std::move(uuid)) {
    // The zero test comes first because the remainder would otherwise divide by zero.
    if (blockSize == 0 || size < kMinimumSize || size % blockSize != 0) {
        std::ostringstream text;
        text << "Invalid swap partition size. Size: " << size << ". Block size: " << blockSize;
        VYR_THROW(text.str());
    }
    CheckBlockSizeValue(blockSize);
    // A power of two of at least 2048 bytes leaves room for the fields, which end at byte 1052,
    // and for the signature in the last ten bytes.
    if (pageSize < 2 * kHeaderFieldsOffset || (pageSize & (pageSize - 1)) != 0) {
        VYR_THROW("Invalid swap page size: " + std::to_string(pageSize));
    }
    mSize = size / blockSize;
}

Lba SyntheticLinuxSwapPartition::Extent() const {
    // Rounds up, so a page smaller than a block still takes one: 2048 bytes in blocks of 4096 give
    // 1.
    return Lba{mBlockSize, (mPageSize + mBlockSize - 1) / mBlockSize};
}

void SyntheticLinuxSwapPartition::Read(Lba lba, std::uint8_t* buffer, std::uint64_t count) const {
    if (count == 0) {
        return;
    }
    const Lba extent = Extent();
    extent.CheckBlockSize(lba);
    // Blocks past the page are left as they are in the buffer, without an error. The early return
    // also keeps the subtraction below from wrapping.
    if (lba.value >= extent.value) {
        return;
    }
    // Below the extent, which is at most one page, so none of these products can overflow.
    const std::uint64_t blocks = std::min(count, extent.value - lba.value);
    std::memset(buffer, 0, blocks * mBlockSize);
    const std::uint64_t start = lba.value * mBlockSize;
    const std::uint64_t end = start + blocks * mBlockSize;
    // Returning here for reads of the leading area means that an invalid UUID fails only once the
    // header fields are needed.
    if (start >= mPageSize || end <= kHeaderFieldsOffset) {
        return;
    }

    std::vector<std::uint8_t> page(mPageSize, 0);
    const std::uint64_t pages = mSize * mBlockSize / mPageSize;
    // The cap is applied before subtracting, so the largest number stored is 0xFFFFFFFE.
    const auto lastPage = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(pages, std::numeric_limits<std::uint32_t>::max()) - 1);
    platform::StoreLe32(page.data() + 1024, 1);  // version
    platform::StoreLe32(page.data() + 1028, lastPage);
    platform::StoreLe32(page.data() + 1032, 0);  // bad pages
    const Uuid uuid = Uuid::Parse(mUuid);
    std::copy(uuid.bytes.begin(), uuid.bytes.end(), page.data() + 1036);
    std::memcpy(page.data() + mPageSize - kSignatureLength, kSignature, kSignatureLength);

    // The last block can reach past the page when blocks are larger than it; the rest of that
    // block keeps the zeros written above.
    const std::uint64_t copyEnd = std::min<std::uint64_t>(end, mPageSize);
    std::memcpy(buffer, page.data() + start, copyEnd - start);
}

}  // namespace vyr::disklib
