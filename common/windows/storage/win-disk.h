#pragma once
// One physical disk by device path, with its properties read once on first use and its drive
// layout read anew on every call. Every request is a query. The handle stays open for the object's
// life.
#include <cstdint>
#include <memory>
#include <string>

#include "common/windows/storage/lazy-value.h"
#include "common/windows/storage/win-drive-layout-info.h"
#include "common/windows/win-handle.h"

namespace vyr {

// The fixed head of STORAGE_DEVICE_DESCRIPTOR; only the bus type is used.
struct WinStorageDeviceDescriptor {
    std::uint32_t busType = 0;
    bool removableMedia = false;
};

// DISK_GEOMETRY.
struct WinDiskGeometry {
    std::int64_t cylinders = 0;
    std::uint32_t mediaType = 0;
    std::uint32_t tracksPerCylinder = 0;
    std::uint32_t sectorsPerTrack = 0;
    std::uint32_t bytesPerSector = 0;
};

enum class WinDiskReadOnlyState : std::uint32_t { Undefined = 0, ReadOnly = 1, ReadWrite = 2 };
// "undefined", "read-only", "read-write"; another value as its decimal number.
std::string WinDiskReadOnlyStateToString(std::uint32_t state);
// The texts of GetDriveTypeW's results ("DRIVE_FIXED" ...); another value as its decimal number.
std::string WinDriveTypeToString(std::uint32_t type);

// STORAGE_BUS_TYPE values the disk records are decided on.
constexpr std::uint32_t kBusTypeIeee1394 = 4;
constexpr std::uint32_t kBusTypeUsb = 7;
constexpr std::uint32_t kBusTypeSd = 12;
constexpr std::uint32_t kBusTypeMmc = 13;
constexpr std::uint32_t kBusTypeVirtual = 14;
constexpr std::uint32_t kBusTypeFileBackedVirtual = 15;
constexpr std::uint32_t kFixedMedia = 12;

class WinDisk {
public:
    // Opens the device for reading, shared for reading and writing. Throws WinException "Failed to
    // open device '<path>'".
    static std::unique_ptr<WinDisk> Open(const std::u16string& path);

    WinDisk(const WinDisk&) = delete;
    WinDisk& operator=(const WinDisk&) = delete;

    const std::u16string& GetPath() const { return mPath; }

    // Each throws WinException "Failed to retrieve <what> for '<path>'" when the disk refuses.
    std::uint32_t GetStorageDeviceNumber() const { return mDeviceNumber.Get(); }
    std::uint64_t GetStorageDiskCapacity() const { return mCapacity.Get(); }
    const WinStorageDeviceDescriptor& GetStorageDevDescriptor() const { return mDescriptor.Get(); }
    const WinDiskGeometry& GetDiskDriveGeometry() const { return mGeometry.Get(); }
    // Never throws: a write-protected disk is ReadOnly, one that cannot tell Undefined (after a
    // WARNING record).
    WinDiskReadOnlyState GetReadOnlyState() const { return mReadOnlyState.Get(); }

    // The layout, the buffer growing by 1, 2, 4 ... entries while the disk says it is too small, up
    // to 16384 entries. Throws WinException "Failed to retrieve disk layout for '<path>'".
    WinDriveLayoutInfo GetDriveLayout() const;

private:
    WinDisk(std::u16string path, WinHandle handle);

    std::uint32_t QueryDeviceNumber() const;
    std::uint64_t QueryCapacity() const;
    WinStorageDeviceDescriptor QueryDescriptor() const;
    WinDiskGeometry QueryGeometry() const;
    WinDiskReadOnlyState QueryReadOnlyState() const;

    std::u16string mPath;
    WinHandle mHandle;
    LazyValue<std::uint32_t> mDeviceNumber;
    LazyValue<std::uint64_t> mCapacity;
    LazyValue<WinStorageDeviceDescriptor> mDescriptor;
    LazyValue<WinDiskGeometry> mGeometry;
    LazyValue<WinDiskReadOnlyState> mReadOnlyState;
};

}  // namespace vyr
