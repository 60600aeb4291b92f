// The volume multiplexer of a disk on its hot paths: a transaction from a volume through the
// multiplexer into the action queue and out of its front, and a target confirmation translated for
// every volume, each with 1 and 4 volumes of one disk. A plain std::deque push and pop in the same
// run is the floor: every transaction is one action through one such queue.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench-loopback.h"
#include "guest/volume/multiplexer-test-support.h"
#include "guest/volume/volume-multiplexer-actions.h"
#include "guest/volume/volume-multiplexer.h"

namespace {

using namespace vyr;
using namespace vyr::guest;

constexpr std::uint64_t kMiB = 1048576;

// A disk of `volumes` volumes of 64 MiB, all connected and clean, the target sending.
struct Disk {
    explicit Disk(std::uint32_t volumes) {
        // Warnings and worse only: per-transaction lines are never composed.
        bench::QuietLog();
        std::vector<VolumeMultiplexer::EntrySpec> entries;
        for (std::uint32_t i = 0; i < volumes; ++i) {
            VolumeMultiplexer::EntrySpec entry;
            entry.volume = VolumeInfo(u"\\\\?\\Volume{v}", "V" + std::to_string(i), i * 64 * kMiB,
                                     64 * kMiB, 12);
            entry.session = "S";
            entries.push_back(std::move(entry));
        }
        mux = std::make_unique<VolumeMultiplexer>(actions, actions, "disk", std::move(entries));
        for (std::uint32_t i = 0; i < volumes; ++i) {
            mux->OnSourceConnected(i, "S", false);
        }
        mux->OnTargetStartSending(0);
        for (std::uint32_t i = 0; i < volumes; ++i) {
            mux->SetCleanState(i, true);
        }
        actions.Queue().clear();
        next.assign(volumes, 0);
    }

    // One 4 KiB transaction of volume `v` through the multiplexer; its action is taken off the
    // queue's front as the action processor does.
    void Transaction(std::uint32_t v) {
        mux->OnSourceTransaction(v, ++next[v], false, (next[v] % 1024) * 4096,
                                 IBuffer::Type{head, 0, 48}, IBuffer::Type{data, 0, 4096},
                                 ReleaseHandle{});
        while (!actions.Queue().empty()) {
            actions.Queue().pop_front();
        }
    }

    VolumeMultiplexerActions actions;
    std::unique_ptr<VolumeMultiplexer> mux;
    std::vector<std::uint64_t> next;
    std::shared_ptr<Buffer> head = trace::MakeBuffer(112);
    std::shared_ptr<Buffer> data = trace::MakeBuffer(4096);
};

void BM_TransactionThroughMultiplexer(benchmark::State& state) {
    const auto volumes = static_cast<std::uint32_t>(state.range(0));
    Disk disk(volumes);
    std::uint32_t v = 0;
    for (auto _ : state) {
        disk.Transaction(v);
        v = v + 1 == volumes ? 0 : v + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransactionThroughMultiplexer)->ArgName("volumes")->Arg(1)->Arg(4);

// One confirmation per disk packet sent, in order: each is translated for every volume and yields a
// ConfirmWindow and, for the volume that sent it, a ConfirmDelivery. The transactions it confirms
// are sent in untimed batches.
void BM_ConfirmationThroughMultiplexer(benchmark::State& state) {
    const auto volumes = static_cast<std::uint32_t>(state.range(0));
    constexpr std::uint64_t kBatch = 4096;
    Disk disk(volumes);
    std::uint64_t confirmed = disk.mux->Sent();
    std::uint64_t pending = 0;
    std::uint32_t v = 0;
    for (auto _ : state) {
        if (pending == 0) {
            state.PauseTiming();
            for (std::uint64_t i = 0; i < kBatch; ++i) {
                disk.Transaction(v);
                v = v + 1 == volumes ? 0 : v + 1;
            }
            pending = kBatch;
            state.ResumeTiming();
        }
        disk.mux->OnTargetDeliveryConfirm(++confirmed);
        --pending;
        while (!disk.actions.Queue().empty()) {
            disk.actions.Queue().pop_front();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfirmationThroughMultiplexer)->ArgName("volumes")->Arg(1)->Arg(4);

// The floor: one push at the back and one pop at the front of a std::deque.
void BM_DequePushPop(benchmark::State& state) {
    std::deque<std::uint64_t> queue;
    std::uint64_t value = 0;
    for (auto _ : state) {
        queue.push_back(++value);
        benchmark::DoNotOptimize(queue.front());
        queue.pop_front();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DequePushPop);

// The same for the transaction action itself: its two buffer references copied in and dropped.
void BM_DequePushPopTransactionAction(benchmark::State& state) {
    std::deque<VolumeMultiplexerAction> queue;
    const auto head = trace::MakeBuffer(112);
    const auto data = trace::MakeBuffer(4096);
    std::uint64_t value = 0;
    for (auto _ : state) {
        queue.emplace_back(action::TakeTransaction{++value, TrafficType::CLEAN_TRAFFIC, value * 4096,
                                                   IBuffer::Type{head, 0, 48},
                                                   IBuffer::Type{data, 0, 4096}, ReleaseHandle{}});
        benchmark::DoNotOptimize(queue.front());
        queue.pop_front();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DequePushPopTransactionAction);

}  // namespace

BENCHMARK_MAIN();
