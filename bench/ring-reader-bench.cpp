// The agent's ring reader against the real driver: the filter host's driver and device server run
// in this process on the default machine under a temporary root; a writer thread writes through the
// host's volume (the NBD front end's path, without the socket) while the agent's filter connection,
// reached over the device socket, pulls every packet out of its 32 MiB ring with ReadMessages into
// heap buffers. One iteration is one write read back as a packet. memcpy of the same bytes in the
// same run is the physical limit: every packet is copied once out of the ring.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/async-task.h"
#include "common/ioc-container.h"
#include "common/logging/log-singleton.h"
#include "filter-api/packet.h"
#include "filter-api/records.h"
#include "host/default-machine.h"
#include "host/filter-driver-host.h"
#include "host/machine-model.h"
#include "host/storage-devices.h"
#include "platform/devio-server.h"
#include "platform/temp-dir-test-util.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "win-filter/driver/driver-entry.h"
#include "win-guest/filter/filter-connector.h"
#include "win-guest/filter/filter-control.h"
#include "win-guest/filter/heap-buffer-sources.h"
#include "win-guest/filter/whole-volume-sync.h"

namespace {

namespace fa = vyr::filter_api;
namespace wg = vyr::win_guest;

constexpr std::uint64_t kRingCapacity = 32 << 20;
constexpr char16_t kVolume[] = u"\\\\.\\HarddiskVolume2";

// The agent's log is dropped: only the timings are of interest.
class NullBackend final : public vyr::ILoggerBackend {
public:
    void Write(std::int32_t, const std::string&) override {}
};

bool InstallLog() {
    auto container = std::make_shared<vyr::IocContainer>();
    container->RegisterInstance<vyr::LoggerFrontendStaticConfig>(
        std::make_shared<vyr::LoggerFrontendStaticConfig>(
            1, 0, std::vector<std::shared_ptr<vyr::LogRecordAttribute>>{}));
    container->RegisterInstance<vyr::ILoggerBackend>(std::make_shared<NullBackend>());
    vyr::GetGlobalIocContainer() = container;
    return true;
}

// The host with the driver and its device server, and one connected agent, for the whole program.
class Road {
public:
    Road() {
        ::setenv("VYR_ROOT", mRoot.Path().c_str(), 1);
        mMachine = vyr::host::LoadMachine(vyr::host::EnsureDefaultMachine(mRoot.Path().string()));
        mDriver = std::make_unique<vyr::host::FilterDriverHost>(mMachine, mRoot.Path() / "registry",
                                                                DriverEntry);
        mDriver->Start();
        mDevices = std::make_unique<vyr::host::StorageDevices>(mMachine);
        mDevices->SetControlResolver(mDriver->Resolver());
        mDevices->SetVolumeRequests(mDriver.get());
        vyr::platform::DeviceServer::Options options;
        options.log = [](vyr::platform::LogSeverity, std::string_view) {};
        mServer = std::make_unique<vyr::platform::DeviceServer>(options, *mDevices);
        mServer->Start();
        for (const auto& v : mMachine.volumes) {
            if (v.deviceNumber == 2) {
                mVolume = &mDriver->Volume(v);
            }
        }
        wg::ActivateFilter(kVolume, 16384);
        vyr::RunTaskAndWait(
            vyr::MakeTaskContext(mExecutor, "connect"), [this]() -> vyr::AsyncTask<vyr::Unit> {
                wg::FilterConnector connector(mService->io_context(), {});
                mConnection = co_await connector.Connect("bench", kVolume, kRingCapacity);
                mConnection->StartSending(0);
                // Writes to a volume that is not yet copied are only tracked dirty: declare the
                // (empty) replica equal to the volume so every write comes through the ring.
                wg::MarkWholeVolumeCopied(*mConnection);
            });
    }

    ~Road() {
        mConnection.reset();
        mExecutor.reset();
        mPool.Stop();
        mServer->Stop();
        mDriver->Shutdown();
    }

    // Writes `count` writes of `size` bytes on a thread of its own while this thread reads them
    // back. Returns the packets read (markers and confirmation packets included).
    //
    // The writer keeps at most about half the ring in flight: a write that finds the ring full is
    // only tracked dirty by the driver and never comes as a transaction, so an unpaced writer of
    // large writes would leave the reader waiting for packets that were never sent.
    std::uint64_t Run(std::uint64_t count, std::uint64_t size) {
        std::atomic<std::uint64_t> transactions{0};
        std::vector<std::byte> data(size, std::byte{0x5A});
        const std::uint64_t inFlight =
            std::max<std::uint64_t>(1, kRingCapacity / (2 * (size + fa::kTransactionHeaderSize)));
        std::thread writer([&] {
            const std::uint64_t span = mVolume->Size() / size;
            for (std::uint64_t i = 0; i < count; ++i) {
                for (std::uint64_t read = transactions.load(); i >= read + inFlight;
                     read = transactions.load()) {
                    transactions.wait(read);
                }
                mVolume->Write((i * 7919 % span) * size, data);
            }
        });
        std::atomic<std::uint64_t> packets{0};
        // A batch that stops arriving ends the program with what it saw, instead of hanging. The
        // watchdog is woken as soon as the batch is in, so it adds nothing to the batch's time.
        std::mutex doneMutex;
        std::condition_variable doneChanged;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock lock(doneMutex);
            std::uint64_t seen = ~std::uint64_t{0};
            while (!doneChanged.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
                if (packets.load() == seen) {
                    std::fprintf(stderr,
                                 "ring-reader-bench: no packet for 60 s; %llu packets, %llu of "
                                 "%llu transactions read\n",
                                 static_cast<unsigned long long>(seen),
                                 static_cast<unsigned long long>(transactions.load()),
                                 static_cast<unsigned long long>(count));
                    std::_Exit(1);
                }
                seen = packets.load();
            }
        });
        vyr::RunTaskAndWait(vyr::MakeTaskContext(mExecutor, "read"),
                            [&]() -> vyr::AsyncTask<vyr::Unit> {
                                auto heads = wg::MakeHeapHeadSource();
                                auto datas = wg::MakeHeapDataSource();
                                if (!mReader) {
                                    mReader = std::make_unique<vyr::guest::FilterMessageReader>(
                                        mConnection->ReadMessages());
                                }
                                std::uint64_t last = 0;
                                while (transactions.load() < count) {
                                    auto message = co_await (*mReader)(&heads, &datas);
                                    if (!message) {
                                        throw std::runtime_error("the packet stream ended");
                                    }
                                    const std::uint64_t n = packets.fetch_add(1) + 1;
                                    last = (*message)->PacketNumber();
                                    if ((*message)->Type() == 3) {
                                        transactions.fetch_add(1);
                                        transactions.notify_one();
                                    }
                                    // Confirm as a replica would, so the driver keeps sending.
                                    if (n % 64 == 0) {
                                        mConnection->ConfirmDelivery(last);
                                    }
                                }
                                mConnection->ConfirmDelivery(last);
                            });
        writer.join();
        {
            std::lock_guard lock(doneMutex);
            done = true;
        }
        doneChanged.notify_one();
        watchdog.join();
        return packets.load();
    }

private:
    // Before anything that logs.
    bool mLogInstalled = InstallLog();
    vyr::platform::TempDir mRoot;
    vyr::host::Machine mMachine;
    std::unique_ptr<vyr::host::FilterDriverHost> mDriver;
    std::unique_ptr<vyr::host::StorageDevices> mDevices;
    std::unique_ptr<vyr::platform::DeviceServer> mServer;
    vyr::host::IVolumeIo* mVolume = nullptr;
    std::shared_ptr<vyr::AsioService> mService = std::make_shared<vyr::AsioService>();
    vyr::AsioThreadPool mPool{mService, 2};
    std::shared_ptr<vyr::AsioServiceExecutor> mExecutor =
        std::make_shared<vyr::AsioServiceExecutor>(mService);
    std::unique_ptr<vyr::guest::IFilterConnection> mConnection;
    std::unique_ptr<vyr::guest::FilterMessageReader> mReader;
};

Road& TheRoad() {
    static Road road;
    return road;
}

void BM_RingToReadMessages(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    Road& road = TheRoad();
    const std::uint64_t batch = size >= (1 << 20) ? 64 : 4096;
    std::uint64_t writes = 0;
    for (auto _ : state) {
        road.Run(batch, size);
        writes += batch;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(writes * size));
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RingToReadMessages)
    ->Arg(4096)
    ->Arg(1 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same bytes copied once, in batches of the same shape.
void BM_Memcpy(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t batch = size >= (1 << 20) ? 64 : 4096;
    std::vector<std::uint8_t> from(kRingCapacity, 0x5A);
    std::vector<std::uint8_t> to(size);
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < batch; ++i) {
            std::memcpy(to.data(), from.data() + (i * size) % (kRingCapacity - size + 1), size);
            benchmark::DoNotOptimize(to.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * size));
}
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
