// Throughput of the TLS socket on the loopback: writes of 4 KiB, 64 KiB and 1 MiB from a TLS client
// to a TLS server socket on an I/O service of two threads, and 1 MiB writes on one of four (MB/s,
// CPU seconds per GB of the whole process, heap allocations per write once warm), beside the same
// bytes through plain TcpSockets, memcpy of the same sizes, and `openssl speed -evp aes-256-gcm`
// (the negotiated cipher) for 16 KiB blocks on one core, all in the same run. Each socket figure is
// also given as a fraction of that one-core cipher figure (x_one_core_cipher).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "bench/copy-pair.h"
#include "bench/bench-loopback.h"
#include "bench/counting-new.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-context.h"
#include "crypto/tls/tls-verifier.h"
#include "transport/ssl/tls-socket-config.h"
#include "transport/ssl/tls-socket.h"

namespace vyr {
namespace {

using bench::Bytes;
using bench::Loopback;
using bench::Signal;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kBytesPerRound = 64 * kMiB;

// The one-core cipher figure of this run, once its benchmark has run (bytes per second).
double gCipherBytesPerSecond = 0;

double CpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A TLS 1.3 pair over the loopback pair: the client trusts the server's certificate.
struct TlsPair {
    explicit TlsPair(Loopback& net) {
        const auto& leaf = testing::Chain().leaf;
        auto certificate = std::make_shared<Certificate>(leaf.Pem());
        auto key =
            std::make_shared<SslPrivateKey>(leaf.key.Pem(), certificate->SignatureAlgorithm());
        auto tls = std::make_shared<TlsComponents>(std::make_shared<TlsVerifier>(*certificate),
                                                   nullptr, nullptr, certificate, key);
        auto base = std::make_shared<AsyncSocketConfig>(*net.service, nullptr, nullptr, 0, 0, 0,
                                                        kLogInfo, false, true);
        auto ciphers = std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, {}});
        Signal serverDone;
        Signal clientDone;
        TlsSockets(MakeTlsSocketConfig(base, tls, ciphers, nullptr))
            .Create(true, std::shared_ptr<IAsyncSocket>(std::move(net.peer)),
                    TlsWrapHandler(
                        [&](std::error_code, std::shared_ptr<IAsyncSocket> socket, IBuffer::Type) {
                            server = std::move(socket);
                            serverDone.Raise();
                        }));
        TlsSockets(MakeTlsSocketConfigWithComponents(base, tls, ciphers, nullptr))
            .Create(false, std::shared_ptr<IAsyncSocket>(std::move(net.client)),
                    TlsWrapHandler(
                        [&](std::error_code, std::shared_ptr<IAsyncSocket> socket, IBuffer::Type) {
                            client = std::move(socket);
                            clientDone.Raise();
                        }));
        serverDone.Wait();
        clientDone.Wait();
    }
    std::shared_ptr<IAsyncSocket> client;
    std::shared_ptr<IAsyncSocket> server;
};

// Writes of `size` bytes from `writer` while `reader` reads them, kBytesPerRound per iteration.
void OneWay(benchmark::State& state, IAsyncSocket& writer, IAsyncSocket& reader) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    const auto transfers = static_cast<std::int64_t>(kBytesPerRound / size);
    auto out = std::make_shared<Bytes>(size);
    auto in = std::make_shared<Bytes>(size);
    Signal readsDone;
    Signal writesDone;
    std::int64_t readsLeft = 0;
    std::int64_t writesLeft = 0;
    std::function<void()> nextRead;
    std::function<void()> nextWrite;
    auto readDone = AsyncStreamCompletionHandler::Make([&](std::error_code error, std::uint64_t) {
        if (error || --readsLeft == 0) {
            readsDone.Raise();
        } else {
            nextRead();
        }
    });
    auto written = AsyncStreamCompletionHandler::Make([&](std::error_code error, std::uint64_t) {
        if (error || --writesLeft == 0) {
            writesDone.Raise();
        } else {
            nextWrite();
        }
    });
    nextRead = [&] { reader.Read(in, 0, size, readDone); };
    nextWrite = [&] { writer.Write(out, 0, size, written); };
    // One warm-up round: transfer areas, sessions and pools settle before anything is counted.
    readsLeft = writesLeft = std::max<std::int64_t>(2, transfers / 16);
    nextRead();
    nextWrite();
    readsDone.Wait();
    writesDone.Wait();
    double cpu = 0;
    double elapsed = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        readsLeft = writesLeft = transfers;
        const auto started = std::chrono::steady_clock::now();
        const double cpuBefore = CpuSeconds();
        const std::uint64_t allocationsBefore = gAllocations.load();
        nextRead();
        nextWrite();
        readsDone.Wait();
        writesDone.Wait();
        allocations += gAllocations.load() - allocationsBefore;
        cpu += CpuSeconds() - cpuBefore;
        elapsed +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    readDone = {};
    written = {};
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(transfers) *
                         static_cast<double>(size);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
    state.counters["allocs_per_write"] =
        static_cast<double>(allocations) /
        (static_cast<double>(state.iterations()) * static_cast<double>(transfers));
    if (gCipherBytesPerSecond > 0) {
        state.counters["x_one_core_cipher"] = bytes / elapsed / gCipherBytesPerSecond;
    }
}

// The cipher's limit on one core, as the openssl tool measures it for 16 KiB blocks. Runs first,
// so that the socket figures after it can be given as a fraction of it.
void BM_OpensslSpeedAes256Gcm16KiB(benchmark::State& state) {
    bench::MeasureOpensslSpeed(state, gCipherBytesPerSecond);
}
BENCHMARK(BM_OpensslSpeedAes256Gcm16KiB)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The memory limit: one copy of the same number of bytes, in pieces of the write size.
void BM_Memcpy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    bench::CopyPair pair(size);
    for (auto _ : state) {
        for (std::uint64_t done = 0; done < kBytesPerRound; done += size) {
            std::memcpy(pair.To(), pair.From(), size);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kBytesPerRound));
}

// The second argument is the number of threads of the I/O service both sockets run on.
void BM_TlsSocketOneWay(benchmark::State& state) {
    bench::QuietLog();
    Loopback net(static_cast<std::size_t>(state.range(1)));
    TlsPair tls(net);
    OneWay(state, *tls.client, *tls.server);
}

void BM_TcpSocketOneWay(benchmark::State& state) {
    bench::QuietLog();
    Loopback net(static_cast<std::size_t>(state.range(1)));
    OneWay(state, *net.client, *net.peer);
}

// The write sizes measured, the same for every benchmark of this program.
void WriteSizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(4096)->Arg(64 * 1024)->Arg(kMiB)->Unit(benchmark::kMillisecond);
}

// The write sizes on an I/O service of two threads, and 1 MiB writes on one of four, where the
// system calls of each side can run beside the engine's work.
void SocketRows(benchmark::internal::Benchmark* benchmark) {
    benchmark->Args({4096, 2})->Args({64 * 1024, 2})->Args({kMiB, 2})->Args({kMiB, 4});
    benchmark->ArgNames({"bytes", "threads"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Memcpy)->Apply(WriteSizes);
BENCHMARK(BM_TlsSocketOneWay)->Apply(SocketRows)->UseRealTime();
BENCHMARK(BM_TcpSocketOneWay)->Apply(SocketRows)->UseRealTime();

}  // namespace
}  // namespace vyr

BENCHMARK_MAIN();
