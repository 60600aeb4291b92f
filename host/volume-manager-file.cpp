/*
 * Answers the list request of the volume manager device by turning the machine model into an
 * encoded volume list, and derives the system partition and Windows directory from the same model.
 * The list is built anew from the model on each request, so nothing is cached between calls. The
 * two lookups at the end read the machine's own volumes and take no extension into account.
 */
#include "host/volume-manager-file.h"

#include "platform/utf16.h"
#include "platform/volume-management.h"

namespace vyr::host {

namespace {

// Text that cannot be converted even leniently becomes an empty string, so one odd label does not
// fail the whole list.
std::u16string WideName(const std::string& text) {
    return platform::Utf8ToUtf16(text, platform::Utf16Mode::Lenient).value_or(u"");
}

// Holds the machine by reference and the extension by plain pointer, owning neither: both must
// live as long as the file.
class VolumeManagerFile : public platform::IDeviceFile {
public:
    VolumeManagerFile(const Machine& machine, const IMachineExtension* extension)
        : machine_(machine), extension_(extension) {}

    platform::DeviceReply Control(uint32_t code, std::span<const uint8_t>, uint32_t capacity,
                                  std::vector<platform::UniqueFd>) override {
        platform::DeviceReply reply;
        if (code != platform::kIoctlVolumeManagerList) {
            reply.status = platform::STATUS_INVALID_DEVICE_REQUEST;
            return reply;
        }
        std::vector<platform::VolumeEntry> entries;
        for (const VolumeModel* present : AllVolumes(machine_, extension_)) {
            const VolumeModel& volume = *present;
            platform::VolumeEntry entry;
            entry.volumeName = u"\\\\?\\Volume{" + WideName(volume.guid.ToString()) + u"}\\";
            entry.deviceName = WideName(volume.DeviceName());
            entry.label = WideName(volume.label);
            entry.fileSystem = WideName(volume.fileSystem);
            for (const std::string& mount : volume.mountPoints) {
                std::u16string point = WideName(mount);
                // Gives each mount point a trailing backslash: "C:\data" becomes "C:\data\", while
                // "C:\" stays as it is.
                if (point.empty() || point.back() != u'\\') {
                    point.push_back(u'\\');
                }
                entry.mountPoints.push_back(point);
            }
            entries.push_back(std::move(entry));
        }
        std::vector<uint8_t> bytes = platform::EncodeVolumeList(entries);
        // The list is sent whole or not at all; a caller with too little room gets the status and
        // no data.
        if (bytes.size() > capacity) {
            reply.status = platform::STATUS_BUFFER_TOO_SMALL;
            return reply;
        }
        // The size has to be taken before the move empties the vector.
        reply.information = bytes.size();
        reply.data = std::move(bytes);
        return reply;
    }

    platform::DeviceReply Read(uint64_t, uint32_t) override {
        platform::DeviceReply reply;
        reply.status = platform::STATUS_INVALID_DEVICE_REQUEST;
        return reply;
    }

private:
    const Machine& machine_;
    const IMachineExtension* extension_;
};

}  // namespace

std::unique_ptr<platform::IDeviceFile> OpenVolumeManagerFile(const Machine& machine,
                                                             const IMachineExtension* extension) {
    return std::make_unique<VolumeManagerFile>(machine, extension);
}

// The first volume marked "system" wins.
std::u16string SystemPartitionOf(const Machine& machine) {
    for (const VolumeModel& volume : machine.volumes) {
        if (volume.system) {
            return WideName(volume.DeviceName());
        }
    }
    return {};
}

std::u16string SystemRootOf(const Machine& machine) {
    for (const VolumeModel& volume : machine.volumes) {
        if (!volume.boot) {
            continue;
        }
        for (const std::string& mount : volume.mountPoints) {
            // Only a mount point that begins with a drive counts: "C:\" gives "C:" and so
            // "C:\Windows". A boot volume mounted only in folders is passed over, and the search
            // goes on to later ones.
            if (mount.size() >= 2 && mount[1] == ':') {
                return WideName(mount.substr(0, 2)) + u"\\Windows";
            }
        }
    }
    return {};
}

}  // namespace vyr::host
