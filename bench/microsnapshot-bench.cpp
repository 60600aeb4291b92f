// Merging disk writes into microsnapshots: nanoseconds per InsertBlock of 4 KiB writes over a
// 1 GiB disk (sequential, random whole blocks, and random 512-byte-aligned writes that overlap and
// merge in place), beside a memcpy of the same 4 KiB, which is what a design that copied each write
// once would pay at least, and beside the latency of one dependent load from memory. Then the time
// to end a microsnapshot: 128 dirty packets of 4 KiB, and 256 MiB of clean traffic in 65,536
// slices (with and without destroying it), beside a memcpy of the 256 MiB it points to.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "buffers/default-buffers.h"
#include "replication/microsnapshot.h"
#include "replication/replicator-config.h"
#include "replication/replicator-test-log.h"
#include "threading/test-log-capture.h"

namespace {

using namespace vyr;

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kDisk = 1ull << 30;
constexpr std::uint64_t kSlots = kDisk / kBlock;

// A replicator configuration with the guest's microsnapshot settings, logging into memory.
std::shared_ptr<ReplicatorConfig> Config() {
    static testing::ReplicatorTestLog log;
    auto config = std::make_shared<ReplicatorConfig>(
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0_11223344-5566-7788-99aa-bbccddeeff00", log.Logger(),
        [] { return std::set<std::string>{"127.0.0.1"}; });
    config->SetMicrosnapshotSetting4(90);
    config->SetMicrosnapshotSetting5(256);
    return config;
}

std::shared_ptr<IBuffers> Buffers() {
    testing::CapturedLog();  // the process-wide logger, into memory
    static const std::shared_ptr<IBuffers> buffers = DefaultBuffers::CreateUnlimited(nullptr);
    return buffers;
}

// Payload buffers are made ahead and reused, so that the loop measures the merge alone.
std::vector<std::shared_ptr<IBuffer>> Payloads(std::size_t count) {
    std::vector<std::shared_ptr<IBuffer>> payloads;
    for (std::size_t i = 0; i < count; ++i) {
        payloads.push_back(Buffers()->Create(kBlock));
        std::memset(payloads.back()->Data(), static_cast<int>(i), kBlock);
    }
    return payloads;
}

enum Pattern { kSequential, kRandom, kOverlapping };

// Each run first fills the set with writes of its pattern outside the timing, then times a fixed
// number of writes: the figure is that of a set near its steady size, and does not depend on how
// many iterations the library chose, so two builds are timed on the same work.
constexpr std::uint64_t kWarmUpWrites = 400'000;
constexpr std::uint64_t kTimedWrites = 200'000;

void BM_InsertBlock(benchmark::State& state) {
    const auto pattern = static_cast<Pattern>(state.range(0));
    const auto payloads = Payloads(1024);
    std::mt19937_64 random(7);
    SliceSet set;
    std::uint64_t total = 0;
    std::uint64_t i = 0;
    const auto insertNext = [&] {
        std::uint64_t position = 0;
        switch (pattern) {
            case kSequential:
                position = (i % kSlots) * kBlock;
                break;
            case kRandom:
                position = (random() % kSlots) * kBlock;
                break;
            case kOverlapping:
                position = (random() % (kDisk / 512 - 8)) * 512;
                break;
        }
        InsertBlock(set, total, {payloads[i % payloads.size()], 0, kBlock, position});
        ++i;
    };
    while (i < kWarmUpWrites) {
        insertNext();
    }
    for (auto _ : state) {
        insertNext();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["slices"] = static_cast<double>(set.size());
}
BENCHMARK(BM_InsertBlock)
    ->Arg(kSequential)
    ->Arg(kRandom)
    ->Arg(kOverlapping)
    ->ArgNames({"pattern"})
    ->Iterations(kTimedWrites);

void BM_Memcpy4KiB(benchmark::State& state) {
    const auto payloads = Payloads(1024);
    std::vector<std::uint8_t> target(kBlock * 1024);
    std::uint64_t i = 0;
    for (auto _ : state) {
        const std::size_t at = i % payloads.size();
        std::memcpy(target.data() + at * kBlock, payloads[at]->Data(), kBlock);
        benchmark::ClobberMemory();
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Memcpy4KiB);

// One dependent load from memory at a random place in a working set of the given MiB, each load's
// address read by the one before: the latency that a search through a structure of that size pays
// per level it does not find in cache.
void BM_DependentLoad(benchmark::State& state) {
    constexpr std::size_t kLine = 64 / sizeof(std::uint64_t);
    const std::size_t lines = (static_cast<std::size_t>(state.range(0)) << 20) / 64;
    std::vector<std::uint64_t> order(lines);
    for (std::size_t i = 0; i < lines; ++i) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
    // One cycle through every line in shuffled order.
    std::vector<std::uint64_t> next(lines * kLine);
    for (std::size_t i = 0; i < lines; ++i) {
        next[order[i] * kLine] = order[(i + 1) % lines] * kLine;
    }
    std::uint64_t at = order[0] * kLine;
    for (auto _ : state) {
        at = next[at];
        benchmark::DoNotOptimize(at);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DependentLoad)->Arg(1)->Arg(32)->ArgNames({"MiB"});

// Page faults of the process so far (minor and major).
std::int64_t PageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Ends a microsnapshot of `slices` 4 KiB writes; the writes are made outside the timing. With
// `andFree`, the microsnapshot is destroyed inside the timing too, as the builder does right after
// ending it. The page faults taken inside the timing show how much of it went to memory that the
// general heap had given back to the system (they depend on what ran before in the process).
void EndMicrosnapshot(benchmark::State& state, std::uint64_t slices, bool randomPositions,
                      bool andFree) {
    const auto config = Config();
    const auto payloads = Payloads(1024);
    std::mt19937_64 random(11);
    std::size_t messages = 0;
    std::int64_t faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto microsnapshot = std::make_unique<Microsnapshot>(config, Buffers());
        for (std::uint64_t i = 0; i < slices; ++i) {
            const std::uint64_t position =
                randomPositions ? (random() % kSlots) * kBlock : i * kBlock;
            microsnapshot->InsertBlock({payloads[i % payloads.size()], 0, kBlock, position});
        }
        microsnapshot->AddBlock({1, slices}, {1'600'000'000, 1, 30}, {});
        const std::int64_t faultsBefore = PageFaults();
        state.ResumeTiming();
        {
            const std::vector<Message> out = microsnapshot->EndMicrosnapshot(false);
            messages = out.size();
            benchmark::DoNotOptimize(out.data());
            if (andFree) {
                microsnapshot.reset();
            }
        }
        state.PauseTiming();
        faults += PageFaults() - faultsBefore;
        microsnapshot.reset();
        state.ResumeTiming();
    }
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

void BM_End128Packets(benchmark::State& state) {
    EndMicrosnapshot(state, 128, true, false);
}
BENCHMARK(BM_End128Packets)->Unit(benchmark::kMicrosecond);

void BM_End256MiBClean(benchmark::State& state) {
    EndMicrosnapshot(state, 65'536, false, false);
}
BENCHMARK(BM_End256MiBClean)->Unit(benchmark::kMillisecond);

void BM_End256MiBCleanAndFree(benchmark::State& state) {
    EndMicrosnapshot(state, 65'536, false, true);
}
BENCHMARK(BM_End256MiBCleanAndFree)->Unit(benchmark::kMillisecond);

void BM_Memcpy256MiB(benchmark::State& state) {
    std::vector<std::uint8_t> from(256ull << 20, 1);
    std::vector<std::uint8_t> to(256ull << 20);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(from.size()));
}
BENCHMARK(BM_Memcpy256MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
