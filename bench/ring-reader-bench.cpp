// The agent's ring reader against the real driver: the filter host's driver and device server run
// in this process on the default machine under a temporary root; a writer thread writes through the
// host's volume (the NBD front end's path, without the socket) while the agent's filter connection,
// reached over the device socket, pulls every packet out of its 32 MiB ring with ReadMessages into
// heap buffers. One iteration is one write read back as a packet. memcpy of the same bytes in the
// same run is the physical limit: every packet is copied once out of the ring.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/filter-host.h"
#include "host/default-machine.h"

namespace {

// The host with the driver and its device server, and one connected agent, for the whole program.
struct Road {
    vyr::bench::FilterHost host{vyr::host::EnsureDefaultMachine};
    vyr::bench::RingReader reader{host, {2}};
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
        road.reader.Run(batch, size);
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
    const std::vector<std::uint8_t> from(vyr::bench::RingReader::kRingCapacity, 0x5A);
    std::vector<std::uint8_t> to(size);
    for (auto _ : state) {
        vyr::bench::CopyBatch(from, to, batch);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * size));
}
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
