#pragma once
// The machine model's disks and volumes as devices of the device-I/O server: "\\.\PhysicalDriveN"
// for a disk; "\\?\Volume{GUID}" (with or without a trailing backslash), "\\.\HarddiskVolumeN" and
// a drive-letter mount point ("\\.\D:") for a volume. A disk answers from the model
// (storage-answers.h); a volume's requests go to its VolumeRequests, by default the same answers,
// or down the volume's stack through the filter when the driver is loaded. Other device paths go to
// the control-device resolver the driver provides (when none is set they are not found).
// "\\.\VyrDeviceSetup" lists the present disk and volume interfaces (platform/device-setup.h), and
// those the driver registered through the interface lister.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/machine-model.h"
#include "host/storage-answers.h"
#include "platform/devio-server.h"
#include "platform/storage-events.h"

namespace vyr::host {

// Where the requests of a volume device go. Called from the device server's connection threads,
// several at once.
class IVolumeRequests {
public:
    virtual ~IVolumeRequests() = default;
    virtual platform::DeviceReply Control(const VolumeModel& volume, uint32_t code,
                                          std::span<const uint8_t> input, uint32_t capacity) = 0;
    // A raw read, with the rules of ReadSectors.
    virtual platform::DeviceReply Read(const VolumeModel& volume, uint64_t offset,
                                       uint32_t length) = 0;
};

// Disks and volumes that joined the machine while the host runs, beside the machine model's own.
// Thread-safe; a model it hands out stays valid for the life of the extension.
class IMachineExtension {
public:
    virtual ~IMachineExtension() = default;
    virtual const DiskModel* FindDisk(uint32_t number) const = 0;
    virtual const VolumeModel* FindVolume(const Guid& guid) const = 0;
    virtual const VolumeModel* FindVolumeByDeviceNumber(uint32_t number) const = 0;
    // Present ones, in the order they joined.
    virtual std::vector<const DiskModel*> Disks() const = 0;
    virtual std::vector<const VolumeModel*> Volumes() const = 0;
};

// The model's volumes followed by the extension's present ones (none when it is null).
std::vector<const VolumeModel*> AllVolumes(const Machine& machine,
                                           const IMachineExtension* extension);

class StorageDevices : public platform::IDeviceNamespace {
public:
    // Opens the driver's devices (control devices); returns STATUS_OBJECT_NAME_NOT_FOUND for a path
    // it does not serve.
    using ControlResolver = std::function<platform::NtStatus(
        std::u16string_view path, uint32_t desired_access, uint32_t share_access,
        const platform::PeerCredentials& peer, std::unique_ptr<platform::IDeviceFile>& out)>;

    // `machine` must outlive this object.
    explicit StorageDevices(const Machine& machine);

    // The driver's own device interfaces of a class (other than disk and volume), as user-mode
    // paths. Called from the device server's connection threads.
    using InterfaceLister =
        std::function<std::vector<std::u16string>(const platform::EventGuid& interfaceClass)>;

    // Set before the server starts.
    void SetControlResolver(ControlResolver resolver) { control_ = std::move(resolver); }
    void SetInterfaceLister(InterfaceLister lister) { interfaces_ = std::move(lister); }
    // `requests` must outlive the server; nullptr restores the model's own answers.
    void SetVolumeRequests(IVolumeRequests* requests);
    // Devices found nowhere in the model are looked for there; `extension` must outlive the server.
    void SetMachineExtension(const IMachineExtension* extension) { extension_ = extension; }

    platform::NtStatus Open(std::u16string_view path, uint32_t desired_access,
                            uint32_t share_access, const platform::PeerCredentials& peer,
                            std::unique_ptr<platform::IDeviceFile>& out) override;

private:
    const Machine& machine_;
    ControlResolver control_;
    InterfaceLister interfaces_;
    IVolumeRequests* volumeRequests_;
    const IMachineExtension* extension_ = nullptr;
};

}  // namespace vyr::host
