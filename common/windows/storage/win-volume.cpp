/*
 * Looks up Windows volumes and answers questions about their label, file system, mount points,
 * disk extents, capacity and cluster state. Free functions in the unnamed namespace do the
 * queries, through a volume manager for names and paths, or by opening the volume and sending it
 * control requests. The WinVolume constructor ties those functions to the volume's name, and the
 * static methods find names by enumeration, by mount point, from the Windows directory or from the
 * registry. Names are kept without a trailing backslash, while queries that need a root path use
 * the name with one added. Some failures are logged and replaced by an empty or zero value, others
 * are thrown with the volume or mount point in the message.
 */
#include "common/windows/storage/win-volume.h"

#include <array>
#include <set>

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/storage/win-storage-device.h"
#include "common/windows/win-exception.h"
#include "common/windows/win-reg-key.h"
#include "platform/devio-server.h"
#include "platform/little-endian.h"
#include "platform/volume-management.h"

namespace vyr {

namespace {

using platform::Win32Error;

constexpr std::uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x560000;
constexpr std::uint32_t IOCTL_VOLUME_IS_CLUSTERED = 0x560030;
constexpr std::uint32_t IOCTL_VOLUME_IS_CSV = 0x560060;
constexpr std::uint32_t FSCTL_IS_CSV_FILE = 0x90248;
constexpr std::uint32_t FSCTL_IS_FILE_ON_CSV_VOLUME = 0x9025C;
constexpr std::uint32_t kDiskGetLengthInfo = 0x7405C;  // IOCTL_DISK_GET_LENGTH_INFO

constexpr std::u16string_view kVolumePrefix = u"\\\\?\\Volume";
constexpr std::u16string_view kShadowPrefix = u"\\\\?\\GLOBALROOT\\Device\\";
// The reply starts with a 4-byte extent count, then 4 bytes of padding that align the 64-bit
// fields of the extents after it.
constexpr std::size_t kExtentsHead = 8;
constexpr std::size_t kExtentSize = 24;
// The most extents asked for; a volume that claims more is not believed.
constexpr std::uint32_t kMaxExtents = 4096;
// The mount-point list is asked again at most this many times when it keeps growing.
constexpr int kMountPointAttempts = 8;

// The position of a name is the numeric value of its WinFileSystemType, as both conversions below
// cast between the two. Adding or reordering entries must be matched in the enum.
const char* const kFileSystemNames[] = {"FAT", "FAT32", "NTFS",  "HPFS", "CDFS",
                                        "UDF", "NWFS",  "exFAT", "ReFS"};

// Builds a new manager on each call, so the functions here share no manager state.
platform::VolumeManager Volumes() {
    return platform::VolumeManager(platform::DefaultDeviceSocketPath());
}

std::string Narrow(std::u16string_view text) {
    return ToUtf8Lenient(text);
}

std::u16string StripTrailingBackslashes(std::u16string name) {
    while (!name.empty() && name.back() == u'\\') {
        name.pop_back();
    }
    return name;
}

// Returns the volume names without trailing backslashes, which is the form WinVolume expects
// because it appends its own for the root path.
std::vector<std::u16string> EnumerateVolumeNames() {
    const platform::VolumeManager volumes = Volumes();
    std::unique_ptr<platform::VolumeManager::Search> search;
    std::u16string name;
    std::vector<std::u16string> names;
    Win32Error error = volumes.FindFirstVolume(search, name);
    // Finding nothing at the first step is a normal outcome and gives an empty list, not an
    // exception.
    if (error == platform::ERROR_NO_MORE_FILES) {
        return names;
    }
    if (error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(error, "Failed to enumerate volumes");
    }
    for (;;) {
        // The name has to be stored before the next call, which reuses the same string for its
        // output.
        names.push_back(StripTrailingBackslashes(name));
        error = platform::VolumeManager::FindNextVolume(*search, name);
        if (error == platform::ERROR_NO_MORE_FILES) {
            return names;
        }
        if (error != platform::ERROR_SUCCESS) {
            VYR_THROW_WIN32(error, "Unable to continue volume enumeration");
        }
    }
}

// A failed query is logged and yields an empty string, so a caller cannot tell it apart from a
// volume that has no label.
std::u16string GetVolumeLabel(const std::u16string& root) {
    std::u16string label;
    std::u16string fileSystem;
    const Win32Error error = Volumes().GetVolumeInformation(root, label, fileSystem);
    if (error != platform::ERROR_SUCCESS) {
        GetLoggerFrontend().LogFormat(
            kLogInfo, "%1%",
            "[WinVolume] Unable to get volume label for volume: " + Narrow(root) +
                FormatWinError("", platform::HResultFromWin32(error)));
        return {};
    }
    return label;
}

// Unknown covers two cases: the query failed, which is logged, or it worked but the name is not in
// kFileSystemNames.
WinFileSystemType GetVolumeFileSystem(const std::u16string& root) {
    std::u16string label;
    std::u16string fileSystem;
    const Win32Error error = Volumes().GetVolumeInformation(root, label, fileSystem);
    if (error != platform::ERROR_SUCCESS) {
        GetLoggerFrontend().LogFormat(
            kLogInfo, "%1%",
            "[WinVolume] Unable to retrieve information about the file system for volume: " +
                Narrow(root) + FormatWinError("", platform::HResultFromWin32(error)));
        return WinFileSystemType::Unknown;
    }
    return WinFileSystemTypeFromName(ToUtf8(fileSystem));
}

// Names that don't start with the volume prefix, such as \\.\HarddiskVolume1\, give an empty list
// without a query. The prefix is 10 characters long, which is where the size limit comes from.
std::vector<std::u16string> GetVolumeMountPoints(const std::u16string& root) {
    if (root.size() < 10 || !std::u16string_view(root).starts_with(kVolumePrefix)) {
        return {};
    }
    const platform::VolumeManager volumes = Volumes();
    std::vector<char16_t> buffer(2048, u'\0');
    // The list can grow between two calls, so the size learned from one attempt may be too small
    // for the next. The loop therefore repeats with a larger buffer until the list fits or the
    // attempts run out.
    for (int attempt = 0;; ++attempt) {
        std::uint32_t returned = 0;
        const Win32Error error = volumes.GetVolumePathNamesForVolumeName(root, buffer, returned);
        if (error == platform::ERROR_SUCCESS) {
            if (returned == 0) {
                VYR_THROW("Invalid multi-string buffer size");
            }
            std::vector<std::u16string> points;
            std::size_t at = 0;
            // The reported length is capped at the buffer size so that the scan below cannot read
            // past the end.
            const std::size_t end = std::min<std::size_t>(returned, buffer.size());
            while (at < end && buffer[at] != u'\0') {
                std::size_t stop = at;
                while (stop < end && buffer[stop] != u'\0') {
                    ++stop;
                }
                points.emplace_back(buffer.begin() + at, buffer.begin() + stop);
                at = stop + 1;
            }
            return points;
        }
        // Another try makes sense only if the call asks for more room than it was given. Without
        // the size check, a reply that asks for no more than the current size would repeat the
        // same call to no effect. The eighth attempt throws instead of growing the buffer again.
        if (error != platform::ERROR_MORE_DATA || returned <= buffer.size() ||
            attempt + 1 == kMountPointAttempts) {
            VYR_THROW_WIN32(error,
                            "Failed to retrieve mount points for volume '" + Narrow(root) + "'");
        }
        buffer.assign(returned, u'\0');
    }
}

// An empty result means the volume could not be tied to physical disks, which is logged. Other
// failures are thrown, wrapped in an exception that names the volume.
std::vector<WinVolumeExtent> GetVolumeExtents(const std::u16string& name) {
    try {
        const WinHandle handle = OpenStorageDevice(name, "Failed to open volume ");
        // Room for one extent, 8 + 24 = 32 bytes, is enough for a volume that lies in one piece on
        // one disk. Larger ones take the second request below.
        std::vector<std::uint8_t> reply(kExtentsHead + kExtentSize);
        auto result = SendStorageControl(handle, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, reply);
        bool none = false;
        if (result.error == platform::ERROR_INVALID_FUNCTION) {
            none = true;
        } else if (result.error == platform::ERROR_MORE_DATA) {
            // Even when the reply does not fit, its head carries the full extent count, which sets
            // the size of the second request. The buffer starts zeroed, so a count that was never
            // written reads as 0 and is rejected.
            const std::uint32_t count = platform::LoadLe32(reply.data());
            if (count == 0 || count > kMaxExtents) {
                VYR_THROW_WIN32(result.error, "Failed to retrieve location of a volume '" +
                                                  Narrow(name) + "' on the physical disks");
            }
            // For 3 extents this gives 2 * 24 + 8 + 24 = 80 bytes. The count was checked to be at
            // least 1, so the subtraction cannot wrap, and the upper limit bounds the allocation.
            reply.assign((count - 1) * kExtentSize + kExtentsHead + kExtentSize, 0);
            result = SendStorageControl(handle, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, reply);
            // Any failure of the second request is treated as having no extents, whereas the first
            // request throws on errors other than the two handled above.
            none = result.error != platform::ERROR_SUCCESS;
        } else if (result.error != platform::ERROR_SUCCESS) {
            VYR_THROW_WIN32(result.error, "Failed to retrieve location of a volume '" +
                                              Narrow(name) + "' on the physical disks");
        }
        if (none) {
            GetLoggerFrontend().LogFormat(kLogInfo,
                                          "[WinVolume] Unable to retrieve disk numbers for volume "
                                          "'%1%'. Volume cannot be associated with physical disks",
                                          name);
            return {};
        }
        const std::uint32_t count = platform::LoadLe32(reply.data());
        // The count must be covered by the bytes really returned: 80 bytes allow (80 - 8) / 24 = 3
        // extents. The head size is tested first because the unsigned subtraction would otherwise
        // wrap to a huge number and let a bad count through.
        if (result.bytes < kExtentsHead || count > (result.bytes - kExtentsHead) / kExtentSize) {
            VYR_THROW_WIN32(platform::ERROR_INVALID_DATA,
                            "Failed to retrieve location of a volume '" + Narrow(name) +
                                "' on the physical disks");
        }
        std::vector<WinVolumeExtent> extents;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* e = reply.data() + kExtentsHead + i * kExtentSize;
            // The disk number takes bytes 0 to 3 of an extent and 4 to 7 are padding; the starting
            // offset follows at 8 and the length at 16.
            extents.push_back(
                {platform::LoadLe32(e), platform::LoadLe64(e + 8), platform::LoadLe64(e + 16)});
        }
        return extents;
    } catch (...) {
        VYR_THROW_NESTED("Failed to retrieve volume extents: " + Narrow(name));
    }
}

// Returns the size in bytes. Every exception, including a failure to open the volume, is logged
// and turned into 0, so 0 means the capacity is not known.
std::uint64_t GetVolumeCapacity(const std::u16string& name) {
    try {
        const WinHandle handle = OpenStorageDevice(name, "Failed to open volume ");
        std::array<std::uint8_t, 8> out{};
        const auto result = SendStorageControl(handle, kDiskGetLengthInfo, {}, out);
        if (result.error != platform::ERROR_SUCCESS) {
            VYR_THROW_WIN32(result.error, "Failed to send IOCTL_DISK_GET_LENGTH_INFO request");
        }
        // A short answer would leave some of the 8 bytes at zero and pass for a valid but wrong
        // size.
        if (result.bytes < out.size()) {
            VYR_THROW(
                "Failed to send IOCTL_DISK_GET_LENGTH_INFO request: output buffer is too small");
        }
        return platform::LoadLe64(out.data());
    } catch (...) {
        LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                     "Failed to obtain disk capacity " + Narrow(name));
        return 0;
    }
}

WinDosDevicePath GetVolumeDosDeviceName(const std::u16string& name) {
    std::u16string target;
    const std::u16string_view device =
        std::u16string_view(name).substr(std::min<std::size_t>(4, name.size()));
    const Win32Error error = Volumes().QueryDosDevice(device, target);
    if (error != platform::ERROR_SUCCESS) {
        VYR_THROW_WIN32(error, "Failed to query dos device name for volume '" + Narrow(name) + "'");
    }
    return WinDosDevicePath(target);
}

// A 4-byte answer of a volume control request: {error, word, bytes}.
struct WordAnswer {
    Win32Error error;
    std::uint32_t word;
    std::uint32_t bytes;
};

// Hands a failed request back in the answer instead of throwing, because callers read meaning into
// the error. The word stays 0 if the request writes nothing.
WordAnswer AskWord(const WinHandle& handle, std::uint32_t code) {
    std::array<std::uint8_t, 4> out{};
    const auto result = SendStorageControl(handle, code, {}, out);
    return {result.error, platform::LoadLe32(out.data()), result.bytes};
}

}  // namespace

// The match is exact and case-sensitive: "NTFS" gives the value 2, while "ntfs" gives Unknown.
WinFileSystemType WinFileSystemTypeFromName(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kFileSystemNames); ++i) {
        if (name == kFileSystemNames[i]) {
            return static_cast<WinFileSystemType>(i);
        }
    }
    return WinFileSystemType::Unknown;
}

const char* WinFileSystemTypeName(WinFileSystemType type) {
    const auto index = static_cast<std::size_t>(type);
    // The bounds check also catches Unknown and any value outside the table, including a negative
    // one, which becomes very large once cast to size_t.
    return index < std::size(kFileSystemNames) ? kFileSystemNames[index] : "Unknown";
}

// Expects a name without a trailing backslash, such as \\?\Volume{...}: 48 characters, less the 10
// of the prefix and 2 braces, leaves the 36 of the GUID. With a backslash at the end the closing
// brace stays in place, the length is wrong and the result is empty.
std::optional<Guid> ParseVolumeGuid(std::u16string_view name) {
    if (name.size() < 10 || !name.starts_with(kVolumePrefix)) {
        return std::nullopt;
    }
    std::u16string_view rest = name.substr(kVolumePrefix.size());
    if (rest.size() > 1) {
        if (rest.front() == u'{') {
            rest.remove_prefix(1);
        }
        if (!rest.empty() && rest.back() == u'}') {
            rest.remove_suffix(1);
        }
    }
    // The hyphenated text only: braces were taken off above, and anything else does not read.
    if (rest.size() != 36) {
        return std::nullopt;
    }
    // Text of the right length may still not be a GUID. That is reported as no value, the same as
    // for a name of another form.
    try {
        return Guid::Parse(ToUtf8(rest));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::uint32_t GetRootDriveType(std::u16string_view root) {
    return Volumes().GetDriveType(root);
}

// The functions given to the members capture this, so they are tied to the address of this object
// and would refer to the wrong one if it were copied or moved. mRootPath is built from mName,
// which must therefore be declared before it in the class.
WinVolume::WinVolume(std::u16string name)
    : mName(std::move(name)),
      mRootPath(mName + u"\\"),
      mGuid([this] { return ParseVolumeGuid(mName); }),
      mLabel([this] { return GetVolumeLabel(mRootPath); }),
      mFileSystem([this] { return GetVolumeFileSystem(mRootPath); }),
      mMountPoints([this] { return GetVolumeMountPoints(mRootPath); }),
      mExtents([this] { return GetVolumeExtents(mName); }),
      mCapacity([this] { return GetVolumeCapacity(mName); }),
      mDosDevicePath([this] { return GetVolumeDosDeviceName(mName); }) {
}

std::vector<std::unique_ptr<WinVolume>> WinVolume::EnumerateVolumes() {
    std::vector<std::unique_ptr<WinVolume>> volumes;
    std::set<std::u16string> paths;
    for (std::u16string& name : EnumerateVolumeNames()) {
        auto volume = std::make_unique<WinVolume>(std::move(name));
        // The device paths are collected so that the system volume can be looked for by device,
        // since its registry entry is a device path and not a volume name.
        paths.insert(volume->GetDosDevicePath().Path());
        volumes.push_back(std::move(volume));
    }
    const WinDosDevicePath system = GetSystemVolumeDosPath();
    // The system volume may be missing from the enumeration, in which case it is added under its
    // device name: \Device\HarddiskVolume1 becomes \\.\HarddiskVolume1. A volume named this way
    // has no GUID and an empty mount point list, because its name lacks the volume prefix.
    if (paths.count(system.Path()) == 0) {
        volumes.push_back(std::make_unique<WinVolume>(u"\\\\.\\" + system.LastElement()));
    }
    return volumes;
}

std::unique_ptr<WinVolume> WinVolume::GetVolumeFromMountPoint(const std::u16string& mountPoint) {
    try {
        std::u16string point = mountPoint;
        if (point.empty() || point.back() != u'\\') {
            point.push_back(u'\\');
        }
        std::u16string name;
        const Win32Error error = Volumes().GetVolumeNameForVolumeMountPoint(point, name);
        if (error != platform::ERROR_SUCCESS) {
            VYR_THROW_WIN32(error, "Failed to retrieve volume name for mount point '" +
                                       Narrow(mountPoint) + "'");
        }
        // The name comes back with a trailing backslash, which is dropped because the constructor
        // adds one for the root path.
        if (!name.empty() && name.back() == u'\\') {
            name.pop_back();
        }
        return std::make_unique<WinVolume>(std::move(name));
    } catch (...) {
        VYR_THROW_NESTED("Failed to retrieve volume information. Mount point: '" +
                         Narrow(mountPoint) + "'");
    }
}

// Finds the volume that holds the Windows directory, in two steps: from a directory such as
// C:\Windows to its mount point C:\, and from there to the volume name. It can differ from the
// system volume, which GetSystemVolumeDosPath reads from the registry.
std::unique_ptr<WinVolume> WinVolume::GetBootVolume() {
    try {
        std::u16string directory;
        Win32Error error = platform::VolumeManager::GetWindowsDirectory(directory);
        if (error != platform::ERROR_SUCCESS || directory.empty()) {
            // An empty directory with a success code is also a failure, and it gets an error code
            // of its own so that the exception does not report success.
            VYR_THROW_WIN32(
                error != platform::ERROR_SUCCESS ? error : platform::ERROR_FILE_NOT_FOUND,
                "Failed to retrieve the path of the Windows directory");
        }
        std::u16string root;
        error = Volumes().GetVolumePathName(directory, root);
        if (error != platform::ERROR_SUCCESS) {
            VYR_THROW_WIN32(error,
                            "Failed to retrieve volume path for path '" + Narrow(directory) + "'");
        }
        return GetVolumeFromMountPoint(root);
    } catch (...) {
        VYR_THROW_NESTED("Failed to retrieve system volume information");
    }
}

WinDosDevicePath WinVolume::GetSystemVolumeDosPath() {
    try {
        const auto key =
            win_reg_key_t::OpenKey(RegRootKey::LocalMachine, u"SYSTEM\\Setup", KEY_READ);
        return WinDosDevicePath(key->QueryWstr(u"SystemPartition"));
    } catch (...) {
        VYR_THROW_NESTED("Failed to retrieve system volume DOS device path");
    }
}

// Decides by the mount points, not by the volume's own name: one that starts with the GLOBALROOT
// device prefix, which is 22 characters long, is enough.
bool WinVolume::IsShadow() const {
    try {
        for (const std::u16string& point : GetMountPoints()) {
            if (point.size() > 21 && std::u16string_view(point).starts_with(kShadowPrefix)) {
                return true;
            }
        }
        return false;
    } catch (...) {
        VYR_THROW_NESTED("Failed to determine if '" + Narrow(mName) + "' is a shadow copy volume");
    }
}

bool WinVolume::IsClusterSharedVolume() const {
    try {
        const WinHandle handle = OpenStorageDevice(mName, "Failed to open volume ");
        const WordAnswer csv = AskWord(handle, IOCTL_VOLUME_IS_CSV);
        // If this request works, its answer is final, even when it is no. The two requests below
        // are tried only when it fails, and for them success alone counts as yes, whatever word
        // they return.
        if (csv.error == platform::ERROR_SUCCESS) {
            return csv.bytes != 0 && csv.word != 0;
        }
        if (AskWord(handle, FSCTL_IS_CSV_FILE).error == platform::ERROR_SUCCESS) {
            return true;
        }
        return AskWord(handle, FSCTL_IS_FILE_ON_CSV_VOLUME).error == platform::ERROR_SUCCESS;
    } catch (...) {
        VYR_THROW_NESTED("Failed to determine if '" + Narrow(mName) + "' is a CSV volume");
    }
}

bool WinVolume::IsClustered() const {
    try {
        const WinHandle handle = OpenStorageDevice(mName, "Failed to open volume ");
        const WordAnswer clustered = AskWord(handle, IOCTL_VOLUME_IS_CLUSTERED);
        return clustered.error == platform::ERROR_SUCCESS && clustered.word == 0;
    } catch (...) {
        VYR_THROW_NESTED("Failed to determine if '" + Narrow(mName) + "' is a clustered volume");
    }
}

}  // namespace vyr
