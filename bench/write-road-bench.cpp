// The agent's write road against the real driver: the filter host's driver and device server run in
// this process on a machine of one disk with a store volume and nine data volumes; a writer thread
// writes through the host's volumes while disk replicators of one and of four volumes read the
// volumes' rings through the agent's volume replicators (their real connectors, filter connections
// and synchronisers) and send every transaction into a target connection that drains each message
// as soon as it is given and confirms delivery as a replica would.
//
// Measured in the same run:
// - a write read back from the ring and sent to the target as one message, for 4 KiB, 64 KiB and
//   1 MiB writes over 1 and 4 volumes: messages/s, bytes/s, heap allocations per message (the whole
//   process: the driver's and the writer's side included) and the share of messages whose payload
//   had to be copied (not sent in place);
// - the ring reader alone (what ring-reader-bench measures) on volumes of its own, the same sizes
//   over 1 and 4 volumes;
// - memcpy of the same bytes, the physical limit: every packet is copied once out of the ring;
// - one short-term restore point (prepare on the disk, the sync tag through the driver, wait until
//   created) with 1 and 4 volumes, idle and while 4 KiB writes go on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/async-mpsc-event.h"
#include "async/async-timers.h"
#include "bench/counting-new.h"
#include "bench/filter-host.h"
#include "buffers/allocator.h"
#include "buffers/default-buffers.h"
#include "common/windows/win-exception.h"
#include "guest/disk/disk-replicator.h"
#include "guest/disk/guest-replicator-config.h"
#include "guest/disk/guest-replicator.h"
#include "guest/disk/producer-queue.h"
#include "guest/disk/replicator-handle.h"
#include "guest/disk/restore-point-creator.h"
#include "guest/disk/target-connection.h"
#include "guest/volume/sync/volume-sync-quota-tracker.h"
#include "guest/volume/volume-replicator-connector.h"
#include "guest/volume/volume-replicator.h"
#include "host/gpt-image.h"
#include "host/guid.h"
#include "platform/little-endian.h"
#include "replication/forward-stream-state.h"
#include "replication/traffic-allocator.h"
#include "transport/message-builders.h"
#include "transport/message.h"
#include "transport/stream-message-header.h"
#include "win-guest/filter/volume-device-reader.h"
#include "win-guest/volume-sync/fs-bitmap-unallocated-checker.h"

namespace {

using namespace vyr;
using namespace vyr::guest;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kVolumeSize = 64 * kMiB;
constexpr std::uint64_t kDataVolumes = 9;
constexpr std::uint64_t kDiskSize = 9 * kMiB + kDataVolumes * kVolumeSize + kMiB;
constexpr std::uint64_t kBlockSize = 16384;
// Device numbers: 1 the store volume, 2 the one-volume disk, 3 to 6 the four-volume disk, 7 to 10
// the ring readers alone.

// One disk image with a GPT: the store volume (8 MiB) and the data volumes (64 MiB each).
std::string DescribeMachine(const std::string& root) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(root) / "machine";
    fs::create_directories(dir);
    constexpr std::uint64_t kSectorsPerMiB = kMiB / 512;
    std::vector<host::GptPartitionSpec> partitions = {{1 * kSectorsPerMiB, 9 * kSectorsPerMiB - 1,
                                                       host::BasicDataPartitionType(),
                                                       host::Guid::Random(), "System"}};
    for (std::uint64_t i = 0; i < kDataVolumes; ++i) {
        const std::uint64_t first = 9 * kSectorsPerMiB + i * (kVolumeSize / 512);
        partitions.push_back({first, first + kVolumeSize / 512 - 1, host::BasicDataPartitionType(),
                              host::Guid::Random(), "Data" + std::to_string(i + 1)});
    }
    const std::string image = (dir / "disk0.img").string();
    host::CreateGptImage(image, kDiskSize, host::Guid::Random(), partitions);
    // Allocated in full, so that no write waits for the file system to find room for it.
    const int fd = ::open(image.c_str(), O_RDWR);
    if (fd < 0 || ::posix_fallocate(fd, 0, kDiskSize) != 0) {
        throw std::runtime_error("cannot allocate " + image);
    }
    ::close(fd);
    const std::string store = host::Guid::Random().ToString();
    std::string volumes;
    for (std::uint64_t i = 0; i <= kDataVolumes; ++i) {
        const std::string number = std::to_string(i + 1);
        volumes += std::string(i == 0 ? "" : ",") + "{\"guid\": \"" +
                   (i == 0 ? store : host::Guid::Random().ToString()) +
                   "\", \"deviceNumber\": " + number + ", \"disk\": 0, \"partition\": " + number +
                   ", \"label\": \"" +
                   (i == 0 ? std::string("System") : "Data" + std::to_string(i)) +
                   "\", \"fileSystem\": \"NTFS\", \"mountPoints\": [" +
                   (i == 0 ? "\"C:\\\\\"" : "") + "]}";
    }
    const fs::path description = dir / "machine.json";
    std::ofstream(description)
        << "{\"disks\": [{\"number\": 0, \"path\": \"disk0.img\"}], \"volumes\": [" << volumes
        << "], \"storeVolume\": \"" << store << "\"}\n";
    return description.string();
}

// The target: every message is taken as soon as it is given and dropped at once; the packet numbers
// it carries are confirmed every 32 such messages (and when the bench asks), and the one
// start-sending request a target makes is sent when the bench asks.
class DrainingTarget final : public ITargetConnector {
public:
    // `starts`: the disk offsets at which the disk's volumes start, in disk order.
    explicit DrainingTarget(std::vector<std::uint64_t> starts)
        : transactions(starts.size()), mStarts(std::move(starts)) {
        mIncoming.AddProducer(ProducerQueue<Message>::kUnbounded);
    }

    AsyncTask<std::unique_ptr<ITargetConnection>> Connect() override {
        co_return std::make_unique<Connection>(*this);
    }

    // Only inside a task.
    AsyncTask<Unit> StartSending() {
        co_await mIncoming.Push(0, BuildFilterStartSending(*GetDefaultBuffers(), {0, 0, {}}));
        co_return;
    }
    // Confirms everything taken so far. Only inside a task.
    AsyncTask<Unit> ConfirmTaken() {
        co_await mIncoming.Push(0, BuildFilterDeliveryConfirm(mLast.load()));
        co_return;
    }

    bench::ReadCounts transactions;           // messages of written data, by volume
    std::atomic<std::uint64_t> copied{0};     // of which the payload was copied
    std::atomic<std::uint64_t> intervals{0};  // short-term interval ends

private:
    class Connection final : public ITargetConnection {
    public:
        explicit Connection(DrainingTarget& target) : mTarget(target) {}
        MessageReader ReadMessage() override {
            co_await AsyncGenArgs{};
            for (;;) {
                Message message = co_await mTarget.mIncoming.Pop();
                co_yield std::move(message);
            }
        }
        MessageWriter WriteMessage() override {
            auto [message] = co_await AsyncGenArgs{};
            for (;;) {
                if (mTarget.Take(message)) {
                    co_await mTarget.ConfirmTaken();
                }
                std::tie(message) = co_yield Unit{};
            }
        }

    private:
        DrainingTarget& mTarget;
    };

    // Counts one written message; true when it is time to confirm.
    bool Take(const Message& message) {
        const std::uint8_t* body = message.BodyData();
        std::uint64_t packet = 0;
        std::uint64_t offset = 0;
        switch (MessageHeader::Type(message)) {
            case protocol::TARGET_TAKE_MICROSNAPSHOT:
                packet = platform::LoadLe64(body + 24);
                offset = platform::LoadLe64(body + 56);
                break;
            case protocol::TARGET_TAKE_TRANSACTION:
                packet = platform::LoadLe64(body);
                offset = platform::LoadLe64(body + 24);
                copied.fetch_add(1, std::memory_order_relaxed);
                break;
            case protocol::TARGET_SET_MARKER:
                mLast.store(std::max(mLast.load(), platform::LoadLe64(body + 16)));
                return false;
            case protocol::TARGET_END_SHORT_TERM_INTERVAL:
                intervals.fetch_add(1);
                mLast.store(std::max(mLast.load(), platform::LoadLe64(body)));
                return false;
            default:
                return false;
        }
        mLast.store(std::max(mLast.load(), packet));
        const auto next = std::upper_bound(mStarts.begin(), mStarts.end(), offset);
        transactions.Add(static_cast<std::size_t>(next - mStarts.begin()) - 1);
        return ++mSinceConfirm % 32 == 0;
    }

    const std::vector<std::uint64_t> mStarts;
    ProducerQueue<Message> mIncoming;
    std::atomic<std::uint64_t> mLast{0};
    std::uint64_t mSinceConfirm = 0;  // the writer's alone
};

// What the volume connectors of every disk share, as the service builds them.
struct Components {
    explicit Components(bench::FilterHost& host)
        : timers(std::make_shared<AsyncAsioTimers>(host.service->io_context())),
          readers(
              std::make_shared<win_guest::FilterVolumeDeviceReaders>(host.service->io_context())) {}

    std::shared_ptr<IAsyncTimers> timers;
    std::shared_ptr<IVolumeSyncBlockDeviceReaders> readers;
    std::shared_ptr<IVolumeSyncUnallocatedCheckers> checkers =
        std::make_shared<win_daemon::AsyncFsBitmapUnallocatedCheckers>();
    // The allocator holds its buffers by a weak reference.
    std::shared_ptr<IBuffers> buffers = DefaultBuffers::CreateUnlimited(nullptr);
    std::shared_ptr<IAsyncTrafficAllocator> allocator =
        std::make_shared<MicrosnapshotBasedAllocator>(std::make_shared<DefaultAllocator>(buffers));
    std::shared_ptr<IVolumeSyncQuotaTracker> quota =
        std::make_shared<VolumeSyncQuotaTracker>(256 * kMiB);
};

// Declares the replica of volume `path` equal to the volume through a connection of its own and
// confirms everything it sent, so that the volume's stream is CLEAN when its replicator connects.
//
// The device server closes a handle after its client has let go of it, and the driver lets one
// handle at a time control a volume: the connection is made again while the handle of the
// activation is still open.
void MakeClean(bench::FilterHost& host, const std::u16string& path) {
    for (int tries = 1;; ++tries) {
        try {
            host.RunTask("clean", [&]() -> AsyncTask<Unit> {
                win_guest::FilterConnector connector(host.service->io_context(), {});
                auto connection =
                    co_await connector.Connect("clean", path, VolumeReplicator::kRingCapacity);
                connection->StartSending(0);
                win_guest::MarkWholeVolumeCopied(*connection);
                auto heads = win_guest::MakeHeapHeadSource();
                auto datas = win_guest::MakeHeapDataSource();
                auto reader = connection->ReadMessages();
                std::uint64_t last = 0;
                for (;;) {
                    auto message = co_await reader(&heads, &datas);
                    last = (*message)->PacketNumber();
                    // The traffic marker that turns the stream CLEAN.
                    if ((*message)->Type() == 1 && (*message)->Traffic() == 2) {
                        break;
                    }
                }
                connection->ConfirmDelivery(last);
            });
            return;
        } catch (const WinException& e) {
            if (tries == 100 ||
                std::string(e.what()).find("Access is denied") == std::string::npos) {
                throw;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// One replicated disk of the given volumes, running from construction to destruction, and the
// replication the restore point creator sees.
class Disk final : public IReplicatorHandle {
public:
    Disk(bench::FilterHost& host, Components& components,
         const std::vector<std::uint32_t>& deviceNumbers)
        : mHost(host),
          mTarget(std::make_shared<DrainingTarget>(StartsOf(host, deviceNumbers))),
          mReplicator(MakeDiskReplicator(
              DiskSpecParts{MakeSpec(host, components, deviceNumbers, mVolumes), components.quota},
              mTarget, ReplicatorComponents(components))) {
        Start();
        // Every volume connected (a connection refused while the cleaning handle is still open is
        // made again after the replicator's pause of 5 s).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!mReplicator->GetSyncState()) {
            // The run's task refers to this object: there is no way back from here.
            if (std::chrono::steady_clock::now() > deadline || mEnded.load()) {
                std::fprintf(stderr, "write-road-bench: the volumes of %s did not connect\n",
                             mReplicator->Name().c_str());
                std::_Exit(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        host.RunTask("start-sending",
                     [&]() -> AsyncTask<Unit> { co_await mTarget->StartSending(); });
        Write(64 * deviceNumbers.size(), 4096);
    }
    ~Disk() override {
        RequestStop();
        mHost.RunTask("stop", [&]() -> AsyncTask<Unit> { co_await WaitStopped(); });
    }

    // `count` writes of `size` bytes over the disk's volumes, each sent to the target. The
    // calling thread waits until the target has taken them all.
    void Write(std::uint64_t count, std::uint64_t size) {
        bench::PacedWrites(mVolumes, count, size, VolumeReplicator::kRingCapacity,
                           mTarget->transactions, nullptr, "write road");
        ConfirmTaken();
        if (mEnded.load()) {
            throw std::runtime_error("the disk replication ended");
        }
    }

    // While `keepGoing` holds, 4 KiB writes over the disk's volumes, a few rings' worth at most
    // ahead of the target. Returns the writes made.
    std::uint64_t WriteWhile(const std::atomic<bool>& keepGoing) {
        const std::vector<std::byte> data(4096, std::byte{0x5A});
        const std::uint64_t base = mTarget->transactions.Total();
        const std::uint64_t inFlight = 256 * mVolumes.size();
        std::uint64_t i = 0;
        for (; keepGoing.load(); ++i) {
            for (std::uint64_t seen = mTarget->transactions.Total();
                 keepGoing.load() && i >= seen - base + inFlight;
                 seen = mTarget->transactions.Total()) {
                mTarget->transactions.WaitPast(seen);
            }
            host::IVolumeIo& volume = *mVolumes[i % mVolumes.size()];
            volume.Write((i / mVolumes.size() * 7919 % (volume.Size() / 4096)) * 4096, data);
        }
        return i;
    }

    void ConfirmTaken() {
        mHost.RunTask("confirm", [&]() -> AsyncTask<Unit> { co_await mTarget->ConfirmTaken(); });
    }

    DrainingTarget& Target() noexcept { return *mTarget; }
    const IGuestDiskReplicator& Replicator() const noexcept { return *mReplicator; }

    const std::string& GetReplicationId() const override { return mReplicator->Name(); }
    const std::string& GetDiskId() const override { return mReplicator->DiskId(); }
    TrafficType GetTrafficState() const override { return mReplicator->GetTrafficType(); }
    SyncState GetSyncState() override { return mReplicator->GetSyncState(); }
    AsyncTask<Unit> SetConfig(const GuestReplicatorConfig& config) override {
        return mReplicator->SetConfig(config.DiskSettings());
    }
    AsyncTask<Unit> PrepareRestorePoint(std::uint64_t tag, const RestorePoint& point) override {
        return mReplicator->PrepareRestorePoint(tag, point);
    }
    AsyncTask<Unit> WaitRestorePoint(std::uint64_t tag) override {
        return mReplicator->WaitRestorePoint(tag);
    }
    AsyncTask<Unit> CancelRestorePoint(std::uint64_t tag) override {
        return mReplicator->CancelRestorePoint(tag);
    }
    // Runs the disk replicator as a detached task on the host's executor.
    void Start() override {
        AsyncContextPtr context = MakeTaskContext(mHost.executor, "replication");
        mInterruption = context->interruption;
        LaunchDetached(std::move(context), [this]() -> AsyncTask<Unit> {
            try {
                co_await mReplicator->Run();
            } catch (...) {
            }
            mEnded.store(true);
            mStopped.Set();
        });
    }
    void RequestStop() override { mInterruption->Interrupt(); }
    AsyncTask<Unit> WaitStopped() override {
        while (!mEnded.load()) {
            co_await mStopped;
        }
        co_return;
    }
    // The volumes start afresh in every run of the bench: there is no state to keep.
    AsyncTask<Unit> StoreState() override { co_return; }

private:
    static std::vector<std::uint64_t> StartsOf(bench::FilterHost& host,
                                               const std::vector<std::uint32_t>& deviceNumbers) {
        std::vector<std::uint64_t> starts;
        for (const std::uint32_t number : deviceNumbers) {
            starts.push_back(host.Machine().FindVolumeByDeviceNumber(number)->offset);
        }
        return starts;
    }
    // No coordinator: the bench reports no errors.
    static GuestReplicatorComponents ReplicatorComponents(const Components& components) {
        GuestReplicatorComponents parts;
        parts.timers = components.timers;
        parts.trafficAllocator = components.allocator;
        parts.congestionWindowSize = 256 * kMiB;
        return parts;
    }
    static DiskReplicatorSpec MakeSpec(bench::FilterHost& host, Components& components,
                                       const std::vector<std::uint32_t>& deviceNumbers,
                                       std::vector<host::IVolumeIo*>& volumes) {
        DiskReplicatorSpec spec;
        spec.name = "bench-" + std::to_string(deviceNumbers.size());
        spec.info = DiskInfo(spec.name, kDiskSize, 9, 20);
        for (const std::uint32_t number : deviceNumbers) {
            const std::u16string path = bench::VolumePath(number);
            win_guest::ActivateFilter(path, kBlockSize);
            MakeClean(host, path);
            const host::VolumeModel& model = *host.Machine().FindVolumeByDeviceNumber(number);
            VolumeEntrySpec entry;
            entry.volume = VolumeInfo(path, model.label, model.offset, model.length, 14);
            entry.connector = std::make_unique<VolumeReplicatorConnector>(
                entry.volume, 45, VolumeReplicationState{}, components.timers,
                std::make_shared<win_guest::FilterConnector>(host.service->io_context(),
                                                             win_guest::FilterConnectorOptions{}),
                components.checkers, components.readers, components.allocator, components.quota,
                nullptr);
            spec.entries.push_back(std::move(entry));
            volumes.push_back(&host.Volume(number));
        }
        return spec;
    }

    bench::FilterHost& mHost;
    const std::shared_ptr<DrainingTarget> mTarget;
    std::vector<host::IVolumeIo*> mVolumes;
    const std::unique_ptr<IGuestDiskReplicator> mReplicator;
    InterruptionContextRef mInterruption;
    std::atomic<bool> mEnded{false};
    AsyncMpscEvent mStopped;
};

// The host and everything on it, for the whole program; the disks are made when first used.
class Road {
public:
    Disk& DiskOf(std::uint32_t volumes) {
        std::unique_ptr<Disk>& disk = volumes == 1 ? mOne : mFour;
        if (!disk) {
            disk = std::make_unique<Disk>(host, mComponents,
                                          volumes == 1 ? std::vector<std::uint32_t>{2}
                                                       : std::vector<std::uint32_t>{3, 4, 5, 6});
        }
        return *disk;
    }
    bench::RingReader& Reader() {
        if (!mReader) {
            mReader =
                std::make_unique<bench::RingReader>(host, std::vector<std::uint32_t>{7, 8, 9, 10});
        }
        return *mReader;
    }

    bench::FilterHost host{DescribeMachine};
    GuestRestorePointCreator creator{std::make_shared<win_guest::FilterControl>(),
                                     std::make_shared<AsyncAsioTimers>(host.service->io_context())};

private:
    Components mComponents{host};
    std::unique_ptr<bench::RingReader> mReader;
    std::unique_ptr<Disk> mOne;
    std::unique_ptr<Disk> mFour;
};

Road& TheRoad() {
    // The disk image in memory where the machine has a tmpfs: the host's writes then never wait
    // for a disk, whatever else the machine is writing.
    if (::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm")) {
        ::setenv("TMPDIR", "/dev/shm", 0);
    }
    static Road road;
    return road;
}

std::uint64_t BatchOf(std::uint64_t size) {
    return size >= kMiB ? 64 : size >= 64 * 1024 ? 1024 : 4096;
}

// Runs `batch` writes of the benchmark's size per iteration through `road` (a call of (count,
// size) that returns once the writes have been read), after a warm-up of a second in which the
// first writes of each place allocate it in the image's file; reports the messages, their bytes and
// the process's heap allocations per message. Returns the messages.
template <class Reading>
std::uint64_t RunBatches(benchmark::State& state, std::uint64_t batch, Reading road) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t allocationsBefore = gAllocations.load();
    std::uint64_t messages = 0;
    for (auto _ : state) {
        road(batch, size);
        messages += batch;
    }
    const std::uint64_t allocations = gAllocations.load() - allocationsBefore;
    state.SetBytesProcessed(static_cast<std::int64_t>(messages * size));
    state.counters["msg/s"] =
        benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    state.counters["allocs/msg"] = static_cast<double>(allocations) / static_cast<double>(messages);
    return messages;
}

// Writes read from the rings and sent to the target, one message each.
void BM_WriteRoad(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    const auto volumes = static_cast<std::uint32_t>(state.range(1));
    Disk& disk = TheRoad().DiskOf(volumes);
    const std::uint64_t copiedBefore = disk.Target().copied.load();
    const std::uint64_t messages =
        RunBatches(state, BatchOf(size) * volumes,
                   [&](std::uint64_t count, std::uint64_t bytes) { disk.Write(count, bytes); });
    state.counters["copied/msg"] = static_cast<double>(disk.Target().copied.load() - copiedBefore) /
                                   static_cast<double>(messages);
}
BENCHMARK(BM_WriteRoad)
    ->ArgNames({"size", "volumes"})
    ->ArgsProduct({{4096, 64 * 1024, 1 << 20}, {1, 4}})
    ->MinWarmUpTime(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The agent's filter connection read alone, as ring-reader-bench measures it.
void BM_RingReaderAlone(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    const auto volumes = static_cast<std::size_t>(state.range(1));
    bench::RingReader& reader = TheRoad().Reader();
    RunBatches(state, BatchOf(size) * volumes, [&](std::uint64_t count, std::uint64_t bytes) {
        reader.Run(count, bytes, volumes);
    });
}
BENCHMARK(BM_RingReaderAlone)
    ->ArgNames({"size", "volumes"})
    ->ArgsProduct({{4096, 64 * 1024, 1 << 20}, {1, 4}})
    ->MinWarmUpTime(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same bytes copied once, in batches of the same shape.
void BM_Memcpy(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t batch = BatchOf(size);
    const std::vector<std::uint8_t> from(bench::RingReader::kRingCapacity, 0x5A);
    std::vector<std::uint8_t> to(size);
    for (auto _ : state) {
        bench::CopyBatch(from, to, batch);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * size));
}
BENCHMARK(BM_Memcpy)->ArgName("size")->Arg(4096)->Arg(64 * 1024)->Arg(1 << 20)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// One short-term restore point of one disk, from its preparation to its creation, through the
// agent's restore point creator and the driver's sync tag; idle, or while a thread keeps writing
// 4 KiB blocks to the disk's volumes.
void BM_ShortTermRestorePoint(benchmark::State& state) {
    const auto volumes = static_cast<std::uint32_t>(state.range(0));
    const bool writing = state.range(1) != 0;
    Road& road = TheRoad();
    Disk& disk = road.DiskOf(volumes);
    if (disk.Replicator().GetTrafficType() != TrafficType::CLEAN_TRAFFIC) {
        state.SkipWithError(
            "the disk's traffic is not clean: its points would be made without a sync tag");
        return;
    }
    // The disk's own handle: the creator holds it for the time of each creation only.
    const ReplicatorHandles handles{
        std::shared_ptr<IReplicatorHandle>(&disk, [](IReplicatorHandle*) {})};
    std::atomic<bool> keepWriting{writing};
    std::uint64_t writes = 0;
    std::thread writer([&] {
        if (writing) {
            writes = disk.WriteWhile(keepWriting);
        }
    });
    const std::uint64_t intervalsBefore = disk.Target().intervals.load();
    const std::uint64_t allocationsBefore = gAllocations.load();
    for (auto _ : state) {
        road.host.RunTask("restore-point", [&]() -> AsyncTask<Unit> {
            co_await road.creator.CreateRestorePoint(ReplicatorHandles(handles),
                                                     ShortTermRestorePoint{},
                                                     GuestRestorePointCreator::kTimeoutMs);
        });
    }
    const std::uint64_t allocations = gAllocations.load() - allocationsBefore;
    // A writer waiting for room wakes as the writes it waits behind arrive.
    keepWriting.store(false);
    writer.join();
    disk.ConfirmTaken();
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs/point"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["writes/point"] =
        static_cast<double>(writes) / static_cast<double>(state.iterations());
    // Each point ends one short-term interval at the target (the last one may still be on its way).
    state.counters["intervals/point"] =
        static_cast<double>(disk.Target().intervals.load() - intervalsBefore) /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_ShortTermRestorePoint)
    ->ArgNames({"volumes", "writing"})
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
