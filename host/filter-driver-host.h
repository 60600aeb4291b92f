#pragma once
// The driver inside the host: the kernel substitute's machine with the driver loaded and every volume
// of the machine model under its filter. The host's own life becomes the driver's events: Start is the
// system start (driver load, then for each volume device add, D0 entry and interface arrival, then the
// mount of its file system); Shutdown is an orderly system shutdown (shutdown notification, per-volume
// shutdown, D0 exit) followed by the volumes' removal and the driver's unload. A process that dies
// without Shutdown is a crash: nothing more reaches the driver.
//
// It gives the NBD front end each volume as seen from above the filter, the device server the volume
// devices' requests (sent down the volume's stack, so that the filter answers its own) and the opening
// of the driver's devices and of the storage events device by other processes. Volume and disk
// interfaces that arrive or leave after Start, and the events the host raises on a volume, are
// published to the events device's subscribers.
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "host/kernel-volume.h"
#include "host/machine-model.h"
#include "host/registry-relay.h"
#include "host/storage-devices.h"
#include "host/storage-events.h"
#include "host/volume-io.h"
#include "win-filter/kshim/machine.h"
#include "win-filter/kshim/platform-registry.h"

namespace vyr::host {

class SyncTagCopies;

// The driver's service name; its registry key is System\CurrentControlSet\Services\<name>.
constexpr const char16_t* kFilterServiceName = u"KelvoVyrFilter";

// The kernel driver's name of a file system named in the machine model ("NTFS" gives
// "\FileSystem\Ntfs"); empty for none.
std::u16string FileSystemDriverName(const std::string& fileSystem);

class FilterDriverHost final : public IVolumeRequests {
public:
    // `machine` must outlive this object. The registry store under `registryDir` becomes the kernel
    // substitute's registry for the life of this object.
    FilterDriverHost(const Machine& machine, std::filesystem::path registryDir,
                     kshim::DRIVER_INITIALIZE* entry);
    // Shuts down when Start succeeded and Shutdown was not called.
    ~FilterDriverHost() override;
    FilterDriverHost(const FilterDriverHost&) = delete;
    FilterDriverHost& operator=(const FilterDriverHost&) = delete;

    // Makes the driver's service key when missing, loads the driver, adds every volume and starts
    // relaying other processes' changes of the driver's logging settings. Throws std::runtime_error
    // when the registry cannot be opened or the driver does not load; a volume the driver fails to
    // attach to is served unfiltered (with a log line).
    void Start();
    // The orderly shutdown. Nothing may use the volumes or the driver's devices any more: stop the NBD
    // front end and the device server first (close Events() before the server, so that no wait holds
    // it up). Idempotent.
    void Shutdown();
    // Test only: `copies` (which must outlive this object) takes its copies at every driver-wide sync
    // tag and gates the volumes' writes. Call before Start.
    void EnableSyncTagCopies(SyncTagCopies* copies) { syncTagCopies_ = copies; }

    // A volume of the model arriving after Start: its disk's interface when the disk had no volume
    // attached, the volume's stack under the filter with its interface, then the mount of its file
    // system. Throws std::logic_error when it is attached already or the host is not running, and
    // std::runtime_error when its device cannot be made. Life-cycle calls are made one at a time.
    void AttachVolume(const VolumeModel& volume);
    // A volume leaving: its stack's removal, then its interface and, when it was its disk's last
    // attached volume, the disk's. Its device then answers STATUS_NO_SUCH_DEVICE. Stop the volume's NBD
    // server first. Throws std::logic_error when it is not attached.
    void DetachVolume(const VolumeModel& volume);

    // The storage events device's subscriptions.
    StorageEventPublisher& Events() { return events_; }

    // A volume of the model as writers see it (through the filter). Valid between Start and Shutdown.
    IVolumeIo& Volume(const VolumeModel& volume);

    // Opens the driver's devices and the storage events device for the device server; paths outside
    // the user-mode namespaces ("\\.\", "\\?\", "\??\") are not found.
    StorageDevices::ControlResolver Resolver();
    // The device interfaces the driver registered, by class (its per-volume control devices).
    StorageDevices::InterfaceLister InterfaceLister();

    // IVolumeRequests: a volume device's requests, down its stack.
    platform::DeviceReply Control(const VolumeModel& volume, uint32_t code,
                                  std::span<const uint8_t> input, uint32_t capacity) override;
    platform::DeviceReply Read(const VolumeModel& volume, uint64_t offset,
                               uint32_t length) override;

private:
    class FilteredVolume;
    // These two REQUIRE volumesLock_ held.
    kshim::VolumeStack* StackOf(const VolumeModel& volume) const;
    bool DiskHasVolume(uint32_t diskNumber) const;
    // Reports a device event of the volume to the driver and publishes it.
    void RaiseVolumeEvent(const FilteredVolume& volume, const GUID& event);
    // What the driver's installation leaves behind: its service key and its log directory.
    void Install();
    void PublishOperatingSystem();
    // Registers the store volume's drive folder as its files, with a cluster window for raw writes.
    void ServeStoreFiles(const VolumeModel& model, KernelVolume& handler);

    const Machine& machine_;
    std::filesystem::path registryDir_;
    std::unique_ptr<kshim::PlatformRegistry> registry_;
    std::unique_ptr<kshim::Machine> kernel_;
    StorageEventPublisher events_;
    // Guards volumes_ and running_ against the device server's threads: a request holds it shared
    // while it travels down a stack, a volume's attach or detach exclusively.
    mutable std::shared_mutex volumesLock_;
    std::vector<std::unique_ptr<FilteredVolume>> volumes_;
    std::unique_ptr<RegistryRelay> relay_;
    std::u16string fileVolume_;  // the device name whose files are served, or empty
    bool running_ = false;
    SyncTagCopies* syncTagCopies_ = nullptr;
};

}  // namespace vyr::host
