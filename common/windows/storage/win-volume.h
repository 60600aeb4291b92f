#pragma once
// One volume by name ("\\?\Volume{GUID}" without trailing backslash, or "\\.\" and a device name),
// with its properties read once on first use. Every request is a query; a volume handle is opened
// only inside the operations that need one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guid.h"
#include "common/windows/storage/lazy-value.h"
#include "common/windows/storage/win-dos-device-path.h"

namespace vyr {

struct WinVolumeExtent {
    std::uint32_t diskNumber = 0;
    std::uint64_t startingOffset = 0;
    std::uint64_t extentLength = 0;

    friend bool operator==(const WinVolumeExtent&, const WinVolumeExtent&) = default;
};

enum class WinFileSystemType : std::uint32_t {
    FAT = 0,
    FAT32 = 1,
    NTFS = 2,
    HPFS = 3,
    CDFS = 4,
    UDF = 5,
    NWFS = 6,
    exFAT = 7,
    ReFS = 8,
    Unknown = 9,
};
// Exact, case-sensitive names; Unknown for any other.
WinFileSystemType WinFileSystemTypeFromName(std::string_view name);
// The name of a table row; "Unknown" for a value the table lacks.
const char* WinFileSystemTypeName(WinFileSystemType type);

// The GUID of a "\\?\Volume{GUID}" name; nothing for any other name or a GUID that does not read.
std::optional<Guid> ParseVolumeGuid(std::u16string_view name);

// GetDriveTypeW of a root path.
std::uint32_t GetRootDriveType(std::u16string_view root);

class WinVolume {
public:
    // Does no system call.
    explicit WinVolume(std::u16string name);
    WinVolume(const WinVolume&) = delete;
    WinVolume& operator=(const WinVolume&) = delete;

    // Every volume the system lists, then the system partition when it is not among them. Throws
    // WinException "Failed to enumerate volumes" / "Unable to continue volume enumeration".
    static std::vector<std::unique_ptr<WinVolume>> EnumerateVolumes();
    // The volume mounted at a drive root or folder mount point.
    static std::unique_ptr<WinVolume> GetVolumeFromMountPoint(const std::u16string& mountPoint);
    // The volume that holds the Windows directory.
    static std::unique_ptr<WinVolume> GetBootVolume();
    // The system partition's device path, from the registry.
    static WinDosDevicePath GetSystemVolumeDosPath();

    const std::u16string& GetName() const { return mName; }
    const std::u16string& GetRootPath() const { return mRootPath; }
    const std::optional<Guid>& GetGuid() const { return mGuid.Get(); }
    // Empty (after an INFO record) when it cannot be read.
    const std::u16string& GetLabel() const { return mLabel.Get(); }
    // Unknown (after an INFO record) when it cannot be read.
    WinFileSystemType GetFileSystemType() const { return mFileSystem.Get(); }
    const std::vector<std::u16string>& GetMountPoints() const { return mMountPoints.Get(); }
    const std::vector<WinVolumeExtent>& GetExtents() const { return mExtents.Get(); }
    // 0 (after ERROR records) when it cannot be read.
    std::uint64_t GetCapacity() const { return mCapacity.Get(); }
    const WinDosDevicePath& GetDosDevicePath() const { return mDosDevicePath.Get(); }

    bool IsShadow() const;
    bool IsClusterSharedVolume() const;
    bool IsClustered() const;

private:
    std::u16string mName;
    std::u16string mRootPath;
    LazyValue<std::optional<Guid>> mGuid;
    LazyValue<std::u16string> mLabel;
    LazyValue<WinFileSystemType> mFileSystem;
    LazyValue<std::vector<std::u16string>> mMountPoints;
    LazyValue<std::vector<WinVolumeExtent>> mExtents;
    LazyValue<std::uint64_t> mCapacity;
    LazyValue<WinDosDevicePath> mDosDevicePath;
};

}  // namespace vyr
