/*
 * Turns the first sectors of a disk into a PartitionTable. Sector 0 decides the path: without a
 * boot signature the table comes back empty, a protective entry leads to the GPT at sector 1, and
 * otherwise the four MBR slots are read, followed by the chain of logical partitions. Sector reads
 * and partition extents go through TableReader, which checks them against the disk size. Damage
 * found on the way is thrown as std::runtime_error, so a caller does not get a partly filled
 * table.
 */
#include "host/partition-table.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "host/byte-order.h"
#include "host/disk-file.h"
#include "platform/utf16.h"

namespace vyr::host {

namespace {

constexpr size_t kMbrEntryOffset = 446;
constexpr size_t kMbrEntrySize = 16;
constexpr uint8_t kMbrProtectiveType = 0xEE;
// Beyond this many logical partitions an extended chain is taken to be corrupt.
constexpr uint32_t kMaxLogicalPartitions = 128;
// Together with the entry size limit this caps the array at 1024 * 4096 bytes = 4 MiB, which
// bounds the allocation and lets the length fit zlib's uInt.
constexpr uint32_t kMaxGptEntries = 1024;
constexpr uint32_t kMaxGptEntrySize = 4096;
// The last field read from the header is the four bytes at 88, so 92 bytes are enough to put every
// field used here under the checksum.
constexpr uint32_t kGptMinHeaderSize = 92;

// Keeps a reference to the disk, which must outlive the reader. The sector count is rounded down,
// so a partial sector at the end cannot be addressed.
class TableReader {
public:
    explicit TableReader(const DiskFile& disk)
        : disk_(disk), sectorSize_(disk.SectorSize()), sectors_(disk.Size() / disk.SectorSize()) {}

    [[noreturn]] void Fail(const std::string& what) const {
        throw std::runtime_error("Failed to read the partition table of " + disk_.Path() + ": " +
                                 what);
    }

    std::vector<std::byte> ReadSectors(uint64_t lba, uint64_t count) const {
        // Subtracting instead of adding avoids wraparound: sector 2^64 - 1 plus a count of 2 would
        // come out as 1 and pass a check on the sum.
        if (lba > sectors_ || count > sectors_ - lba) {
            Fail("sectors " + std::to_string(lba) + "+" + std::to_string(count) +
                 " lie beyond the end of the disk (" + std::to_string(sectors_) + " sectors)");
        }
        std::vector<std::byte> data(count * sectorSize_);
        if (disk_.ReadAt(lba * sectorSize_, data) != 0) {
            Fail("cannot read sector " + std::to_string(lba));
        }
        return data;
    }

    // Checks that [first, first + count) lies on the disk and returns it in bytes.
    Partition Extent(uint32_t number, uint64_t first, uint64_t count) const {
        // Sector 0 holds the MBR, so no partition may start there. Once this check passes, the
        // byte values below cannot overflow, because they stay within the disk size.
        if (count == 0 || first == 0 || first > sectors_ || count > sectors_ - first) {
            Fail("partition " + std::to_string(number) + " (sectors " + std::to_string(first) +
                 "+" + std::to_string(count) + ") does not lie on the disk (" +
                 std::to_string(sectors_) + " sectors)");
        }
        Partition p;
        p.number = number;
        p.offset = first * sectorSize_;
        p.length = count * sectorSize_;
        return p;
    }

    uint32_t SectorSize() const { return sectorSize_; }
    uint64_t Sectors() const { return sectors_; }

private:
    const DiskFile& disk_;
    uint32_t sectorSize_;
    uint64_t sectors_;
};

struct MbrEntry {
    uint8_t status;
    uint8_t type;
    uint32_t first;
    uint32_t count;
};

// `slot` is 0 to 3 and is not checked. The start is returned as stored; what it is relative to is
// up to the caller.
MbrEntry LoadMbrEntry(const std::byte* sector, size_t slot) {
    const std::byte* p = sector + kMbrEntryOffset + slot * kMbrEntrySize;
    return MbrEntry{std::to_integer<uint8_t>(p[0]), std::to_integer<uint8_t>(p[4]),
                    LoadLe<uint32_t>(p + 8), LoadLe<uint32_t>(p + 12)};
}

// The mark is at byte 510 for larger sectors too. Callers must pass at least 512 bytes, which
// ReadPartitionTable ensures by its sector size check.
bool HasBootSignature(const std::vector<std::byte>& sector) {
    return std::to_integer<uint8_t>(sector[510]) == 0x55 &&
           std::to_integer<uint8_t>(sector[511]) == 0xAA;
}

bool IsExtended(uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// Follows the linked boot records, each describing at most one logical partition in slot 0 and the
// next record in slot 1. A record with an empty slot 0 still uses up a number: if the second of
// three is empty, the partitions are 5 and 7.
void ReadLogicalPartitions(const TableReader& reader, uint64_t extendedFirst,
                           uint64_t extendedCount, PartitionTable& table) {
    uint64_t ebr = extendedFirst;
    for (uint32_t n = 0;; ++n) {
        if (n == kMaxLogicalPartitions) {
            reader.Fail("the extended partition chain is longer than " +
                        std::to_string(kMaxLogicalPartitions) + " links");
        }
        const auto sector = reader.ReadSectors(ebr, 1);
        if (!HasBootSignature(sector)) {
            reader.Fail("extended boot record at sector " + std::to_string(ebr) +
                        " has no boot signature");
        }
        const MbrEntry logical = LoadMbrEntry(sector.data(), 0);
        const MbrEntry next = LoadMbrEntry(sector.data(), 1);
        if (logical.type != 0) {
            // Relative to this record, in 64 bits so that large 32-bit values do not wrap. A
            // record at 8192 with a start of 2048 gives 10240. Ending exactly at the end of the
            // extended partition is allowed.
            const uint64_t first = ebr + logical.first;
            if (first < ebr || first + logical.count > extendedFirst + extendedCount) {
                reader.Fail("logical partition at sector " + std::to_string(first) +
                            " leaves its extended partition");
            }
            Partition p = reader.Extent(5 + n, first, logical.count);
            p.mbrType = logical.type;
            p.bootIndicator = (logical.status & 0x80) != 0;
            p.mbrHiddenSectors = logical.first;
            table.partitions.push_back(p);
        }
        if (next.type == 0 || next.first == 0) {
            return;
        }
        // Unlike the logical start, the link is relative to the extended partition: 12288 in any
        // record of a chain starting at 8192 means sector 20480.
        const uint64_t following = extendedFirst + next.first;
        // The chain must move forward inside the extended partition, which also rules out cycles.
        if (following <= ebr || following >= extendedFirst + extendedCount) {
            reader.Fail("extended boot record at sector " + std::to_string(ebr) +
                        " links to sector " + std::to_string(following));
        }
        ebr = following;
    }
}

Guid LoadGuid(const std::byte* p) {
    Guid guid;
    std::memcpy(guid.bytes.data(), p, 16);
    return guid;
}

// Checks signature, size and checksum before using other header fields, then does the same for the
// entry array. Only the header at sector 1 is consulted; if it is bad, reading fails and the
// backup copy is not tried.
void ReadGpt(const TableReader& reader, PartitionTable& table) {
    const auto header = reader.ReadSectors(1, 1);
    if (std::memcmp(header.data(), "EFI PART", 8) != 0) {
        reader.Fail("protective MBR without a GPT header");
    }
    const uint32_t headerSize = LoadLe<uint32_t>(header.data() + 12);
    // Must come before the copy below, which takes this many bytes from a buffer of one sector.
    if (headerSize < kGptMinHeaderSize || headerSize > reader.SectorSize()) {
        reader.Fail("GPT header size " + std::to_string(headerSize) + " is invalid");
    }
    // The checksum was made with its own four bytes at 16 set to zero, so they are cleared in a
    // copy while `header` keeps the stored value.
    std::vector<std::byte> copy(header.begin(), header.begin() + headerSize);
    std::memset(copy.data() + 16, 0, 4);
    const uint32_t headerCrc = LoadLe<uint32_t>(header.data() + 16);
    if (crc32(0, reinterpret_cast<const Bytef*>(copy.data()), headerSize) != headerCrc) {
        reader.Fail("GPT header checksum mismatch");
    }
    if (LoadLe<uint64_t>(header.data() + 24) != 1) {
        reader.Fail("GPT header does not describe itself at sector 1");
    }
    table.diskGuid = LoadGuid(header.data() + 56);
    const uint64_t firstUsable = LoadLe<uint64_t>(header.data() + 40);
    const uint64_t lastUsable = LoadLe<uint64_t>(header.data() + 48);
    // Reported as the header gives it; an area that does not lie on the disk is reported empty.
    if (firstUsable <= lastUsable && lastUsable < reader.Sectors()) {
        table.gptFirstUsableOffset = firstUsable * reader.SectorSize();
        // The last usable sector is inclusive: 34 to 100 is 67 sectors.
        table.gptUsableLength = (lastUsable - firstUsable + 1) * reader.SectorSize();
    }
    const uint64_t entriesLba = LoadLe<uint64_t>(header.data() + 72);
    const uint32_t count = LoadLe<uint32_t>(header.data() + 80);
    const uint32_t entrySize = LoadLe<uint32_t>(header.data() + 84);
    const uint32_t entriesCrc = LoadLe<uint32_t>(header.data() + 88);
    if (count > kMaxGptEntries || entrySize < 128 || entrySize > kMaxGptEntrySize ||
        entrySize % 8 != 0) {
        reader.Fail("GPT entry array of " + std::to_string(count) + " entries of " +
                    std::to_string(entrySize) + " bytes is invalid");
    }
    table.gptEntryCount = count;
    const uint64_t arrayBytes = uint64_t{count} * entrySize;
    // Rounds up to whole sectors: with 512-byte sectors, 130 entries of 128 bytes are 16640 bytes
    // and need 33. The checksum below covers only the array's bytes, not the rest of the last
    // sector.
    const uint64_t arraySectors = (arrayBytes + reader.SectorSize() - 1) / reader.SectorSize();
    const auto entries = reader.ReadSectors(entriesLba, arraySectors);
    if (crc32(0, reinterpret_cast<const Bytef*>(entries.data()), static_cast<uInt>(arrayBytes)) !=
        entriesCrc) {
        reader.Fail("GPT entry array checksum mismatch");
    }
    for (uint32_t i = 0; i < count; ++i) {
        const std::byte* e = entries.data() + uint64_t{i} * entrySize;
        const Guid type = LoadGuid(e);
        // A zero type marks an unused slot. Numbers come from the slot index, so skipped slots
        // leave gaps.
        if (type.IsZero()) {
            continue;
        }
        const uint64_t first = LoadLe<uint64_t>(e + 32);
        const uint64_t last = LoadLe<uint64_t>(e + 40);
        if (last < first) {
            reader.Fail("GPT entry " + std::to_string(i + 1) + " ends before it starts");
        }
        Partition p = reader.Extent(i + 1, first, last - first + 1);
        p.typeGuid = type;
        p.uniqueGuid = LoadGuid(e + 16);
        p.attributes = LoadLe<uint64_t>(e + 48);
        std::u16string name;
        // The name field is 36 UTF-16 units from byte 56 to 128, which fits the smallest entry
        // size accepted above. A name that fills it has no terminator.
        for (size_t k = 0; k < 36; ++k) {
            const char16_t c = LoadLe<uint16_t>(e + 56 + 2 * k);
            if (c == 0) {
                break;
            }
            name.push_back(c);
        }
        p.name = platform::Utf16ToUtf8(name, platform::Utf16Mode::Lenient).value_or("");
        table.partitions.push_back(std::move(p));
    }
}

}  // namespace

// Returns null for an unknown number. The pointer is into `partitions`, so it is valid only while
// the table lives and that vector is unchanged. An extended container is kept in `mbrExtended` and
// is not found here.
const Partition* PartitionTable::Find(uint32_t number) const {
    for (const Partition& p : partitions) {
        if (p.number == number) {
            return &p;
        }
    }
    return nullptr;
}

PartitionTable ReadPartitionTable(const DiskFile& disk) {
    TableReader reader(disk);
    PartitionTable table;
    // Later code reads up to byte 511 of a sector, so smaller sectors must be turned away here.
    if (reader.Sectors() < 2 || disk.SectorSize() < 512) {
        return table;
    }
    const auto mbr = reader.ReadSectors(0, 1);
    if (!HasBootSignature(mbr)) {
        return table;
    }
    MbrEntry entries[4];
    // All four slots are looked at before choosing, so a protective entry in any of them selects
    // GPT and the other MBR entries are ignored.
    for (size_t slot = 0; slot < 4; ++slot) {
        entries[slot] = LoadMbrEntry(mbr.data(), slot);
        if (entries[slot].type == kMbrProtectiveType) {
            table.style = PartitionStyle::Gpt;
        }
    }
    if (table.style == PartitionStyle::Gpt) {
        ReadGpt(reader, table);
        return table;
    }
    table.style = PartitionStyle::Mbr;
    table.mbrSignature = LoadLe<uint32_t>(mbr.data() + 440);
    const MbrEntry* extended = nullptr;
    for (size_t slot = 0; slot < 4; ++slot) {
        const MbrEntry& e = entries[slot];
        if (e.type == 0) {
            continue;
        }
        if (e.status != 0 && e.status != 0x80) {
            reader.Fail("MBR slot " + std::to_string(slot + 1) + " has status byte " +
                        std::to_string(e.status));
        }
        // Done for the extended container as well, so it is known to lie on the disk before its
        // chain is walked.
        Partition p = reader.Extent(static_cast<uint32_t>(slot + 1), e.first, e.count);
        if (IsExtended(e.type)) {
            if (extended != nullptr) {
                reader.Fail("more than one extended partition");
            }
            extended = &e;
            p.mbrType = e.type;
            p.mbrHiddenSectors = e.first;
            table.mbrExtendedSlot = static_cast<uint32_t>(slot + 1);
            table.mbrExtended = p;
            continue;
        }
        p.mbrType = e.type;
        p.bootIndicator = e.status == 0x80;
        p.mbrHiddenSectors = e.first;
        table.partitions.push_back(p);
    }
    // Waiting until the loop is done puts logical partitions after all primary ones, whichever
    // slot holds the container.
    if (extended != nullptr) {
        ReadLogicalPartitions(reader, extended->first, extended->count, table);
    }
    return table;
}

}  // namespace vyr::host
