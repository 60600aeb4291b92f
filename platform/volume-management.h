#pragma once
// In place of the system's volume-management calls: the filter host answers on
// "\\.\VyrVolumeManager" one request listing the machine's volumes (name, device name, label, file
// system, mount points, drive type), and the calls below answer from a fresh list each time, with
// the results and the text shapes of the Win32 calls they stand for. With no host running there is
// no volume. The Windows directory and the system partition are read from the registry, where the
// filter host publishes them when it starts:
//   SOFTWARE\Microsoft\Windows NT\CurrentVersion: SystemRoot (REG_SZ, "C:\Windows");
//   SYSTEM\Setup: SystemPartition (REG_SZ, "\Device\HarddiskVolume1").
// Names, mount points and paths are compared without regard to ASCII case.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/win-error.h"

namespace vyr::platform {

inline constexpr std::u16string_view kVolumeManagerDevicePath = u"\\\\.\\VyrVolumeManager";
// Device type FILE_DEVICE_UNKNOWN, function 0x903, METHOD_BUFFERED, FILE_READ_ACCESS.
constexpr uint32_t kIoctlVolumeManagerList = (0x22u << 16) | (1u << 14) | (0x903u << 2);
constexpr uint32_t kVolumeManagerReplyCapacity = 4u << 20;
constexpr size_t kMaxVolumeTextUnits = 32767;

inline constexpr uint32_t DRIVE_FIXED = 3;
inline constexpr uint32_t DRIVE_NO_ROOT_DIR = 1;

inline constexpr const char16_t* kSetupKey = u"SYSTEM\\Setup";

struct VolumeEntry {
    std::u16string volumeName;  // "\\?\Volume{GUID}\"
    std::u16string deviceName;  // "\Device\HarddiskVolumeN"
    std::u16string label;
    std::u16string fileSystem;
    std::vector<std::u16string> mountPoints;  // "C:\", "C:\mnt\data\"
    uint32_t driveType = DRIVE_FIXED;

    friend bool operator==(const VolumeEntry&, const VolumeEntry&) = default;
};

bool IsVolumeManagerDevicePath(std::u16string_view path);

// REQUIRES: texts at most kMaxVolumeTextUnits.
std::vector<uint8_t> EncodeVolumeList(std::span<const VolumeEntry> entries);
// False (with detail, out unchanged) when the bytes are not exactly a well-formed list.
bool DecodeVolumeList(std::span<const uint8_t> bytes, std::vector<VolumeEntry>& out,
                      std::string& detail);

// Writes the two registry values (the filter host does this at start-up); an empty text removes
// its value, one published by an earlier start included. Returns the first failing status.
NtStatus PublishSystemVolumes(const RegistryKey& machine, std::u16string_view systemPartition,
                              std::u16string_view systemRoot);

// The volume list from the host at socket_path: ERROR_SUCCESS with an empty list when no host
// runs; ERROR_INVALID_DATA for a malformed reply.
Win32Error ListVolumes(const std::filesystem::path& socket_path, std::vector<VolumeEntry>& out);

class VolumeManager {
public:
    explicit VolumeManager(std::filesystem::path socketPath);

    // FindFirstVolumeW / FindNextVolumeW over one list taken at the first call:
    // ERROR_NO_MORE_FILES past the end.
    struct Search {
        std::vector<VolumeEntry> volumes;
        size_t next = 0;
    };
    Win32Error FindFirstVolume(std::unique_ptr<Search>& search, std::u16string& name) const;
    static Win32Error FindNextVolume(Search& search, std::u16string& name);

    // GetVolumeInformationW of a volume root ("\\?\Volume{GUID}\" or a mount point):
    // ERROR_FILE_NOT_FOUND for an unknown root.
    Win32Error GetVolumeInformation(std::u16string_view root, std::u16string& label,
                                    std::u16string& fileSystem) const;
    // GetVolumePathNamesForVolumeNameW: the mount points as a multi-string (each with its NUL,
    // then one more NUL) into `buffer`; `returned` is the length in characters it takes.
    // ERROR_MORE_DATA when the buffer is shorter; ERROR_FILE_NOT_FOUND for an unknown volume.
    Win32Error GetVolumePathNamesForVolumeName(std::u16string_view volumeName,
                                               std::span<char16_t> buffer,
                                               uint32_t& returned) const;
    // GetVolumeNameForVolumeMountPointW: the volume name, with its trailing backslash, of the
    // volume mounted at the point (which must end with a backslash).
    Win32Error GetVolumeNameForVolumeMountPoint(std::u16string_view mountPoint,
                                                std::u16string& name) const;
    // GetVolumePathNameW: the longest mount point that the path lies under.
    Win32Error GetVolumePathName(std::u16string_view path, std::u16string& root) const;
    // QueryDosDeviceW of "Volume{GUID}" (or a drive letter "C:"): the device name.
    Win32Error QueryDosDevice(std::u16string_view name, std::u16string& target) const;
    // GetDriveTypeW: DRIVE_NO_ROOT_DIR for an unknown root.
    uint32_t GetDriveType(std::u16string_view root) const;
    // GetWindowsDirectoryW from the registry; the registry's error when it is not published.
    static Win32Error GetWindowsDirectory(std::u16string& directory);

private:
    std::vector<VolumeEntry> Volumes() const;

    std::filesystem::path mSocketPath;
};

}  // namespace vyr::platform
