// Digest throughput on 1 MiB buffers, beside memcpy of the same buffer as the machine's physical limit.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <xxhash.h>

#include <cstring>
#include <vector>

namespace {

// Each benchmark fills its own source buffer before the timed loop, handles the whole of it once
// per iteration and reports iterations times kSize as bytes, so the three rates compare directly.
constexpr size_t kSize = 1 << 20;

std::vector<unsigned char> MakeBuffer() {
    std::vector<unsigned char> buffer(kSize);
    for (size_t i = 0; i < buffer.size(); ++i) {
        // The cast keeps the low 8 bits: i = 0, 1, 2 give 7, 138, 13 (269 - 256). As 131 is odd,
        // every 256-byte run holds each byte value once, then repeats.
        buffer[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    return buffer;
}

void BM_Memcpy(benchmark::State& state) {
    auto src = MakeBuffer();
    std::vector<unsigned char> dst(kSize);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kSize);
        benchmark::DoNotOptimize(dst.data());
        // Makes the copied bytes count as observed; otherwise the compiler could drop the repeated
        // memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void BM_Blake3(benchmark::State& state) {
    auto src = MakeBuffer();
    unsigned char out[BLAKE3_OUT_LEN];
    for (auto _ : state) {
        // A fresh state per iteration makes each digest cover exactly one buffer, with setup and
        // finalization inside the timing.
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        blake3_hasher_update(&hasher, src.data(), src.size());
        blake3_hasher_finalize(&hasher, out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void BM_Xxh3_64(benchmark::State& state) {
    auto src = MakeBuffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(XXH3_64bits(src.data(), src.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Blake3);
BENCHMARK(BM_Xxh3_64);

}  // namespace

BENCHMARK_MAIN();
