/*
 * Converts the digest policy to and from text through one name table, and checks that a synthetic
 * disk's partitions fit on it. The geometry check throws at the first breach, and its steps build
 * on each other: the sector size guards the division, the range test guards the sums, and the
 * overlap search relies on both.
 */
#include "contracts/replication-config.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "common/exception.h"
#include "contracts/enum-text.h"

namespace VyrGuestContracts {
namespace {

// Indexed by the enum's value, so the order must follow the enum: 0 is DISABLE, 1 is
// USE_ON_MAPPING.
constexpr std::array<const char*, 2> kDigestPolicyNames = {"DISABLE", "USE_ON_MAPPING"};

struct Extent {
    std::uint64_t offset;
    std::uint64_t length;
    std::size_t number;  // one-based, in request order
};

std::string Describe(const Extent& extent) {
    return "partition " + std::to_string(extent.number) + " (offset " +
           std::to_string(extent.offset) + ", length " + std::to_string(extent.length) + ")";
}

}  // namespace

// A value outside the table throws std::out_of_range.
std::ostream& operator<<(std::ostream& stream, ReplicationConfig::DigestPolicy value) {
    return stream << vyr::contracts::TableName(kDigestPolicyNames, value);
}

ReplicationConfig::DigestPolicy ParseDigestPolicy(std::string_view text) {
    return vyr::contracts::ParseTableEnum<ReplicationConfig::DigestPolicy>(text, kDigestPolicyNames,
                                                                           kDigestPolicyName);
}

void CheckSyntheticDiskGeometry(const SyntheticDisk& disk) {
    const std::string prefix = "Invalid synthetic disk '" + disk.diskId + "': ";
    // False for 0 as well, which keeps the remainder below from dividing by zero. 520 is 512 + 8,
    // two bits, and is refused.
    if (!std::has_single_bit(disk.logicalSectorSize)) {
        VYR_THROW(prefix + "the logical sector size " + std::to_string(disk.logicalSectorSize) +
                  " is not a power of two");
    }
    if (disk.capacity % disk.logicalSectorSize != 0) {
        VYR_THROW(prefix + "the capacity " + std::to_string(disk.capacity) +
                  " is not a multiple of the logical sector size " +
                  std::to_string(disk.logicalSectorSize));
    }
    std::vector<Extent> extents;
    // One generic lambda serves both layouts, since each has partitions with an offset and a
    // length.
    std::visit(
        [&](const auto& layout) {
            for (const auto& partition : layout.partitions) {
                extents.push_back({partition.offset, partition.length, extents.size() + 1});
            }
        },
        disk.driveLayout);
    for (const Extent& extent : extents) {
        // Compares by subtraction because the sum could wrap: 512 plus the largest value gives
        // 511.
        if (extent.length > std::numeric_limits<std::uint64_t>::max() - extent.offset) {
            VYR_THROW(prefix + Describe(extent) + " ends beyond the 64-bit range");
        }
        // Ending exactly at the capacity is allowed.
        if (extent.offset + extent.length > disk.capacity) {
            VYR_THROW(prefix + Describe(extent) + " ends beyond the capacity " +
                      std::to_string(disk.capacity));
        }
    }
    // An empty partition shares no byte with any other; leaving it out keeps every overlapping
    // pair next to each other once sorted by offset.
    std::erase_if(extents, [](const Extent& extent) { return extent.length == 0; });
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) {
        // The number breaks ties, so partitions with equal offsets are reported in a fixed order.
        return a.offset != b.offset ? a.offset < b.offset : a.number < b.number;
    });
    // Each pass throws or shows that the earlier extent ends by the next one's start, so comparing
    // neighbours is enough.
    for (std::size_t i = 1; i < extents.size(); ++i) {
        const Extent& before = extents[i - 1];
        const Extent& after = extents[i];
        if (after.offset < before.offset + before.length) {
            // Back to request order for the message, whatever the offsets were.
            const Extent& first = before.number < after.number ? before : after;
            const Extent& second = before.number < after.number ? after : before;
            VYR_THROW(prefix + Describe(first) + " and " + Describe(second) + " overlap");
        }
    }
}

}  // namespace VyrGuestContracts
