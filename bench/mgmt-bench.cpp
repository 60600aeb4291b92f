// Requests per second of the agent's management server on the loopback, with 1, 8 and 64 clients, over
// plain TCP and over TLS with the agent's key RSA-2048 or P-256 (the clients' key P-256): one
// "Generic.GetTime" per connection, as the server serves them, each reply signed with the agent's key.
// p50 and p99 are the latencies of single requests (connect, handshake, request, reply, close), in
// microseconds. `openssl speed rsa2048 ecdsap256` runs in the same program first: a TLS request costs the
// agent at least two private-key operations (the handshake and the reply's Digest), so
// x_one_core_signs is the request rate as a fraction of the one-core signature rate of the agent's key.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/async-timers.h"
#include "bench/bench-loopback.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/ssl-signature.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-verifier.h"
#include "service/config-impl.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "threading/thread-pool-executor.h"
#include "win-guest/management/management-server.h"

namespace vyr {
namespace {

using win_guest::ManagementServer;
using win_guest::ManagementSessionComponents;

enum Mode { kTcp = 0, kTlsRsa = 1, kTlsP256 = 2 };

const char* const kRequest =
    "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
    R"({"method":"Generic.GetTime","args":{}})"
    "  ";

// One-core signatures per second from `openssl speed`, once its benchmark has run.
double gRsaSigns = 0;
double gP256Signs = 0;

// The first plain number after the timing columns ("0.000620s") of the line holding `marker`.
double SignsPerSecond(const std::string& output, const std::string& marker) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(marker) == std::string::npos) {
            continue;
        }
        std::istringstream words(line.substr(line.find(marker) + marker.size()));
        std::string word;
        bool timings = false;
        while (words >> word) {
            if (!word.empty() && word.back() == 's' && word.find_first_not_of("0123456789.s") == std::string::npos) {
                timings = true;
            } else if (timings && word.find_first_not_of("0123456789.") == std::string::npos) {
                return std::stod(word);
            }
        }
    }
    return 0;
}

void BM_OpensslSpeed(benchmark::State& state) {
    std::string output;
    for (auto _ : state) {
        output.clear();
        FILE* pipe = ::popen("openssl speed -seconds 2 rsa2048 ecdsap256 2>/dev/null", "r");
        if (pipe == nullptr) {
            state.SkipWithError("openssl speed did not start");
            return;
        }
        char chunk[4096];
        std::size_t read = 0;
        while ((read = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
            output.append(chunk, read);
        }
        ::pclose(pipe);
    }
    gRsaSigns = SignsPerSecond(output, "rsa 2048 bits");
    gP256Signs = SignsPerSecond(output, "ecdsa (nistp256)");
    state.counters["rsa2048_sign_per_s"] = gRsaSigns;
    state.counters["p256_sign_per_s"] = gP256Signs;
}
BENCHMARK(BM_OpensslSpeed)->Iterations(1)->Unit(benchmark::kSecond);

// The agent's identity of one mode and a client identity it trusts, with the client's TLS context.
struct Identities {
    explicit Identities(Mode mode)
        : agent(testing::MakeCert({.commonName = "agent"},
                                  mode == kTlsRsa ? testing::PkiKey::Rsa() : testing::PkiKey::P256())),
          client(testing::MakeCert({.commonName = "client"}, testing::PkiKey::P256())) {}

    std::shared_ptr<ITls> AgentTls() const {
        auto certificate = std::make_shared<Certificate>(agent.Pem());
        auto key = std::make_shared<SslPrivateKey>(agent.key.Pem(), certificate->SignatureAlgorithm());
        auto signature = std::make_shared<SslSignature>(
            key, nullptr, SslSignature::Encode(certificate->Fingerprint(Certificate::Sha1)));
        auto verifier = std::make_shared<TlsVerifier>(Certificate(client.Pem()));
        return std::make_shared<TlsComponents>(verifier, signature, nullptr, certificate, key);
    }

    std::shared_ptr<SSL_CTX> ClientContext() const {
        std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        SSL_CTX_use_certificate(context.get(), client.x509.get());
        SSL_CTX_use_PrivateKey(context.get(), client.key.key.get());
        // The benchmark measures the server; the client takes its certificate as it comes.
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
        return context;
    }

    testing::PkiCert agent;
    testing::PkiCert client;
};

// The management server of one mode on an I/O service of four threads.
struct Server {
    explicit Server(Mode mode) : identities(mode) {
        VyrGuestContracts::Config changes;
        changes.UseTlsManagementProtocol = mode != kTcp;
        service::config::ServiceConfig::Instance()->Set(changes);
        auto components = std::make_shared<const ManagementSessionComponents>(
            std::make_shared<AsyncAsioTimers>(service->io_context()), executor.Handle(), nullptr,
            std::weak_ptr<events::EventStorage>(), nullptr, nullptr);
        server = std::make_unique<ManagementServer>(service, 0, std::move(components), identities.AgentTls());
        server->Start();
        port = server->Port();
        if (mode != kTcp) {
            clientContext = identities.ClientContext();
        }
    }
    ~Server() {
        server->Stop(30000);
        server.reset();
        pool.Stop();
    }

    Identities identities;
    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    AsioThreadPool pool{service, std::make_shared<AsioThreadPool::DefaultThreadProc>(), 4};
    ThreadPoolExecutor executor{2};
    std::unique_ptr<ManagementServer> server;
    std::uint16_t port = 0;
    std::shared_ptr<SSL_CTX> clientContext;  // empty over plain TCP
};

// One request on a new connection; true when the reply is a 200.
bool OneRequest(const Server& server) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    std::string reply;
    char chunk[4096];
    if (server.clientContext) {
        SSL* ssl = SSL_new(server.clientContext.get());
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, kRequest, static_cast<int>(std::strlen(kRequest))) > 0) {
            int read = 0;
            while ((read = SSL_read(ssl, chunk, sizeof chunk)) > 0) {
                reply.append(chunk, static_cast<std::size_t>(read));
            }
        }
        SSL_free(ssl);
        ERR_clear_error();
    } else if (::send(fd, kRequest, std::strlen(kRequest), MSG_NOSIGNAL) > 0) {
        ssize_t read = 0;
        while ((read = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
            reply.append(chunk, static_cast<std::size_t>(read));
        }
    }
    ::close(fd);
    return reply.starts_with("HTTP/1.1 200 OK");
}

// Client threads that each make `perClient` requests whenever the benchmark starts a round.
class Clients {
public:
    Clients(const Server& server, int count, int perClient) : mServer(server), mPerClient(perClient) {
        mLatencies.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            mThreads.emplace_back([this, i] { Run(static_cast<std::size_t>(i)); });
        }
    }
    ~Clients() {
        {
            std::lock_guard lock(mMutex);
            mStopping = true;
        }
        mChanged.notify_all();
        for (auto& thread : mThreads) {
            thread.join();
        }
    }

    // One round: every client makes its requests; returns the number of failed ones.
    int Round() {
        std::unique_lock lock(mMutex);
        ++mRound;
        mBusy = static_cast<int>(mThreads.size());
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mBusy == 0; });
        return mFailures;
    }

    std::vector<double> Latencies() const {
        std::vector<double> all;
        for (const auto& one : mLatencies) {
            all.insert(all.end(), one.begin(), one.end());
        }
        std::sort(all.begin(), all.end());
        return all;
    }

private:
    void Run(std::size_t index) {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mMutex);
                mChanged.wait(lock, [&] { return mStopping || mRound != seen; });
                if (mStopping) {
                    return;
                }
                seen = mRound;
            }
            int failures = 0;
            for (int i = 0; i < mPerClient; ++i) {
                const auto start = std::chrono::steady_clock::now();
                failures += OneRequest(mServer) ? 0 : 1;
                mLatencies[index].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
            std::lock_guard lock(mMutex);
            mFailures += failures;
            if (--mBusy == 0) {
                mChanged.notify_all();
            }
        }
    }

    const Server& mServer;
    const int mPerClient;
    std::vector<std::vector<double>> mLatencies;  // one per client, written by that client only
    std::vector<std::thread> mThreads;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::uint64_t mRound = 0;
    int mBusy = 0;
    int mFailures = 0;
    bool mStopping = false;
};

// 64 requests per round, shared among the clients.
constexpr int kRequestsPerRound = 64;

void BM_Requests(benchmark::State& state) {
    bench::QuietLog();
    const auto mode = static_cast<Mode>(state.range(0));
    const auto clients = static_cast<int>(state.range(1));
    Server server(mode);
    int failures = 0;
    {
        Clients group(server, clients, kRequestsPerRound / clients);
        for (auto _ : state) {
            failures = group.Round();
        }
        const std::vector<double> latencies = group.Latencies();
        if (!latencies.empty()) {
            state.counters["p50_us"] = latencies[latencies.size() / 2];
            state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        }
    }
    if (failures != 0) {
        state.SkipWithError((std::to_string(failures) + " request(s) failed").c_str());
        return;
    }
    const double requests = static_cast<double>(state.iterations()) * kRequestsPerRound;
    state.counters["requests_per_s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
    const double signs = mode == kTlsRsa ? gRsaSigns : mode == kTlsP256 ? gP256Signs : 0;
    if (signs > 0) {
        state.counters["x_one_core_signs"] = benchmark::Counter(requests / signs, benchmark::Counter::kIsRate);
    }
    state.SetLabel(mode == kTcp ? "tcp" : mode == kTlsRsa ? "tls-rsa2048" : "tls-p256");
}
BENCHMARK(BM_Requests)
    ->ArgNames({"mode", "clients"})
    ->ArgsProduct({{kTcp, kTlsRsa, kTlsP256}, {1, 8, 64}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vyr

BENCHMARK_MAIN();
