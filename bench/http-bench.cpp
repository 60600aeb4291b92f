// Cost of a management response: http::CreateResponse (signature over the body, gzip, header block)
// for 1 KiB, 100 KiB and 1 MiB JSON-like bodies on 1 and 8 threads, with the latency of one call at
// the 50th and 99th percentile, beside zlib's own deflate of the same bodies with the same
// parameters (level -1, window bits 31, memory level 8) and beside the signature alone, in the same
// run: compression and signature are the two floors a signed, compressed response cannot go below.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench-loopback.h"
#include "common/ioc-container.h"
#include "crypto/test-pki.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/ssl-signature.h"
#include "crypto/tls/tls-components.h"
#include "transport/http/protocol.h"

namespace vyr {
namespace {

// Records of a management reply with numbers that change from line to line, so the body
// compresses about as well as a real one.
std::string JsonBody(std::size_t size) {
    std::string body = "{\"result\":[";
    for (std::uint64_t i = 0; body.size() < size; ++i) {
        body += "{\"id\":" + std::to_string(i * 7919 % 100003) +
                ",\"volume\":\"\\\\\\\\?\\\\Volume{" +
                std::to_string(i * 2654435761u % 4294967291u) +
                "}\",\"state\":\"replicating\",\"bytes\":" + std::to_string(i * i * 31) + "},";
    }
    body.resize(size - 2);
    body += "]}";
    return body;
}

// The agent's signer: an RSA-2048 key signing SHA-256 digests.
const std::shared_ptr<SslSignature>& Signer() {
    static const std::shared_ptr<SslSignature> signer = [] {
        static const testing::PkiCert cert =
            testing::MakeCert(testing::PkiSpec{"agent"}, testing::PkiKey::Rsa());
        auto key = std::make_shared<SslPrivateKey>(cert.key.Pem(), "sha256WithRSAEncryption");
        return std::make_shared<SslSignature>(key, nullptr, "VGh1bWJwcmludA==");
    }();
    return signer;
}

// Registers the signing identity for the whole program, as the service does.
void RegisterSigner() {
    static const bool done = [] {
        auto container = std::make_shared<IocContainer>();
        container->RegisterInstance<ITls>(
            std::make_shared<TlsComponents>(nullptr, Signer(), nullptr, nullptr, nullptr));
        GetGlobalIocContainer() = container;
        return true;
    }();
    (void)done;
}

// Times each call of `work` and reports the per-call percentiles (averaged over threads) and
// the bytes of `size` per call as throughput.
template <class F>
void TimeCalls(benchmark::State& state, std::size_t size, F work) {
    std::vector<double> samples;
    samples.reserve(4096);
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        work();
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
                .count());
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p50_us"] =
            benchmark::Counter(samples[samples.size() / 2], benchmark::Counter::kAvgThreads);
        state.counters["p99_us"] =
            benchmark::Counter(samples[samples.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_CreateResponseGzipSigned(benchmark::State& state) {
    bench::QuietLog();
    RegisterSigner();
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string body = JsonBody(size);
    const http::ResponseOptions options{.acceptsGzip = 1, .server = "VyrAgent"};
    TimeCalls(state, size, [&] {
        auto response = http::CreateResponse(http::StatusCode::Success, body, options);
        benchmark::DoNotOptimize(response.data());
    });
}

// zlib alone, with the parameters of the response compression, one stream per body.
void BM_ZlibDeflate(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string body = JsonBody(size);
    std::vector<unsigned char> out(deflateBound(nullptr, size) + 64);
    TimeCalls(state, size, [&] {
        z_stream stream{};
        if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            state.SkipWithError("deflateInit2 failed");
            return;
        }
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
        stream.avail_in = static_cast<uInt>(body.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
            state.SkipWithError("deflate did not finish");
        }
        benchmark::DoNotOptimize(out.data());
        deflateEnd(&stream);
    });
}

// The signature alone (SHA-256 of the body and one RSA-2048 operation): the other floor.
void BM_SignBody(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string body = JsonBody(size);
    TimeCalls(state, size, [&] {
        auto signature =
            Signer()->Sign(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        benchmark::DoNotOptimize(signature.first.data());
    });
}

#define VYR_HTTP_SIZES Arg(1024)->Arg(100 * 1024)->Arg(1024 * 1024)
BENCHMARK(BM_CreateResponseGzipSigned)->VYR_HTTP_SIZES->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ZlibDeflate)->VYR_HTTP_SIZES->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SignBody)->VYR_HTTP_SIZES->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vyr

BENCHMARK_MAIN();
