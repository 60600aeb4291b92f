#pragma once
// What the benchmarks of the agent's read road share: the filter host's driver and device server
// running in this process under a temporary root, writes through the host's volumes paced against
// what the reading side has taken, and the agent's filter connection read alone as the baseline of
// everything built on it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/async-task.h"
#include "common/ioc-container.h"
#include "common/logging/log-singleton.h"
#include "filter-api/packet.h"
#include "filter-api/records.h"
#include "host/filter-host-test-support.h"
#include "host/machine-model.h"
#include "platform/temp-dir-test-util.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "win-guest/filter/filter-connector.h"
#include "win-guest/filter/filter-control.h"
#include "win-guest/filter/heap-buffer-sources.h"
#include "win-guest/filter/whole-volume-sync.h"

namespace vyr::bench {

// The agent's log is dropped (errors only, never written): only the timings are of interest.
class NullBackend final : public ILoggerBackend {
public:
    void Write(std::int32_t, const std::string&) override {}
};

inline bool InstallNullLog() {
    auto container = std::make_shared<IocContainer>();
    container->RegisterInstance<LoggerFrontendStaticConfig>(
        std::make_shared<LoggerFrontendStaticConfig>(
            1, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}));
    container->RegisterInstance<ILoggerBackend>(std::make_shared<NullBackend>());
    GetGlobalIocContainer() = container;
    return true;
}

// "\\.\HarddiskVolumeN", the path the agent opens a volume by.
inline std::u16string VolumePath(std::uint32_t deviceNumber) {
    const std::string number = std::to_string(deviceNumber);
    return u"\\\\.\\HarddiskVolume" + std::u16string(number.begin(), number.end());
}

// The driver and its device server on the machine that `describe` lays out under the root (it
// answers the path of the machine's description), with an I/O service of two threads for the
// agent's side.
class FilterHost {
public:
    explicit FilterHost(const std::function<std::string(const std::string& root)>& describe) {
        ::setenv("VYR_ROOT", mRoot.Path().c_str(), 1);
        mHost = std::make_unique<host::testing::InProcessFilterHost>(
            describe(mRoot.Path().string()), mRoot.Path() / "registry");
        mHost->Serve();
    }
    // Everything that uses the host's volumes or the I/O service has ended before.
    ~FilterHost() {
        executor.reset();
        mPool.Stop();
        mHost->Stop();
    }
    FilterHost(const FilterHost&) = delete;
    FilterHost& operator=(const FilterHost&) = delete;

    const host::Machine& Machine() const noexcept { return mHost->Machine(); }
    // The host's side of volume `deviceNumber`, where writes enter the volume's stack.
    host::IVolumeIo& Volume(std::uint32_t deviceNumber) {
        if (host::IVolumeIo* volume = mHost->Volume(deviceNumber)) {
            return *volume;
        }
        throw std::runtime_error("no volume " + std::to_string(deviceNumber));
    }

    template <class F>
    void RunTask(const char* name, F body) {
        RunTaskAndWait(MakeTaskContext(executor, name), std::move(body));
    }

private:
    // Before anything that logs.
    bool mLogInstalled = InstallNullLog();
    platform::TempDir mRoot;
    std::unique_ptr<host::testing::InProcessFilterHost> mHost;

public:
    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();

private:
    AsioThreadPool mPool{service, 2};

public:
    std::shared_ptr<AsioServiceExecutor> executor = std::make_shared<AsioServiceExecutor>(service);
};

// What the reading side has seen, per volume, with one count of them all to wait on. Any thread.
class ReadCounts {
public:
    explicit ReadCounts(std::size_t volumes) : mPerVolume(volumes) {}

    void Add(std::size_t volume) {
        mPerVolume[volume].fetch_add(1);
        mTotal.fetch_add(1);
        mTotal.notify_all();
    }
    std::uint64_t Of(std::size_t volume) const { return mPerVolume[volume].load(); }
    std::uint64_t Total() const { return mTotal.load(); }
    // Returns once the total is no longer `total`.
    void WaitPast(std::uint64_t total) const { mTotal.wait(total); }

private:
    std::vector<std::atomic<std::uint64_t>> mPerVolume;
    std::atomic<std::uint64_t> mTotal{0};
};

// Writes `count` writes of `size` bytes round-robin over `volumes` (the n-th write of a volume at
// the n-th place of a fixed scattered order) on a thread of its own while the calling thread runs
// `read` (empty: the reading side runs on its own), and returns once `seen` has counted `count`
// more writes than at the call.
//
// The writer keeps at most half a ring of `ringCapacity` bytes in flight per volume: a write that
// finds the ring full is only tracked dirty by the driver and never comes as a transaction, so an
// unpaced writer of large writes would leave the reader waiting for packets that were never sent.
// A batch that stops arriving for 60 s ends the program with what it saw instead of hanging; the
// watchdog is woken as soon as the batch is in, so it adds nothing to the batch's time.
inline void PacedWrites(const std::vector<host::IVolumeIo*>& volumes, std::uint64_t count,
                        std::uint64_t size, std::uint64_t ringCapacity, const ReadCounts& seen,
                        const std::function<void()>& read, const char* program) {
    const std::vector<std::byte> data(size, std::byte{0x5A});
    const std::uint64_t inFlight = std::max<std::uint64_t>(
        1, ringCapacity / (2 * (size + filter_api::kTransactionHeaderSize)));
    const std::uint64_t total = seen.Total();
    std::vector<std::uint64_t> base;
    for (std::size_t v = 0; v < volumes.size(); ++v) {
        base.push_back(seen.Of(v));
    }
    std::thread writer([&] {
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::size_t v = i % volumes.size();
            const std::uint64_t n = i / volumes.size();
            for (std::uint64_t now = seen.Total(); n >= seen.Of(v) - base[v] + inFlight;
                 now = seen.Total()) {
                seen.WaitPast(now);
            }
            host::IVolumeIo& volume = *volumes[v];
            volume.Write((n * 7919 % (volume.Size() / size)) * size, data);
        }
    });
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(doneMutex);
        std::uint64_t last = ~std::uint64_t{0};
        while (!doneChanged.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
            const std::uint64_t now = seen.Total() - total;
            if (now == last) {
                std::fprintf(stderr, "%s: nothing read for 60 s; %llu of %llu writes read\n",
                             program, static_cast<unsigned long long>(now),
                             static_cast<unsigned long long>(count));
                std::_Exit(1);
            }
            last = now;
        }
    });
    if (read) {
        read();
    }
    for (std::uint64_t now = seen.Total(); now - total < count; now = seen.Total()) {
        seen.WaitPast(now);
    }
    writer.join();
    {
        std::lock_guard lock(doneMutex);
        done = true;
    }
    doneChanged.notify_one();
    watchdog.join();
}

// The agent's filter connections to volumes read alone: every packet is pulled out of the volume's
// ring with ReadMessages into heap buffers and confirmed as a replica would, each volume by a task
// of its own.
class RingReader {
public:
    static constexpr std::uint64_t kRingCapacity = 32 << 20;

    RingReader(FilterHost& host, const std::vector<std::uint32_t>& deviceNumbers) : mHost(host) {
        for (const std::uint32_t number : deviceNumbers) {
            auto volume = std::make_unique<Volume>();
            volume->io = &host.Volume(number);
            const std::u16string path = VolumePath(number);
            win_guest::ActivateFilter(path, 16384);
            host.RunTask("connect", [&]() -> AsyncTask<Unit> {
                win_guest::FilterConnector connector(mHost.service->io_context(), {});
                volume->connection = co_await connector.Connect("bench", path, kRingCapacity);
                volume->connection->StartSending(0);
                // Writes to a volume that is not yet copied are only tracked dirty: declare the
                // (empty) replica equal to the volume so every write comes through the ring.
                win_guest::MarkWholeVolumeCopied(*volume->connection);
            });
            mVolumes.push_back(std::move(volume));
        }
    }

    // Writes `count` writes of `size` bytes round-robin over the first `volumes` volumes and reads
    // them back. Returns the packets read (markers and confirmation packets included).
    std::uint64_t Run(std::uint64_t count, std::uint64_t size, std::size_t volumes = 1) {
        ReadCounts transactions(volumes);
        std::atomic<std::uint64_t> packets{0};
        std::vector<host::IVolumeIo*> written;
        for (std::size_t v = 0; v < volumes; ++v) {
            written.push_back(mVolumes[v]->io);
        }
        PacedWrites(
            written, count, size, kRingCapacity, transactions,
            [&] {
                std::vector<std::thread> readers;
                for (std::size_t v = 0; v < volumes; ++v) {
                    // The writes of this volume: every volumes-th from the v-th.
                    const std::uint64_t share = count / volumes + (v < count % volumes ? 1 : 0);
                    readers.emplace_back([&, v, share] { Read(v, share, transactions, packets); });
                }
                for (std::thread& reader : readers) {
                    reader.join();
                }
            },
            "ring reader");
        return packets.load();
    }

private:
    struct Volume {
        host::IVolumeIo* io = nullptr;
        std::unique_ptr<guest::IFilterConnection> connection;
        std::unique_ptr<guest::FilterMessageReader> reader;

        // The reader before the connection it reads.
        ~Volume() { reader.reset(); }
    };

    // Reads `share` transactions of volume `v`, counting them and every packet.
    void Read(std::size_t v, std::uint64_t share, ReadCounts& transactions,
              std::atomic<std::uint64_t>& packets) {
        Volume& volume = *mVolumes[v];
        mHost.RunTask("read", [&]() -> AsyncTask<Unit> {
            auto heads = win_guest::MakeHeapHeadSource();
            auto datas = win_guest::MakeHeapDataSource();
            if (!volume.reader) {
                volume.reader =
                    std::make_unique<guest::FilterMessageReader>(volume.connection->ReadMessages());
            }
            std::uint64_t last = 0;
            std::uint64_t read = 0;
            for (std::uint64_t n = 1; read < share; ++n) {
                auto message = co_await (*volume.reader)(&heads, &datas);
                if (!message) {
                    throw std::runtime_error("the packet stream ended");
                }
                packets.fetch_add(1);
                last = (*message)->PacketNumber();
                if ((*message)->Type() == 3) {
                    ++read;
                    transactions.Add(v);
                }
                // Confirm as a replica would, so the driver keeps sending.
                if (n % 64 == 0) {
                    volume.connection->ConfirmDelivery(last);
                }
            }
            volume.connection->ConfirmDelivery(last);
        });
    }

    FilterHost& mHost;
    std::vector<std::unique_ptr<Volume>> mVolumes;
};

// Copies `batch` blocks of `size` bytes out of a ring-sized area, as a reader that copies every
// packet once out of the ring must: the physical limit of the read road.
inline void CopyBatch(const std::vector<std::uint8_t>& from, std::vector<std::uint8_t>& to,
                      std::uint64_t batch) {
    const std::uint64_t size = to.size();
    for (std::uint64_t i = 0; i < batch; ++i) {
        std::memcpy(to.data(), from.data() + (i * size) % (from.size() - size + 1), size);
        benchmark::DoNotOptimize(to.data());
    }
}

}  // namespace vyr::bench
