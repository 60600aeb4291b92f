// Buffer reservations and releases per second on 1 and 8 threads: the bare limit, a limited heap
// source and the fixed-size pool, beside a plain malloc and free of the same size as the machine's
// floor for a heap buffer. Then allocations and releases through the plain allocator and through
// the waiting allocator, with room for every thread and with a limit that makes threads wait.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "buffers/default-buffers.h"
#include "buffers/fixed-size-buffers.h"
#include "replication/waiting-allocator.h"
#include "threading/asio-thread-pool.h"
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

std::shared_ptr<AsioService> gService;
std::unique_ptr<AsioThreadPool> gPool;
std::shared_ptr<IAllocator> gAllocator;

// A limited heap source with the given high mark and an allocator over it; the waiting one runs
// its strand on one service thread.
void SetUpAllocator(const benchmark::State& state, bool waiting, std::uint64_t high) {
    if (state.thread_index() != 0) {
        return;
    }
    gLimit = std::make_shared<BufferLimit>(high / 2, high, high, nullptr, "Bench", false);
    gSource = std::make_shared<DefaultBuffers>(gLimit, std::make_shared<IBufferLimit::Counter>(0));
    if (waiting) {
        gService = std::make_shared<AsioService>();
        gPool = std::make_unique<AsioThreadPool>(gService, 1);
        gAllocator = std::make_shared<WaitingAllocator>(
            *gService, gSource, std::weak_ptr<WaitingAllocator::Recorder>(), 0, false);
    } else {
        gAllocator = std::make_shared<DefaultAllocator>(gSource);
    }
}

void TearDownAllocator(const benchmark::State& state) {
    if (state.thread_index() != 0) {
        return;
    }
    gAllocator.reset();
    if (gService) {
        gService->Stop();
    }
    gPool.reset();
    gService.reset();
    TearDownShared(state);
}

void BM_PlainAllocatorAllocateRelease(benchmark::State& state) {
    SetUpAllocator(state, false, kHigh);
    for (auto _ : state) {
        IBuffer::Allocation allocation = gAllocator->AllocateBuffer(kSize);
        benchmark::DoNotOptimize(allocation.view.buffer);
    }
    state.SetItemsProcessed(state.iterations());
    TearDownAllocator(state);
}
BENCHMARK(BM_PlainAllocatorAllocateRelease)->Threads(1)->Threads(8)->UseRealTime();

// Argument 0: room for every thread. Argument 1: room for four buffers at a time, so that most
// requests of eight threads park and are resumed from the strand.
void BM_WaitingAllocatorAllocateRelease(benchmark::State& state) {
    SetUpAllocator(state, true, state.range(0) == 0 ? kHigh : 4 * kSize);
    long waited = 0;
    for (auto _ : state) {
        std::atomic<bool> ready{false};
        IBuffer::Type view;
        gAllocator->Allocate(kSize, IAllocator::Handler([&](IBuffer::Allocation allocation) {
                                 view = std::move(allocation.view);
                                 ready.store(true, std::memory_order_release);
                             }));
        if (!ready.load(std::memory_order_acquire)) {
            ++waited;
            while (!ready.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
        }
        benchmark::DoNotOptimize(view.buffer);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["waited"] =
        benchmark::Counter(static_cast<double>(waited), benchmark::Counter::kAvgThreads);
    TearDownAllocator(state);
}
BENCHMARK(BM_WaitingAllocatorAllocateRelease)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace

// The limits log their marks when they are built: into memory, a few lines per run.
int main(int argc, char** argv) {
    vyr::testing::CapturedLog();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
