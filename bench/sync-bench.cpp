// One synchronisation pass over a 1 GiB volume held in memory, in four cases: the target holds
// every block already (all equal), none of them (all different), the volume is all zeros, and no
// block is in use by the file system (all unallocated). The driver is a model that cleans and tags
// what it is asked to; a draining target collects the data of every tag at once. Beside them, in
// the same run, b3sum hashes the same bytes from a file in the page cache with its default
// threads, and the work that no pass can avoid is timed on its own with the pass's 8 threads: the
// modelled device read (a copy of every byte into a read buffer, in the reader's pieces), plus the
// zero scan (all zero) or BLAKE3 (all equal, all different) of every byte.
//
// Counters: GB/s of volume synchronised, the driver requests of each kind per GiB, and the pass's
// speed as a fraction of b3sum's ("x_b3sum") and of its own limit ("x_limit"): the best pass of
// the case against the best time of each reference so far in this run (they run first), so that
// a moment of load on a shared machine weighs on neither side alone. "mean_x_b3sum" compares the
// mean pass instead.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <blake3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "async/async-context.h"
#include "async/interrupt.h"
#include "buffers/allocator.h"
#include "buffers/default-buffers.h"
#include "common/ioc-container.h"
#include "common/logging/log-singleton.h"
#include "guest/volume/sync/region-reader.h"
#include "guest/volume/sync/volume-synchronizer.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"

namespace {

namespace fa = vyr::filter_api;
namespace g = vyr::guest;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kVolumeSize = 1024 * kMiB;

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

enum class Case { kEqual, kDifferent, kZero, kUnallocated };

// The volume's bytes, aligned for the device reads. Every page is written here, so that no pass
// meets a first touch of the image.
struct Image {
    explicit Image(bool zero) : bytes(new std::uint8_t[kVolumeSize + 4096]) {
        data = bytes.get() + (4096 - reinterpret_cast<std::uintptr_t>(bytes.get()) % 4096) % 4096;
        auto* words = reinterpret_cast<std::uint64_t*>(data);
        std::uint64_t state = 0x9e3779b97f4a7c15ULL;
        for (std::uint64_t i = 0; i < kVolumeSize / 8; ++i) {
            // xorshift64: any bytes that no two blocks share will do.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = zero ? 0 : state;
        }
    }
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint8_t* data = nullptr;
};

Image& RandomImage() {
    static Image image(false);
    return image;
}
Image& ZeroImage() {
    static Image image(true);
    return image;
}

// The best time of one GiB seen so far in this run for each reference, in seconds.
enum class Reference { kB3sum, kCopy, kCopyZeroScan, kCopyBlake3, kCount };
std::array<double, static_cast<std::size_t>(Reference::kCount)> gBestSeconds = [] {
    std::array<double, static_cast<std::size_t>(Reference::kCount)> best{};
    best.fill(std::numeric_limits<double>::infinity());
    return best;
}();
double& Best(Reference reference) { return gBestSeconds[static_cast<std::size_t>(reference)]; }

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class MemoryReader final : public g::IVolumeSyncBlockDeviceReader {
public:
    explicit MemoryReader(const std::uint8_t* data) : mData(data) {}
    std::uint64_t GetAccessAlignment() override { return 4096; }
    vyr::AsyncTask<std::uint64_t> Read(void* buffer, std::uint64_t offset, std::uint64_t size) override {
        std::memcpy(buffer, mData + offset, size);
        co_return size;
    }

private:
    const std::uint8_t* mData;
};
class MemoryReaders final : public g::IVolumeSyncBlockDeviceReaders {
public:
    explicit MemoryReaders(const std::uint8_t* data) : mData(data) {}
    std::shared_ptr<g::IVolumeSyncBlockDeviceReader> Create(std::string, std::u16string) override {
        return std::make_shared<MemoryReader>(mData);
    }

private:
    const std::uint8_t* mData;
};

class Checker final : public g::IVolumeSyncUnallocatedChecker {
public:
    explicit Checker(bool free) : mFree(free) {}
    vyr::AsyncTask<vyr::Unit> CheckItems(g::UnallocatedCheckBatch&, std::span<bool> result) override {
        std::fill(result.begin(), result.end(), !mFree);
        co_return;
    }

private:
    bool mFree;
};
class Checkers final : public g::IVolumeSyncUnallocatedCheckers {
public:
    explicit Checkers(bool free) : mFree(free) {}
    std::unique_ptr<g::IVolumeSyncUnallocatedChecker> Create(
        std::shared_ptr<const g::VolumeSyncVolumeInfo>) override {
        return std::make_unique<Checker>(mFree);
    }

private:
    bool mFree;
};

class Timers final : public vyr::IAsyncTimers {
public:
    explicit Timers(vyr::IAsioService& service) : mTimers(service.io_context()) {}
    std::unique_ptr<vyr::IAsyncTimer> Create() override { return mTimers.Create(); }

private:
    vyr::AsyncAsioTimers mTimers;
};

// The run of one pass: the driver model, the target and the pass's end.
class Pass : public g::IVolumeSyncSource, public g::IVolumeSyncDigestSource {
public:
    Pass(Case which, std::shared_ptr<vyr::IExecutor> executor,
         const std::vector<g::BlockDigest>& digests)
        : mCase(which), mExecutor(std::move(executor)), mDigests(digests) {
        for (std::uint64_t offset = 0; offset < kVolumeSize; offset += kMiB) {
            mDirty[offset] = kMiB;
        }
    }

    std::uint64_t GetDirtyRegions(std::uint64_t start, std::span<fa::SyncRegion> out) override {
        std::lock_guard lock(mMutex);
        ++queries;
        std::size_t n = 0;
        for (auto at = mDirty.lower_bound(start); at != mDirty.end() && n < out.size(); ++at) {
            out[n++] = {at->first, at->second};
        }
        return n;
    }
    std::uint64_t BeginSyncRegions(std::uint64_t, std::span<const fa::SyncRegion> regions,
                                   std::span<fa::SyncItem> out) override {
        std::lock_guard lock(mMutex);
        ++begins;
        for (std::size_t i = 0; i < regions.size(); ++i) {
            out[i] = {++mNextId, mCase == Case::kUnallocated ? 1u : 0u};
            mRegistered[out[i].itemId] = regions[i].offset;
        }
        return regions.size();
    }
    std::uint64_t CleanSyncRegions(std::span<std::uint64_t> ids) override {
        std::lock_guard lock(mMutex);
        ++cleans;
        for (std::uint64_t id : ids) {
            Done(id, kMiB);
        }
        return ids.size();
    }
    std::uint64_t DropSyncRegions(std::span<std::uint64_t> ids) override {
        std::lock_guard lock(mMutex);
        ++drops;
        for (std::uint64_t id : ids) {
            mRegistered.erase(id);
        }
        return ids.size();
    }
    std::uint64_t SendSyncItemTags(std::span<std::uint64_t> ids) override {
        {
            std::lock_guard lock(mMutex);
            ++tags;
            for (std::uint64_t id : ids) {
                mDirty.erase(mRegistered.at(id));
            }
        }
        // The draining target: each tag's data is collected as soon as the tag is out.
        std::vector<std::uint64_t> batch(ids.begin(), ids.end());
        vyr::LaunchDetached(vyr::MakeTaskContext(mExecutor, "drain"),
                            [this, batch]() -> vyr::AsyncTask<vyr::Unit> {
                                for (std::uint64_t id : batch) {
                                    auto data = co_await synchronizer->Sender().GetItemData(id);
                                    benchmark::DoNotOptimize(&data);
                                    Count(kMiB);
                                }
                            });
        return ids.size();
    }

    vyr::AsyncTask<bool> RequestDigests(std::span<const std::uint64_t> offsets, bool) override {
        std::vector<g::DigestEntry> entries;
        for (std::uint64_t offset : offsets) {
            g::DigestEntry entry{offset, mDigests[offset / kMiB]};
            if (mCase == Case::kDifferent) {
                entry.digest[0] ^= 1;
            }
            entries.push_back(entry);
        }
        co_await synchronizer->PutDigests(g::kHashingBlake3, entries);
        co_return true;
    }

    // Blocks until every byte of the volume was cleaned or collected.
    void WaitFinished() {
        std::unique_lock lock(mDoneMutex);
        mDoneChanged.wait(lock, [this] { return mDone.load() >= kVolumeSize; });
    }

    g::VolumeSynchronizer* synchronizer = nullptr;
    std::uint64_t queries = 0;
    std::uint64_t begins = 0;
    std::uint64_t cleans = 0;
    std::uint64_t drops = 0;
    std::uint64_t tags = 0;

private:
    void Done(std::uint64_t id, std::uint64_t bytes) {
        auto at = mRegistered.find(id);
        if (at != mRegistered.end()) {
            mDirty.erase(at->second);
        }
        Count(bytes);
    }
    void Count(std::uint64_t bytes) {
        if (mDone.fetch_add(bytes) + bytes >= kVolumeSize) {
            std::lock_guard lock(mDoneMutex);
            mDoneChanged.notify_all();
        }
    }

    const Case mCase;
    std::shared_ptr<vyr::IExecutor> mExecutor;
    const std::vector<g::BlockDigest>& mDigests;
    std::mutex mMutex;
    std::map<std::uint64_t, std::uint64_t> mDirty;
    std::map<std::uint64_t, std::uint64_t> mRegistered;
    std::uint64_t mNextId = 0;
    std::atomic<std::uint64_t> mDone{0};
    std::mutex mDoneMutex;
    std::condition_variable mDoneChanged;
};

class Bench {
public:
    Bench() {
        // Both images are made here, outside every timed pass: zeroing or filling 1 GiB would
        // otherwise land in the first pass that uses it.
        ZeroImage();
        const Image& image = RandomImage();
        mDigests.resize(kVolumeSize / kMiB);
        for (std::uint64_t i = 0; i < mDigests.size(); ++i) {
            mDigests[i] = g::Blake3Digest(image.data + i * kMiB, kMiB);
        }
    }
    ~Bench() {
        mService->Stop();
        mPool.Stop();
    }

    // One pass of `which`; returns the requests it made.
    void Run(Case which, benchmark::State& state) {
        const auto started = std::chrono::steady_clock::now();
        const Image& image = which == Case::kZero ? ZeroImage() : RandomImage();
        Pass pass(which, mExecutor, mDigests);
        Checkers checkers(which == Case::kUnallocated);
        MemoryReaders readers(image.data);
        auto source = std::shared_ptr<Pass>(&pass, [](Pass*) {});
        auto synchronizer = std::make_shared<g::VolumeSynchronizer>(
            g::VolumeInfo(u"\\\\?\\Volume{bench}", "bench", 0, kVolumeSize, 12), 45, mTimers,
            checkers, source, source, readers, mAllocator,
            std::make_shared<g::VolumeSyncQuotaTracker>(256 * kMiB),
            g::SyncStageSwitches{
                std::make_shared<g::SyncStageSwitch>(kVolumeSize,
                                                     which == Case::kEqual || which == Case::kDifferent
                                                         ? 0
                                                         : g::SyncStageSwitch::kOff),
                std::make_shared<g::SyncStageSwitch>(
                    kVolumeSize, which == Case::kUnallocated ? 0 : g::SyncStageSwitch::kOff)},
            std::make_shared<g::VolumeSyncMetrics>("bench"));
        pass.synchronizer = synchronizer.get();
        std::atomic<bool> ended{false};
        synchronizer->TryBeginRun();
        vyr::LaunchDetached(
            vyr::AsyncContext::CreateRoot(mExecutor, "volume-sync-active", synchronizer->Interruption()),
            [&]() -> vyr::AsyncTask<vyr::Unit> {
                try {
                    co_await synchronizer->Run();
                } catch (...) {
                }
                ended = true;
            });
        // The waiting thread sleeps: a spinning one would take a core from the pass.
        pass.WaitFinished();
        const double seconds = SecondsSince(started);
        mPassSeconds += seconds;
        mBestPassSeconds = std::min(mBestPassSeconds, seconds);
        state.PauseTiming();
        synchronizer->Stop();
        while (!ended.load()) {
            std::this_thread::yield();
        }
        mQueries += pass.queries;
        mBegins += pass.begins;
        mCleans += pass.cleans;
        mDrops += pass.drops;
        mTags += pass.tags;
        synchronizer.reset();
        state.ResumeTiming();
    }

    // `limit`: the reference that bounds the case, if any.
    void Report(benchmark::State& state, std::optional<Reference> limit) {
        const double passes = static_cast<double>(state.iterations());
        state.counters["x_b3sum"] = Best(Reference::kB3sum) / mBestPassSeconds;
        state.counters["mean_x_b3sum"] = Best(Reference::kB3sum) / (mPassSeconds / passes);
        if (limit) {
            state.counters["x_limit"] = Best(*limit) / mBestPassSeconds;
        }
        mPassSeconds = 0;
        mBestPassSeconds = std::numeric_limits<double>::infinity();
        state.counters["dirty/GiB"] = static_cast<double>(mQueries) / passes;
        state.counters["begin/GiB"] = static_cast<double>(mBegins) / passes;
        state.counters["clean/GiB"] = static_cast<double>(mCleans) / passes;
        state.counters["drop/GiB"] = static_cast<double>(mDrops) / passes;
        state.counters["tag/GiB"] = static_cast<double>(mTags) / passes;
        mQueries = mBegins = mCleans = mDrops = mTags = 0;
    }

private:
    bool mLog = InstallLog();
    std::vector<g::BlockDigest> mDigests;
    std::shared_ptr<vyr::AsioService> mService = std::make_shared<vyr::AsioService>();
    vyr::AsioThreadPool mPool{mService, 8};
    std::shared_ptr<vyr::AsioServiceExecutor> mExecutor =
        std::make_shared<vyr::AsioServiceExecutor>(mService);
    Timers mTimers{*mService};
    std::shared_ptr<vyr::IBuffers> mBuffers = vyr::DefaultBuffers::CreateUnlimited(nullptr);
    std::shared_ptr<vyr::IAsyncTrafficAllocator> mAllocator =
        std::make_shared<vyr::MicrosnapshotBasedAllocator>(
            std::make_shared<vyr::DefaultAllocator>(mBuffers));
    double mPassSeconds = 0;
    double mBestPassSeconds = std::numeric_limits<double>::infinity();
    std::uint64_t mQueries = 0;
    std::uint64_t mBegins = 0;
    std::uint64_t mCleans = 0;
    std::uint64_t mDrops = 0;
    std::uint64_t mTags = 0;
};

Bench& TheBench() {
    static Bench bench;
    return bench;
}

// b3sum (its default threads) over the same bytes from a file in the page cache.
void BM_B3sum(benchmark::State& state) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("sync-bench-" + std::to_string(::getpid()) + ".img");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(RandomImage().data),
                  static_cast<std::streamsize>(kVolumeSize));
    }
    const std::string command = "b3sum --no-names '" + file.string() + "' > /dev/null";
    // One untimed run, so that the timed ones find the file in the page cache.
    if (std::system(command.c_str()) != 0) {
        state.SkipWithError("b3sum failed");
    }
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("b3sum failed");
            break;
        }
        Best(Reference::kB3sum) = std::min(Best(Reference::kB3sum), SecondsSince(started));
    }
    std::filesystem::remove(file);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVolumeSize));
}
BENCHMARK(BM_B3sum)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);


// What no pass can do without, on the pass's 8 threads: every 1 MiB block of the image copied into
// a thread's read buffer (the modelled device read) in pieces of 128 KiB, each piece then scanned
// for zeros or hashed while it is still in the cache, the fastest order a reader could choose.
// Nothing else: no queues, no driver.
void CopyLimit(benchmark::State& state, Reference reference) {
    const bool zero = reference == Reference::kCopyZeroScan;
    const std::uint8_t* image = zero ? ZeroImage().data : RandomImage().data;
    constexpr std::uint64_t kPiece = 128 * 1024;
    constexpr int kThreads = 8;
    std::vector<std::vector<std::uint8_t>> buffers(kThreads, std::vector<std::uint8_t>(kMiB + 4096));
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        std::atomic<std::uint64_t> next{0};
        std::atomic<bool> allZero{true};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::uint8_t* buffer = buffers[t].data();
                buffer += (4096 - reinterpret_cast<std::uintptr_t>(buffer) % 4096) % 4096;
                for (std::uint64_t at = next.fetch_add(kMiB); at < kVolumeSize; at = next.fetch_add(kMiB)) {
                    blake3_hasher hasher;
                    blake3_hasher_init(&hasher);
                    bool blockZero = true;
                    for (std::uint64_t piece = 0; piece < kMiB; piece += kPiece) {
                        std::memcpy(buffer + piece, image + at + piece, kPiece);
                        if (zero) {
                            blockZero = blockZero && g::IsZeroFilled(buffer + piece, kPiece);
                        } else if (reference == Reference::kCopyBlake3) {
                            blake3_hasher_update(&hasher, buffer + piece, kPiece);
                        }
                    }
                    g::BlockDigest digest{};
                    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
                    benchmark::DoNotOptimize(digest);
                    benchmark::DoNotOptimize(buffer);
                    if (!blockZero) {
                        allZero = false;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        Best(reference) = std::min(Best(reference), SecondsSince(started));
        if (zero && !allZero) {
            state.SkipWithError("the zero image is not zero");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVolumeSize));
}
BENCHMARK_CAPTURE(CopyLimit, copy, Reference::kCopy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CopyLimit, copy_zero_scan, Reference::kCopyZeroScan)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CopyLimit, copy_blake3, Reference::kCopyBlake3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SyncPass(benchmark::State& state) {
    const auto which = static_cast<Case>(state.range(0));
    Bench& bench = TheBench();
    for (auto _ : state) {
        bench.Run(which, state);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVolumeSize));
    bench.Report(state, which == Case::kZero        ? std::optional(Reference::kCopyZeroScan)
                        : which == Case::kUnallocated ? std::nullopt
                                                      : std::optional(Reference::kCopyBlake3));
}
BENCHMARK(BM_SyncPass)
    ->ArgName("case")
    ->Arg(static_cast<int>(Case::kEqual))
    ->Arg(static_cast<int>(Case::kDifferent))
    ->Arg(static_cast<int>(Case::kZero))
    ->Arg(static_cast<int>(Case::kUnallocated))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
