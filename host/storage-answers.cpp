/*
 * Builds the replies to storage control requests byte by byte from the machine model, and reads
 * raw sectors. The two Answer functions choose by control code; small helpers lay out each record
 * in little-endian form at fixed offsets and apply the rule for buffers that are too short.
 * Volumes pass codes they don't know on to the file-system answers, while disks refuse them.
 * Nothing here keeps state between requests.
 */
#include "host/storage-answers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/byte-order.h"
#include "host/drive-layout-answer.h"
#include "host/file-system-answers.h"
#include "platform/utf16.h"
#include "win-filter/kshim/storage-ioctl.h"

namespace vyr::host {

namespace {

using platform::DeviceReply;
using platform::NtStatus;

constexpr uint32_t kFileDeviceDisk = 0x7;
constexpr uint32_t kFixedMedia = 12;
constexpr uint32_t kTracksPerCylinder = 255;
constexpr uint32_t kSectorsPerTrack = 63;
// The unit that raw reads are checked against, whatever sector size the disk reports.
constexpr uint32_t kAnswerSector = 512;
constexpr uint32_t kPropertyStandardQuery = 0;
constexpr uint32_t kPropertyExistsQuery = 1;
constexpr uint32_t kPropertyQueryFixedPart = 8;  // property id and query type
constexpr uint32_t kDescriptorHeaderSize = 8;    // version and size
constexpr uint32_t kCacheLine = 64;

DeviceReply Status(NtStatus status) {
    DeviceReply reply;
    reply.status = status;
    return reply;
}

// All or nothing: a record that does not fit is not cut. The reply's status keeps its default,
// which stands for success.
DeviceReply Fixed(std::vector<uint8_t> record, uint32_t capacity) {
    if (capacity < record.size()) {
        return Status(platform::STATUS_BUFFER_TOO_SMALL);
    }
    DeviceReply reply;
    // Taken before the move, which leaves the record empty.
    reply.information = record.size();
    reply.data = std::move(record);
    return reply;
}

// A record of a u16 length and that many bytes (MOUNTDEV_UNIQUE_ID, MOUNTDEV_NAME).
DeviceReply Counted(const std::vector<uint8_t>& bytes, uint32_t capacity) {
    constexpr uint32_t kFixedPart = 4;  // the u16 length and the first element, padded
    // Needed even for an empty id or name, whose record is only 2 bytes long.
    if (capacity < kFixedPart) {
        return Status(platform::STATUS_BUFFER_TOO_SMALL);
    }
    DeviceReply reply;
    // The length field has 16 bits, so `bytes` must stay below 65536 bytes.
    std::vector<uint8_t> record(2 + bytes.size());
    StoreLe<uint16_t>(reinterpret_cast<std::byte*>(record.data()),
                      static_cast<uint16_t>(bytes.size()));
    std::memcpy(record.data() + 2, bytes.data(), bytes.size());
    // A 24-byte id makes a 26-byte record. With room for 4, the caller gets the length 24 and the
    // first two bytes, and can ask again with 26.
    if (capacity < record.size()) {
        record.resize(kFixedPart);
        reply.status = platform::STATUS_BUFFER_OVERFLOW;
    }
    reply.information = record.size();
    reply.data = std::move(record);
    return reply;
}

// Does not check bounds: the record must already reach offset + sizeof(T).
template <typename T>
void Put(std::vector<uint8_t>& record, size_t offset, T value) {
    StoreLe<T>(reinterpret_cast<std::byte*>(record.data() + offset), value);
}

DeviceReply LengthInfo(uint64_t length, uint32_t capacity) {
    std::vector<uint8_t> r(8);
    Put<uint64_t>(r, 0, length);
    return Fixed(std::move(r), capacity);
}

// Partition 0 stands for the whole disk.
DeviceReply DeviceNumber(uint32_t disk, uint32_t partition, uint32_t capacity) {
    std::vector<uint8_t> r(12);
    Put<uint32_t>(r, 0, kFileDeviceDisk);
    Put<uint32_t>(r, 4, disk);
    Put<uint32_t>(r, 8, partition);
    return Fixed(std::move(r), capacity);
}

// IOCTL_STORAGE_QUERY_PROPERTY for a device of the given sector size. A buffer that holds only the
// descriptor's header gets the header, so that the caller learns the size to ask for.
DeviceReply QueryProperty(uint32_t sectorSize, std::span<const uint8_t> input, uint32_t capacity) {
    // Checked before the two loads below, which read bytes 0 to 7 of the input.
    if (input.size() < kPropertyQueryFixedPart) {
        return Status(platform::STATUS_INVALID_PARAMETER);
    }
    const uint32_t property = LoadLe<uint32_t>(reinterpret_cast<const std::byte*>(input.data()));
    const uint32_t type = LoadLe<uint32_t>(reinterpret_cast<const std::byte*>(input.data()) + 4);
    if (property != kStorageAccessAlignmentProperty ||
        (type != kPropertyStandardQuery && type != kPropertyExistsQuery)) {
        return Status(platform::STATUS_NOT_SUPPORTED);
    }
    // Answered before the capacity is looked at, as an existence query needs no output buffer.
    if (type == kPropertyExistsQuery) {
        return Status(platform::STATUS_SUCCESS);
    }
    if (capacity < kDescriptorHeaderSize) {
        return Status(platform::STATUS_BUFFER_TOO_SMALL);
    }
    std::vector<uint8_t> r(kAccessAlignmentDescriptorSize);
    // Version and size both hold the full 28, also when the reply is cut below, so a caller with 8
    // bytes still learns the whole size.
    Put<uint32_t>(r, 0, kAccessAlignmentDescriptorSize);
    Put<uint32_t>(r, 4, kAccessAlignmentDescriptorSize);
    Put<uint32_t>(r, 8, kCacheLine);
    // Logical and physical sector size are given as equal; the offset fields at 12 and 24 stay
    // zero.
    Put<uint32_t>(r, 16, sectorSize);
    Put<uint32_t>(r, 20, sectorSize);
    // A capacity from 8 to 27 gets that many bytes of the descriptor, with success rather than an
    // overflow status.
    r.resize(std::min<size_t>(r.size(), capacity));
    DeviceReply reply;
    reply.information = r.size();
    reply.data = std::move(r);
    return reply;
}

// Adds no terminator: the 23 characters of \Device\HarddiskVolume7 give 46 bytes. Text that cannot
// be converted gives an empty result.
std::vector<uint8_t> Utf16Bytes(const std::string& text) {
    const auto name = platform::Utf8ToUtf16(text, platform::Utf16Mode::Lenient).value_or(u"");
    std::vector<uint8_t> bytes(name.size() * 2);
    for (size_t i = 0; i < name.size(); ++i) {
        Put<uint16_t>(bytes, 2 * i, name[i]);
    }
    return bytes;
}

}  // namespace

DeviceReply AnswerVolumeControl(const VolumeModel& volume, uint32_t code,
                                std::span<const uint8_t> input, uint32_t capacity) {
    switch (code) {
        case IOCTL_DISK_GET_LENGTH_INFO:
            return LengthInfo(volume.length, capacity);
        case IOCTL_STORAGE_GET_DEVICE_NUMBER:
            return DeviceNumber(volume.diskNumber, volume.partitionNumber, capacity);
        case IOCTL_DISK_IS_WRITABLE:
        case IOCTL_VOLUME_ONLINE:
            return Status(platform::STATUS_SUCCESS);
        case IOCTL_VOLUME_IS_OFFLINE:
            return Status(platform::STATUS_UNSUCCESSFUL);
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return QueryProperty(volume.disk->SectorSize(), input, capacity);
        case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
            std::vector<uint8_t> r(32);
            // One extent. Bytes 4 to 7 and 12 to 15 are padding that aligns the 64-bit fields, and
            // stay zero.
            Put<uint32_t>(r, 0, 1);
            Put<uint32_t>(r, 8, volume.diskNumber);
            Put<uint64_t>(r, 16, volume.offset);
            Put<uint64_t>(r, 24, volume.length);
            return Fixed(std::move(r), capacity);
        }
        case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
            return Counted(volume.uniqueId, capacity);
        case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
            return Counted(Utf16Bytes(volume.DeviceName()), capacity);
        default:
            // An empty result means that the file-system side does not know the code either.
            if (auto reply = AnswerFileSystemControl(volume, code, input, capacity)) {
                return std::move(*reply);
            }
            return Status(platform::STATUS_INVALID_DEVICE_REQUEST);
    }
}

DeviceReply AnswerDiskControl(const DiskModel& disk, uint32_t code, std::span<const uint8_t> input,
                              uint32_t capacity) {
    const uint64_t size = disk.file->Size();
    switch (code) {
        case IOCTL_DISK_GET_LENGTH_INFO:
            return LengthInfo(size, capacity);
        case IOCTL_STORAGE_GET_DEVICE_NUMBER:
            return DeviceNumber(disk.number, 0, capacity);
        case IOCTL_DISK_IS_WRITABLE:
            return Status(platform::STATUS_SUCCESS);
        case IOCTL_STORAGE_QUERY_PROPERTY:
            // The size test comes first because the loads need 8 bytes. Any other query, one that
            // is too short included, goes to QueryProperty, which answers or refuses it.
            if (input.size() >= kPropertyQueryFixedPart &&
                LoadLe<uint32_t>(reinterpret_cast<const std::byte*>(input.data())) ==
                    kStorageDeviceProperty &&
                LoadLe<uint32_t>(reinterpret_cast<const std::byte*>(input.data()) + 4) ==
                    kPropertyStandardQuery) {
                return AnswerDeviceDescriptor(disk, capacity);
            }
            return QueryProperty(disk.file->SectorSize(), input, capacity);
        case IOCTL_DISK_GET_DRIVE_LAYOUT_EX:
            return AnswerDriveLayout(disk.table, capacity);
        case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
            const uint32_t sector = disk.file->SectorSize();
            std::vector<uint8_t> r(24);
            // Rounds down, so the geometry can cover less than the disk: 16 MiB with 512-byte
            // sectors is 16777216 / 8225280, which gives 2 cylinders. The exact size comes from
            // the length request.
            Put<uint64_t>(r, 0, size / (uint64_t{kTracksPerCylinder} * kSectorsPerTrack * sector));
            Put<uint32_t>(r, 8, kFixedMedia);
            Put<uint32_t>(r, 12, kTracksPerCylinder);
            Put<uint32_t>(r, 16, kSectorsPerTrack);
            Put<uint32_t>(r, 20, sector);
            return Fixed(std::move(r), capacity);
        }
        default:
            return Status(platform::STATUS_INVALID_DEVICE_REQUEST);
    }
}

// The range must lie within the disk, since only `offset` is checked against `size`. The length
// limit is applied before the buffer is allocated, and a length of 0 inside the range succeeds
// with no data.
DeviceReply ReadSectors(const DiskFile& disk, uint64_t base, uint64_t size, uint64_t offset,
                        uint32_t length) {
    if (offset % kAnswerSector != 0 || length % kAnswerSector != 0 || length > kMaxSectorRead) {
        return Status(platform::STATUS_INVALID_PARAMETER);
    }
    // Also keeps size - offset below from wrapping around.
    if (offset >= size) {
        return Status(platform::STATUS_END_OF_FILE);
    }
    // With 512 bytes left before the end, a request for 1024 returns 512.
    const uint64_t count = std::min<uint64_t>(length, size - offset);
    DeviceReply reply;
    reply.data.resize(count);
    // A failed read returns a fresh reply, so no partly filled buffer gets out.
    if (disk.ReadAt(base + offset, std::as_writable_bytes(std::span(reply.data))) != 0) {
        return Status(platform::STATUS_IO_DEVICE_ERROR);
    }
    reply.information = count;
    return reply;
}

}  // namespace vyr::host
