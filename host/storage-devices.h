#pragma once
// The machine model's disks and volumes as devices of the device-I/O server: "\\.\PhysicalDriveN"
// for a disk; "\\?\Volume{GUID}" (with or without a trailing backslash), "\\.\HarddiskVolumeN" and
// a drive-letter mount point ("\\.\D:") for a volume. Each answers the storage, disk and
// mount-manager requests the agent uses, from the model, and raw reads of its sectors. Other device
// paths go to the control-device resolver the driver provides (when none is set they are not
// found).
#include <functional>
#include <memory>
#include <string_view>

#include "host/machine-model.h"
#include "platform/devio-server.h"

namespace vyr::host {

// Control codes answered by the storage devices.
constexpr uint32_t kIoctlDiskGetDriveGeometry = 0x00070000;
constexpr uint32_t kIoctlDiskIsWritable = 0x00070024;
constexpr uint32_t kIoctlDiskGetLengthInfo = 0x0007405C;
constexpr uint32_t kIoctlStorageGetDeviceNumber = 0x002D1080;
constexpr uint32_t kIoctlVolumeGetVolumeDiskExtents = 0x00560000;
constexpr uint32_t kIoctlMountdevQueryUniqueId = 0x004D0000;
constexpr uint32_t kIoctlMountdevQueryDeviceName = 0x004D0008;

class StorageDevices : public platform::IDeviceNamespace {
public:
    // Opens the driver's devices (control devices); returns STATUS_OBJECT_NAME_NOT_FOUND for a path
    // it does not serve.
    using ControlResolver = std::function<platform::NtStatus(
        std::u16string_view path, uint32_t desired_access, uint32_t share_access,
        const platform::PeerCredentials& peer, std::unique_ptr<platform::IDeviceFile>& out)>;

    // `machine` must outlive this object.
    explicit StorageDevices(const Machine& machine) : machine_(machine) {}

    // Set before the server starts.
    void SetControlResolver(ControlResolver resolver) { control_ = std::move(resolver); }

    platform::NtStatus Open(std::u16string_view path, uint32_t desired_access,
                            uint32_t share_access, const platform::PeerCredentials& peer,
                            std::unique_ptr<platform::IDeviceFile>& out) override;

private:
    const Machine& machine_;
    ControlResolver control_;
};

}  // namespace vyr::host
