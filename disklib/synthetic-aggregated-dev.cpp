/*
 * Keeps devices in a map ordered by start block and serves a read by forwarding each covered piece
 * to the device that holds it. Adding a device checks block sizes, the disk's end and overlaps
 * before it touches the map, and Read relies on those checks when it does its own arithmetic. Both
 * find their starting point with the same backward search and then walk forward until a device
 * starts at or after the end of the range.
 */
#include "disklib/synthetic-aggregated-dev.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include "common/exception.h"

namespace vyr::disklib {

SyntheticAggregatedDev::SyntheticAggregatedDev(Lba extent) : mExtent(extent) {
    CheckBlockSizeValue(extent.blockSize);
}

// The result is only a place to start: it may end before `first`, be empty, start after `first`,
// or be end() when the map is empty. Callers must test each entry themselves.
SyntheticAggregatedDev::Map::const_iterator SyntheticAggregatedDev::FirstCandidate(
    std::uint64_t first) const {
    // Non-empty devices never overlap, so among those starting at or before `first` only the last
    // non-empty one can reach into the range; empty devices may sit inside it and are stepped over.
    auto it = mDevices.upper_bound(first);
    while (it != mDevices.begin()) {
        --it;
        if (it->second.extent.value != 0) {
            break;
        }
    }
    return it;
}

void SyntheticAggregatedDev::AddDevice(Lba start,
                                       std::shared_ptr<const ISyntheticLbaDevice> device) {
    if (!device) {
        VYR_THROW("Invalid partition table: no device given. Offset: " +
                  std::to_string(start.value));
    }
    // Read once and stored with the device, so later checks and reads use this recorded size.
    const Lba extent = device->Extent();
    // The start is compared with the disk and the device with the start, so all three sizes agree
    // before block numbers are added.
    mExtent.CheckBlockSize(start);
    start.CheckBlockSize(extent);
    const std::uint64_t end = CheckedAdd(start.value, extent.value, "Partition end");
    if (end > mExtent.value) {
        std::ostringstream text;
        text << "Invalid partition table: partition beyond disk boundary. Offset: " << start
             << ". Partition size: " << extent << ". Disk size: " << mExtent;
        VYR_THROW(text.str());
    }
    if (extent.value != 0) {
        for (auto it = FirstCandidate(start.value); it != mDevices.end() && it->first < end; ++it) {
            const Placed& placed = it->second;
            start.CheckBlockSize(placed.start);
            // Entries in the loop already start before `end`, so reaching past the new start is
            // enough to overlap. An entry covering [6, 8) stops a device at [5, 7), since 6 < 7
            // and 8 > 5.
            if (placed.extent.value != 0 &&
                placed.start.value + placed.extent.value > start.value) {
                std::ostringstream text;
                text << "Invalid partition table: overlapping partitions detected."
                     << ". Offset: " << start << ". Partition size: " << extent;
                VYR_THROW(text.str());
            }
        }
    } else if (auto found = mDevices.find(start.value);
               found != mDevices.end() && found->second.extent.value != 0) {
        // Assigning here would replace the data device stored under the same key.
        return;
    }
    // Overwrites an empty device at this start; a non-empty one was ruled out above.
    mDevices.insert_or_assign(start.value, Placed{start, extent, std::move(device)});
}

void SyntheticAggregatedDev::AddDevice(std::shared_ptr<const ISyntheticLbaDevice> device) {
    Lba start{mExtent.blockSize, 0};
    if (!mDevices.empty()) {
        const Placed& last = std::prev(mDevices.end())->second;
        last.start.CheckBlockSize(last.extent);
        start = Lba{last.start.blockSize,
                    CheckedAdd(last.start.value, last.extent.value, "Partition start")};
    }
    AddDevice(start, std::move(device));
}

void SyntheticAggregatedDev::Read(Lba lba, std::uint8_t* buffer, std::uint64_t count) const {
    if (count == 0) {
        return;
    }
    mExtent.CheckBlockSize(lba);
    std::uint64_t end = 0;
    // The overflow test comes first, because a wrapped end could be small enough to pass the
    // comparison.
    if (__builtin_add_overflow(lba.value, count, &end) || end > mExtent.value) {
        std::ostringstream text;
        text << "Unable to access sectors beyond disk boundary. Offset: " << lba
             << ". Number of blocks: " << count;
        VYR_THROW(text.str());
    }
    for (auto it = FirstCandidate(lba.value); it != mDevices.end() && it->first < end; ++it) {
        const Placed& placed = it->second;
        // Cannot wrap, as AddDevice accepted this sum only within the disk's extent.
        const std::uint64_t deviceEnd = placed.start.value + placed.extent.value;
        if (placed.extent.value == 0 || deviceEnd <= lba.value) {
            continue;
        }
        lba.CheckBlockSize(placed.start);
        // Reading [6, 11) with devices at [4, 8) and [10, 12): the first gets skip 2 and 2 blocks
        // at buffer offset 0, the second skip 0 and 1 block at an offset of 4 blocks.
        const std::uint64_t skip =
            placed.start.value < lba.value ? lba.value - placed.start.value : 0;
        const std::uint64_t diskBlock = placed.start.value + skip;
        const std::uint64_t blocks = std::min(end - diskBlock, placed.extent.value - skip);
        placed.device->Read(Lba{lba.blockSize, skip},
                            buffer + (diskBlock - lba.value) * lba.blockSize, blocks);
    }
}

}  // namespace vyr::disklib
