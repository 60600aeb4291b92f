// The driver's tracking paths: packets through the shared ring (reserve, copy, commit) with a reader
// draining it, 32-byte markers from several senders, SetRange on a 2^30-block map, and memcpy of
// 1 MiB in the same run as the physical limit for the ring's 1 MiB figure.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "filter-api/packet.h"
#include "filter-api/ring-layout.h"
#include "filter-api/ring-reader.h"
#include "win-filter/memory/block-bitmap.h"
#include "win-filter/memory/ipc-ring.h"
#include "win-filter/memory/spin-lock.h"

namespace {

using namespace vyr::win_filter;
namespace api = vyr::filter_api;

constexpr uint64_t kCapacity = 16 << 20;
constexpr uint64_t kMaxPacket = (1 << 20) + 48;

// One ring with a reader thread that drains it for the whole run, copying each packet out as the
// agent does. Senders number their packets under `trackerLock`.
class RingHarness {
public:
    RingHarness()
        : size_(api::RingMappingSize(kCapacity)),
          mapping_(static_cast<uint8_t*>(std::aligned_alloc(4096, size_))) {
        std::memset(mapping_, 0, size_);
        ring.Init(1, mapping_, size_, kCapacity, nullptr, nullptr);
        reader_ = std::thread([this] { Drain(); });
    }
    ~RingHarness() {
        stop_ = true;
        reader_.join();
        std::free(mapping_);
    }

    // Sends one packet of `size` bytes whose body comes from `body`; retries while the ring is full.
    void Send(const uint8_t* body, uint32_t size, api::PacketType type) {
        IpcReservation r{};
        uint64_t number = 0;
        for (;;) {
            trackerLock.Acquire();
            const NTSTATUS status = ring.Reserve(&r, size);
            if (status == STATUS_SUCCESS) {
                number = ++lastNumber;
                trackerLock.Release();
                break;
            }
            trackerLock.Release();
            std::this_thread::yield();
        }
        const api::FilterMessageHeader h =
            api::MakePacketHeader(type, size, number, api::TrafficClass::Dirty);
        ring.CopyIn(&r, &h, sizeof h);
        if (size > sizeof h) {
            ring.CopyIn(&r, body, size - sizeof h);
        }
        ring.Commit(&r);
    }

    IpcRing ring{};
    SpinLock trackerLock{};
    uint64_t lastNumber = 0;

private:
    void Drain() {
        api::RingReader reader(mapping_, kCapacity);
        std::vector<uint8_t> out(kMaxPacket);
        while (!stop_.load(std::memory_order_relaxed)) {
            const api::RingReadStatus status = reader.Read(out.data(), out.size()).status;
            if (status == api::RingReadStatus::Empty) {
                std::this_thread::yield();
            } else if (status != api::RingReadStatus::Packet) {
                std::fprintf(stderr, "the ring holds an invalid packet\n");
                std::abort();
            }
        }
    }

    uint64_t size_;
    uint8_t* mapping_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

RingHarness& Harness() {
    static RingHarness harness;
    return harness;
}

std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return bytes;
}

// A transaction of state.range(0) data bytes per iteration.
void BM_RingTransaction(benchmark::State& state) {
    RingHarness& h = Harness();
    const auto dataSize = static_cast<uint32_t>(state.range(0));
    // Header of a transaction: the common 32 bytes plus offset and length, then the data.
    std::vector<uint8_t> body = Pattern(16 + dataSize);
    api::StoreU64(body.data(), 1 << 20);     // byte offset of the write
    api::StoreU64(body.data() + 8, dataSize);  // its length
    const uint32_t size = 32 + 16 + dataSize;
    for (auto _ : state) {
        h.Send(body.data(), size, api::PacketType::Transaction);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RingTransaction)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// 32-byte traffic markers from 1, 2, 4 and 8 senders at once.
void BM_RingMarker(benchmark::State& state) {
    RingHarness& h = Harness();
    for (auto _ : state) {
        h.Send(nullptr, 32, api::PacketType::TrafficMarker);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RingMarker)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// SetRange of one 4 KiB block at random places of a map of 2^30 blocks (4 TiB in 4 KiB blocks);
// the map fills its chunk table and coarsens on the way, as a long-running tracker does.
void BM_SetRange4KiB(benchmark::State& state) {
    BlockBitmap* map = nullptr;
    BlockBitmap::CreateFixed(uint64_t{1} << 30, false, &map);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> blocks(1 << 16);
    for (auto& b : blocks) {
        b = rng() & ((uint64_t{1} << 30) - 1);
    }
    size_t i = 0;
    for (auto _ : state) {
        map->SetRange(blocks[i++ & (blocks.size() - 1)], 1);
    }
    benchmark::DoNotOptimize(map->setCount);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    BlockBitmap::Destroy(map);
}
BENCHMARK(BM_SetRange4KiB);

// The same on the sequential path of a large copy: neighbouring blocks.
void BM_SetRange4KiBSequential(benchmark::State& state) {
    BlockBitmap* map = nullptr;
    BlockBitmap::CreateFixed(uint64_t{1} << 30, false, &map);
    uint64_t block = 0;
    for (auto _ : state) {
        map->SetRange(block, 1);
        block = (block + 1) & ((uint64_t{1} << 30) - 1);
    }
    benchmark::DoNotOptimize(map->setCount);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    BlockBitmap::Destroy(map);
}
BENCHMARK(BM_SetRange4KiBSequential);

// Plain memcpy of 1 MiB: the limit for the ring's 1 MiB transactions.
void BM_Memcpy1MiB(benchmark::State& state) {
    const auto src = Pattern(1 << 20);
    std::vector<uint8_t> dst(1 << 20);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Memcpy1MiB);

}  // namespace

BENCHMARK_MAIN();
