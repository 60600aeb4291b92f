#include "host/storage-devices.h"

#include <cstring>
#include <optional>
#include <string>

#include "host/byte-order.h"
#include "platform/utf16.h"

namespace vyr::host {

namespace {

using platform::DeviceReply;
using platform::NtStatus;

constexpr uint32_t kFileDeviceDisk = 0x7;
constexpr uint32_t kFixedMedia = 12;
constexpr uint32_t kTracksPerCylinder = 255;
constexpr uint32_t kSectorsPerTrack = 63;
constexpr uint32_t kSector = 512;
// The largest raw read one request may ask for (the transport carries at most 64 MiB).
constexpr uint32_t kMaxRead = 32u << 20;

DeviceReply Status(NtStatus status) {
    DeviceReply reply;
    reply.status = status;
    return reply;
}

// A fixed-size record: STATUS_BUFFER_TOO_SMALL when it does not fit.
DeviceReply Fixed(std::vector<uint8_t> record, uint32_t capacity) {
    if (capacity < record.size()) {
        return Status(platform::STATUS_BUFFER_TOO_SMALL);
    }
    DeviceReply reply;
    reply.information = record.size();
    reply.data = std::move(record);
    return reply;
}

// A record of a u16 length and that many bytes (MOUNTDEV_UNIQUE_ID, MOUNTDEV_NAME): when only the
// fixed part fits, the length alone comes back with STATUS_BUFFER_OVERFLOW so the caller can retry.
DeviceReply Counted(const std::vector<uint8_t>& bytes, uint32_t capacity) {
    constexpr uint32_t kFixedPart = 4;  // the u16 length and the first element, padded
    if (capacity < kFixedPart) {
        return Status(platform::STATUS_BUFFER_TOO_SMALL);
    }
    DeviceReply reply;
    std::vector<uint8_t> record(2 + bytes.size());
    StoreLe<uint16_t>(reinterpret_cast<std::byte*>(record.data()),
                      static_cast<uint16_t>(bytes.size()));
    std::memcpy(record.data() + 2, bytes.data(), bytes.size());
    if (capacity < record.size()) {
        record.resize(kFixedPart);
        reply.status = platform::STATUS_BUFFER_OVERFLOW;
    }
    reply.information = record.size();
    reply.data = std::move(record);
    return reply;
}

std::vector<uint8_t> Record(size_t size) {
    return std::vector<uint8_t>(size);
}

template <typename T>
void Put(std::vector<uint8_t>& record, size_t offset, T value) {
    StoreLe<T>(reinterpret_cast<std::byte*>(record.data() + offset), value);
}

DeviceReply LengthInfo(uint64_t length, uint32_t capacity) {
    auto r = Record(8);
    Put<uint64_t>(r, 0, length);
    return Fixed(std::move(r), capacity);
}

DeviceReply DeviceNumber(uint32_t disk, uint32_t partition, uint32_t capacity) {
    auto r = Record(12);
    Put<uint32_t>(r, 0, kFileDeviceDisk);
    Put<uint32_t>(r, 4, disk);
    Put<uint32_t>(r, 8, partition);
    return Fixed(std::move(r), capacity);
}

// Raw sector reads; offsets and lengths in whole sectors, a read past the end is cut short.
DeviceReply ReadSectors(const DiskFile& disk, uint64_t base, uint64_t size, uint64_t offset,
                        uint32_t length) {
    if (offset % kSector != 0 || length % kSector != 0 || length > kMaxRead) {
        return Status(platform::STATUS_INVALID_PARAMETER);
    }
    if (offset >= size) {
        return Status(platform::STATUS_END_OF_FILE);
    }
    const uint64_t count = std::min<uint64_t>(length, size - offset);
    DeviceReply reply;
    reply.data.resize(count);
    if (disk.ReadAt(base + offset, std::as_writable_bytes(std::span(reply.data))) != 0) {
        return Status(platform::STATUS_IO_DEVICE_ERROR);
    }
    reply.information = count;
    return reply;
}

class VolumeFile : public platform::IDeviceFile {
public:
    explicit VolumeFile(const VolumeModel& volume) : volume_(volume) {}

    DeviceReply Control(uint32_t code, std::span<const uint8_t>, uint32_t capacity,
                        std::vector<platform::UniqueFd>) override {
        switch (code) {
            case kIoctlDiskGetLengthInfo:
                return LengthInfo(volume_.length, capacity);
            case kIoctlStorageGetDeviceNumber:
                return DeviceNumber(volume_.diskNumber, volume_.partitionNumber, capacity);
            case kIoctlDiskIsWritable:
                return Status(platform::STATUS_SUCCESS);
            case kIoctlVolumeGetVolumeDiskExtents: {
                auto r = Record(32);
                Put<uint32_t>(r, 0, 1);
                Put<uint32_t>(r, 8, volume_.diskNumber);
                Put<uint64_t>(r, 16, volume_.offset);
                Put<uint64_t>(r, 24, volume_.length);
                return Fixed(std::move(r), capacity);
            }
            case kIoctlMountdevQueryUniqueId:
                return Counted(volume_.uniqueId, capacity);
            case kIoctlMountdevQueryDeviceName: {
                const auto name =
                    platform::Utf8ToUtf16(volume_.DeviceName(), platform::Utf16Mode::Lenient)
                        .value_or(u"");
                std::vector<uint8_t> bytes(name.size() * 2);
                for (size_t i = 0; i < name.size(); ++i) {
                    Put<uint16_t>(bytes, 2 * i, name[i]);
                }
                return Counted(bytes, capacity);
            }
            default:
                return Status(platform::STATUS_INVALID_DEVICE_REQUEST);
        }
    }

    DeviceReply Read(uint64_t offset, uint32_t length) override {
        return ReadSectors(*volume_.disk, volume_.offset, volume_.length, offset, length);
    }

private:
    const VolumeModel& volume_;
};

class DiskDeviceFile : public platform::IDeviceFile {
public:
    explicit DiskDeviceFile(const DiskModel& disk) : disk_(disk) {}

    DeviceReply Control(uint32_t code, std::span<const uint8_t>, uint32_t capacity,
                        std::vector<platform::UniqueFd>) override {
        const uint64_t size = disk_.file->Size();
        switch (code) {
            case kIoctlDiskGetLengthInfo:
                return LengthInfo(size, capacity);
            case kIoctlStorageGetDeviceNumber:
                return DeviceNumber(disk_.number, 0, capacity);
            case kIoctlDiskIsWritable:
                return Status(platform::STATUS_SUCCESS);
            case kIoctlDiskGetDriveGeometry: {
                const uint32_t sector = disk_.file->SectorSize();
                auto r = Record(24);
                Put<uint64_t>(r, 0,
                              size / (uint64_t{kTracksPerCylinder} * kSectorsPerTrack * sector));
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

    DeviceReply Read(uint64_t offset, uint32_t length) override {
        return ReadSectors(*disk_.file, 0, disk_.file->Size(), offset, length);
    }

private:
    const DiskModel& disk_;
};

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char16_t c) {
            return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
        };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// A decimal number filling the whole text (at most 9 digits).
std::optional<uint32_t> Number(std::u16string_view text) {
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint32_t>(c - u'0');
    }
    return value;
}

}  // namespace

NtStatus StorageDevices::Open(std::u16string_view path, uint32_t desired_access,
                              uint32_t share_access, const platform::PeerCredentials& peer,
                              std::unique_ptr<platform::IDeviceFile>& out) {
    if (StartsWithNoCase(path, u"\\\\.\\PhysicalDrive")) {
        const auto number = Number(path.substr(17));
        const DiskModel* disk = number ? machine_.FindDisk(*number) : nullptr;
        if (disk != nullptr) {
            out = std::make_unique<DiskDeviceFile>(*disk);
            return platform::STATUS_SUCCESS;
        }
        return platform::STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (StartsWithNoCase(path, u"\\\\.\\HarddiskVolume")) {
        const auto number = Number(path.substr(18));
        const VolumeModel* volume = number ? machine_.FindVolumeByDeviceNumber(*number) : nullptr;
        if (volume != nullptr) {
            out = std::make_unique<VolumeFile>(*volume);
            return platform::STATUS_SUCCESS;
        }
        return platform::STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (StartsWithNoCase(path, u"\\\\?\\Volume{")) {
        std::u16string_view rest = path.substr(11);
        if (!rest.empty() && rest.back() == u'\\') {
            rest.remove_suffix(1);
        }
        if (rest.size() != 37 || rest.back() != u'}') {
            return platform::STATUS_OBJECT_NAME_INVALID;
        }
        const auto text = platform::Utf16ToUtf8(rest.substr(0, 36), platform::Utf16Mode::Strict);
        const auto guid = text ? Guid::Parse(*text) : std::nullopt;
        const VolumeModel* volume = guid ? machine_.FindVolume(*guid) : nullptr;
        if (volume != nullptr) {
            out = std::make_unique<VolumeFile>(*volume);
            return platform::STATUS_SUCCESS;
        }
        return platform::STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (path.size() == 6 && StartsWithNoCase(path, u"\\\\.\\") && path[5] == u':') {
        for (const VolumeModel& volume : machine_.volumes) {
            for (const std::string& mount : volume.mountPoints) {
                if (mount.size() >= 2 && mount[1] == ':' &&
                    EqualNoCase(path.substr(4, 1),
                                std::u16string(1, static_cast<char16_t>(mount[0])))) {
                    out = std::make_unique<VolumeFile>(volume);
                    return platform::STATUS_SUCCESS;
                }
            }
        }
        return platform::STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (control_) {
        return control_(path, desired_access, share_access, peer, out);
    }
    return platform::STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // namespace vyr::host
