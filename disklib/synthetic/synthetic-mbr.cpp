/*
 * Lays out an MBR disk in two passes over the slots that AddPartition collected. The first pass in
 * BuildMbr walks the slots in order, checks each one, turns its absolute position into the
 * relative one its record stores and notes which sectors are taken. The second creates a boot
 * record device per group and adds the sectors it covers. Only then are all ranges compared for
 * overlaps, because the size of the MBR device is not known earlier.
 */
#include "disklib/synthetic/synthetic-mbr.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "disklib/synthetic/synthetic-boot-record.h"

namespace vyr::disklib {
namespace {

constexpr std::size_t kSlotsPerGroup = 4;

// Types that link to a further boot record. BuildMbr depends on this twice: to choose the origin
// of the stored start and to count the links of a group.
bool IsExtended(std::uint8_t type) {
    return type == 0x05 || type == 0x0F;
}

// Refuses a value above 0xFFFFFFFF, so the cast never drops bits. The slot number in the message
// counts over the whole list, not within its group.
std::uint32_t SectorField(std::uint64_t value, const char* what, std::size_t slot) {
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        VYR_THROW(std::string("Invalid MBR layout: ") + what + " of slot " + std::to_string(slot) +
                  " does not fit 32 bits: " + std::to_string(value));
    }
    return static_cast<std::uint32_t>(value);
}

// A range of the disk in sectors that must not be shared: a partition's data or a boot record.
struct Occupied {
    std::uint64_t start;
    // Exclusive, so a range that ends where the next one starts does not overlap it.
    std::uint64_t end;
};

// Comparing neighbours is enough after sorting: if a range reaches into any later one, it also
// reaches into the one directly after it, which starts no later. The error names the later range
// of the pair. Takes a copy because it removes and reorders entries.
void CheckNoOverlap(std::vector<Occupied> ranges, std::uint64_t sectorSize) {
    // An empty range covers no sector, but inside another range it would still be reported, for
    // example 5 to 5 within 0 to 10.
    std::erase_if(ranges, [](const Occupied& r) { return r.start == r.end; });
    std::sort(ranges.begin(), ranges.end(), [](const Occupied& a, const Occupied& b) {
        // With equal starts the shorter range comes first, so a partition at sector 0 is reported
        // itself and not the one-sector MBR it covers.
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].start < ranges[i - 1].end) {
            std::ostringstream text;
            text << "Invalid MBR layout: overlapping partitions detected. Offset: "
                 << ranges[i].start * sectorSize
                 << ". Partition size: " << (ranges[i].end - ranges[i].start) * sectorSize;
            VYR_THROW(text.str());
        }
    }
}

}  // namespace

void CheckDiskSectorSize(std::uint64_t size) {
    if (size != 512 && size != 4096) {
        VYR_THROW("Invalid disk sector size: " + std::to_string(size));
    }
}

SyntheticMbrBuilder::SyntheticMbrBuilder(std::string bootCodePath, std::uint32_t signature,
                                         std::uint64_t capacity, std::uint64_t sectorSize)
    : mBootCodePath(std::move(bootCodePath)),
      mSignature(signature),
      mCapacity(capacity),
      mSectorSize(sectorSize) {
    // Also guarantees that BuildMbr never divides by zero.
    CheckDiskSectorSize(sectorSize);
}

// Stores the slot unchecked; BuildMbr does the validation. Unused slots must be added too, as a
// slot's index determines its group.
void SyntheticMbrBuilder::AddPartition(std::uint64_t offset, std::uint64_t length,
                                       std::uint8_t type, bool bootable) {
    mSlots.push_back({offset, length, type, bootable});
}

SyntheticMbr SyntheticMbrBuilder::BuildMbr() const {
    if (mSlots.empty()) {
        VYR_THROW("Invalid MBR layout: at least one partition slot is required.");
    }
    if (mSlots.size() % kSlotsPerGroup != 0) {
        VYR_THROW(
            "Invalid MBR layout: the number of partition slots is not a multiple of 4. Slot "
            "count: " +
            std::to_string(mSlots.size()));
    }
    GetLoggerFrontend().LogFormat(
        4, "[SyntheticMbr] Build synthetic MBR for disk [%1%], size: %2%, partitions: %3%",
        mSignature, mCapacity, mSlots.size());

    const std::size_t groupCount = mSlots.size() / kSlotsPerGroup;
    // Holds used slots only, so a group can be empty.
    std::vector<std::vector<MbrPartitionRecord>> groups(groupCount);
    // The sector of each group's boot record: group 0 at 0, group k at the link of group k - 1.
    std::vector<std::uint64_t> recordSector(groupCount, 0);
    std::vector<Occupied> occupied;
    // Rounds down, so a partial sector at the end of the disk cannot be used.
    const std::uint64_t capacitySectors = mCapacity / mSectorSize;

    // The base is the sector of the current group's own record, and firstExtended is 0 until the
    // first link has been followed. In group 0 both are 0, so its records store absolute sectors.
    std::uint64_t base = 0;
    std::uint64_t firstExtended = 0;
    std::uint64_t lastLink = 0;
    std::size_t linksInGroup = 0;
    for (std::size_t i = 0; i < mSlots.size(); ++i) {
        const std::size_t group = i / kSlotsPerGroup;
        // A link takes effect only here, at the first slot of the next group. Partitions that
        // follow the link within its own group are thus still measured from the old base.
        if (i > 0 && i % kSlotsPerGroup == 0) {
            // Without exactly one link the next record would have no place of its own, or the
            // logical partitions would be addressed relative to the wrong record.
            if (linksInGroup != 1) {
                VYR_THROW("Invalid MBR layout: partition group " + std::to_string(group - 1) +
                          " holds " + std::to_string(linksInGroup) +
                          " extended partitions; exactly one must link to group " +
                          std::to_string(group));
            }
            linksInGroup = 0;
            base = lastLink;
            if (firstExtended == 0) {
                firstExtended = lastLink;
            }
            recordSector[group] = base;
        }
        const SyntheticMbrPartition& slot = mSlots[i];
        // Runs before unused slots are skipped, so their offsets and lengths must be aligned as
        // well.
        const std::uint64_t start = Lba::FromBytes(mSectorSize, slot.offset).value;
        const std::uint64_t sectors = Lba::FromBytes(mSectorSize, slot.length).value;
        GetLoggerFrontend().LogFormat(
            4, "[SyntheticMbr] [%1%] Starting LBA: %2%, size LBA: %3%, type: %4%, boot: %5%", group,
            start, sectors, static_cast<unsigned>(slot.type), slot.bootable ? 1 : 0);
        if (slot.type == 0) {
            continue;
        }
        const std::uint64_t end = CheckedAdd(start, sectors, "Partition end");
        if (end > capacitySectors) {
            std::ostringstream text;
            text << "Invalid MBR layout: partition beyond disk boundary. Offset: " << slot.offset
                 << ". Partition size: " << slot.length << ". Disk size: " << mCapacity;
            VYR_THROW(text.str());
        }
        MbrPartitionRecord record;
        record.status = slot.bootable ? 0x80 : 0x00;
        record.type = slot.type;
        record.sectors = SectorField(sectors, "number of sectors", i);
        // For example, with the first extended partition at 206848 and the current record at
        // 310000, a logical at 312048 stores 2048 and a link to 500000 stores 293152.
        const std::uint64_t origin = IsExtended(slot.type) ? firstExtended : base;
        // Without this check the unsigned subtraction below would wrap to a huge number.
        if (start < origin) {
            VYR_THROW("Invalid MBR layout: partition of slot " + std::to_string(i) +
                      " starts at sector " + std::to_string(start) +
                      ", before its boot record at sector " + std::to_string(origin));
        }
        record.firstSector = SectorField(start - origin, "first sector", i);
        // An extended partition is not entered as occupied, because it contains later boot records
        // and logical partitions and would collide with them.
        if (IsExtended(slot.type)) {
            lastLink = start;
            ++linksInGroup;
        } else {
            occupied.push_back({start, end});
        }
        groups[group].push_back(record);
    }
    // The loop checks a group only when the next one begins, so the last needs its own check. It
    // may hold no link or a single one.
    if (linksInGroup > 1) {
        VYR_THROW("Invalid MBR layout: partition group " + std::to_string(groupCount - 1) +
                  " holds " + std::to_string(linksInGroup) + " extended partitions");
    }

    SyntheticMbr mbr;
    for (std::size_t group = 0; group < groupCount; ++group) {
        std::shared_ptr<SyntheticBootRecordDev> device =
            group == 0 ? SyntheticBootRecordDev::CreatePrimary(groups[0], mSectorSize,
                                                               mBootCodePath, mSignature)
                       : SyntheticBootRecordDev::CreateExtended(groups[group], mSectorSize);
        // With a boot code file the MBR device spans the gap before the first partition: 1 MiB at
        // 512 bytes a sector occupies 2048 sectors. The minimum of 1 below reserves a full sector
        // even if the device were smaller.
        const std::uint64_t sectors = device->Extent().Bytes() / mSectorSize;
        occupied.push_back(
            {recordSector[group], recordSector[group] + std::max<std::uint64_t>(sectors, 1)});
        mbr.records.push_back({recordSector[group] * mSectorSize, std::move(device)});
    }
    CheckNoOverlap(std::move(occupied), mSectorSize);
    return mbr;
}

}  // namespace vyr::disklib
