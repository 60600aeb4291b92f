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
// A replication that ends by itself is made again (see Server below). SIGTERM or SIGINT stops the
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
#include "buffers/memory-limit.h"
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
#include "guest/disk/replicator-pool.h"
#include "guest/disk/restore-point-creator.h"
#include "guest/disk/short-term-ticker.h"
#include "guest/disk/source-proxy-connector.h"
#include "guest/disk/transport-replicators.h"
#include "replication/guest/guest-replicator-memory.h"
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

// Stands where the management server would: it asks the agent's replicator pool for the
// replication once, and again whenever the pool has removed it (its task ended by itself, as when
// the stream to the next node fails): the pool stores the volumes' states at the removal, and the
// new replication takes them up.
class Server {
public:
    using Init = std::function<vyr::AsyncTask<vyr::Unit>()>;

    Server(std::shared_ptr<g::GuestReplicatorPool> pool, std::string id, Init init,
           std::shared_ptr<vyr::IExecutor> executor)
        : mPool(std::move(pool)),
          mId(std::move(id)),
          mInit(std::move(init)),
          mExecutor(std::move(executor)) {}

    // Makes the replication, then looks every `period` whether it still runs and makes it again
    // when it does not, until `stop` is set. Throws what the first making throws.
    void RunUntil(const std::atomic<bool>& stop, std::chrono::milliseconds period) {
        Run([this]() -> vyr::AsyncTask<vyr::Unit> { co_await mInit(); });
        std::unique_lock lock(mMutex);
        while (!mChanged.wait_for(lock, period, [&] { return stop.load(); })) {
            lock.unlock();
            try {
                Run([this]() -> vyr::AsyncTask<vyr::Unit> {
                    if (!co_await Running()) {
                        std::fprintf(stderr, "disk-probe: the replication has gone; making it again\n");
                        co_await mInit();
                    }
                });
            } catch (const std::exception&) {
                PrintError(std::current_exception());
            }
            lock.lock();
        }
    }

    // Makes RunUntil look at its stop flag again.
    void Wake() {
        { std::lock_guard lock(mMutex); }
        mChanged.notify_all();
    }

    // The running replication, or nothing.
    std::shared_ptr<g::IReplicatorHandle> Current() {
        std::shared_ptr<g::IReplicatorHandle> found;
        Run([&]() -> vyr::AsyncTask<vyr::Unit> {
            for (std::shared_ptr<g::IReplicatorHandle>& handle : co_await mPool->GetReplicators()) {
                if (handle->GetReplicationId() == mId) {
                    found = std::move(handle);
                }
            }
        });
        return found;
    }

    // Runs `body` as a task of its own and waits for it.
    template <class F>
    void Run(F body) {
        vyr::RunTaskAndWait(vyr::MakeTaskContext(mExecutor, "disk-probe"), std::move(body));
    }

private:
    vyr::AsyncTask<bool> Running() {
        for (const std::shared_ptr<g::IReplicatorHandle>& handle : co_await mPool->GetReplicators()) {
            if (handle->GetReplicationId() == mId) {
                co_return true;
            }
        }
        co_return false;
    }

    std::shared_ptr<g::GuestReplicatorPool> mPool;
    std::string mId;
    Init mInit;
    std::shared_ptr<vyr::IExecutor> mExecutor;
    std::mutex mMutex;
    std::condition_variable mChanged;
};

// The digest request time-out the service gives every replication, in seconds.
constexpr std::uint64_t kDigestRequestTimeoutSeconds = 45;
// How often the probe, in the management server's place, looks whether the replication still runs.
constexpr std::uint64_t kServerPeriodMs = 2000;
// How long the stop waits for the threads once the replication has ended.
constexpr std::chrono::seconds kThreadsWait{10};

std::string TrafficText(vyr::TrafficType type) {
    return type == vyr::TrafficType::CLEAN_TRAFFIC ? "clean" : "dirty";
}

// Reads the commands of standard input until `wake` is readable or the input ends.
void ReadCommands(int wake, const std::shared_ptr<VolumeWatch>& watch, Server& server) {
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
            } else if (line == "state") {
                const std::shared_ptr<g::IReplicatorHandle> replicator = server.Current();
                if (!replicator) {
                    Say("STATE none");
                    continue;
                }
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

    g::GuestReplicatorComponents components;
    components.filterConnector = std::make_shared<WatchedConnector>(
        std::make_shared<wg::FilterConnector>(mainService->io_context(),
                                              wg::FilterConnectorOptions{}),
        options.ringBytes, watch);
    components.unallocatedCheckers = std::make_shared<vyr::win_daemon::AsyncFsBitmapUnallocatedCheckers>();
    components.deviceReaders =
        std::make_shared<wg::FilterVolumeDeviceReaders>(mainService->io_context());
    components.coordinator = coordinator;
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

    // The agent's replicator pool: each replication's transport replicator comes from
    // `transports`, its guest replicator over it.
    auto pool = std::make_shared<g::GuestReplicatorPool>(components, transports);
    auto server = std::make_shared<Server>(
        pool, replicationId,
        [&, pool]() { return pool->InitReplicator(replicationId, replication, disk); }, executor);

    // SIGTERM and SIGINT stop the replication.
    std::atomic<bool> stopRequested{false};
    vyr::probe::StopSignalWatcher stopper([&] {
        stopRequested = true;
        server->Wake();
    });

    int wake[2] = {-1, -1};
    if (::pipe(wake) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::thread commands([&] { ReadCommands(wake[0], watch, *server); });

    // The short-term restore points of the service, every half RPO: they end the disk's intervals,
    // after which the next node confirms what it holds.
    auto creator = std::make_shared<g::GuestRestorePointCreator>(
        std::make_shared<wg::FilterControl>(), components.timers);
    auto ticker = std::make_shared<g::GuestShortTermRestorePointTicker>(pool, creator, executor,
                                                                        components.timers);
    vyr::RunTaskAndWait(vyr::MakeTaskContext(executor, "set-rpo"),
                        [&]() -> vyr::AsyncTask<vyr::Unit> {
                            co_await ticker->SetInterval(
                                static_cast<std::int64_t>(options.rpoSeconds) * 1000);
                        });

    // The replication, made again whenever it has gone, until a stop signal; then what the
    // service's stop does: the ticker's stop, then the pool's.
    int status = 0;
    try {
        server->RunUntil(stopRequested, std::chrono::milliseconds(kServerPeriodMs));
    } catch (const std::exception&) {
        PrintError(std::current_exception());
        status = 1;
    }
    server->Run([&]() -> vyr::AsyncTask<vyr::Unit> { co_await ticker->Stop(); });
    try {
        server->Run([&]() -> vyr::AsyncTask<vyr::Unit> { co_await pool->Clear(); });
    } catch (const std::exception&) {
        PrintError(std::current_exception());
        status = 1;
    }

    stopper.Finish();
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
    server.reset();
    pool.reset();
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
    vyr::probe::BlockStopSignals();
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
