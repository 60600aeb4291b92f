/*
 * Turns device paths into file objects that answer control requests and raw reads for disks and
 * volumes, and that list device interfaces. StorageDevices::Open tries the known path forms in
 * turn, looks a numbered or GUID-named device up in the machine model and then in the extension,
 * and returns a file bound to what it found. Disk files answer from the model directly, while
 * volume files pass each request to the handler that was set when they were opened. The files keep
 * references and pointers, not copies, so the machine, the extension, the request handler and the
 * StorageDevices object must outlive them.
 */
#include "host/storage-devices.h"

#include <algorithm>
#include <optional>
#include <string>

#include "host/volume-manager-file.h"
#include "platform/device-setup.h"
#include "platform/utf16.h"
#include "platform/volume-management.h"

namespace vyr::host {

namespace {

using platform::DeviceReply;
using platform::NtStatus;

// The model's own answers.
class ModelVolumeRequests final : public IVolumeRequests {
public:
    DeviceReply Control(const VolumeModel& volume, uint32_t code, std::span<const uint8_t> input,
                        uint32_t capacity) override {
        return AnswerVolumeControl(volume, code, input, capacity);
    }
    DeviceReply Read(const VolumeModel& volume, uint64_t offset, uint32_t length) override {
        // The volume's place on its disk goes in beside the caller's offset, so the request itself
        // stays in the volume's terms. volume.disk must not be null.
        return ReadSectors(*volume.disk, volume.offset, volume.length, offset, length);
    }
};

// Keeps no state, so one instance can serve all StorageDevices objects and several connection
// threads at once.
ModelVolumeRequests modelAnswers;

class VolumeFile : public platform::IDeviceFile {
public:
    VolumeFile(const VolumeModel& volume, IVolumeRequests& requests)
        : volume_(volume), requests_(requests) {}

    DeviceReply Control(uint32_t code, std::span<const uint8_t> input, uint32_t capacity,
                        std::vector<platform::UniqueFd>) override {
        return requests_.Control(volume_, code, input, capacity);
    }

    DeviceReply Read(uint64_t offset, uint32_t length) override {
        return requests_.Read(volume_, offset, length);
    }

private:
    const VolumeModel& volume_;
    // Bound at open: a later SetVolumeRequests changes the handler for newly opened files, not for
    // this one.
    IVolumeRequests& requests_;
};

class DiskDeviceFile : public platform::IDeviceFile {
public:
    explicit DiskDeviceFile(const DiskModel& disk) : disk_(disk) {}

    DeviceReply Control(uint32_t code, std::span<const uint8_t> input, uint32_t capacity,
                        std::vector<platform::UniqueFd>) override {
        return AnswerDiskControl(disk_, code, input, capacity);
    }

    DeviceReply Read(uint64_t offset, uint32_t length) override {
        // A disk is read as one range that starts at 0 and spans the whole backing file.
        return ReadSectors(*disk_.file, 0, disk_.file->Size(), offset, length);
    }

private:
    const DiskModel& disk_;
};

}  // namespace

// The pointers refer to elements of machine.volumes, so they hold only while that vector is not
// resized or destroyed. The order matters to callers that stop at the first match: the model's
// volumes come before the extension's.
std::vector<const VolumeModel*> AllVolumes(const Machine& machine,
                                           const IMachineExtension* extension) {
    std::vector<const VolumeModel*> volumes;
    for (const VolumeModel& volume : machine.volumes) {
        volumes.push_back(&volume);
    }
    if (extension != nullptr) {
        // Volumes() returns a new vector on each call, so it is kept in a local; begin() and end()
        // must come from the same one.
        const auto more = extension->Volumes();
        volumes.insert(volumes.end(), more.begin(), more.end());
    }
    return volumes;
}

namespace {

// The device installer's list of the machine's present disk and volume interfaces.
class DeviceSetupFile : public platform::IDeviceFile {
public:
    DeviceSetupFile(const Machine& machine, const IMachineExtension* extension,
                    const StorageDevices::InterfaceLister& interfaces)
        : machine_(machine), extension_(extension), interfaces_(interfaces) {}

    DeviceReply Control(uint32_t code, std::span<const uint8_t> input, uint32_t capacity,
                        std::vector<platform::UniqueFd>) override {
        DeviceReply reply;
        if (code != platform::kIoctlDeviceSetupList) {
            reply.status = platform::STATUS_INVALID_DEVICE_REQUEST;
            return reply;
        }
        // LoadEventGuid gets a bare pointer without a length, so the input must be exactly the 16
        // bytes of one GUID before it is read.
        if (input.size() != 16) {
            reply.status = platform::STATUS_INVALID_PARAMETER;
            return reply;
        }
        const platform::EventGuid interfaceClass = platform::LoadEventGuid(input.data());
        std::vector<platform::DeviceInterfaceEntry> entries;
        if (interfaceClass == platform::kDiskInterfaceClass) {
            std::vector<const DiskModel*> disks;
            for (const DiskModel& disk : machine_.disks) {
                disks.push_back(&disk);
            }
            if (extension_ != nullptr) {
                const auto more = extension_->Disks();
                disks.insert(disks.end(), more.begin(), more.end());
            }
            for (const DiskModel* disk : disks) {
                platform::DeviceInterfaceEntry entry;
                // Builds the same form that Open parses, so a listed path can be opened again:
                // disk 3 is listed as "\\.\PhysicalDrive3".
                entry.path = u"\\\\.\\PhysicalDrive" + Utf16(std::to_string(disk->number));
                entry.hasFriendlyName = !disk->friendlyName.empty();
                entry.friendlyName = Utf16(disk->friendlyName);
                entries.push_back(std::move(entry));
            }
        } else if (interfaceClass == platform::kVolumeInterfaceClass) {
            for (const VolumeModel* volume : AllVolumes(machine_, extension_)) {
                std::string name = volume->VolumeName();  // "\??\Volume{GUID}"
                name[1] = '\\';
                entries.push_back({Utf16(name), false, {}});
            }
        } else if (interfaces_) {
            for (std::u16string& path : interfaces_(interfaceClass)) {
                entries.push_back({std::move(path), false, {}});
            }
        }
        reply.data = platform::EncodeDeviceInterfaceList(entries);
        // The list is sent whole or not at all: a reply that exceeds the caller's capacity is
        // dropped, never cut short.
        if (reply.data.size() > capacity) {
            reply.data.clear();
            reply.status = platform::STATUS_BUFFER_TOO_SMALL;
            return reply;
        }
        reply.information = reply.data.size();
        return reply;
    }

    DeviceReply Read(uint64_t, uint32_t) override {
        DeviceReply reply;
        reply.status = platform::STATUS_INVALID_DEVICE_REQUEST;
        return reply;
    }

private:
    static std::u16string Utf16(const std::string& text) {
        return platform::Utf8ToUtf16(text, platform::Utf16Mode::Lenient).value_or(u"");
    }

    const Machine& machine_;
    const IMachineExtension* extension_;
    // Refers to the member of StorageDevices and is consulted on each request, so the list
    // reflects what the lister returns at that moment.
    const StorageDevices::InterfaceLister& interfaces_;
};

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, for example 'd' (100) to 'D' (68); any other character must
        // match exactly.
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
    // Nine digits give at most 999999999, which fits in 32 bits, so the loop below cannot
    // overflow. Leading zeros are accepted: "007" yields 7.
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

StorageDevices::StorageDevices(const Machine& machine)
    : machine_(machine), volumeRequests_(&modelAnswers) {
}

void StorageDevices::SetVolumeRequests(IVolumeRequests* requests) {
    // The pointer is never left null, which lets Open dereference it without a check.
    volumeRequests_ = requests != nullptr ? requests : &modelAnswers;
}

NtStatus StorageDevices::Open(std::u16string_view path, uint32_t desired_access,
                              uint32_t share_access, const platform::PeerCredentials& peer,
                              std::unique_ptr<platform::IDeviceFile>& out) {
    // Once a prefix matches, its branch decides the result: a bad or unknown number ends as not
    // found and is not offered to the later forms or the control resolver.
    if (StartsWithNoCase(path, u"\\\\.\\PhysicalDrive")) {
        // 17 is the length of the prefix: 4 for "\\.\" and 13 for "PhysicalDrive".
        // "\\.\PhysicalDrive12" leaves "12", while "12a" or nothing gives no number and skips both
        // lookups.
        const auto number = Number(path.substr(17));
        const DiskModel* disk = number ? machine_.FindDisk(*number) : nullptr;
        if (disk == nullptr && number && extension_ != nullptr) {
            disk = extension_->FindDisk(*number);
        }
        if (disk != nullptr) {
            out = std::make_unique<DiskDeviceFile>(*disk);
            return platform::STATUS_SUCCESS;
        }
        return platform::STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (StartsWithNoCase(path, u"\\\\.\\HarddiskVolume")) {
        // 18 is the prefix length, 4 for "\\.\" and 14 for "HarddiskVolume".
        const auto number = Number(path.substr(18));
        const VolumeModel* volume = number ? machine_.FindVolumeByDeviceNumber(*number) : nullptr;
        if (volume == nullptr && number && extension_ != nullptr) {
            volume = extension_->FindVolumeByDeviceNumber(*number);
        }
        if (volume != nullptr) {
            out = std::make_unique<VolumeFile>(*volume, *volumeRequests_);
            return platform::STATUS_SUCCESS;
        }
        return platform::STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (StartsWithNoCase(path, u"\\\\?\\Volume{")) {
        std::u16string_view rest = path.substr(11);
        if (!rest.empty() && rest.back() == u'\\') {
            rest.remove_suffix(1);
        }
        // After the 11-character prefix, 36 characters of GUID text and the closing brace must
        // remain. A wrong shape is an invalid name, whereas a right shape whose text does not
        // parse, or whose GUID is unknown, is reported below as not found.
        if (rest.size() != 37 || rest.back() != u'}') {
            return platform::STATUS_OBJECT_NAME_INVALID;
        }
        const auto text = platform::Utf16ToUtf8(rest.substr(0, 36), platform::Utf16Mode::Strict);
        const auto guid = text ? Guid::Parse(*text) : std::nullopt;
        const VolumeModel* volume = guid ? machine_.FindVolume(*guid) : nullptr;
        if (volume == nullptr && guid && extension_ != nullptr) {
            volume = extension_->FindVolume(*guid);
        }
        if (volume != nullptr) {
            out = std::make_unique<VolumeFile>(*volume, *volumeRequests_);
            return platform::STATUS_SUCCESS;
        }
        return platform::STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Exactly "\\.\" plus a letter and a colon, as in "\\.\D:": the letter is at index 4 and the
    // colon at index 5. The size test comes first and keeps path[5] in range.
    if (path.size() == 6 && StartsWithNoCase(path, u"\\\\.\\") && path[5] == u':') {
        for (const VolumeModel* volume : AllVolumes(machine_, extension_)) {
            for (const std::string& mount : volume->mountPoints) {
                if (mount.size() >= 2 && mount[1] == ':' &&
                    EqualNoCase(path.substr(4, 1),
                                std::u16string(1, static_cast<char16_t>(mount[0])))) {
                    out = std::make_unique<VolumeFile>(*volume, *volumeRequests_);
                    return platform::STATUS_SUCCESS;
                }
            }
        }
        return platform::STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (platform::IsVolumeManagerDevicePath(path)) {
        out = OpenVolumeManagerFile(machine_, extension_);
        return platform::STATUS_SUCCESS;
    }
    if (platform::IsDeviceSetupDevicePath(path)) {
        // Passes the interfaces_ member by reference, even when no lister is set; the file tests
        // for that on each request.
        out = std::make_unique<DeviceSetupFile>(machine_, extension_, interfaces_);
        return platform::STATUS_SUCCESS;
    }
    // Reached only by paths that no form above claimed, so the resolver cannot replace a built-in
    // device. The requested access, the share mode and the peer's credentials are used only here.
    if (control_) {
        return control_(path, desired_access, share_access, peer, out);
    }
    return platform::STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // namespace vyr::host
