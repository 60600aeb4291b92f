/*
 * Lays out a whole partition table in memory and then writes it to a new sparse file. The entry
 * array is filled first, because its checksum goes into both headers, and a header's own checksum
 * is computed last. All checks of size, partition ranges and names throw before the file is
 * opened, so a refused layout leaves an existing file at that path as it was. Failures of the file
 * calls throw as well, with the system's error text.
 */
#include "host/gpt-image.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "host/byte-order.h"
#include "platform/utf16.h"

namespace vyr::host {

namespace {

constexpr uint64_t kGptSector = 512;
constexpr uint32_t kEntries = 128;
constexpr uint32_t kGptEntrySize = 128;
constexpr uint64_t kArraySectors = kEntries * kGptEntrySize / kGptSector;  // 32
constexpr uint32_t kHeaderSize = 92;

// Copied without swapping: Guid already holds the mixed byte order that the table uses on disk.
void PutGuid(std::byte* p, const Guid& guid) {
    std::memcpy(p, guid.bytes.data(), 16);
}

// The zlib CRC-32 with a zero start value. The size is narrowed to uInt, which is ample for the 92
// and 16384 bytes passed here.
uint32_t Crc(const std::byte* data, size_t size) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// Builds one header sector. `self` and `other` are the sectors of this copy and of its
// counterpart, so the two headers are made with these arguments swapped.
std::vector<std::byte> Header(const Guid& diskGuid, uint64_t self, uint64_t other,
                              uint64_t firstUsable, uint64_t lastUsable, uint64_t entriesLba,
                              uint32_t entriesCrc) {
    std::vector<std::byte> h(kGptSector);
    std::memcpy(h.data(), "EFI PART", 8);
    StoreLe<uint32_t>(h.data() + 8, 0x00010000);
    StoreLe<uint32_t>(h.data() + 12, kHeaderSize);
    StoreLe<uint64_t>(h.data() + 24, self);
    StoreLe<uint64_t>(h.data() + 32, other);
    StoreLe<uint64_t>(h.data() + 40, firstUsable);
    StoreLe<uint64_t>(h.data() + 48, lastUsable);
    PutGuid(h.data() + 56, diskGuid);
    StoreLe<uint64_t>(h.data() + 72, entriesLba);
    StoreLe<uint32_t>(h.data() + 80, kEntries);
    StoreLe<uint32_t>(h.data() + 84, kGptEntrySize);
    StoreLe<uint32_t>(h.data() + 88, entriesCrc);
    // The checksum covers the 92 header bytes with its own field counted as zero. That holds
    // because the buffer starts zeroed and this field is stored last; a header field changed after
    // this line would invalidate it.
    StoreLe<uint32_t>(h.data() + 16, Crc(h.data(), kHeaderSize));
    return h;
}

}  // namespace

// The dereference needs no check, because the literal is well-formed and Parse accepts it.
Guid BasicDataPartitionType() {
    return *Guid::Parse("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
}

void CreateGptImage(const std::string& path, uint64_t size, const Guid& diskGuid,
                    const std::vector<GptPartitionSpec>& partitions) {
    const uint64_t sectors = size / kGptSector;
    // The smallest image has 68 sectors: the MBR, two headers and two 32-sector arrays take 67,
    // which leaves one usable sector (34).
    if (size % kGptSector != 0 || sectors < 2 * kArraySectors + 4) {
        throw std::runtime_error("Failed to create disk image " + path + ": size " +
                                 std::to_string(size) + " is too small or not sector-aligned");
    }
    if (partitions.size() > kEntries) {
        throw std::runtime_error("Failed to create disk image " + path + ": too many partitions");
    }
    // Sector 0 is the MBR, 1 the primary header and 2 to 33 its array. In a 16 MiB image of 32768
    // sectors the usable range is 34 to 32734, followed by the backup array at 32735 and the
    // backup header at 32767.
    const uint64_t firstUsable = 2 + kArraySectors;
    const uint64_t lastUsable = sectors - 2 - kArraySectors;

    std::vector<std::byte> mbr(kGptSector);
    // The first MBR partition entry; the other three stay zero. Type 0xEE claims the disk for GPT,
    // so tools that know only the MBR do not take it for empty.
    std::byte* e = mbr.data() + 446;
    e[1] = std::byte{0x00};
    e[2] = std::byte{0x02};
    e[3] = std::byte{0x00};
    e[4] = std::byte{0xEE};
    e[5] = e[6] = e[7] = std::byte{0xFF};
    StoreLe<uint32_t>(e + 8, 1);
    // The protective entry starts at sector 1, so its length leaves out the MBR. It saturates at
    // the 32-bit maximum on larger disks.
    StoreLe<uint32_t>(e + 12, static_cast<uint32_t>(std::min<uint64_t>(sectors - 1, 0xFFFFFFFF)));
    mbr[510] = std::byte{0x55};
    mbr[511] = std::byte{0xAA};

    // Unused entries stay zero, which marks them as free, and the checksum covers all 128 of them.
    std::vector<std::byte> array(kEntries * kGptEntrySize);
    for (size_t i = 0; i < partitions.size(); ++i) {
        const GptPartitionSpec& p = partitions[i];
        // Both ends are inclusive, so a partition of one sector has equal ends and passes.
        if (p.firstLba < firstUsable || p.lastLba > lastUsable || p.lastLba < p.firstLba) {
            throw std::runtime_error("Failed to create disk image " + path + ": partition " +
                                     std::to_string(i + 1) + " lies outside the usable sectors");
        }
        std::byte* entry = array.data() + i * kGptEntrySize;
        PutGuid(entry, p.type);
        PutGuid(entry + 16, p.unique);
        StoreLe<uint64_t>(entry + 32, p.firstLba);
        StoreLe<uint64_t>(entry + 40, p.lastLba);
        const auto name = platform::Utf8ToUtf16(p.name, platform::Utf16Mode::Lenient).value_or(u"");
        // 36 units of two bytes fill the entry exactly, from offset 56 to 128. A longer name would
        // run into the next entry.
        if (name.size() > 36) {
            throw std::runtime_error("Failed to create disk image " + path +
                                     ": partition name too long");
        }
        for (size_t k = 0; k < name.size(); ++k) {
            StoreLe<uint16_t>(entry + 56 + 2 * k, name[k]);
        }
    }
    const uint32_t arrayCrc = Crc(array.data(), array.size());
    const auto primary = Header(diskGuid, 1, sectors - 1, firstUsable, lastUsable, 2, arrayCrc);
    const auto backup = Header(diskGuid, sectors - 1, 1, firstUsable, lastUsable,
                               sectors - 1 - kArraySectors, arrayCrc);

    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("Failed to create disk image " + path + ": " +
                                 std::strerror(errno));
    }
    auto put = [&](uint64_t lba, const std::vector<std::byte>& data) {
        return ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(lba * kGptSector)) ==
               static_cast<ssize_t>(data.size());
    };
    // Setting the length first leaves the untouched ranges as holes that read as zeros. The chain
    // stops at the first step that fails.
    const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0 && put(0, mbr) &&
                    put(1, primary) && put(2, array) && put(sectors - 1 - kArraySectors, array) &&
                    put(sectors - 1, backup) && ::fsync(fd) == 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!ok) {
        throw std::runtime_error("Failed to write disk image " + path + ": " +
                                 std::strerror(error));
    }
}

}  // namespace vyr::host
