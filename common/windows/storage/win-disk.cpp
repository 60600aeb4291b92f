/*
 * Opens a disk device and turns raw control replies into typed properties. Open obtains the
 * handle, the constructor binds a query to each lazy property, and the first getter call sends the
 * request and decodes the little-endian reply by fixed offsets. The layout bypasses the lazy
 * values and is fetched again on each call with a growing buffer. Refusals and short fixed-size
 * replies become WinException, with two exceptions: a short descriptor is read as zeros, and the
 * read-only query answers with a state.
 */
#include "common/windows/storage/win-disk.h"

#include <array>
#include <vector>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/storage/win-storage-device.h"
#include "common/windows/win-exception.h"
#include "platform/little-endian.h"

namespace vyr {

namespace {

using platform::LoadLe32;
using platform::LoadLe64;

constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000;
constexpr std::uint32_t IOCTL_DISK_IS_WRITABLE = 0x70024;
constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x70050;
// Unlike the other codes here, this one has read access in its access bits (0x7405C & 0xC000 is
// 0x4000), so the handle must have been opened for reading.
constexpr std::uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
constexpr std::uint32_t IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x2D1080;
constexpr std::uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;

constexpr platform::Win32Error kErrorWriteProtect = 19;

constexpr std::size_t kGeometrySize = 24;
// Enough for the fields used: the removable flag at byte 10 and the bus type at bytes 28 to 31.
// The variable part of the descriptor is not asked for.
constexpr std::size_t kDescriptorHeadSize = 40;
// A geometry reply may ask for a larger buffer; a device that asks for more than this is not
// believed.
constexpr std::size_t kMaxGeometryBuffer = 64 * 1024;
// The largest layout asked for: 16384 partition entries (about 2.3 MB).
constexpr std::size_t kMaxLayoutEntries = 16384;

// A plain byte array, so the record has no padding or alignment needs and its fields are loaded by
// offset.
struct GeometryRecord {
    std::uint8_t bytes[kGeometrySize];
};

}  // namespace

std::string WinDiskReadOnlyStateToString(std::uint32_t state) {
    switch (state) {
        case 0:
            return "undefined";
        case 1:
            return "read-only";
        case 2:
            return "read-write";
        default:
            return std::to_string(state);
    }
}

std::string WinDriveTypeToString(std::uint32_t type) {
    // The index is the drive type value, so the order of the names must not change.
    static const char* const kNames[] = {"DRIVE_UNKNOWN", "DRIVE_NO_ROOT_DIR", "DRIVE_REMOVABLE",
                                         "DRIVE_FIXED",   "DRIVE_REMOTE",      "DRIVE_CDROM",
                                         "DRIVE_RAMDISK"};
    if (type < std::size(kNames)) {
        return kNames[type];
    }
    return std::to_string(type);
}

std::unique_ptr<WinDisk> WinDisk::Open(const std::u16string& path) {
    WinHandle handle = OpenStorageDevice(path, "Failed to open device ");
    // The constructor is private, which std::make_unique cannot reach. A failed open has thrown
    // before this, so a WinDisk always starts with an opened handle.
    return std::unique_ptr<WinDisk>(new WinDisk(path, std::move(handle)));
}

// Sends nothing; it just stores the queries. The lambdas capture `this`, so the object must stay
// at one address, which the deleted copy operations ensure by also ruling out moves.
WinDisk::WinDisk(std::u16string path, WinHandle handle)
    : mPath(std::move(path)),
      mHandle(std::move(handle)),
      mDeviceNumber([this] { return QueryDeviceNumber(); }),
      mCapacity([this] { return QueryCapacity(); }),
      mDescriptor([this] { return QueryDescriptor(); }),
      mGeometry([this] { return QueryGeometry(); }),
      mReadOnlyState([this] { return QueryReadOnlyState(); }) {
}

std::uint32_t WinDisk::QueryDeviceNumber() const {
    std::array<std::uint8_t, 12> out{};
    const auto result = SendStorageControl(mHandle, IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, out);
    // A reply that succeeds but is short has no error code of its own, so it is reported as
    // ERROR_INVALID_DATA; passing on result.error would throw an exception that says success.
    if (result.error != platform::ERROR_SUCCESS || result.bytes < out.size()) {
        VYR_THROW_WIN32(
            result.error != platform::ERROR_SUCCESS ? result.error : platform::ERROR_INVALID_DATA,
            "Failed to retrieve storage device number for '" + ToUtf8Lenient(mPath) + "'");
    }
    // The device type comes first, at offset 0; the number follows at offset 4.
    return LoadLe32(out.data() + 4);
}

std::uint64_t WinDisk::QueryCapacity() const {
    std::array<std::uint8_t, 8> out{};
    const auto result = SendStorageControl(mHandle, IOCTL_DISK_GET_LENGTH_INFO, {}, out);
    if (result.error != platform::ERROR_SUCCESS || result.bytes < out.size()) {
        VYR_THROW_WIN32(
            result.error != platform::ERROR_SUCCESS ? result.error : platform::ERROR_INVALID_DATA,
            "Failed to retrieve disk capacity for '" + ToUtf8Lenient(mPath) + "'");
    }
    return LoadLe64(out.data());
}

WinStorageDeviceDescriptor WinDisk::QueryDescriptor() const {
    // STORAGE_PROPERTY_QUERY: StorageDeviceProperty (0), PropertyStandardQuery (0).
    const std::array<std::uint8_t, 12> query{};
    // Zeroed first, because a short reply is accepted here and fields it did not reach must read
    // as 0 and false.
    std::array<std::uint8_t, kDescriptorHeadSize> out{};
    const auto result = SendStorageControl(mHandle, IOCTL_STORAGE_QUERY_PROPERTY, query, out);
    if (result.error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(result.error, "Failed to retrieve disk device descriptor for '" +
                                          ToUtf8Lenient(mPath) + "'");
    }
    // A short reply leaves the rest of the head zero, as the system's zero-filled buffer would.
    WinStorageDeviceDescriptor descriptor;
    descriptor.removableMedia = out[10] != 0;
    descriptor.busType = LoadLe32(out.data() + 28);
    return descriptor;
}

// Makes at most two requests. If the first is refused as too small, the size named by the device
// is used for one retry, and a second refusal of the same kind is thrown like other errors.
WinDiskGeometry WinDisk::QueryGeometry() const {
    TypedBuffer<GeometryRecord> buffer;
    const std::string failure =
        "Failed to retrieve disk geometry for '" + ToUtf8Lenient(mPath) + "'";
    auto result = SendStorageControl(mHandle, IOCTL_DISK_GET_DRIVE_GEOMETRY, {},
                                     std::span(buffer.data(), buffer.size()));
    if (result.error == platform::ERROR_INSUFFICIENT_BUFFER) {
        // Checked before Resize, so the device cannot make this code allocate more than 64 KiB.
        if (result.information > kMaxGeometryBuffer) {
            VYR_THROW_WIN32(result.error, failure);
        }
        // A hint of, say, 8 bytes would shrink the buffer below the 24 bytes that are decoded
        // further down.
        if (result.information < kGeometrySize) {
            VYR_THROW("New size of buffer is less than required");
        }
        buffer.Resize(result.information);
        result = SendStorageControl(mHandle, IOCTL_DISK_GET_DRIVE_GEOMETRY, {},
                                    std::span(buffer.data(), buffer.size()));
    }
    // Judges whichever request came last. At least 24 bytes must have been filled in, since the
    // loads below reach offset 23.
    if (result.error != platform::ERROR_SUCCESS || result.bytes < kGeometrySize) {
        VYR_THROW_WIN32(
            result.error != platform::ERROR_SUCCESS ? result.error : platform::ERROR_INVALID_DATA,
            failure);
    }
    WinDiskGeometry geometry;
    geometry.cylinders = static_cast<std::int64_t>(LoadLe64(buffer.data()));
    geometry.mediaType = LoadLe32(buffer.data() + 8);
    geometry.tracksPerCylinder = LoadLe32(buffer.data() + 12);
    geometry.sectorsPerTrack = LoadLe32(buffer.data() + 16);
    geometry.bytesPerSector = LoadLe32(buffer.data() + 20);
    return geometry;
}

WinDiskReadOnlyState WinDisk::QueryReadOnlyState() const {
    // Sends and receives no data: the error code alone is the answer.
    const auto result = SendStorageControl(mHandle, IOCTL_DISK_IS_WRITABLE, {}, {});
    if (result.error == platform::ERROR_SUCCESS) {
        return WinDiskReadOnlyState::ReadWrite;
    }
    if (result.error == kErrorWriteProtect) {
        return WinDiskReadOnlyState::ReadOnly;
    }
    GetLoggerFrontend().LogFormat(kLogWarning,
                                  "[WinDisk] Unable to check whether disk '%1%' is read-only. %2%",
                                  mPath, FormatWinError(platform::HResultFromWin32(result.error)));
    // Returned, not thrown, so the lazy value stores it: later calls give Undefined again without
    // a new request or a second warning.
    return WinDiskReadOnlyState::Undefined;
}

// Tries sizes until the layout fits. `entries` and `step` stay equal, so the entry count doubles:
// 1, 2, 4 and 8 entries give buffers of 192, 336, 624 and 1200 bytes.
WinDriveLayoutInfo WinDisk::GetDriveLayout() const {
    std::size_t entries = 1;
    std::size_t step = 1;
    TypedBuffer<WinDriveLayoutHead> buffer(WinDriveLayoutInfo::kHeadSize + WinPartitionInfo::kSize);
    for (;;) {
        const auto result = SendStorageControl(mHandle, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {},
                                               std::span(buffer.data(), buffer.size()));
        if (result.error == platform::ERROR_SUCCESS) {
            // Hands over the buffer together with the number of bytes filled, which may be less
            // than its size; the constructor checks that number and throws if the head is
            // incomplete.
            return WinDriveLayoutInfo(std::move(buffer), result.bytes);
        }
        // Tests the next size before growing. From 8192 the sum is 16384 and is still allowed;
        // from 16384 it would be 32768, so the refusal is thrown.
        if (result.error != platform::ERROR_INSUFFICIENT_BUFFER ||
            entries + step > kMaxLayoutEntries) {
            VYR_THROW_WIN32(result.error,
                            "Failed to retrieve disk layout for '" + ToUtf8Lenient(mPath) + "'");
        }
        entries += step;
        step *= 2;
        buffer.Resize(WinDriveLayoutInfo::kHeadSize + entries * WinPartitionInfo::kSize);
    }
}

}  // namespace vyr
