#pragma once
// Plugging volumes into the running host and unplugging them, by request of an administrator over
// the device socket ("\\.\VyrHostControl", platform/host-control.h).
//
// An attach request describes new disks with their volumes in the machine description's format. It
// is checked in full before anything changes: the description itself (as the machine's is), and
// against the running machine: no disk number, disk image, volume GUID, device number or mount
// point already in use, no store, boot or system volume. Then each volume arrives as the host's own
// volumes do at start (the disk's interface, the volume's stack under the filter and its interface,
// the mount of its file system). A detach request names an attached volume by GUID, the machine's
// own or a plugged one, but never the store volume: it leaves as a detached volume does. Plugged
// models are kept until the host ends, as open device handles may still name them.
//
// Thread-safe: requests are carried out one at a time.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "host/filter-driver-host.h"
#include "host/machine-model.h"
#include "host/storage-devices.h"
#include "platform/devio-server.h"

namespace vyr::host {

// The plugged disks and volumes, as the device server sees them: a disk is present while one of its
// volumes is.
class MachineAdditions final : public IMachineExtension {
public:
    const DiskModel* FindDisk(uint32_t number) const override;
    const VolumeModel* FindVolume(const Guid& guid) const override;
    const VolumeModel* FindVolumeByDeviceNumber(uint32_t number) const override;
    std::vector<const DiskModel*> Disks() const override;
    std::vector<const VolumeModel*> Volumes() const override;

    // Keeps the machine (its volumes not present yet) and returns where it is kept.
    const Machine& Add(Machine machine);
    void SetPresent(const VolumeModel& volume, bool present);

private:
    bool DiskPresent(const DiskModel& disk) const;  // REQUIRES: mutex_ held

    mutable std::mutex mutex_;
    std::list<Machine> machines_;
    std::set<const VolumeModel*> present_;
};

class HotPlug {
public:
    struct Hooks {
        // After a volume arrived (to serve it to writers).
        std::function<void(const VolumeModel&)> attached;
        // Before a volume leaves (to stop serving it).
        std::function<void(const VolumeModel&)> detaching;
    };

    // All must outlive this object; `driver` must be running while requests come.
    HotPlug(const Machine& machine, MachineAdditions& additions, FilterDriverHost& driver,
            Hooks hooks = {});

    // One open handle of the control device.
    std::unique_ptr<platform::IDeviceFile> Open();

    // The requests: JSON text in, the answer's JSON text out ({"result": ...} or {"error": ...}).
    std::string Attach(std::string_view request);
    std::string Detach(std::string_view request);
    // A volume's stack stopped or started again ({"volume", "state"}); the store volume is in use,
    // is left as it is and answers "rebootRequired": true.
    std::string ChangeState(std::string_view request);

private:
    bool IsAttached(const VolumeModel& volume);
    // The volume a request's "volume" names; throws Refused when it is no GUID (see the .cpp).
    const VolumeModel* RequestedVolume(const nlohmann::json& root, bool& added);

    const Machine& machine_;
    MachineAdditions& additions_;
    FilterDriverHost& driver_;
    Hooks hooks_;
    std::mutex mutex_;
    // Plugged volumes whose stack a state request stopped: absent from the additions until started.
    std::set<const VolumeModel*> stoppedAdditions_;
};

}  // namespace vyr::host
