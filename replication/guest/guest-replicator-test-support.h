#pragma once
// For tests that run a whole guest replicator: the I/O service and its threads, a configuration
// over an in-memory log, the guest role over loopback TCP sockets (TLS when the next node's
// certificate is given), the replicator, and a client that plays the disk side: it opens the
// client stream with a hello, keeps one read pending and records what it reads, and writes
// messages into the stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "buffers/buffer-limit.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-context.h"
#include "crypto/tls/tls-verifier.h"
#include "events/coordinator.h"
#include "metrics/sockets.h"
#include "replication/guest/guest-replicator-memory.h"
#include "replication/guest/guest-replicator-role.h"
#include "replication/replicator-config.h"
#include "replication/replicator-io-context.h"
#include "replication/replicator-test-log.h"
#include "replication/replicator.h"
#include "replication/stream-test-support.h"
#include "threading/asio-thread-pool.h"
#include "transport/message-bodies.h"
#include "transport/message-builders.h"
#include "transport/socket-metrics.h"
#include "transport/socket-test-support.h"
#include "transport/tcp-socket.h"

namespace vyr::testing {

inline constexpr const char* kGuestReplicationId =
    "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0_11223344-5566-7788-99aa-bbccddeeff00";

// A coordinator that counts what reaches it (from any thread), keeps the error reports and, when
// asked, throws from them.
class CountingCoordinator final : public events::ICoordinator {
public:
    struct ErrorReport {
        ExceptionInfo error;
        events::ErrorOrigin origin;
    };

    std::atomic<int> configRequests{0};
    std::atomic<int> errors{0};
    std::atomic<bool> throwOnError{false};

    std::vector<ErrorReport> ErrorReports() {
        std::lock_guard lock(mReportsMutex);
        return mReports;
    }

    void requireDiskTargetConfig(const std::string&, RequireConfigReason) override {}
    events::EventOwner requireDiskSourceConfig(const std::string&, RequireConfigReason) override {
        ++configRequests;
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
    void onErrorOccurred(const ExceptionInfo& error, Datetime,
                         const events::ErrorOrigin& origin) override {
        ++errors;
        {
            std::lock_guard lock(mReportsMutex);
            mReports.push_back({error, origin});
        }
        if (throwOnError) {
            throw std::runtime_error("the coordinator cannot take the report");
        }
    }
    void onBlockDeviceNotification(const std::string&) override {}
    void onNetworkDeviceNotification(const std::string&) override {}

private:
    std::mutex mReportsMutex;
    std::vector<ErrorReport> mReports;
};

// The agent's memory limit for kind 1, one reserve buffer.
using TestAllocatorSettings = FixedAllocatorSettings;

// Records the owner's removal requests.
class RecordingOwner final : public IReplicatorOwner {
public:
    void QueueRemoval(const std::string& name, int reason) override {
        std::lock_guard lock(mMutex);
        mCalls.push_back(name + " " + std::to_string(reason));
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mMutex);
        return mCalls;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mCalls;
};

// The disk side of a replicator: the client stream with one read always pending. Reading stops
// at the first ERROR_CODE message of a non-zero code (a closed stream answers every read with it).
class TestClient : public std::enable_shared_from_this<TestClient> {
public:
    explicit TestClient(std::shared_ptr<IMessageStream> stream) : mStream(std::move(stream)) {}

    // Starts the read loop.
    void Start() { ReadNext(); }

    // Writes one message; the result arrives later.
    std::shared_ptr<Eventually<std::error_code>> Write(Message message) {
        auto result = std::make_shared<Eventually<std::error_code>>();
        std::shared_ptr<IMessageStream> stream = Stream();
        if (!stream) {
            result->Set(std::make_error_code(std::errc::not_connected));
            return result;
        }
        stream->Write(std::move(message), IMessageStream::WriteHandler(
                                              [result](std::error_code c) { result->Set(c); }));
        return result;
    }

    // Lets go of the stream (the disk side disconnects); the pending read still completes.
    void Drop() {
        std::lock_guard lock(mMutex);
        mStream.reset();
    }

    std::vector<Message> Received() {
        std::lock_guard lock(mMutex);
        return mReceived;
    }
    // Types of what was read, in order.
    std::vector<std::uint16_t> Types() {
        std::vector<std::uint16_t> types;
        for (const Message& m : Received()) {
            types.push_back(MessageHeader::Type(m));
        }
        return types;
    }
    bool Stopped() {
        std::lock_guard lock(mMutex);
        return mStopped;
    }
    // The packet number of the last FILTER_DELIVERY_CONFIRM read, 0 without one.
    std::uint64_t LastConfirmed() {
        std::uint64_t last = 0;
        for (const Message& m : Received()) {
            if (MessageHeader::Type(m) == protocol::FILTER_DELIVERY_CONFIRM) {
                last = ReadBody<ProtocolFilterDeliveryConfirm>(m).packetNumber;
            }
        }
        return last;
    }
    // Waits until a message of `type` has been read `count` times.
    bool WaitForType(std::uint16_t type, std::size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return WaitUntil(
            [&] {
                const auto types = Types();
                return static_cast<std::size_t>(std::count(types.begin(), types.end(), type)) >=
                       count;
            },
            limit);
    }
    // The code of the first non-zero ERROR_CODE read, if any.
    std::error_code ErrorRead() {
        for (const Message& m : Received()) {
            if (const auto code = static_cast<std::error_code>(m)) {
                return code;
            }
        }
        return {};
    }

private:
    std::shared_ptr<IMessageStream> Stream() {
        std::lock_guard lock(mMutex);
        return mStream;
    }
    void ReadNext() {
        std::shared_ptr<IMessageStream> stream = Stream();
        if (!stream) {
            std::lock_guard lock(mMutex);
            mStopped = true;
            return;
        }
        stream->Read(IMessageStream::ReadHandler([weak = weak_from_this()](Message message) {
            std::shared_ptr<TestClient> self = weak.lock();
            if (!self) {
                return;
            }
            const bool error = static_cast<bool>(static_cast<std::error_code>(message));
            {
                std::lock_guard lock(self->mMutex);
                self->mReceived.push_back(std::move(message));
                if (error) {
                    self->mStopped = true;
                    return;
                }
            }
            self->ReadNext();
        }));
    }

    std::mutex mMutex;
    std::shared_ptr<IMessageStream> mStream;
    std::vector<Message> mReceived;
    bool mStopped = false;
};

// The TLS identity of this node (its certificate and key) and the certificate it trusts.
inline std::shared_ptr<ITls> MakeNodeTls(const std::string& ownCertPem,
                                         const std::string& ownKeyPem,
                                         const std::string& trustedCertPem) {
    auto own = std::make_shared<Certificate>(ownCertPem);
    auto key = std::make_shared<SslPrivateKey>(ownKeyPem, own->SignatureAlgorithm());
    auto trusted = std::make_shared<Certificate>(trustedCertPem);
    return std::make_shared<TlsComponents>(std::make_shared<TlsVerifier>(*trusted), nullptr,
                                           nullptr, own, key);
}

// One guest replicator over loopback with everything it needs.
class GuestReplicatorHarness {
public:
    // `threads`: threads of the default service; `traceService`: also give the I/O context a
    // service of key 1 (the trace runs there).
    explicit GuestReplicatorHarness(std::string id = kGuestReplicationId, std::size_t threads = 2,
                                    bool traceService = false)
        : log(id), config(std::make_shared<ReplicatorConfig>(id, log.Logger(), [] {
              return std::set<std::string>{"10.0.0.5"};
          })) {
        std::vector<std::pair<std::uint32_t, std::shared_ptr<IAsioService>>> services{{0, service}};
        if (traceService) {
            services.emplace_back(1, traceServiceObject);
        }
        ioContext = std::make_shared<ReplicatorIoContext>(services);
        pool = std::make_unique<AsioThreadPool>(service, threads);
        // Published in the process's socket metrics, so that the replicator can label them.
        sockets = std::make_shared<TcpSockets>(AsyncSocketConfig::WithDefaults(
            *service, std::make_shared<SocketMetrics>(&metrics::Sockets::Instance()), nullptr));
        limit = std::make_shared<BufferLimit>(0, 256ull << 20, 0, nullptr, "replicator-test", true);
        roles = std::make_shared<GuestReplicatorRoles>(
            ioContext, sockets, coordinator, std::make_shared<TestAllocatorSettings>(limit),
            std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, {}}));
    }

    ~GuestReplicatorHarness() {
        if (::testing::Test::HasFailure()) {
            for (const std::string& text : log.Texts()) {
                std::cerr << "  log: " << text << '\n';
            }
        }
        client.reset();
        if (replicator) {
            replicator.reset();
            // Bounded: the replicator's implementation ends once its components let go.
            EXPECT_TRUE(WaitForLine("[Replicator::~Replicator]")) << "the replicator never ended";
        }
        // The threads end once the service runs out of work. Work that a failed case left behind
        // (a replicator that never ended holds some) must not hang the test program: after the
        // bound the service is stopped, which ends them.
        auto joined = std::async(std::launch::async, [this] { pool.reset(); });
        if (joined.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the I/O threads still had work 20 s after the replicator ended";
            service->Stop();
            joined.wait();
        }
    }

    // Builds the replicator (the role with it).
    void Create() { replicator = std::make_unique<Replicator>(config, service, roles, owner); }

    // Applies the source daemon configuration that points at `addresses`; the handler's code.
    std::error_code Configure(std::vector<std::string> addresses, std::shared_ptr<ITls> tls = {},
                              bool enabled = true) {
        return ConfigureAsync(std::move(addresses), std::move(tls), enabled)
            ->Get("source daemon configuration");
    }
    // The same without waiting; the handler's code arrives later.
    std::shared_ptr<Eventually<std::error_code>> ConfigureAsync(std::vector<std::string> addresses,
                                                                std::shared_ptr<ITls> tls = {},
                                                                bool enabled = true) {
        auto record = std::make_shared<SourceDaemonConfig>();
        record->name = "daemon";
        record->enabled = enabled;
        record->node = {"conn-1", std::move(addresses), "", 2000, 0};
        record->outgoingTls = std::move(tls);
        auto result = std::make_shared<Eventually<std::error_code>>();
        replicator->DaemonManagement().SourceDaemon(
            record,
            CompletionHandler<std::error_code>([result](std::error_code c) { result->Set(c); }));
        return result;
    }

    // Opens the client stream with a hello; the reply and the stream.
    std::pair<Message, std::shared_ptr<IMessageStream>> OpenStream(std::uint64_t index = 0) {
        auto result =
            std::make_shared<Eventually<std::pair<Message, std::shared_ptr<IMessageStream>>>>();
        replicator->CreateStream(
            BuildTargetHello(config->Name(), "client-connection"),
            ReplicatorRequestId{index, "disk"},
            Replicator::CreateHandler([result](Message m, std::shared_ptr<IMessageStream> s) {
                result->Set({std::move(m), std::move(s)});
            }));
        return result->Get("client stream");
    }

    // Opens the client stream and starts a client reading it; null when refused.
    std::shared_ptr<TestClient> Connect() {
        auto [reply, stream] = OpenStream();
        if (!stream) {
            ADD_FAILURE() << "client stream refused: "
                          << static_cast<std::error_code>(reply).message();
            return nullptr;
        }
        client = std::make_shared<TestClient>(std::move(stream));
        client->Start();
        return client;
    }

    std::size_t Count(const std::string& part) const {
        std::size_t n = 0;
        for (const std::string& text : log.Texts()) {
            n += text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool WaitForLine(const std::string& part, std::size_t times = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return WaitUntil([&] { return Count(part) >= times; }, limit);
    }

    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    std::shared_ptr<AsioService> traceServiceObject = std::make_shared<AsioService>();
    ReplicatorTestLog log;
    std::shared_ptr<ReplicatorConfig> config;
    std::shared_ptr<ReplicatorIoContext> ioContext;
    std::unique_ptr<AsioThreadPool> pool;
    std::shared_ptr<TcpSockets> sockets;
    std::shared_ptr<BufferLimit> limit;
    std::shared_ptr<CountingCoordinator> coordinator = std::make_shared<CountingCoordinator>();
    std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
    std::shared_ptr<GuestReplicatorRoles> roles;
    std::unique_ptr<Replicator> replicator;
    std::shared_ptr<TestClient> client;
};

}  // namespace vyr::testing
