// disk-probe: the agent's replication of one whole disk as a command, for the end-to-end tests and
// the demo. It runs the road the service runs for a replication: the disk's description read from
// the system (its GPT and the volumes that fill its partitions), a guest replicator whose disk
// replicator reads every volume's ring through the agent's filter client, and the replication's
// transport replicator, which carries the disk's stream to the next node.
//
// Usage: disk-probe [DISK]     (DISK defaults to \\.\PhysicalDrive1)
// Environment:
//   VYR_DISK_TARGET       the next node, "address:port" (required)
//   VYR_DISK_RING_BYTES   the ring size of every volume's filter connection (default: the agent's)
//   VYR_DISK_RPO          the recovery point objective in seconds (default 60): a short-term
//                         restore point every half of it, as the service makes them
//   VYR_DISK_CERT, VYR_DISK_KEY, VYR_DISK_PEER_CERT
//                         TLS with this node's certificate and key (PEM), trusting the next node's
//                         certificate; all three or none (plain TCP)
// Standard output: "CONNECTED" once the next node has started sending (every volume of the disk
// has been told where to start), then "RESTARTED <volume> <packet>" whenever a volume is told to
// start again, "RECONNECTING <volume>" and "STATE ..." answers. Standard input takes one command a
// line:
//   reconnect VOLUME      ends the volume's filter connection; the disk replicator connects it again
//   state                 "STATE traffic <clean|dirty> total <bytes> dirty <bytes>", or
//                         "STATE traffic <...> unknown" while a volume has no state to tell
// A run that ends by itself is started again (see Runs below). SIGTERM or SIGINT stops the
// replication. Exit status: 0 when it was stopped that way, 1 when it could not start or did not
// stop in time, 2 for a usage error. The log goes to standard error.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "async/async-context.h"
#include "async/async-task.h"
#include "async/async-timers.h"
#include "async/interrupt.h"
#include "common/exception.h"
#include "common/fs/fs-impl.h"
#include "common/ioc-container.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/storage/win-disk.h"
#include "common/windows/storage/win-volume.h"
#include "contracts/guest-info.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-context.h"
#include "events/coordinator.h"
#include "guest/disk/disk-replicator.h"
#include "guest/disk/guest-replicator.h"
#include "guest/disk/replication-storage.h"
#include "guest/disk/restore-point-creator.h"
#include "guest/disk/short-term-ticker.h"
#include "guest/disk/source-proxy-connector.h"
#include "guest/disk/transport-replicators.h"
#include "replication/guest/guest-replicator-memory.h"
#include "replication/memory-limit.h"
#include "replication/replicator.h"
#include "service/config-impl.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "threading/sys-timer.h"
#include "win-guest/filter/filter-connector.h"
#include "win-guest/filter/filter-control.h"
#include "win-guest/filter/volume-device-reader.h"
#include "win-guest/management/win-guest-drive-layout.h"
#include "win-guest/probe-support.h"
#include "win-guest/volume-sync/fs-bitmap-unallocated-checker.h"

namespace {

namespace g = vyr::guest;
namespace wg = vyr::win_guest;
namespace contracts = VyrGuestContracts;

struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void SetUpContainer() {
    std::shared_ptr<vyr::IocContainer> container = vyr::probe::SetUpLog(vyr::kLogInfo);
    // The replication storage keeps its state file through the file layer.
    container->RegisterInstance<vyr::fs::Fs>(std::make_shared<vyr::fs::FsImpl>());
}

void PrintError(const std::exception_ptr& error) {
    vyr::probe::PrintError("disk-probe", error);
}

// Standard output is written from several threads, one line at a time.
void Say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

struct Options {
    std::u16string disk = u"\\\\.\\PhysicalDrive1";
    std::string target;
    std::uint64_t ringBytes = 0;  // 0: the agent's own ring size
    std::uint64_t rpoSeconds = 60;
    std::string certFile;
    std::string keyFile;
    std::string peerCertFile;
};

// The variable's value, a number above 0, or `otherwise` when it is not set.
std::uint64_t PositiveNumber(const char* name, std::uint64_t otherwise) {
    const std::optional<std::string> text = Env(name);
    if (!text) {
        return otherwise;
    }
    std::size_t used = 0;
    std::uint64_t value = 0;
    try {
        value = std::stoull(*text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text->size() || value == 0) {
        throw Usage(std::string(name) + " is not a number above 0: " + *text);
    }
    return value;
}

Options ReadOptions(int argc, char** argv) {
    Options options;
    if (argc > 2) {
        throw Usage("too many arguments");
    }
    if (argc == 2) {
        options.disk = vyr::ToUtf16(argv[1]);
    }
    options.target = Env("VYR_DISK_TARGET").value_or("");
    if (options.target.empty()) {
        throw Usage("VYR_DISK_TARGET is not set");
    }
    options.ringBytes = PositiveNumber("VYR_DISK_RING_BYTES", options.ringBytes);
    options.rpoSeconds = PositiveNumber("VYR_DISK_RPO", options.rpoSeconds);
    if (options.rpoSeconds > g::DiskReplicator::kMaxRpo) {
        throw Usage("VYR_DISK_RPO is above " + std::to_string(g::DiskReplicator::kMaxRpo));
    }
    options.certFile = Env("VYR_DISK_CERT").value_or("");
    options.keyFile = Env("VYR_DISK_KEY").value_or("");
    options.peerCertFile = Env("VYR_DISK_PEER_CERT").value_or("");
    const int tlsFiles = !options.certFile.empty() + !options.keyFile.empty() +
                         !options.peerCertFile.empty();
    if (tlsFiles != 0 && tlsFiles != 3) {
        throw Usage("VYR_DISK_CERT, VYR_DISK_KEY and VYR_DISK_PEER_CERT go together");
    }
    return options;
}

// This node's certificate and key with a verifier that trusts the next node's certificate; empty
// for plain TCP.
std::shared_ptr<vyr::ITls> LoadNodeTls(const Options& options) {
    if (options.certFile.empty()) {
        return nullptr;
    }
    return vyr::probe::LoadNodeTls("disk-probe", options.certFile, options.keyFile,
                                   options.peerCertFile);
}

// The user-mode path of a volume ("\\.\HarddiskVolume2") from its NT device path.
std::u16string UserPath(const vyr::WinVolume& volume) {
    return u"\\\\.\\" + volume.GetDosDevicePath().LastElement();
}

// The disk as management describes a replica disk: its GPT, and for every partition that one
// volume fills exactly, that volume (named by its GUID). The block size is the agent's.
g::SyntheticDiskConfig DescribeDisk(const std::u16string& path, std::uint64_t blockSize) {
    std::unique_ptr<vyr::WinDisk> disk = vyr::WinDisk::Open(path);
    const contracts::GuestDriveLayout layout = wg::GetGuestDriveLayout(*disk);
    const auto* gpt = std::get_if<contracts::GuestGptDriveLayout>(&layout);
    if (gpt == nullptr) {
        throw std::runtime_error(vyr::ToUtf8Lenient(path) + " has no GPT");
    }
    std::uint8_t blockShift = 0;
    while (blockShift < 63 && (std::uint64_t{1} << blockShift) < blockSize) {
        ++blockShift;
    }
    if ((std::uint64_t{1} << blockShift) != blockSize) {
        throw std::runtime_error("the agent's block size " + std::to_string(blockSize) +
                                 " is not a power of two");
    }

    g::SyntheticGptDiskConfig config;
    config.sectorSize = disk->GetDiskDriveGeometry().bytesPerSector;
    config.blockShift = blockShift;
    config.capacity = disk->GetStorageDiskCapacity();
    config.diskGuid = gpt->diskId;
    const std::uint32_t number = disk->GetStorageDeviceNumber();
    std::vector<std::unique_ptr<vyr::WinVolume>> volumes = vyr::WinVolume::EnumerateVolumes();
    for (const contracts::GuestGptPartition& partition : gpt->partitions) {
        g::SyntheticGptPartitionConfig entry;
        entry.uniqueGuid = partition.id;
        entry.typeGuid = partition.type;
        entry.attributes = partition.attributes;
        entry.offset = partition.offset;
        entry.length = partition.length;
        for (const std::unique_ptr<vyr::WinVolume>& volume : volumes) {
            const std::vector<vyr::WinVolumeExtent>& extents = volume->GetExtents();
            if (extents.size() != 1 || extents[0].diskNumber != number ||
                extents[0].startingOffset != partition.offset) {
                continue;
            }
            g::SyntheticVolumeConfig filled;
            filled.device = UserPath(*volume);
            filled.id = volume->GetGuid() ? volume->GetGuid()->ToString()
                                          : vyr::ToUtf8Lenient(filled.device);
            filled.capacity = extents[0].extentLength;
            filled.filesystemType = vyr::WinFileSystemTypeName(volume->GetFileSystemType());
            entry.content = std::move(filled);
            break;
        }
        config.partitions.push_back(std::move(entry));
    }
    return g::SyntheticDiskConfig{gpt->diskId.ToString(), std::move(config)};
}

// The devices of the volumes the description replicates.
std::set<std::u16string> ReplicatedVolumes(const g::SyntheticDiskConfig& disk) {
    std::set<std::u16string> devices;
    for (const g::SyntheticGptPartitionConfig& partition :
         std::get<g::SyntheticGptDiskConfig>(disk.layout).partitions) {
        if (const auto* volume = std::get_if<g::SyntheticVolumeConfig>(&partition.content)) {
            devices.insert(volume->device);
        }
    }
    return devices;
}

// What the command follows of every volume's filter connection: whether the volume has been told
// to start sending, and the task reading its ring (interrupting that task ends the connection).
class VolumeWatch {
public:
    explicit VolumeWatch(std::set<std::u16string> volumes) : mVolumes(std::move(volumes)) {}

    void Reading(const std::u16string& volume, vyr::InterruptionContextRef reader) {
        std::lock_guard lock(mMutex);
        mReaders[volume] = std::move(reader);
    }

    void StartSending(const std::u16string& volume, std::uint64_t packet) {
        std::lock_guard lock(mMutex);
        if (mConnected) {
            Say("RESTARTED " + vyr::ToUtf8Lenient(volume) + " " + std::to_string(packet));
            return;
        }
        mStarted.insert(volume);
        if (mStarted == mVolumes) {
            mConnected = true;
            Say("CONNECTED");
        }
    }

    // False when the volume has no connection reading its ring.
    bool Reconnect(const std::u16string& volume) {
        std::lock_guard lock(mMutex);
        const auto reader = mReaders.find(volume);
        if (reader == mReaders.end() || !reader->second) {
            return false;
        }
        Say("RECONNECTING " + vyr::ToUtf8Lenient(volume));
        reader->second->Interrupt();
        mReaders.erase(reader);
        return true;
    }

private:
    const std::set<std::u16string> mVolumes;
    std::mutex mMutex;
    std::set<std::u16string> mStarted;
    bool mConnected = false;
    std::map<std::u16string, vyr::InterruptionContextRef> mReaders;
};

// A volume's filter connection as the agent's connector made it, reporting to the watch.
class WatchedConnection final : public g::IFilterConnection {
public:
    WatchedConnection(std::unique_ptr<g::IFilterConnection> inner, std::u16string volume,
                      std::shared_ptr<VolumeWatch> watch)
        : mInner(std::move(inner)), mVolume(std::move(volume)), mWatch(std::move(watch)) {}

    std::uint64_t GetDirtyRegions(std::uint64_t startOffset,
                                  std::span<vyr::filter_api::SyncRegion> out) override {
        return mInner->GetDirtyRegions(startOffset, out);
    }
    std::uint64_t BeginSyncRegions(std::uint64_t flags,
                                   std::span<const vyr::filter_api::SyncRegion> regions,
                                   std::span<vyr::filter_api::SyncItem> out) override {
        return mInner->BeginSyncRegions(flags, regions, out);
    }
    std::uint64_t CleanSyncRegions(std::span<std::uint64_t> ids) override {
        return mInner->CleanSyncRegions(ids);
    }
    std::uint64_t DropSyncRegions(std::span<std::uint64_t> ids) override {
        return mInner->DropSyncRegions(ids);
    }
    std::uint64_t SendSyncItemTags(std::span<std::uint64_t> ids) override {
        return mInner->SendSyncItemTags(ids);
    }
    void StartSending(std::uint64_t packetNumber) override {
        mInner->StartSending(packetNumber);
        mWatch->StartSending(mVolume, packetNumber);
    }
    void ConfirmDelivery(std::uint64_t packetNumber) override {
        mInner->ConfirmDelivery(packetNumber);
    }
    void EndInterval(std::uint64_t intervalTag) override { mInner->EndInterval(intervalTag); }
    std::vector<vyr::filter_api::FilterMetricEntry> GetMetrics() override {
        return mInner->GetMetrics();
    }
    // Called by the task that reads the ring: that task is the one a reconnect interrupts.
    g::FilterMessageReader ReadMessages() override {
        mWatch->Reading(mVolume, vyr::AsyncContext::Current().interruption);
        return mInner->ReadMessages();
    }
    vyr::Guid GetSessionId() override { return mInner->GetSessionId(); }
    std::uint64_t GetBlockSize() override { return mInner->GetBlockSize(); }

private:
    std::unique_ptr<g::IFilterConnection> mInner;
    std::u16string mVolume;
    std::shared_ptr<VolumeWatch> mWatch;
};

// The agent's filter connector with the ring size of the command, its connections watched.
class WatchedConnector final : public g::IFilterConnector {
public:
    WatchedConnector(std::shared_ptr<g::IFilterConnector> inner, std::uint64_t ringBytes,
                     std::shared_ptr<VolumeWatch> watch)
        : mInner(std::move(inner)), mRingBytes(ringBytes), mWatch(std::move(watch)) {}

    vyr::AsyncTask<std::unique_ptr<g::IFilterConnection>> Connect(
        std::string name, std::u16string devicePath, std::uint64_t capacity) override {
        std::unique_ptr<g::IFilterConnection> connection = co_await mInner->Connect(
            std::move(name), devicePath, mRingBytes != 0 ? mRingBytes : capacity);
        co_return std::make_unique<WatchedConnection>(std::move(connection),
                                                      std::move(devicePath), mWatch);
    }

private:
    std::shared_ptr<g::IFilterConnector> mInner;
    std::uint64_t mRingBytes;
    std::shared_ptr<VolumeWatch> mWatch;
};

// One replication as the pool holds it.
struct Replication {
    std::shared_ptr<vyr::Replicator> transport;
    std::shared_ptr<g::GuestReplicator> guest;
};

// Stands where the replicator pool and the management server would. When the replication's task
// ends by itself (the next node's stream failed, for one), the pool removes it, storing its
// volumes' states, and the server creates it again, which takes those states up; the probe does
// the same after the disk replicator's reconnect delay.
class Runs final : public vyr::IReplicatorOwner, public g::IGuestReplicatorPool {
public:
    using Maker = std::function<Replication()>;

    Runs(Maker make, std::shared_ptr<vyr::IExecutor> executor)
        : mMake(std::move(make)), mExecutor(std::move(executor)) {}

    // The replication's task has ended.
    void QueueRemoval(const std::string& name, int reason) override {
        std::fprintf(stderr, "disk-probe: the replication task of %s ended (reason %d)\n",
                     name.c_str(), reason);
        {
            std::lock_guard lock(mMutex);
            mEnded = true;
        }
        mChanged.notify_all();
    }

    // Makes and starts the replication, and again whenever it ends by itself, until `stop` is set;
    // then stops it. False when it did not end within the stop's limit.
    // `beforeStop` runs first when the stop comes (the service stops the short-term restore points
    // before the replications).
    bool RunUntil(std::atomic<bool>& stop, const std::function<void()>& beforeStop) {
        Start();
        std::unique_lock lock(mMutex);
        for (;;) {
            mChanged.wait(lock, [&] { return mEnded || stop.load(); });
            if (stop.load()) {
                break;
            }
            mEnded = false;
            Replication ended = std::exchange(mCurrent, {});
            lock.unlock();
            vyr::RunTaskAndWait(vyr::MakeTaskContext(mExecutor, "store-state"),
                                [&] { return ended.guest->StoreState(); });
            ended = {};
            std::fprintf(stderr, "disk-probe: the replication ended by itself; making it again\n");
            lock.lock();
            if (mChanged.wait_for(lock,
                                  std::chrono::milliseconds(g::DiskReplicator::kReconnectDelayMs),
                                  [&] { return stop.load(); })) {
                lock.unlock();
                beforeStop();
                return true;
            }
            lock.unlock();
            Start();
            lock.lock();
        }
        lock.unlock();
        beforeStop();
        lock.lock();
        if (mEnded || !mCurrent.guest) {
            return true;
        }
        mCurrent.guest->RequestStop();
        return mChanged.wait_for(lock, kStopWait, [&] { return mEnded; });
    }

    // Makes RunUntil look at its stop flag again.
    void Wake() {
        { std::lock_guard lock(mMutex); }
        mChanged.notify_all();
    }

    std::shared_ptr<g::GuestReplicator> Current() {
        std::lock_guard lock(mMutex);
        return mCurrent.guest;
    }

    // The running replication, for the short-term restore points.
    vyr::AsyncTask<g::ReplicatorHandles> GetReplicators() override {
        g::ReplicatorHandles handles;
        if (std::shared_ptr<g::GuestReplicator> guest = Current()) {
            handles.push_back(std::move(guest));
        }
        co_return handles;
    }

    // Drops the replication; only after RunUntil.
    void Clear() {
        std::lock_guard lock(mMutex);
        mCurrent = {};
    }

    // The limit of a stop.
    static constexpr std::chrono::seconds kStopWait{60};

private:
    void Start() {
        Replication made = mMake();
        vyr::RunTaskAndWait(vyr::MakeTaskContext(mExecutor, "start-replication"),
                            [&]() -> vyr::AsyncTask<vyr::Unit> {
                                made.guest->Start();
                                co_return;
                            });
        std::lock_guard lock(mMutex);
        mCurrent = std::move(made);
    }

    Maker mMake;
    std::shared_ptr<vyr::IExecutor> mExecutor;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mEnded = false;
    Replication mCurrent;
};

class ClientGoneNote final : public vyr::IReplicatorOwner {
public:
    void QueueRemoval(const std::string& name, int reason) override {
        std::fprintf(stderr, "disk-probe: the transport replicator of %s reports %d\n",
                     name.c_str(), reason);
    }
};

// The digest request time-out the service gives every replication, in seconds.
constexpr std::uint64_t kDigestRequestTimeoutSeconds = 45;
// How long the stop waits for the threads once the replication has ended.
constexpr std::chrono::seconds kThreadsWait{10};

std::string TrafficText(vyr::TrafficType type) {
    return type == vyr::TrafficType::CLEAN_TRAFFIC ? "clean" : "dirty";
}

// Reads the commands of standard input until `wake` is readable or the input ends.
void ReadCommands(int wake, const std::shared_ptr<VolumeWatch>& watch, Runs& runs) {
    std::string pending;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("reconnect ", 0) == 0) {
                const std::string volume = line.substr(10);
                if (!watch->Reconnect(vyr::ToUtf16(volume))) {
                    std::fprintf(stderr, "disk-probe: %s has no connection to end\n",
                                 volume.c_str());
                }
            } else if (line == "state" && runs.Current()) {
                const std::shared_ptr<g::GuestReplicator> replicator = runs.Current();
                const g::IGuestReplicator::SyncState state = replicator->GetSyncState();
                std::string text = "STATE traffic " + TrafficText(replicator->GetTrafficState());
                if (state) {
                    text += " total " + std::to_string(state->first) + " dirty " +
                            std::to_string(state->second);
                } else {
                    text += " unknown";
                }
                Say(text);
            } else if (!line.empty()) {
                std::fprintf(stderr, "disk-probe: unknown command '%s'\n", line.c_str());
            }
        }
    }
}

int Run(const Options& options) {
    using Record = vyr::service::config::ServiceConfig::Record;
    const std::shared_ptr<vyr::service::config::ServiceConfig>& config =
        vyr::service::config::ServiceConfig::Instance();

    auto mainService = std::make_shared<vyr::AsioService>();
    auto secondService = std::make_shared<vyr::AsioService>();
    auto mainPool = std::make_unique<vyr::AsioThreadPool>(mainService, 2);
    auto secondPool = std::make_unique<vyr::AsioThreadPool>(secondService, 1);
    auto executor = std::make_shared<vyr::AsioServiceExecutor>(mainService);

    const vyr::MemoryLimit memory = vyr::MemoryLimit::Create(
        config->GetMemoryLimitBytes(), config->Value<&Record::MemoryAvailableLimit>(),
        config->Value<&Record::MemoryAlmostExceededLimit>(), "disk-probe");
    auto coordinator = std::make_shared<vyr::events::Coordinator>(
        std::weak_ptr<vyr::events::EventStorage>(), "disk-probe");
    auto ciphers =
        std::make_shared<vyr::TlsCiphers>(vyr::TlsCiphers{config->GetTlsCipherList(), {}});
    auto transports = std::make_shared<g::TransportReplicators>(
        *config, mainService, secondService, coordinator, memory.limit, ciphers);

    g::SyntheticDiskConfig disk =
        DescribeDisk(options.disk, config->Value<&Record::FilterBlockSize>());
    // A replication is named by the machine's and the disk's identifiers.
    vyr::service::config::EnsureGuestId(config);
    const std::string replicationId = config->GetGuestId() + "_" + disk.diskId;
    auto watch = std::make_shared<VolumeWatch>(ReplicatedVolumes(disk));

    // The disk side's buffers come from a memory of its own under the same limit.
    vyr::GuestReplicatorMemory diskMemory(
        *mainService, std::make_shared<vyr::FixedAllocatorSettings>(memory.limit),
        std::make_shared<vyr::IBufferLimit::Counter>(0), {});

    g::GuestReplicatorComponents components;
    components.filterConnector = std::make_shared<WatchedConnector>(
        std::make_shared<wg::FilterConnector>(mainService->io_context(),
                                              wg::FilterConnectorOptions{}),
        options.ringBytes, watch);
    components.unallocatedCheckers = std::make_shared<vyr::win_daemon::AsyncFsBitmapUnallocatedCheckers>();
    components.deviceReaders =
        std::make_shared<wg::FilterVolumeDeviceReaders>(mainService->io_context());
    components.coordinator = coordinator;
    components.trafficAllocator = diskMemory.MicrosnapshotAllocator(0);
    components.storage = std::make_shared<g::ReplicationStorage>();
    components.timers = std::make_shared<vyr::AsyncAsioTimers>(mainService->io_context());
    components.timerFactory = std::make_shared<vyr::sys::AsioTimerFactory>(*mainService);
    components.congestionWindowSize = config->Value<&Record::CongestionWindowSizeMb>() << 20;
    components.digestRequestTimeout = kDigestRequestTimeoutSeconds;

    g::GuestReplicatorConfig replication;
    replication.connection = g::MakeGuestReplicatorConnection("disk-probe", {options.target});
    replication.nodeTls = LoadNodeTls(options);
    replication.rpo = options.rpoSeconds;
    replication.calcDigests = true;
    replication.cleanUnallocated = true;

    // What the pool does for a new replication: its transport replicator (whose report that its
    // client has gone is only logged here: the guest replicator's own end is what counts), then
    // the guest replicator over it, its volumes' states taken from the storage.
    std::shared_ptr<Runs> runs;
    auto make = [&]() {
        Replication made;
        made.transport = transports->CreateReplicator(
            replicationId, std::make_shared<ClientGoneNote>(), vyr::GetGlobalLoggerFrontend());
        g::GuestReplicatorComponents parts = components;
        parts.owner = runs;
        made.guest = std::make_shared<g::GuestReplicator>(
            replicationId, replication, disk, g::AsSourceDaemonReplicator(made.transport), parts,
            g::MakeDiskReplicator);
        return made;
    };
    runs = std::make_shared<Runs>(make, executor);

    // SIGTERM and SIGINT (blocked in every thread) stop the replication.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> finished{false};
    std::thread stopper([&] {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) == 0 && !finished.load()) {
            stopRequested = true;
            runs->Wake();
        }
    });

    int wake[2] = {-1, -1};
    if (::pipe(wake) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::thread commands([&] { ReadCommands(wake[0], watch, *runs); });

    // The short-term restore points of the service, every half RPO: they end the disk's intervals,
    // after which the next node confirms what it holds.
    auto creator = std::make_shared<g::GuestRestorePointCreator>(
        std::make_shared<wg::FilterControl>(), components.timers);
    auto ticker = std::make_shared<g::GuestShortTermRestorePointTicker>(runs, creator, executor,
                                                                        components.timers);
    vyr::RunTaskAndWait(vyr::MakeTaskContext(executor, "set-rpo"),
                        [&]() -> vyr::AsyncTask<vyr::Unit> {
                            co_await ticker->SetInterval(
                                static_cast<std::int64_t>(options.rpoSeconds) * 1000);
                        });
    const auto stopTicker = [&] {
        vyr::RunTaskAndWait(vyr::MakeTaskContext(executor, "stop-short-term-ticker"),
                            [&]() -> vyr::AsyncTask<vyr::Unit> { co_await ticker->Stop(); });
    };

    int status = 0;
    if (!runs->RunUntil(stopRequested, stopTicker)) {
        std::fprintf(stderr, "disk-probe: the replication did not stop within %lld s\n",
                     static_cast<long long>(Runs::kStopWait.count()));
        status = 1;
    }

    finished = true;
    ::kill(::getpid(), SIGTERM);
    stopper.join();
    if (::write(wake[1], "x", 1) != 1) {
        std::fprintf(stderr, "disk-probe: cannot wake the command reader\n");
    }
    commands.join();
    ::close(wake[0]);
    ::close(wake[1]);

    // The replication's parts go first (the disk side's stream says goodbye, the transport
    // replicator says BYE to the next node), then the threads they ran on; those that do not end
    // in time are stopped.
    ticker.reset();
    creator.reset();
    runs->Clear();
    runs.reset();
    transports.reset();
    components = {};
    executor.reset();
    std::promise<void> stopped;
    std::future<void> stoppedFuture = stopped.get_future();
    std::thread joiner([&] {
        mainPool->Stop();
        secondPool->Stop();
        stopped.set_value();
    });
    if (stoppedFuture.wait_for(kThreadsWait) != std::future_status::ready) {
        mainService->io_context().stop();
        secondService->io_context().stop();
    }
    joiner.join();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    SetUpContainer();
    try {
        return Run(ReadOptions(argc, argv));
    } catch (const Usage& e) {
        std::fprintf(stderr,
                     "disk-probe: %s\nUsage: VYR_DISK_TARGET=ADDRESS:PORT [VYR_DISK_RING_BYTES=N] "
                     "[VYR_DISK_RPO=SECONDS] "
                     "[VYR_DISK_CERT=FILE VYR_DISK_KEY=FILE VYR_DISK_PEER_CERT=FILE] disk-probe "
                     "[DISK]\n",
                     e.what());
        return 2;
    } catch (const std::exception&) {
        PrintError(std::current_exception());
        return 1;
    }
}
