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
// of the driver's devices by other processes.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/kernel-volume.h"
#include "host/machine-model.h"
#include "host/registry-relay.h"
#include "host/storage-devices.h"
#include "host/volume-io.h"
#include "win-filter/kshim/machine.h"
#include "win-filter/kshim/platform-registry.h"

namespace vyr::host {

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
    // front end and the device server first. Idempotent.
    void Shutdown();

    // A volume of the model as writers see it (through the filter). Valid between Start and Shutdown.
    IVolumeIo& Volume(const VolumeModel& volume);

    // Opens the driver's devices for the device server; paths outside the user-mode namespaces
    // ("\\.\", "\\?\", "\??\") are not found.
    StorageDevices::ControlResolver Resolver();

    // IVolumeRequests: a volume device's requests, down its stack.
    platform::DeviceReply Control(const VolumeModel& volume, uint32_t code,
                                  std::span<const uint8_t> input, uint32_t capacity) override;
    platform::DeviceReply Read(const VolumeModel& volume, uint64_t offset,
                               uint32_t length) override;

private:
    class FilteredVolume;
    kshim::VolumeStack* StackOf(const VolumeModel& volume) const;
    // What the driver's installation leaves behind: its service key and its log directory.
    void Install();
    // Registers the store volume's drive folder as its files, with a cluster window for raw writes.
    void ServeStoreFiles(const VolumeModel& model, KernelVolume& handler);

    const Machine& machine_;
    std::filesystem::path registryDir_;
    std::unique_ptr<kshim::PlatformRegistry> registry_;
    std::unique_ptr<kshim::Machine> kernel_;
    std::vector<std::unique_ptr<FilteredVolume>> volumes_;
    std::unique_ptr<RegistryRelay> relay_;
    std::u16string fileVolume_;  // the device name whose files are served, or empty
    bool running_ = false;
};

}  // namespace vyr::host
