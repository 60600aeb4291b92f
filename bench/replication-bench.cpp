// Replication throughput: messages written into a guest replicator's client stream (transactions
// of 4 KiB, 64 KiB or 1 MiB, 1 MiB or 16 MiB per iteration) travel through the forward stream, the
// microsnapshot builder, the transceiver and the transmitter stream over loopback, plain or TLS, to
// the test replica node, which applies them to a sparse image on tmpfs and confirms; an iteration
// ends when the confirmation of its last packet has come back to the client. Beside it, in the same
// run: the same bytes through a plain blocking loopback socket pair, and one core's AES-256-GCM as
// `openssl speed` measures it. Counters: x_raw_socket (fraction of the raw socket copy of the
// same write size), over TLS x_one_core_cipher, and the processor time per GB of the replica
// node's thread (node_cpu_s_per_GB) and of everything else in the process (ours_cpu_s_per_GB):
// on a loaded machine the wall-clock rate says how much processor the run got, these say what the
// bytes cost.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench-loopback.h"
#include "buffers/buffer-limit.h"
#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-context.h"
#include "crypto/tls/tls-verifier.h"
#include "events/coordinator.h"
#include "platform/little-endian.h"
#include "replication/guest/guest-replicator-memory.h"
#include "replication/guest/guest-replicator-role.h"
#include "replication/replicator-config.h"
#include "replication/replicator-io-context.h"
#include "replication/replicator.h"
#include "tests/peer/replica-node.h"
#include "threading/asio-thread-pool.h"
#include "threading/test-log-capture.h"
#include "transport/message-bodies.h"
#include "transport/message-builders.h"
#include "transport/tcp-socket.h"

namespace vyr {
namespace {

constexpr const char* kId =
    "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0_11223344-5566-7788-99aa-bbccddeeff00";
constexpr std::uint64_t kImageSize = 64ull << 20;
constexpr std::uint64_t kBytesPerIteration = 16ull << 20;

double gCipherBytesPerSecond = 0;

double ProcessCpuSeconds() {
    timespec used{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}
std::map<std::int64_t, double> gRawBytesPerSecond;

// The process-wide logger at the service's level: per-message verbose lines are filtered out.
void UseServiceLogLevel() {
    static const bool installed = [] {
        testing::ClearLog();
        GetGlobalLoggerFrontend() = std::make_shared<FormatLogger>(
            std::make_shared<LoggerFrontendStaticConfig>(
                kLogInfo, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
            std::make_shared<MemoryLoggerBackend>());
        return true;
    }();
    (void)installed;
}

struct Identities {
    testing::PkiCert node =
        testing::MakeCert({.commonName = "this-node.bench", .serial = 31}, testing::PkiKey::P256());
    testing::PkiCert replica =
        testing::MakeCert({.commonName = "replica.bench", .serial = 32}, testing::PkiKey::P256());
};
const Identities& Pki() {
    static const Identities identities;
    return identities;
}

// A transaction of one record with `size` data bytes for `packet`, at an offset inside the image.
Message Transaction(std::uint64_t packet, std::uint32_t size) {
    const std::uint64_t body = 37 + size;
    auto buffer = GetDefaultBuffers()->Create(StreamMessageHeader::kSize + body);
    StreamMessageHeader header;
    header.type = protocol::TARGET_TAKE_TRANSACTION;
    header.bodySize = body;
    header.Write(buffer->Data());
    std::uint8_t* r = buffer->Data() + StreamMessageHeader::kSize;
    std::memset(r, 0, 37);
    std::memset(r + 37, static_cast<int>(packet & 0xFF), size);
    platform::StoreLe64(r, packet);
    platform::StoreLe64(r + 8, 1);
    platform::StoreLe64(r + 24, ((packet - 1) * size) % kImageSize);
    platform::StoreLe32(r + 32, size);
    StoreMessageChecksum(buffer->Data(), StreamMessageHeader::kSize + body);
    return Message::FromBuffer(std::move(buffer));
}

Message EndMicrosnapshot() {
    auto buffer = GetDefaultBuffers()->Create(StreamMessageHeader::kSize);
    StreamMessageHeader header;
    header.type = protocol::INTERNAL_END_MICROSNAPSHOT;
    header.bodySize = 0;
    header.Write(buffer->Data());
    StoreMessageChecksum(buffer->Data(), StreamMessageHeader::kSize);
    return Message::FromBuffer(std::move(buffer));
}

// The coordinator of a machine without management: every event is dropped.
class NoCoordinator final : public events::ICoordinator {
public:
    void requireDiskTargetConfig(const std::string&, RequireConfigReason) override {}
    events::EventOwner requireDiskSourceConfig(const std::string&, RequireConfigReason) override {
        return {};
    }
    events::EventOwner requireDiskSourceProxyConfig(const std::string&,
                                                    RequireConfigReason) override {
        return {};
    }
    events::EventOwner requireDiskTargetProxyConfig(const std::string&,
                                                    RequireConfigReason) override {
        return {};
    }
    void requireTargetQuota(const std::string&, std::uint64_t) override {}
    void onRestorePointCreated(const Uuid&, const std::string&, Datetime) override {}
    void onVmConfigSaveComplete(const std::string&, const Uuid&) override {}
    void onSwitchSourceProxyComplete(const std::string&, const std::string&) override {}
    void sourceHostConfigure(const std::string&, const std::string&) override {}
    void onFirstSyncCompleted(const std::string&, FirstSyncState) override {}
    void onErrorOccurred(const ExceptionInfo&, Datetime, const events::ErrorOrigin&) override {}
    void onBlockDeviceNotification(const std::string&) override {}
    void onNetworkDeviceNotification(const std::string&) override {}
};

class NoOwner final : public IReplicatorOwner {
public:
    void QueueRemoval(const std::string&, int) override {}
};

// The disk side: keeps one read pending and follows the confirmations.
class Client : public std::enable_shared_from_this<Client> {
public:
    explicit Client(std::shared_ptr<IMessageStream> stream) : mStream(std::move(stream)) {}
    void Start() { ReadNext(); }
    void Drop() {
        std::lock_guard lock(mMutex);
        mStream.reset();
    }
    std::shared_ptr<IMessageStream> Stream() {
        std::lock_guard lock(mMutex);
        return mStream;
    }
    // Waits until `packet` has been confirmed (or the stream failed); false on failure or after
    // a minute.
    bool WaitConfirmed(std::uint64_t packet) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(60), [&] {
            return mConfirmed >= packet || mFailed;
        }) && !mFailed;
    }
    bool WaitStarted() {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mStarted; });
    }

private:
    void ReadNext() {
        std::shared_ptr<IMessageStream> stream = Stream();
        if (!stream) {
            return;
        }
        stream->Read(IMessageStream::ReadHandler([weak = weak_from_this()](Message m) {
            std::shared_ptr<Client> self = weak.lock();
            if (!self) {
                return;
            }
            {
                std::lock_guard lock(self->mMutex);
                const auto type = MessageHeader::Type(m);
                if (type == protocol::FILTER_DELIVERY_CONFIRM) {
                    self->mConfirmed = ReadBody<ProtocolFilterDeliveryConfirm>(m).packetNumber;
                } else if (type == protocol::FILTER_START_SENDING) {
                    self->mStarted = true;
                } else if (static_cast<std::error_code>(m)) {
                    self->mFailed = true;
                }
                self->mChanged.notify_all();
                if (self->mFailed) {
                    return;
                }
            }
            self->ReadNext();
        }));
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::shared_ptr<IMessageStream> mStream;
    std::uint64_t mConfirmed = 0;
    bool mStarted = false;
    bool mFailed = false;
};

template <class T>
class Waiter {
public:
    void Set(T value) {
        std::lock_guard lock(mMutex);
        mValue = std::move(value);
        mReady = true;
        mChanged.notify_all();
    }
    T Get() {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [&] { return mReady; });
        return mValue;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    T mValue{};
    bool mReady = false;
};

// A replica node on tmpfs and one guest replicator connected to it.
class Rig {
public:
    explicit Rig(bool tls) {
        mDir = std::filesystem::path(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") /
               ("replication-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(mDir);
        std::filesystem::create_directories(mDir);
        peer::ReplicaOptions options;
        options.imagePath = (mDir / "image").string();
        options.statePath = (mDir / "state").string();
        options.imageSize = kImageSize;
        if (tls) {
            options.tls = peer::TlsIdentity{Pki().replica.Pem(), Pki().replica.key.Pem()};
        }
        node = std::make_unique<peer::ReplicaNode>(options);

        log = std::make_shared<FormatLogger>(
            std::make_shared<LoggerFrontendStaticConfig>(
                kLogInfo, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
            backend);
        config = std::make_shared<ReplicatorConfig>(
            kId, log, [] { return std::set<std::string>{"10.0.0.5"}; });
        pool = std::make_unique<AsioThreadPool>(service, 4);
        auto ioContext = std::make_shared<ReplicatorIoContext>(
            std::vector<std::pair<std::uint32_t, std::shared_ptr<IAsioService>>>{{0, service}});
        // Nagle off, as on a replication connection: confirmations are small.
        auto sockets = std::make_shared<TcpSockets>(std::make_shared<AsyncSocketConfig>(
            *service, nullptr, nullptr, 0, 0, 0, kLogInfo, false, true));
        auto limit = std::make_shared<BufferLimit>(192ull << 20, 256ull << 20, 256ull << 20,
                                                   nullptr, "replication-bench", true);
        auto roles = std::make_shared<GuestReplicatorRoles>(
            ioContext, sockets, std::make_shared<NoCoordinator>(),
            std::make_shared<FixedAllocatorSettings>(limit),
            std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, {}}));
        replicator =
            std::make_unique<Replicator>(config, service, roles, std::make_shared<NoOwner>());

        auto record = std::make_shared<SourceDaemonConfig>();
        record->name = "bench";
        record->enabled = true;
        record->node = {"conn-1", {node->Address4()}, "", 5000, 0};
        if (tls) {
            auto own = std::make_shared<Certificate>(Pki().node.Pem());
            auto key =
                std::make_shared<SslPrivateKey>(Pki().node.key.Pem(), own->SignatureAlgorithm());
            auto trusted = std::make_shared<Certificate>(Pki().replica.Pem());
            record->outgoingTls = std::make_shared<TlsComponents>(
                std::make_shared<TlsVerifier>(*trusted), nullptr, nullptr, own, key);
        }
        auto configured = std::make_shared<Waiter<std::error_code>>();
        replicator->DaemonManagement().SourceDaemon(
            record, CompletionHandler<std::error_code>(
                        [configured](std::error_code c) { configured->Set(c); }));
        configured->Get();

        using Created = std::pair<Message, std::shared_ptr<IMessageStream>>;
        auto created = std::make_shared<Waiter<Created>>();
        replicator->CreateStream(
            BuildTargetHello(kId, "bench"), ReplicatorRequestId{0, "disk"},
            Replicator::CreateHandler([created](Message m, std::shared_ptr<IMessageStream> s) {
                created->Set({std::move(m), std::move(s)});
            }));
        client = std::make_shared<Client>(created->Get().second);
        client->Start();
        ready = client->Stream() && client->WaitStarted();
    }

    ~Rig() {
        if (client) {
            client->Drop();
        }
        replicator.reset();
        client.reset();
        // The replicator's implementation ends once its streams have let go.
        for (int i = 0; i < 500 && !Ended(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pool.reset();
        node.reset();
        std::filesystem::remove_all(mDir);
    }

    bool Ended() {
        for (const auto& line : backend->Lines()) {
            if (line.text.find("[Replicator::~Replicator]") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Writes `messages` and waits for the confirmation of `last`.
    bool Send(std::vector<Message>& messages, std::uint64_t last) {
        std::shared_ptr<IMessageStream> stream = client->Stream();
        auto pending = std::make_shared<std::atomic<std::uint64_t>>(messages.size());
        auto failed = std::make_shared<std::atomic<bool>>(false);
        for (Message& m : messages) {
            stream->Write(std::move(m),
                          IMessageStream::WriteHandler([pending, failed](std::error_code c) {
                              if (c) {
                                  failed->store(true);
                              }
                              pending->fetch_sub(1);
                          }));
        }
        const bool confirmed = client->WaitConfirmed(last);
        return confirmed && !failed->load();
    }

    std::filesystem::path mDir;
    std::unique_ptr<peer::ReplicaNode> node;
    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    std::unique_ptr<AsioThreadPool> pool;
    std::shared_ptr<MemoryLoggerBackend> backend = std::make_shared<MemoryLoggerBackend>();
    std::shared_ptr<FormatLogger> log;
    std::shared_ptr<ReplicatorConfig> config;
    std::unique_ptr<Replicator> replicator;
    std::shared_ptr<Client> client;
    bool ready = false;
};

void BM_OpensslSpeedAes256Gcm16KiB(benchmark::State& state) {
    bench::MeasureOpensslSpeed(state, gCipherBytesPerSecond);
}
BENCHMARK(BM_OpensslSpeedAes256Gcm16KiB)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same bytes in pieces of the write size through plain blocking loopback sockets, one thread
// each side: the floor of the road without any of the replicator's work.
void BM_RawSocketCopy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::size_t count = kBytesPerIteration / size;
    bench::PlainPair pair;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        bench::PlainCopy(pair, size, count);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bytes = static_cast<double>(state.iterations()) * count * size;
    gRawBytesPerSecond[state.range(0)] = bytes / elapsed;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_RawSocketCopy)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime()->MinTime(2.0);

void Replicate(benchmark::State& state, bool tls) {
    UseServiceLogLevel();
    const auto size = static_cast<std::uint32_t>(state.range(0));
    // The second argument: MiB written per iteration; the third: microsnapshots they are cut into,
    // all sent before the iteration waits for the confirmation of the last.
    const std::uint64_t count = (static_cast<std::uint64_t>(state.range(1)) << 20) / size;
    const auto cuts = static_cast<std::uint64_t>(state.range(2));
    const std::uint64_t perCut = std::max<std::uint64_t>(1, count / cuts);
    Rig rig(tls);
    if (!rig.ready) {
        for (const auto& line : rig.backend->Lines()) {
            std::fprintf(stderr, "  log: %s\n", line.text.c_str());
        }
        for (const auto& event : rig.node->Stats().events) {
            std::fprintf(stderr, "  node: %s\n", event.c_str());
        }
        state.SkipWithError("the replicator did not connect to the replica node");
        return;
    }
    std::uint64_t packet = 0;
    const auto batch = [&] {
        std::vector<Message> messages;
        messages.reserve(count + cuts);
        for (std::uint64_t i = 0; i < count; ++i) {
            messages.push_back(Transaction(++packet, size));
            if ((i + 1) % perCut == 0 || i + 1 == count) {
                messages.push_back(EndMicrosnapshot());
            }
        }
        return messages;
    };
    // One untimed microsnapshot first: the memory both sides reuse afterwards is touched for the
    // first time here, which on a virtual machine costs milliseconds per MiB.
    if (std::vector<Message> warmUp = batch(); !rig.Send(warmUp, packet)) {
        state.SkipWithError("the warm-up microsnapshot was not confirmed");
        return;
    }
    double elapsed = 0;
    double processCpu = 0;
    double nodeCpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Message> messages = batch();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const double processBefore = ProcessCpuSeconds();
        const double nodeBefore = rig.node->CpuSeconds();
        const bool sent = rig.Send(messages, packet);
        processCpu += ProcessCpuSeconds() - processBefore;
        nodeCpu += rig.node->CpuSeconds() - nodeBefore;
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!sent) {
            state.SkipWithError("a write failed or the confirmation did not come");
            return;
        }
    }
    const double bytes = static_cast<double>(state.iterations()) * count * size;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    const double rate = bytes / elapsed;
    if (const auto raw = gRawBytesPerSecond.find(state.range(0)); raw != gRawBytesPerSecond.end()) {
        state.counters["x_raw_socket"] = rate / raw->second;
    }
    if (tls && gCipherBytesPerSecond > 0) {
        state.counters["x_one_core_cipher"] = rate / gCipherBytesPerSecond;
    }
    state.counters["node_cpu_s_per_GB"] = nodeCpu / (bytes / 1e9);
    state.counters["ours_cpu_s_per_GB"] = (processCpu - nodeCpu) / (bytes / 1e9);
    const auto stats = rig.node->Stats();
    state.counters["replica_microsnapshots"] = static_cast<double>(stats.microsnapshots);
}

void BM_ReplicatePlain(benchmark::State& state) {
    Replicate(state, false);
}
void BM_ReplicateTls(benchmark::State& state) {
    Replicate(state, true);
}
// Writes of 4 KiB, 64 KiB and 1 MiB; one microsnapshot of 1 MiB or of 16 MiB per iteration, each
// waited for (the round trip of one microsnapshot); then 16 MiB cut into 16 microsnapshots of 1 MiB
// that follow one another without waiting (a steady stream of writes).
void ReplicateArgs(benchmark::internal::Benchmark* b) {
    for (const std::int64_t mib : {1, 16}) {
        for (const std::int64_t size : {4096, 65536, 1 << 20}) {
            b->Args({size, mib, 1});
        }
    }
    for (const std::int64_t size : {4096, 1 << 20}) {
        b->Args({size, 16, 16});
    }
}
BENCHMARK(BM_ReplicatePlain)->Apply(ReplicateArgs)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReplicateTls)->Apply(ReplicateArgs)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace vyr

BENCHMARK_MAIN();
