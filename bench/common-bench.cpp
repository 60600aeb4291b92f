// Core runtime throughput on 1 MiB buffers, beside memcpy of the same buffer as the machine's
// physical limit: MD5 block digests, gzip compression of a text body, and positional reads of a
// cached file.
#include <benchmark/benchmark.h>

#include <boost/filesystem/operations.hpp>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/fs/native-file-reader.h"
#include "common/gzip-stream.h"
#include "common/md5.h"

namespace {

constexpr std::size_t kSize = 1 << 20;

// Fills the buffer with a fixed pattern, the same on each run: 7, 138, 13 and so on. As 131 is
// odd, the low byte takes all 256 values before it repeats.
std::vector<std::uint8_t> MakeBuffer() {
    std::vector<std::uint8_t> buffer(kSize);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    return buffer;
}

void BM_Memcpy(benchmark::State& state) {
    auto src = MakeBuffer();
    std::vector<std::uint8_t> dst(kSize);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kSize);
        benchmark::DoNotOptimize(dst.data());
        // Makes the compiler assume the copied bytes are read, so it can't drop the memcpy as a
        // dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

// Hashes the whole buffer in one call per iteration, so set-up and final padding weigh little
// against 1 MiB.
void BM_Md5(benchmark::State& state) {
    auto src = MakeBuffer();
    for (auto _ : state) {
        auto digest = vyr::Md5::Of(src);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void BM_GzipText(benchmark::State& state) {
    std::vector<std::uint8_t> body(kSize);
    static constexpr char kLine[] = "{\"volume\": \"C:\", \"state\": 3, \"dirtyBytes\": 1048576}, ";
    for (std::size_t i = 0; i < body.size(); ++i) {
        // The array's size includes its terminating zero; taking 1 off keeps that byte out of the
        // text. The repeated line makes the body highly compressible, and the figure holds for
        // such input only.
        body[i] = static_cast<std::uint8_t>(kLine[i % (sizeof(kLine) - 1)]);
    }
    for (auto _ : state) {
        auto packed = vyr::GzipStream::Instance().Compress(body);
        benchmark::DoNotOptimize(packed);
    }
    // Counts the bytes that went in, not the packed size, so the rate compares with the other
    // benchmarks.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void BM_NativeRead(benchmark::State& state) {
    const auto path = boost::filesystem::temp_directory_path() /
                      boost::filesystem::unique_path("vyr-bench-%%%%-%%%%");
    {
        auto data = MakeBuffer();
        // The temporary stream closes at the end of this statement, which flushes the data before
        // the reader opens the file.
        std::ofstream(path.string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), kSize);
    }
    std::vector<std::uint8_t> dst(kSize);
    {
        vyr::NativeFileReader reader(path);
        for (auto _ : state) {
            // Returns to the start so that each iteration reads the same 1 MiB.
            reader.setPos(0);
            reader.read(dst.data(), kSize);
            benchmark::DoNotOptimize(dst.data());
        }
    }
    // The block above has already destroyed the reader, so the file is no longer in use by it
    // here.
    boost::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Md5);
BENCHMARK(BM_GzipText);
BENCHMARK(BM_NativeRead);

}  // namespace

BENCHMARK_MAIN();
