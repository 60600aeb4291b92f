/*
 * Answers Windows-style volume queries from a list supplied by the volume manager device, and
 * keeps two system facts in the registry. ListVolumes fetches the encoded list over a device
 * handle and decodes it; most queries then fetch a fresh list and search it by volume name, device
 * name or mount point, ignoring ASCII case. A volume enumeration instead keeps the list it started
 * with. The Windows directory does not come from the device at all: PublishSystemVolumes writes it
 * to the registry and GetWindowsDirectory reads it back.
 */
#include "platform/volume-management.h"

#include "platform/counted-text.h"
#include "platform/devio-client.h"
#include "platform/little-endian.h"
#include "platform/os-version-record.h"

namespace vyr::platform {

namespace {

bool StartsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() &&
           EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// "C:" becomes "C:\", and text that already ends in a backslash is unchanged.
std::u16string WithBackslash(std::u16string_view text) {
    std::u16string out(text);
    if (out.empty() || out.back() != u'\\') {
        out.push_back(u'\\');
    }
    return out;
}

// "\\.\HarddiskVolumeN\" for a volume whose device is "\Device\HarddiskVolumeN".
std::u16string DeviceRoot(const VolumeEntry& volume) {
    // A device name without a backslash is used whole.
    const size_t slash = volume.deviceName.rfind(u'\\');
    return u"\\\\.\\" + volume.deviceName.substr(slash == std::u16string::npos ? 0 : slash + 1) +
           u"\\";
}

// Accepts a root in three forms: volume name, DeviceRoot form or mount point. The whole text must
// match, so "C:" does not find a volume mounted at "C:\". The result points into volumes, which
// must outlive it, and is null when nothing matches.
const VolumeEntry* FindByRoot(const std::vector<VolumeEntry>& volumes, std::u16string_view root) {
    for (const VolumeEntry& volume : volumes) {
        if (EqualsIgnoringAsciiCase(volume.volumeName, root) ||
            EqualsIgnoringAsciiCase(DeviceRoot(volume), root)) {
            return &volume;
        }
        for (const std::u16string& mount : volume.mountPoints) {
            if (EqualsIgnoringAsciiCase(mount, root)) {
                return &volume;
            }
        }
    }
    return nullptr;
}

NtStatus SetText(const RegistryKey& machine, const char16_t* path, std::u16string_view name,
                 std::u16string_view text) {
    RegistryKey key;
    NtStatus status = machine.CreateSubkey(path, key);
    if (NtSuccess(status)) {
        std::u16string value(text);
        // The value is stored with its terminating NUL, as REG_SZ data normally is: "C:\Windows"
        // takes 11 units. GetWindowsDirectory cuts it off again.
        value.push_back(u'\0');
        status = key.SetValue(name, REG_SZ, Utf16LeBytes(value));
    }
    return status;
}

// An empty text removes the value, so that a fact of an earlier start does not outlive it.
NtStatus SetOrRemoveText(const RegistryKey& machine, const char16_t* path, std::u16string_view name,
                         std::u16string_view text) {
    if (!text.empty()) {
        return SetText(machine, path, name, text);
    }
    // Opens the key instead of creating it, so removing a value does not leave a new empty key
    // behind.
    RegistryKey key;
    NtStatus status = machine.OpenSubkey(path, key);
    if (NtSuccess(status)) {
        status = key.DeleteValue(name);
    }
    // A missing key and a missing value both mean there is nothing to remove, which is the wanted
    // state.
    return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status;
}

}  // namespace

bool IsVolumeManagerDevicePath(std::u16string_view path) {
    return EqualsIgnoringAsciiCase(path, kVolumeManagerDevicePath);
}

// Writes the fields in the order DecodeVolumeList reads them, so the two must change together.
// Nothing is checked here; a volume with an empty name is encoded and then refused by the decoder.
std::vector<uint8_t> EncodeVolumeList(std::span<const VolumeEntry> entries) {
    std::vector<uint8_t> out;
    AppendLe32(out, static_cast<uint32_t>(entries.size()));
    for (const VolumeEntry& entry : entries) {
        AppendLe32(out, entry.driveType);
        AppendCountedText(out, entry.volumeName);
        AppendCountedText(out, entry.deviceName);
        AppendCountedText(out, entry.label);
        AppendCountedText(out, entry.fileSystem);
        AppendLe32(out, static_cast<uint32_t>(entry.mountPoints.size()));
        for (const std::u16string& mount : entry.mountPoints) {
            AppendCountedText(out, mount);
        }
    }
    return out;
}

// Fills a local list and moves it to out only at the end, so out is unchanged on failure and
// detail tells what was wrong.
bool DecodeVolumeList(std::span<const uint8_t> bytes, std::vector<VolumeEntry>& out,
                      std::string& detail) {
    if (bytes.size() < 4) {
        detail = "truncated before the volume count";
        return false;
    }
    const uint32_t count = LoadLe32(bytes.data());
    std::span<const uint8_t> rest = bytes.subspan(4);
    // Every volume takes at least its drive type, four lengths and a mount point count.
    if (count > rest.size() / 24) {
        detail = "volume count " + std::to_string(count) + " cannot fit " +
                 std::to_string(rest.size()) + " bytes";
        return false;
    }
    // The check above bounds this allocation by the size of the input: 100 bytes after the count
    // allow at most 4 volumes.
    std::vector<VolumeEntry> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
        VolumeEntry& entry = entries[i];
        const std::string where = "volume " + std::to_string(i) + ": ";
        // Earlier volumes may have used more than their 24-byte minimum, so the remaining size is
        // checked again.
        if (rest.size() < 4) {
            detail = where + "truncated before its drive type";
            return false;
        }
        entry.driveType = LoadLe32(rest.data());
        rest = rest.subspan(4);
        // Each call consumes its text from rest, so the order is part of the format. The chain
        // stops at the first failure, whose detail then gets the volume's number in front.
        if (!TakeCountedText(rest, entry.volumeName, detail, "name", kMaxVolumeTextUnits) ||
            !TakeCountedText(rest, entry.deviceName, detail, "device", kMaxVolumeTextUnits) ||
            !TakeCountedText(rest, entry.label, detail, "label", kMaxVolumeTextUnits) ||
            !TakeCountedText(rest, entry.fileSystem, detail, "file system", kMaxVolumeTextUnits)) {
            detail = where + detail;
            return false;
        }
        // Queries match on these two names and DeviceRoot is built from the second, so neither may
        // be empty. Label and file system may be.
        if (entry.volumeName.empty() || entry.deviceName.empty()) {
            detail = where + "empty name";
            return false;
        }
        if (rest.size() < 4) {
            detail = where + "truncated before its mount point count";
            return false;
        }
        const uint32_t mounts = LoadLe32(rest.data());
        rest = rest.subspan(4);
        // Each mount point takes at least its 4-byte length, so 10 remaining bytes allow 2 at
        // most. This bounds the resize below.
        if (mounts > rest.size() / 4) {
            detail = where + "mount point count " + std::to_string(mounts) + " cannot fit";
            return false;
        }
        entry.mountPoints.resize(mounts);
        for (std::u16string& mount : entry.mountPoints) {
            if (!TakeCountedText(rest, mount, detail, "mount point", kMaxVolumeTextUnits)) {
                detail = where + detail;
                return false;
            }
        }
    }
    if (!rest.empty()) {
        detail = std::to_string(rest.size()) + " bytes after the last volume";
        return false;
    }
    out = std::move(entries);
    return true;
}

// Writes or removes the two values one after the other. If the first step fails, SystemRoot is not
// touched; if the second fails, the change to SystemPartition stays.
NtStatus PublishSystemVolumes(const RegistryKey& machine, std::u16string_view systemPartition,
                              std::u16string_view systemRoot) {
    NtStatus status = SetOrRemoveText(machine, kSetupKey, u"SystemPartition", systemPartition);
    if (NtSuccess(status)) {
        status = SetOrRemoveText(machine, kCurrentVersionKey, u"SystemRoot", systemRoot);
    }
    return status;
}

// A missing device server counts as success with an empty list. Other failures return an error and
// leave out unchanged.
Win32Error ListVolumes(const std::filesystem::path& socket_path, std::vector<VolumeEntry>& out) {
    std::unique_ptr<DeviceHandle> handle;
    const NtStatus opened =
        DeviceHandle::Open(socket_path, kVolumeManagerDevicePath, 0x80000000, 0x3, handle);
    if (opened == STATUS_OBJECT_NAME_NOT_FOUND) {
        out.clear();  // no host: no volume
        return ERROR_SUCCESS;
    }
    if (!NtSuccess(opened)) {
        return DeviceStatusToWin32(opened);
    }
    std::vector<uint8_t> reply(kVolumeManagerReplyCapacity);
    const DeviceIoResult result = handle->Control(kIoctlVolumeManagerList, {}, reply);
    // An overflow means the list did not fit the reply buffer. It is reported as a buffer that is
    // too small, so a cut-off list is never decoded.
    if (!NtSuccess(result.status) || result.status == STATUS_BUFFER_OVERFLOW) {
        return DeviceStatusToWin32(result.status == STATUS_BUFFER_OVERFLOW ? STATUS_BUFFER_TOO_SMALL
                                                                           : result.status);
    }
    // Without this the decoder would take the unused end of the buffer for bytes after the last
    // volume and refuse the list.
    reply.resize(result.bytes);
    std::string detail;
    return DecodeVolumeList(reply, out, detail) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

VolumeManager::VolumeManager(std::filesystem::path socketPath)
    : mSocketPath(std::move(socketPath)) {
}

// Asks the device on every call. A failure yields an empty list, so queries built on this report
// "not found" and not the underlying error.
std::vector<VolumeEntry> VolumeManager::Volumes() const {
    std::vector<VolumeEntry> volumes;
    if (ListVolumes(mSocketPath, volumes) != ERROR_SUCCESS) {
        volumes.clear();
    }
    return volumes;
}

// Calls ListVolumes directly, unlike the queries built on Volumes, so that device errors reach the
// caller. The search is created only when there is at least one volume, and it owns its list:
// later changes on the host do not affect it.
Win32Error VolumeManager::FindFirstVolume(std::unique_ptr<Search>& search,
                                          std::u16string& name) const {
    std::vector<VolumeEntry> volumes;
    const Win32Error error = ListVolumes(mSocketPath, volumes);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (volumes.empty()) {
        return ERROR_NO_MORE_FILES;
    }
    search = std::make_unique<Search>();
    search->volumes = std::move(volumes);
    return FindNextVolume(*search, name);
}

// After the last volume, further calls keep returning ERROR_NO_MORE_FILES and leave name alone.
Win32Error VolumeManager::FindNextVolume(Search& search, std::u16string& name) {
    if (search.next >= search.volumes.size()) {
        return ERROR_NO_MORE_FILES;
    }
    name = search.volumes[search.next++].volumeName;
    return ERROR_SUCCESS;
}

Win32Error VolumeManager::GetVolumeInformation(std::u16string_view root, std::u16string& label,
                                               std::u16string& fileSystem) const {
    const auto volumes = Volumes();
    const VolumeEntry* volume = FindByRoot(volumes, root);
    if (volume == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    label = volume->label;
    fileSystem = volume->fileSystem;
    return ERROR_SUCCESS;
}

Win32Error VolumeManager::GetVolumePathNamesForVolumeName(std::u16string_view volumeName,
                                                          std::span<char16_t> buffer,
                                                          uint32_t& returned) const {
    const auto volumes = Volumes();
    const VolumeEntry* volume = nullptr;
    for (const VolumeEntry& v : volumes) {
        if (EqualsIgnoringAsciiCase(v.volumeName, volumeName)) {
            volume = &v;
        }
    }
    if (volume == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    // Builds a list of NUL-terminated texts closed by one more NUL. "C:\" and "E:\mnt\" give 4 + 8
    // + 1 = 13 units; a volume without mount points gives a single NUL.
    std::u16string multi;
    for (const std::u16string& mount : volume->mountPoints) {
        multi += mount;
        multi.push_back(u'\0');
    }
    multi.push_back(u'\0');
    // Set before the size check, so a caller that gets ERROR_MORE_DATA knows how many UTF-16 units
    // to provide, NULs included. The buffer is not written in that case.
    returned = static_cast<uint32_t>(multi.size());
    if (buffer.size() < multi.size()) {
        return ERROR_MORE_DATA;
    }
    std::copy(multi.begin(), multi.end(), buffer.begin());
    return ERROR_SUCCESS;
}

// Also accepts a volume's own name. The result is spelled as in the list, whatever case the caller
// used.
Win32Error VolumeManager::GetVolumeNameForVolumeMountPoint(std::u16string_view mountPoint,
                                                           std::u16string& name) const {
    if (mountPoint.empty() || mountPoint.back() != u'\\') {
        return ERROR_INVALID_PARAMETER;
    }
    const auto volumes = Volumes();
    for (const VolumeEntry& volume : volumes) {
        for (const std::u16string& mount : volume.mountPoints) {
            if (EqualsIgnoringAsciiCase(mount, mountPoint)) {
                name = volume.volumeName;
                return ERROR_SUCCESS;
            }
        }
        if (EqualsIgnoringAsciiCase(volume.volumeName, mountPoint)) {
            name = volume.volumeName;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// Finds the longest mount point that path starts with. For "E:\mnt\data" with mounts "E:\" and
// "E:\mnt\", the second wins. The added backslash lets "E:\mnt" match its own mount point, while
// "E:\mnt2" does not match it.
Win32Error VolumeManager::GetVolumePathName(std::u16string_view path, std::u16string& root) const {
    const std::u16string full = WithBackslash(path);
    const auto volumes = Volumes();
    const std::u16string* best = nullptr;
    for (const VolumeEntry& volume : volumes) {
        for (const std::u16string& mount : volume.mountPoints) {
            if (StartsWithIgnoringCase(full, mount) &&
                (best == nullptr || mount.size() > best->size())) {
                best = &mount;
            }
        }
    }
    if (best == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    root = *best;
    return ERROR_SUCCESS;
}

// Takes names without prefix or final backslash: the volume's GUID name, the last element of its
// device name, or a drive such as "C:". The first volume that matches supplies the target.
Win32Error VolumeManager::QueryDosDevice(std::u16string_view name, std::u16string& target) const {
    const auto volumes = Volumes();
    for (const VolumeEntry& volume : volumes) {
        std::u16string_view guidName = volume.volumeName;
        if (StartsWithIgnoringCase(guidName, u"\\\\?\\")) {
            guidName.remove_prefix(4);
        }
        if (!guidName.empty() && guidName.back() == u'\\') {
            guidName.remove_suffix(1);
        }
        // Kept in a variable because deviceElement is a view into it.
        const std::u16string deviceRoot = DeviceRoot(volume);
        // Drops the 4-unit prefix and the final backslash: "\\.\HarddiskVolume3\" has 20 units and
        // leaves the 15 of "HarddiskVolume3". DeviceRoot adds those 5 units itself, so the
        // subtraction cannot wrap.
        const std::u16string_view deviceElement =
            std::u16string_view(deviceRoot).substr(4, deviceRoot.size() - 5);
        bool match =
            EqualsIgnoringAsciiCase(guidName, name) || EqualsIgnoringAsciiCase(deviceElement, name);
        for (const std::u16string& mount : volume.mountPoints) {
            // Only a three-unit mount point such as "C:\" is a drive root; a folder mount like
            // "E:\mnt\" has no drive name of its own to compare.
            match =
                match || (mount.size() == 3 &&
                          EqualsIgnoringAsciiCase(std::u16string_view(mount).substr(0, 2), name));
        }
        if (match) {
            target = volume.deviceName;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// An unknown root and a list that could not be fetched both give DRIVE_NO_ROOT_DIR.
uint32_t VolumeManager::GetDriveType(std::u16string_view root) const {
    const auto volumes = Volumes();
    const VolumeEntry* volume = FindByRoot(volumes, root);
    return volume == nullptr ? DRIVE_NO_ROOT_DIR : volume->driveType;
}

// Needs no device server, only the value left by PublishSystemVolumes. Each step runs only if the
// one before succeeded, and directory is set only on success.
Win32Error VolumeManager::GetWindowsDirectory(std::u16string& directory) {
    RegistryKey machine;
    RegistryKey key;
    NtStatus status = RegistryKey::OpenMachine(machine);
    if (NtSuccess(status)) {
        status = machine.OpenSubkey(kCurrentVersionKey, key);
    }
    RegistryValue value;
    if (NtSuccess(status)) {
        status = key.QueryValue(u"SystemRoot", value);
    }
    if (!NtSuccess(status)) {
        return NtStatusToWin32(status);
    }
    // An odd byte count cannot be whole UTF-16 units.
    if (value.type != REG_SZ || value.data.size() % 2 != 0) {
        return ERROR_INVALID_DATA;
    }
    std::u16string text = FromUtf16Le(value.data);
    // Cuts at the first NUL, which removes the terminator; a value stored without one is taken
    // whole.
    if (const size_t nul = text.find(u'\0'); nul != std::u16string::npos) {
        text.resize(nul);
    }
    directory = text;
    return ERROR_SUCCESS;
}

}  // namespace vyr::platform
