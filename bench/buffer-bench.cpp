// Buffer reservations and releases per second on 1 and 8 threads: the bare limit, a limited heap
// source and the fixed-size pool, beside a plain malloc and free of the same size as the machine's
// floor for a heap buffer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "replication/default-buffers.h"
#include "replication/fixed-size-buffers.h"
#include "threading/test-log-capture.h"

namespace {

using namespace vyr;

constexpr std::uint64_t kSize = 4096;
constexpr std::uint64_t kHigh = 1ull << 30;

// Shared by the threads of one run; built by thread 0 before the others start.
std::shared_ptr<BufferLimit> gLimit;
std::shared_ptr<IBuffers> gSource;

void SetUpShared(const benchmark::State& state, bool pooled) {
    if (state.thread_index() != 0) {
        return;
    }
    gLimit =
        std::make_shared<BufferLimit>(kHigh / 2, kHigh, kHigh * 3 / 4, nullptr, "Bench", false);
    auto heap =
        std::make_shared<DefaultBuffers>(gLimit, std::make_shared<IBufferLimit::Counter>(0));
    if (pooled) {
        gSource = std::make_shared<FixedSizeBuffers>(heap, 64, kSize);
    } else {
        gSource = heap;
    }
}

void TearDownShared(const benchmark::State& state) {
    if (state.thread_index() == 0) {
        gSource.reset();
        gLimit.reset();
    }
}

void BM_MallocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* block = std::malloc(kSize + 8);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(8)->UseRealTime();

void BM_LimitReserveRelease(benchmark::State& state) {
    SetUpShared(state, false);
    for (auto _ : state) {
        IBufferLimit::Reservation reservation = gLimit->Allocate(kSize);
        benchmark::DoNotOptimize(reservation);
    }
    state.SetItemsProcessed(state.iterations());
    TearDownShared(state);
}
BENCHMARK(BM_LimitReserveRelease)->Threads(1)->Threads(8)->UseRealTime();

void BM_DefaultBuffersCreateRelease(benchmark::State& state) {
    SetUpShared(state, false);
    for (auto _ : state) {
        std::shared_ptr<IBuffer> buffer = gSource->Create(kSize);
        benchmark::DoNotOptimize(buffer->Data());
    }
    state.SetItemsProcessed(state.iterations());
    TearDownShared(state);
}
BENCHMARK(BM_DefaultBuffersCreateRelease)->Threads(1)->Threads(8)->UseRealTime();

void BM_FixedSizeLendReturn(benchmark::State& state) {
    SetUpShared(state, true);
    for (auto _ : state) {
        std::shared_ptr<IBuffer> buffer = gSource->Create(kSize);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetItemsProcessed(state.iterations());
    TearDownShared(state);
}
BENCHMARK(BM_FixedSizeLendReturn)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

// The limits log their marks when they are built: into memory, a few lines per run.
int main(int argc, char** argv) {
    vyr::testing::CapturedLog();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
