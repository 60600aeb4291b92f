/*
 * Runs the filter driver in this process on the kshim kernel and connects it to the machine
 * model's volumes, registry and device paths. Start prepares the registry and folders, loads the
 * driver and attaches the volumes, the store volume first; Shutdown takes this down again.
 * Requests arrive through Control, Read, the writers' FilteredVolume or the handles that Resolver
 * opens. volumesLock_ guards volumes_ and running_: Control and Read hold it shared for a whole
 * request, so DetachVolume, which takes it exclusively, waits for them. Volumes are recognised by
 * the address of their model, so the models must outlive the host.
 */
#include "host/filter-driver-host.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "filter-api/control-codes.h"
#include "filter-api/records.h"
#include "filter-api/wire.h"
#include "host/file-system-answers.h"
#include "host/host-log.h"
#include "host/kernel-volume.h"
#include "host/sync-tag-copies.h"
#include "host/volume-manager-file.h"
#include "platform/os-version-record.h"
#include "platform/path-map.h"
#include "platform/processor-record.h"
#include "platform/utf16.h"
#include "platform/volume-management.h"
#include "win-filter/kshim/fs-volume.h"
#include "win-filter/kshim/pnp.h"
#include "win-filter/kshim/registry-backend.h"

namespace vyr::host {

namespace {

// Sector size of the store volume's file geometry, and the alignment a read needs before it is
// sent down a stack.
constexpr uint32_t kSector = 512;
constexpr const char16_t* kServicesKey = u"System\\CurrentControlSet\\Services";
constexpr const char16_t* kLoggingSubkey = u"\\Parameters\\Logging";
// Made by the driver's installation: the log library writes there and never creates it.
constexpr const char* kDriverLogDirectory = "C:\\ProgramData\\Kelvo\\Backup";
// The store files' folder on the store volume, made by the installation like the log directory.
constexpr const char* kStoreDirectory = "\\ProgramData\\Kelvo\\Halvane\\Filter";
// The store volume's files are served from its drive folder in the clusters of the layout every
// volume's file system has (file-system-answers.h): from the data area to the end of the volume.
constexpr uint64_t kFileWindowOffset = kFsDataAreaOffset;
// 4096 / 512 = 8.
constexpr ULONG kFileSectorsPerCluster = kFsClusterSize / kSector;

// Text that cannot be converted even leniently becomes an empty string, not an error.
std::u16string Wide(const std::string& text) {
    return platform::Utf8ToUtf16(text, platform::Utf16Mode::Lenient).value_or(u"");
}

// The cast makes a negative status print as its eight hex digits: -1073741790 gives 0xC0000022.
// That is ten characters and a terminator, which fit the buffer.
std::string Hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(status));
    return text;
}

// substr clips at the end of the text, so a text shorter than the prefix compares unequal and
// needs no length check.
bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The interface paths subscribers see are the ones they open: "\\?\Volume{GUID}" for a volume,
// "\\.\PhysicalDriveN" for a disk.
platform::StorageEvent VolumeEvent(platform::StorageEventType type, const VolumeModel& model) {
    // The first four characters of VolumeName() are its prefix; they are replaced by the one under
    // which subscribers open the volume.
    return {type,
            platform::StorageDeviceKind::Volume,
            {},
            u"\\\\?\\" + Wide(model.VolumeName().substr(4))};
}

platform::StorageEvent DiskEvent(platform::StorageEventType type, uint32_t diskNumber) {
    return {type,
            platform::StorageDeviceKind::Disk,
            {},
            u"\\\\.\\PhysicalDrive" + Wide(std::to_string(diskNumber))};
}

// Creates every missing component of `path` (below HKEY_LOCAL_MACHINE).
NTSTATUS CreateKeyPath(kshim::IRegistryBackend& registry, std::u16string_view path) {
    // Each pass takes the path up to the next backslash: for A\B\C it creates A, then A\B, and
    // finally, when find returns npos, the whole path. The first failure ends the walk and is
    // returned. Whether a key is new does not matter, so created and stored are ignored.
    for (size_t end = path.find(u'\\');; end = path.find(u'\\', end + 1)) {
        bool created = false;
        std::u16string stored;
        const NTSTATUS status = registry.CreateKey(path.substr(0, end), &created, &stored);
        if (!NT_SUCCESS(status) || end == std::u16string_view::npos) {
            return status;
        }
    }
}

// One open handle of a driver's device, held by one device-I/O connection.
class KernelDeviceFile final : public platform::IDeviceFile {
public:
    KernelDeviceFile(kshim::Machine& kernel, kshim::DeviceHandle* handle, SyncTagCopies* copies,
                     int64_t opener)
        : kernel_(kernel), handle_(handle), copies_(copies), opener_(opener) {}
    // The object owns the handle it was given and closes it once, which is why copying is
    // disabled.
    ~KernelDeviceFile() override { kernel_.Close(handle_); }
    KernelDeviceFile(const KernelDeviceFile&) = delete;
    KernelDeviceFile& operator=(const KernelDeviceFile&) = delete;

    platform::DeviceReply Control(uint32_t code, std::span<const uint8_t> input, uint32_t capacity,
                                  std::vector<platform::UniqueFd> fds) override {
        // The kernel takes plain descriptor numbers. Release gives up the ownership of each
        // UniqueFd, so their destructors do not close descriptors that are being passed on.
        std::vector<int> passed;
        passed.reserve(fds.size());
        for (platform::UniqueFd& fd : fds) {
            passed.push_back(fd.Release());
        }
        // Moves the descriptors away, so it can run once per request.
        const auto send = [&] {
            return kernel_.Control(handle_, code, std::vector<uint8_t>(input.begin(), input.end()),
                                   capacity, std::move(passed));
        };
        // The size is tested before the tag is loaded from the input. A request too short to hold
        // a tag goes to the driver like any other, and the driver's own answer is returned.
        if (copies_ == nullptr || code != filter_api::IOCTL_VYR_SEND_SYNC_TAG ||
            input.size() < filter_api::kU64RequestSize) {
            return Convert(send());
        }
        kshim::ControlReply reply;
        // The request is sent from inside Run, which learns from the returned flag whether the
        // driver accepted the tag. The full reply leaves the callback through the captured
        // variable.
        copies_->Run(filter_api::LoadU64(input.data()), opener_, [&] {
            reply = send();
            return NT_SUCCESS(reply.status);
        });
        return Convert(std::move(reply));
    }

    platform::DeviceReply Read(uint64_t offset, uint32_t length) override {
        return Convert(kernel_.ReadDevice(handle_, offset, length));
    }

private:
    static platform::DeviceReply Convert(kshim::ControlReply reply) {
        platform::DeviceReply out;
        out.status = reply.status;
        out.information = reply.information;
        out.data = std::move(reply.output);
        // Wrapping the descriptors in UniqueFd makes the reply their owner, so they are closed
        // even if the reply is dropped.
        for (int fd : reply.descriptors) {
            out.fds.emplace_back(fd);
        }
        return out;
    }

    kshim::Machine& kernel_;
    kshim::DeviceHandle* handle_;
    SyncTagCopies* copies_;  // null unless copies are on
    int64_t opener_;         // the process that opened the handle
};

}  // namespace

std::u16string FileSystemDriverName(const std::string& fileSystem) {
    // Names are matched without regard to case. The empty result means that nothing is mounted,
    // and AttachVolume then raises no mount event.
    std::string upper = fileSystem;
    // The unsigned char parameter matters: toupper is undefined for the negative values a plain
    // char can have.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper.empty() || upper == "NONE") {
        return u"";
    }
    if (upper == "NTFS") {
        return u"\\FileSystem\\Ntfs";
    }
    if (upper == "REFS") {
        return u"\\FileSystem\\ReFS";
    }
    if (upper == "RAW") {
        return u"\\FileSystem\\RAW";
    }
    if (upper == "FAT" || upper == "FAT32") {
        return u"\\FileSystem\\FastFat";
    }
    if (upper == "EXFAT") {
        return u"\\FileSystem\\exfat";
    }
    // A name not listed above keeps the case it was written in: btrfs gives \FileSystem\btrfs.
    return u"\\FileSystem\\" + Wide(fileSystem);
}

// A volume as writers see it: reads and writes enter its stack at the top, so the filter sees them;
// a write has reached the disk and the filter's completion path when Write returns.
class FilterDriverHost::FilteredVolume final : public IVolumeIo {
public:
    // Keeps the model by reference and the stack by pointer without owning either, so the object
    // is of use only while the volume is attached.
    FilteredVolume(kshim::Machine& kernel, const VolumeModel& model, kshim::VolumeStack* stack,
                   WriteGate* gate)
        : kernel_(kernel), model_(model), stack_(stack), gate_(gate) {}

    uint64_t Size() const override { return model_.length; }
    int Read(uint64_t offset, std::span<std::byte> data) override {
        return ErrnoOfStatus(
            kernel_.Read(stack_, offset, data.data(), static_cast<uint32_t>(data.size())));
    }
    int Write(uint64_t offset, std::span<const std::byte> data) override {
        // Without a gate there are no sync-tag copies to coordinate with, and the write goes
        // straight to the stack.
        if (gate_ == nullptr) {
            return ErrnoOfStatus(
                kernel_.Write(stack_, offset, data.data(), static_cast<uint32_t>(data.size())));
        }
        // Held from the disk write through the completion path, where the driver captures it.
        gate_->Enter();
        const NTSTATUS status =
            kernel_.Write(stack_, offset, data.data(), static_cast<uint32_t>(data.size()));
        gate_->Leave();
        return ErrnoOfStatus(status);
    }
    // Goes to the disk and not through the stack. Writes have reached the disk file when Write
    // returns, so syncing that file covers them.
    int Flush() override { return model_.disk->Flush(); }

    const VolumeModel& Model() const { return model_; }
    kshim::VolumeStack* Stack() const { return stack_; }

private:
    kshim::Machine& kernel_;
    const VolumeModel& model_;
    kshim::VolumeStack* stack_;
    WriteGate* gate_;  // null unless sync-tag copies are on
};

FilterDriverHost::FilterDriverHost(const Machine& machine, std::filesystem::path registryDir,
                                   kshim::DRIVER_INITIALIZE* entry)
    : machine_(machine), registryDir_(std::move(registryDir)) {
    NTSTATUS status = STATUS_SUCCESS;
    // The registry is opened first and made the backend before the kernel is created, so the
    // kernel finds it in place from the beginning. A failed open throws before the global backend
    // is set and leaves nothing to undo.
    registry_ = std::make_unique<kshim::PlatformRegistry>(registryDir_, &status);
    if (!NT_SUCCESS(status)) {
        throw std::runtime_error("Failed to open the registry at " + registryDir_.string() + ": " +
                                 Hex(status));
    }
    kshim::SetRegistryBackend(registry_.get());
    kernel_ = std::make_unique<kshim::Machine>(entry, kFilterServiceName);
}

FilterDriverHost::~FilterDriverHost() {
    // The reverse of construction: the driver is stopped and the kernel destroyed while the
    // registry backend is still set, then the global pointer is cleared before registry_ itself
    // goes away.
    Shutdown();
    kernel_.reset();
    kshim::SetRegistryBackend(nullptr);
}

void FilterDriverHost::Install() {
    // Start runs this each time before loading the driver, so the service key and the log folder
    // exist when the driver's entry runs. Existing folders are no error, which allows repeated
    // starts on the same registry and disk.
    const std::u16string serviceKey = std::u16string(kServicesKey) + u"\\" + kFilterServiceName;
    const NTSTATUS status = CreateKeyPath(*registry_, serviceKey);
    if (!NT_SUCCESS(status)) {
        throw std::runtime_error("Failed to create the driver's service key: " + Hex(status));
    }
    PublishOperatingSystem();
    const auto logDirectory = platform::MapWindowsPath(std::string_view(kDriverLogDirectory));
    std::error_code error;
    // The comma expression creates the folders and then tests the error code. It is evaluated
    // after the mapping check, because a path that could not be mapped must not be dereferenced.
    if (!logDirectory || (std::filesystem::create_directories(*logDirectory, error), error)) {
        throw std::runtime_error(std::string("Failed to create the driver's log directory ") +
                                 kDriverLogDirectory + ": " + error.message());
    }
}

// The machine model's operating system, where the agent's and the tool's version calls read it.
void FilterDriverHost::PublishOperatingSystem() {
    const OperatingSystemRecord& os = machine_.operatingSystem;
    // Product type 1 is a workstation; any other value is treated as a server.
    const bool workstation = os.productType == 1;
    platform::OsVersionRecord record;
    record.majorVersion = os.majorVersion;
    record.minorVersion = os.minorVersion;
    record.buildNumber = os.buildNumber;
    record.servicePackMajor = static_cast<uint16_t>(os.servicePackMajor);
    record.servicePackMinor = static_cast<uint16_t>(os.servicePackMinor);
    record.productType = static_cast<uint8_t>(os.productType);
    // A productInfo of 0 and an empty installationType count as not given and follow the product
    // type: 48 and Client for a workstation, 8 and Server otherwise.
    record.productInfo = os.productInfo != 0 ? os.productInfo : (workstation ? 48u : 8u);
    record.installationType = Wide(
        !os.installationType.empty() ? os.installationType : (workstation ? "Client" : "Server"));
    // Each step runs if the one before it succeeded, so status holds the first failure when it
    // reaches the throw. Records published before a failure stay in the registry.
    platform::RegistryKey machine;
    NTSTATUS status = platform::RegistryKey::OpenMachine(registryDir_, machine);
    if (NT_SUCCESS(status)) {
        status = platform::PublishOsVersionRecord(machine, record);
    }
    if (NT_SUCCESS(status)) {
        status = platform::PublishProcessorNames(machine, platform::ReadProcessorNames());
    }
    if (NT_SUCCESS(status)) {
        status = platform::PublishSystemVolumes(machine, SystemPartitionOf(machine_),
                                                SystemRootOf(machine_));
    }
    if (!NT_SUCCESS(status)) {
        throw std::runtime_error("Failed to publish the operating-system record: " + Hex(status));
    }
}

void FilterDriverHost::ServeStoreFiles(const VolumeModel& model, KernelVolume& handler) {
    // Takes the first mount point that starts with a letter and a colon; folder mounts are passed
    // over because the files are served under a drive letter.
    const auto letter = std::find_if(model.mountPoints.begin(), model.mountPoints.end(),
                                     [](const std::string& mount) {
                                         return mount.size() >= 2 && mount[1] == ':' &&
                                                std::isalpha(static_cast<unsigned char>(mount[0]));
                                     });
    const uint64_t clusterSize = uint64_t{kSector} * kFileSectorsPerCluster;
    // At least 2 MiB are required, so that 1 MiB, or 256 clusters, remains behind the data area's
    // offset. A volume that fails this test is still attached, with its files left unserved.
    if (letter == model.mountPoints.end() || model.length < 2 * kFileWindowOffset) {
        HostLog("The store volume " + model.DeviceName() +
                " has no drive letter or is too small to hold files; its files are not served");
        return;
    }
    // For a 64 MiB volume the data area starts at sector 2048 and has (64 - 1) MiB / 4096 = 16128
    // clusters. This must agree with the layout in file-system-answers.h, or the cluster numbers
    // of store files would not match the volume bitmap.
    kshim::FsVolumeGeometry geometry;
    geometry.bytes_per_sector = kSector;
    geometry.sectors_per_cluster = kFileSectorsPerCluster;
    geometry.data_area_sector = static_cast<int64_t>(kFileWindowOffset / kSector);
    geometry.total_clusters =
        static_cast<int64_t>((model.length - kFileWindowOffset) / clusterSize);
    const std::u16string device = Wide(model.DeviceName());
    const char16_t drive =
        static_cast<char16_t>(std::toupper(static_cast<unsigned char>((*letter)[0])));
    const NTSTATUS status = kshim::AddFsVolume(device, drive, geometry);
    if (!NT_SUCCESS(status)) {
        throw std::runtime_error("Failed to serve the files of " + model.DeviceName() + ": " +
                                 Hex(status));
    }
    const auto storeDirectory =
        platform::MapWindowsPath(std::string(1, static_cast<char>(drive)) + ":" + kStoreDirectory);
    std::error_code error;
    if (!storeDirectory || (std::filesystem::create_directories(*storeDirectory, error), error)) {
        // Removed by hand because fileVolume_ is not set yet, and DetachVolume and Shutdown go by
        // that name when they clean up.
        kshim::RemoveFsVolume(device);
        throw std::runtime_error("Failed to create the store directory on " + model.DeviceName() +
                                 ": " + error.message());
    }
    fileVolume_ = device;
    // The window covers whole clusters, so it can end up to one cluster before the volume does.
    handler.SetFileWindow(kFileWindowOffset,
                          static_cast<uint64_t>(geometry.total_clusters) * clusterSize);
}

void FilterDriverHost::Start() {
    // The service key has to exist before the driver loads, and running_ has to be true before the
    // loop below, since AttachVolume throws on a host that is not running. If attaching a volume
    // throws, running_ stays true, so Shutdown or the destructor still takes down what was set up.
    Install();
    NTSTATUS status = kernel_->LoadDriver();
    if (!NT_SUCCESS(status)) {
        throw std::runtime_error("The driver failed to load: " + Hex(status));
    }
    {
        std::unique_lock lock(volumesLock_);
        running_ = true;
    }
    // The store volume comes first, so that it is mounted when the others look for their stores.
    std::vector<const VolumeModel*> order;
    for (const VolumeModel& model : machine_.volumes) {
        const bool store = machine_.storeVolume && model.guid == *machine_.storeVolume;
        // Inserting at the front for the store volume and at the back for the rest keeps the
        // model's order among the others.
        order.insert(store ? order.begin() : order.end(), &model);
    }
    for (const VolumeModel* model : order) {
        AttachVolume(*model);
    }
    // The driver created its logging key while loading; changes other processes make to it reach
    // the driver's registry callbacks through the relay.
    const std::u16string loggingKey =
        std::u16string(kServicesKey) + u"\\" + kFilterServiceName + kLoggingSubkey;
    relay_ = std::make_unique<RegistryRelay>(registryDir_, loggingKey);
    // A relay that cannot start is not fatal: the driver keeps working, and changes to its logging
    // settings by other processes are then not passed on.
    status = relay_->Start();
    if (status != platform::STATUS_SUCCESS) {
        HostLog("Logging settings are not relayed: the key could not be watched (" + Hex(status) +
                ")");
        relay_.reset();
    }
}

// Reads volumes_ without locking; AttachVolume and DetachVolume hold volumesLock_ around the call.
bool FilterDriverHost::DiskHasVolume(uint32_t diskNumber) const {
    return std::any_of(volumes_.begin(), volumes_.end(), [diskNumber](const auto& filtered) {
        return filtered->Model().diskNumber == diskNumber;
    });
}

void FilterDriverHost::RaiseVolumeEvent(const FilteredVolume& volume, const GUID& event) {
    // The event goes out twice: to the driver's side through the kernel, and to the subscribers of
    // the storage-event device as a Change event carrying the GUID.
    kernel_->ReportVolumeEvent(volume.Stack(), event);
    platform::StorageEvent published =
        VolumeEvent(platform::StorageEventType::Change, volume.Model());
    // The two GUID types are distinct structs, so the fields are copied one by one; the empty
    // braces are filled by the copy below.
    published.custom = {event.Data1, event.Data2, event.Data3, {}};
    std::copy(std::begin(event.Data4), std::end(event.Data4), published.custom.data4);
    events_.Publish(published);
}

void FilterDriverHost::AttachVolume(const VolumeModel& volume) {
    bool diskPresent = false;
    {
        std::shared_lock lock(volumesLock_);
        // A second attach of the same model object is refused here, as is any attach before Start
        // or after Shutdown.
        if (!running_ || StackOf(volume) != nullptr) {
            throw std::logic_error("Cannot attach " + volume.DeviceName() +
                                   (running_ ? ": it is attached" : ": the host is not running"));
        }
        // Asked before the volume is added, because afterwards the disk would seem present on
        // account of this very volume.
        diskPresent = DiskHasVolume(volume.diskNumber);
    }
    kshim::VolumeSpec spec;
    spec.device_name = Wide(volume.DeviceName());
    spec.guid_link = Wide(volume.VolumeName());
    for (const std::string& mount : volume.mountPoints) {
        if (mount.size() >= 2 && mount[1] == ':' &&
            std::isalpha(static_cast<unsigned char>(mount[0]))) {
            spec.drive_links.push_back(u"\\??\\" + Wide(mount.substr(0, 2)));
        }
    }
    spec.system_partition = volume.boot;
    auto handler = std::make_shared<KernelVolume>(volume);
    // Done before AddVolume, so the handler has its file window and the files are served when the
    // driver first sees the device.
    if (machine_.storeVolume && volume.guid == *machine_.storeVolume) {
        ServeStoreFiles(volume, *handler);
    }
    spec.handler = handler;
    kshim::VolumeStack* stack = nullptr;
    const NTSTATUS status = kernel_->AddVolume(spec, &stack);
    // A null stack means that there is no device at all. A stack together with a failing status
    // means that the device exists but the driver did not attach; such a volume is kept and served
    // without the filter.
    if (stack == nullptr) {
        throw std::runtime_error("Failed to create the volume device " + volume.DeviceName() +
                                 ": " + Hex(status));
    }
    auto filtered = std::make_unique<FilteredVolume>(
        *kernel_, volume, stack, syncTagCopies_ != nullptr ? &syncTagCopies_->Gate() : nullptr);
    // Still valid after the move below: the unique_ptr changes hands, while the object stays where
    // it is, even when the vector grows.
    const FilteredVolume& attached = *filtered;
    {
        std::unique_lock lock(volumesLock_);
        volumes_.push_back(std::move(filtered));
    }
    if (!NT_SUCCESS(status)) {
        HostLog("The driver did not attach to " + volume.DeviceName() + " (" + Hex(status) +
                "); the volume is served unfiltered");
    }
    // A disk is announced with its first volume and ahead of it, so subscribers hear of the disk
    // before they hear of anything on it.
    if (!diskPresent) {
        events_.Publish(DiskEvent(platform::StorageEventType::Add, volume.diskNumber));
    }
    events_.Publish(VolumeEvent(platform::StorageEventType::Add, volume));
    const std::u16string fileSystem = FileSystemDriverName(volume.fileSystem);
    if (!fileSystem.empty()) {
        // The file system is set before the mount event is raised, so whoever reacts to the event
        // finds it in place. A RAW volume is announced as mounted too; an empty name or NONE is
        // not.
        kernel_->SetMountedFileSystem(stack, fileSystem);
        RaiseVolumeEvent(attached, GUID_IO_VOLUME_MOUNT);
    }
}

void FilterDriverHost::DetachVolume(const VolumeModel& volume) {
    bool diskPresent = false;
    {
        // Exclusive: no device request is on the stack while it is taken apart.
        std::unique_lock lock(volumesLock_);
        const auto it =
            std::find_if(volumes_.begin(), volumes_.end(),
                         [&volume](const auto& filtered) { return &filtered->Model() == &volume; });
        if (it == volumes_.end()) {
            throw std::logic_error("Cannot detach " + volume.DeviceName() + ": it is not attached");
        }
        kernel_->RemoveVolume((*it)->Stack());
        volumes_.erase(it);
        // Counted after the erase, so the answer tells whether another volume of the same disk is
        // left.
        diskPresent = DiskHasVolume(volume.diskNumber);
    }
    // fileVolume_ is non-empty while files are being served, and it names the store volume. Its
    // file service ends after the stack is gone, so no request can still be travelling down that
    // stack.
    if (!fileVolume_.empty() && fileVolume_ == Wide(volume.DeviceName())) {
        kshim::RemoveFsVolume(fileVolume_);
        fileVolume_.clear();
    }
    // The mirror image of attaching: the volume is reported gone first, then its disk if that was
    // the last volume on it. Both events go out after the lock is released.
    events_.Publish(VolumeEvent(platform::StorageEventType::Remove, volume));
    if (!diskPresent) {
        events_.Publish(DiskEvent(platform::StorageEventType::Remove, volume.diskNumber));
    }
}

void FilterDriverHost::Shutdown() {
    {
        std::unique_lock lock(volumesLock_);
        // Makes repeated calls harmless: the destructor calls this again after an explicit
        // Shutdown and returns here.
        if (!running_) {
            return;
        }
        // From here on new attaches are refused, and once a volume has no stack, Control and Read
        // answer from the model and the disk instead of reporting a missing device.
        running_ = false;
    }
    // The relay stops first, so no registry change is delivered to a driver that is going down.
    if (relay_) {
        relay_->Stop();
        relay_.reset();
    }
    kernel_->Shutdown();
    // The kernel is told of the shutdown while the stacks still exist. They are then removed last
    // to first, so the store volume, which Start attached first, outlasts the volumes that keep
    // their stores on it. The driver is unloaded when no stack is left.
    for (auto it = volumes_.rbegin(); it != volumes_.rend(); ++it) {
        kernel_->RemoveVolume((*it)->Stack());
    }
    volumes_.clear();
    kernel_->UnloadDriver();
    if (!fileVolume_.empty()) {
        kshim::RemoveFsVolume(fileVolume_);
        fileVolume_.clear();
    }
}

IVolumeIo& FilterDriverHost::Volume(const VolumeModel& volume) {
    std::shared_lock lock(volumesLock_);
    // The argument must be the very model object that was attached; an equal copy is not found.
    // The returned reference is valid until the volume is detached or the host shut down.
    for (const auto& filtered : volumes_) {
        if (&filtered->Model() == &volume) {
            return *filtered;
        }
    }
    throw std::out_of_range("No volume " + volume.DeviceName() + " in the driver's machine");
}

kshim::VolumeStack* FilterDriverHost::StackOf(const VolumeModel& volume) const {
    // The caller holds volumesLock_, shared or exclusive, and keeps it for as long as it uses the
    // stack, because DetachVolume frees the stack under the exclusive lock.
    for (const auto& filtered : volumes_) {
        if (&filtered->Model() == &volume) {
            return filtered->Stack();
        }
    }
    return nullptr;
}

StorageDevices::ControlResolver FilterDriverHost::Resolver() {
    // The resolver captures this host, so the host must outlive whoever holds the function. A
    // failed open leaves out as it was.
    return [this](std::u16string_view path, uint32_t desired_access, uint32_t share_access,
                  const platform::PeerCredentials& peer,
                  std::unique_ptr<platform::IDeviceFile>& out) -> platform::NtStatus {
        if (!StartsWith(path, u"\\\\.\\") && !StartsWith(path, u"\\\\?\\") &&
            !StartsWith(path, u"\\??\\")) {
            return platform::STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // The event device belongs to the host: opening it creates a subscription and does not
        // involve the driver.
        if (platform::IsStorageEventsDevicePath(path)) {
            out = events_.Subscribe();
            return platform::STATUS_SUCCESS;
        }
        kshim::DeviceHandle* handle = nullptr;
        const NTSTATUS status =
            kernel_->Open(std::u16string(path), desired_access, static_cast<USHORT>(share_access),
                          static_cast<uint64_t>(peer.pid), &handle);
        // The new object takes over the handle. The opener's process id goes along with it, so
        // that a sync tag sent later can be attributed to that process.
        if (NT_SUCCESS(status)) {
            out = std::make_unique<KernelDeviceFile>(*kernel_, handle, syncTagCopies_,
                                                     static_cast<int64_t>(peer.pid));
        }
        return status;
    };
}

StorageDevices::InterfaceLister FilterDriverHost::InterfaceLister() {
    return [](const platform::EventGuid& interfaceClass) {
        // Copied field by field, since the service and the kernel use different GUID structs. The
        // function captures nothing and does not depend on this host object.
        GUID guid{};
        guid.Data1 = interfaceClass.data1;
        guid.Data2 = interfaceClass.data2;
        guid.Data3 = interfaceClass.data3;
        std::copy(std::begin(interfaceClass.data4), std::end(interfaceClass.data4), guid.Data4);
        return kshim::ListDeviceInterfaces(guid);
    };
}

platform::DeviceReply FilterDriverHost::Control(const VolumeModel& volume, uint32_t code,
                                                std::span<const uint8_t> input, uint32_t capacity) {
    platform::DeviceReply reply;
    // Held until the return, so the stack cannot be removed while the driver is working on the
    // request.
    std::shared_lock lock(volumesLock_);
    kshim::VolumeStack* stack = StackOf(volume);
    if (stack == nullptr) {
        // A volume without a stack means two things. While the host runs, it was detached and is
        // gone for callers; when the host is stopped, the model answers as it would without a
        // driver.
        return running_ ? platform::DeviceReply{platform::STATUS_NO_SUCH_DEVICE, 0, {}, {}}
                        : AnswerVolumeControl(volume, code, input, capacity);
    }
    // Sized to the full capacity for the driver to write into and trimmed once the reported length
    // is known.
    reply.data.resize(capacity);
    uintptr_t information = 0;
    reply.status = kernel_->VolumeControl(
        stack, code, input.empty() ? nullptr : input.data(), static_cast<uint32_t>(input.size()),
        reply.data.empty() ? nullptr : reply.data.data(), capacity, &information);
    reply.information = information;
    // Buffered transfer: the caller gets the bytes reported, never more than it asked for.
    const bool hasData = NT_SUCCESS(reply.status) || reply.status == STATUS_BUFFER_OVERFLOW;
    // With a capacity of 64 and a reported length of 96, the caller gets 64 bytes while
    // information still says 96.
    reply.data.resize(hasData ? std::min<uint64_t>(information, capacity) : 0);
    return reply;
}

platform::DeviceReply FilterDriverHost::Read(const VolumeModel& volume, uint64_t offset,
                                             uint32_t length) {
    std::shared_lock lock(volumesLock_);
    kshim::VolumeStack* stack = StackOf(volume);
    if (stack == nullptr && running_) {
        return {platform::STATUS_NO_SUCH_DEVICE, 0, {}, {}};
    }
    // Refused reads get ReadSectors' answers; only valid ones travel down the stack.
    if (stack == nullptr || offset % kSector != 0 || length % kSector != 0 ||
        length > kMaxSectorRead || offset >= volume.length) {
        // Also serves a stopped host, whose valid reads come directly from the disk because there
        // is no stack.
        return ReadSectors(*volume.disk, volume.offset, volume.length, offset, length);
    }
    platform::DeviceReply reply;
    // A read that crosses the end is shortened: 4096 bytes asked for 512 bytes before the end give
    // 512. The subtraction cannot wrap around, because offsets at or past the end were handled
    // above.
    reply.data.resize(std::min<uint64_t>(length, volume.length - offset));
    reply.status =
        kernel_->Read(stack, offset, reply.data.data(), static_cast<uint32_t>(reply.data.size()));
    if (!NT_SUCCESS(reply.status)) {
        // A failed read hands back no bytes, so a partly filled buffer does not reach the caller.
        reply.data.clear();
        return reply;
    }
    reply.information = reply.data.size();
    return reply;
}

}  // namespace vyr::host
