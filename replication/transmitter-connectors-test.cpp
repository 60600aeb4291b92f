// The transmitter's connectors driven by the replicator's configuration, the one they serve: its
// next node, transfer opening and role decide what they dial, send and report.
#include "transport/connectors/transmitter-connectors.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "buffers/allocator.h"
#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "common/operation-aborted.h"
#include "common/text.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-context.h"
#include "crypto/tls/tls-verifier.h"
#include "events/coordinator-client.h"
#include "replication/replicator-config.h"
#include "replication/replicator-test-log.h"
#include "tests/peer/test-peer.h"
#include "transport/connectors/connector-notifications.h"
#include "transport/connectors/protocol-connectors.h"
#include "transport/message-streams.h"
#include "transport/socket-test-support.h"
#include "transport/ssl/tls-streams.h"
#include "transport/stream-message-header.h"
#include "transport/stream-protocol.h"
#include "transport/tcp-socket.h"

namespace vyr {
namespace transmitter_connectors_test {
namespace {

using testing::Eventually;

const std::string kId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0_11223344-5566-7788-99aa-bbccddeeff00";

// Every call of the coordinator client as one text line.
class RecordingClient final : public events::ICoordinatorClient {
public:
    std::vector<std::string> Calls() {
        std::lock_guard lock(mMutex);
        return mCalls;
    }
    void Clear() {
        std::lock_guard lock(mMutex);
        mCalls.clear();
    }

    void onErrorOccurred(const ExceptionInfo&, Datetime, const Uuid&) override {
        Add("onErrorOccurred(info, disk)");
    }
    void onErrorOccurred(std::error_code code, const std::string& context,
                         const std::string& replicationId) override {
        Add("onErrorOccurred " + std::string(code.category().name()) + ":" +
            std::to_string(code.value()) + " " + context + " " + Id(replicationId));
    }
    void onErrorOccurred(const ExceptionInfo&, Datetime, const std::string&) override {
        Add("onErrorOccurred(info, replication)");
    }
    void requireDiskSourceProxyConfig(const std::string& id, RequireConfigReason reason) override {
        Add("requireDiskSourceProxyConfig " + Id(id) + " " + Reason(reason));
    }
    void requireDiskTargetProxyConfig(const std::string& id, RequireConfigReason reason) override {
        Add("requireDiskTargetProxyConfig " + Id(id) + " " + Reason(reason));
    }
    void requireDiskSourceConfig(const std::string& id, RequireConfigReason reason) override {
        Add("requireDiskSourceConfig " + Id(id) + " " + Reason(reason));
    }
    void discardDiskSourceProxyConfig(const std::string&) override { Add("discard"); }
    void discardDiskTargetProxyConfig(const std::string&) override { Add("discard"); }
    void discardDiskSourceConfig(const std::string&) override { Add("discard"); }
    void requireDiskTargetConfig(const std::string&, RequireConfigReason) override {
        Add("requireDiskTargetConfig");
    }
    void requireTargetQuota(const std::string&, std::uint64_t) override {
        Add("requireTargetQuota");
    }
    void onRestorePointCreated(const Uuid&, const std::string&, Datetime) override {
        Add("onRestorePointCreated");
    }
    void onVmConfigSaveComplete(const std::string&, const Uuid&) override {
        Add("onVmConfigSaveComplete");
    }
    void onSwitchSourceProxyComplete(const std::string& id, const std::string& exProxy) override {
        Add("onSwitchSourceProxyComplete " + Id(id) + " " + exProxy);
    }
    void sourceHostConfigure(const std::string&, const std::string&) override {
        Add("sourceHostConfigure");
    }
    void onFirstSyncCompleted(const std::string&, FirstSyncState) override {
        Add("onFirstSyncCompleted");
    }

private:
    static std::string Id(const std::string& id) { return id == kId ? "ID" : "other:" + id; }
    static std::string Reason(RequireConfigReason reason) {
        return std::to_string(static_cast<std::uint32_t>(reason));
    }
    void Add(std::string call) {
        std::lock_guard lock(mMutex);
        mCalls.push_back(std::move(call));
    }

    std::mutex mMutex;
    std::vector<std::string> mCalls;
};

// A test that must not restart uses a node time-out of 1000 ms: each handshake step then has 40 s,
// which a loaded machine never reaches; 50 ms serves the tests that restart on purpose.
std::shared_ptr<SourceDaemonConfig> Daemon(std::vector<std::string> addresses,
                                           std::uint32_t timeoutMs, std::string gate = "",
                                           std::uint32_t reserved = 0) {
    auto record = std::make_shared<SourceDaemonConfig>();
    record->name = "daemon";
    record->enabled = true;
    record->node = {"conn-1", std::move(addresses), std::move(gate), timeoutMs, reserved};
    return record;
}

std::shared_ptr<SourceProxyConfig> Proxy(std::vector<std::string> addresses) {
    auto record = std::make_shared<SourceProxyConfig>();
    record->name = "proxy";
    record->replicationId = "r/1";
    record->enabled = true;
    record->node = {"c-7", std::move(addresses), "", 50, 0};
    return record;
}

// The fingerprint as the peer reports it: SHA-256 of the DER form in upper-case hexadecimal.
std::string Sha256Hex(const testing::PkiCert& cert) {
    const Blob digest = Certificate::Fingerprint(Certificate::Sha256, cert.x509.get());
    return ToHexString(digest.data(), digest.size());
}

// The peer's certificate and this node's, each self-signed, made once.
struct Identities {
    testing::PkiCert peer =
        testing::MakeCert({.commonName = "next-node.test", .serial = 11}, testing::PkiKey::P256());
    testing::PkiCert node =
        testing::MakeCert({.commonName = "this-node.test", .serial = 12}, testing::PkiKey::P256());
};
const Identities& Pki() {
    static const Identities identities;
    return identities;
}

peer::Bytes Flatten(const Message& message) {
    peer::Bytes bytes;
    for (const IBuffer::Type& view : message.GetViews()) {
        bytes.insert(bytes.end(), view.Data(), view.Data() + view.length);
    }
    return bytes;
}

struct Outcome {
    Message message;
    std::shared_ptr<IAsyncSocket> socket;
    std::shared_ptr<IMessageStream> stream;

    std::error_code Error() const { return static_cast<std::error_code>(message); }
};

// The next node speaks first, then reads the hello and answers with `answer`.
peer::Script Handshake(std::vector<peer::Bytes> answers, bool tls = false) {
    peer::Script script = {peer::Send(peer::Introduction(4, {0x0C00, 0x0D00}, "13.0.1105"))};
    if (tls) {
        script.push_back(peer::StartTls());
    }
    script.push_back(peer::ReceiveMessage());
    for (peer::Bytes& answer : answers) {
        script.push_back(peer::Send(std::move(answer)));
    }
    return script;
}

peer::Bytes GoodStartSending() {
    return peer::FilterStartSending(77, 3, {{0x0D00, 8, 0x22}});
}

// Timers that expire only when the test says so: each Tick waits (bounded) until the connector
// has armed its timer, then ends that wait.
class ManualTimers final : public ITimerFactory {
public:
    class Timer final : public ITimer {
    public:
        explicit Timer(ManualTimers& owner) : mOwner(owner) {}
        void Wait(std::int64_t, detail::CallableHolderPtr<std::error_code> handler) override {
            detail::CallableHolderPtr<std::error_code> replaced;
            {
                std::lock_guard lock(mOwner.mMutex);
                replaced = std::exchange(mPending, std::move(handler));
                mOwner.mChanged.notify_all();
            }
            if (replaced) {
                (*replaced)(make_error_code(std::errc::operation_canceled));
            }
        }
        void Cancel() override {
            detail::CallableHolderPtr<std::error_code> cancelled;
            {
                std::lock_guard lock(mOwner.mMutex);
                cancelled = std::move(mPending);
            }
            if (cancelled) {
                (*cancelled)(make_error_code(std::errc::operation_canceled));
            }
        }

    private:
        friend class ManualTimers;
        ManualTimers& mOwner;
        detail::CallableHolderPtr<std::error_code> mPending;
    };

    std::shared_ptr<ITimer> Create(IAsioService&) override {
        std::lock_guard lock(mMutex);
        mTimer = std::make_shared<Timer>(*this);
        return mTimer;
    }

    bool Tick() {
        detail::CallableHolderPtr<std::error_code> due;
        {
            std::unique_lock lock(mMutex);
            if (!mChanged.wait_for(lock, testing::kWaitLimit,
                                   [&] { return mTimer && mTimer->mPending; })) {
                ADD_FAILURE() << "the connector armed no timer";
                return false;
            }
            due = std::move(mTimer->mPending);
        }
        (*due)(std::error_code());
        return true;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::shared_ptr<Timer> mTimer;
};

class TransmitterConnectorsTest : public testing::ServiceFixture {
protected:
    TransmitterConnectorsTest() {
        client = std::make_shared<RecordingClient>();
        Reset();
        sockets = std::make_shared<TcpSockets>(
            AsyncSocketConfig::WithDefaults(*service, nullptr, nullptr));
    }

    // A fresh configuration, log and report list, for the next case of a table.
    void Reset() {
        log.Clear();
        client->Clear();
        config = std::make_shared<ReplicatorConfig>(
            kId, log.Logger(), [] { return std::set<std::string>{"10.0.0.5"}; });
    }

    std::shared_ptr<IMessageStreams> Streams(bool tls) {
        auto protocols = VyrStreamProtocol::WithDefaultSizeLimit(
            std::make_shared<DefaultAllocator>(GetDefaultBuffers()));
        auto selector = protocol::VersionSelector::WithSupportedVersions();
        std::shared_ptr<IMessageStreams> encrypted;
        if (tls) {
            auto own = std::make_shared<Certificate>(Pki().node.Pem());
            auto key =
                std::make_shared<SslPrivateKey>(Pki().node.key.Pem(), own->SignatureAlgorithm());
            auto trusted = std::make_shared<Certificate>(Pki().peer.Pem());
            auto identity = std::make_shared<TlsComponents>(std::make_shared<TlsVerifier>(*trusted),
                                                            nullptr, nullptr, own, key);
            encrypted = MakeOutgoingTlsStreams(
                *service, selector, protocols, identity,
                std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, {}}),
                config->ReplicationId());
        }
        return std::make_shared<OutgoingMessageStreams>(*service, selector, protocols, nullptr,
                                                        encrypted);
    }

    std::shared_ptr<IConnector> MakeConnector(
        bool tls = false, std::shared_ptr<ITimerFactory> timers = DefaultTimerFactory()) {
        connectors = std::make_shared<TransmitterConnectors>(
            std::shared_ptr<IAsioService>(service), config, client, sockets, Streams(tls),
            std::move(timers));
        return connectors->Create();
    }

    std::shared_ptr<Eventually<Outcome>> Start(IConnector& connector) {
        auto result = std::make_shared<Eventually<Outcome>>();
        connector.Connect(ConnectHandler([result](Message m, std::shared_ptr<IAsyncSocket> s,
                                                  std::shared_ptr<IMessageStream> stream) {
            result->Set({std::move(m), std::move(s), std::move(stream)});
        }));
        return result;
    }

    // The texts of the configuration's logger at `level` (any when negative).
    std::vector<std::string> Lines(int level = -1) { return log.Texts(level); }
    std::size_t Count(const std::string& part, int level = -1) {
        const auto lines = Lines(level);
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    // Waits (bounded) until a line containing `part` has been written `times` times.
    bool WaitForLine(const std::string& part, std::size_t times = 1) {
        const auto limit = std::chrono::steady_clock::now() + testing::kWaitLimit;
        while (Count(part) < times) {
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "no line \"" << part << "\" (" << times << " times)";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // The index of the first line at or after `from` that contains `part`; lines.size() if none.
    static std::size_t Find(const std::vector<std::string>& lines, const std::string& part,
                            std::size_t from = 0) {
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(part) != std::string::npos) {
                return i;
            }
        }
        return lines.size();
    }
    // Whether the lines contain each of `parts` in this order.
    static bool InOrder(const std::vector<std::string>& lines,
                        const std::vector<std::string>& parts) {
        std::size_t at = 0;
        for (const std::string& part : parts) {
            at = Find(lines, part, at);
            if (at == lines.size()) {
                ADD_FAILURE() << "missing in order: " << part;
                return false;
            }
            ++at;
        }
        return true;
    }

    testing::ReplicatorTestLog log{kId};
    std::shared_ptr<RecordingClient> client;
    std::shared_ptr<ReplicatorConfig> config;
    std::shared_ptr<TcpSockets> sockets;
    std::shared_ptr<TransmitterConnectors> connectors;
};

TEST_F(TransmitterConnectorsTest, TlsHandshakeHandsOnStartSendingWithThisNodeOnTheRoute) {
    peer::TestPeer next({Handshake({GoodStartSending()}, true)},
                        peer::TlsIdentity{Pki().peer.Pem(), Pki().peer.key.Pem()});
    config->SourceDaemon(Daemon({next.Address4()}, 1000));
    auto connector = MakeConnector(true);
    const Outcome out = Start(*connector)->Get("connect");

    ASSERT_FALSE(out.Error()) << out.Error().message();
    ASSERT_TRUE(out.socket);
    ASSERT_TRUE(out.stream);
    const peer::Bytes passed = Flatten(out.message);
    const auto header = peer::ParseHeader(passed);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, 100);
    EXPECT_EQ(header->version, peer::kVersion13);
    EXPECT_EQ(peer::ReadU64(passed.data() + peer::kHeaderSize), 77u);
    EXPECT_EQ(peer::ReadU32(passed.data() + peer::kHeaderSize + 8), 3u);
    const auto route = peer::ParseRoute(passed);
    ASSERT_TRUE(route);
    ASSERT_EQ(route->size(), 2u);
    // This node (a source daemon, node value 0) in front of the route the next node sent.
    EXPECT_EQ((*route)[0].version, 0x0D00);
    EXPECT_EQ((*route)[0].kind, 4u);
    EXPECT_EQ((*route)[0].value, 0u);
    EXPECT_EQ((*route)[1].version, 0x0D00);
    EXPECT_EQ((*route)[1].kind, 8u);
    EXPECT_EQ((*route)[1].value, 0x22u);

    // What the next node saw: TLS with the stream's name and this node's certificate, and the
    // hello inside it.
    ASSERT_TRUE(next.WaitForScripts(1));
    const peer::ConnectionRecord record = next.Transcript().at(0);
    EXPECT_TRUE(record.tls);
    EXPECT_EQ(record.serverName, kId);
    EXPECT_EQ(record.clientFingerprint, Sha256Hex(Pki().node));
    ASSERT_EQ(record.received.size(), 1u);
    const auto hello = peer::ParseHeader(record.received[0]);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->type, 2);  // TARGET_HELLO
    EXPECT_EQ(hello->version, peer::kVersion13);
    if (hello->checksumKind != 0) {
        EXPECT_EQ(hello->checksum, peer::ChecksumOf(record.received[0]));
    }

    EXPECT_TRUE(InOrder(
        Lines(kLogInfo),
        {"[TransmitterConnector::Handshake] Creating stream, timeout is set to 40000 ms",
         "[TransmitterConnector::Handshake] Sending hello, timeout is set to 40000 ms",
         "[TransmitterConnector::Handshake] Hello sent, waiting for FilterStartSending, timeout "
         "is set to 40000 ms",
         "[TransmitterConnector::Handshake] Handshake completed. Message type: '100' "
         "('FILTER_START_SENDING'), protocol version: 13.0",
         "[TransmitterConnector::Handshake] Route: SOURCE_DAEMON (protocol version: 13.0 (0x0)), "
         "SOURCE_PROXY (protocol version: 13.0 (0x22))",
         "[TransmitterConnector::Handshake] Server last packet number: 77, not transferred: 3",
         "[TransmitterConnector::Complete] Cancelling timer"}));
    EXPECT_EQ(client->Calls(), std::vector<std::string>{"requireDiskSourceConfig ID 2"});

    // The connection is the caller's now: it carries the transfer.
    out.socket->Close();
    ASSERT_TRUE(next.WaitFor([](auto& r) { return r.at(0).endSeen; }));
}

// A next node that speaks version 12 only: the hello is TARGET_HELLO with the source proxy's
// start-transfer message in that version, its FILTER_START_SENDING carries no route, and the one
// handed on is in the current layout with an entry standing for the version-12 node.
TEST_F(TransmitterConnectorsTest, AVersion12NodeGetsTheVersion12HelloAndARouteEntry) {
    peer::TestPeer next({peer::Script{
        peer::Send(peer::Introduction(4, {0x0C00}, "12.0.900")), peer::ReceiveMessage(),
        peer::ReceiveMessage(), peer::Send(peer::FilterStartSending(9, 1, {}, peer::kVersion12))}});
    config->SourceDaemon(Daemon({next.Address4()}, 1000));
    auto connector = MakeConnector();
    const Outcome out = Start(*connector)->Get("connect");
    ASSERT_FALSE(out.Error()) << out.Error().message();
    const peer::Bytes passed = Flatten(out.message);
    const auto header = peer::ParseHeader(passed);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, 100);
    EXPECT_EQ(header->version, peer::kVersion13);
    EXPECT_EQ(peer::ReadU64(passed.data() + peer::kHeaderSize), 9u);
    EXPECT_EQ(peer::ReadU32(passed.data() + peer::kHeaderSize + 8), 1u);
    const auto route = peer::ParseRoute(passed);
    ASSERT_TRUE(route);
    ASSERT_EQ(route->size(), 2u);
    EXPECT_EQ((*route)[0].version, 0x0D00);
    EXPECT_EQ((*route)[0].kind, 4u);
    EXPECT_EQ((*route)[1].version, 0x0C00);
    EXPECT_EQ((*route)[1].kind, 8u);
    EXPECT_EQ((*route)[1].value, 1u);

    ASSERT_TRUE(next.WaitForScripts(1));
    const auto received = next.Transcript().at(0).received;
    ASSERT_EQ(received.size(), 2u);
    const auto hello = peer::ParseHeader(received[0]);
    const auto startTransfer = peer::ParseHeader(received[1]);
    ASSERT_TRUE(hello && startTransfer);
    EXPECT_EQ(hello->type, 2);
    EXPECT_EQ(hello->version, peer::kVersion12);
    EXPECT_EQ(startTransfer->type, 28);  // SOURCE_PROXY_START_TRANSFER
    EXPECT_EQ(startTransfer->version, peer::kVersion12);
    EXPECT_EQ(Count("[TransmitterConnector::Handshake] Handshake completed. Message type: '100' "
                    "('FILTER_START_SENDING'), protocol version: 12.0"),
              1u);
}

TEST_F(TransmitterConnectorsTest, AnUnconfiguredNodeIsWaitedForAndReportedFromTheSecondAttempt) {
    config->SourceDaemon(Daemon({}, 50));
    auto connector = MakeConnector();
    auto result = Start(*connector);
    ASSERT_TRUE(WaitForLine("attempt: 3"));
    connector->Cancel();
    const Outcome out = result->Get("cancelled connect");
    EXPECT_EQ(out.Error(), make_error_code(GenericErrc::OperationCanceled));
    EXPECT_FALSE(out.socket);
    // A cancelled connector answers a new Connect at once.
    EXPECT_EQ(Start(*connector)->Get("connect after cancel").Error(),
              make_error_code(GenericErrc::OperationCanceled));

    const auto lines = Lines(kLogInfo);
    const std::string waiting =
        "[TransmitterConnector::Connect] Remote node is not configured, waiting for new config "
        "for 50 ms, attempt: ";
    EXPECT_TRUE(
        InOrder(lines, {waiting + "1", "[TransmitterConnector::Timeout] Timer expired",
                        "[TransmitterConnector::Timeout] Reconnecting now", waiting + "2",
                        waiting + "3", "[TransmitterConnector::Cancel] Cancelling handler"}));
    const std::size_t attempts = Count(waiting);
    // Every attempt after the first reports a time-out as a lost connection, nothing else.
    const auto calls = client->Calls();
    EXPECT_EQ(calls.size(), attempts - 1);
    for (const std::string& call : calls) {
        EXPECT_EQ(call, "requireDiskSourceConfig ID 1");
    }
}

TEST_F(TransmitterConnectorsTest, ANewAddressIsSeenAtTheNextTick) {
    // With a one-minute time-out only the tick can notice the change within the test's wait.
    config->SourceDaemon(Daemon({}, 60000));
    auto connector = MakeConnector();
    auto result = Start(*connector);
    ASSERT_TRUE(WaitForLine("for 60000 ms, attempt: 1"));
    peer::TestPeer next({Handshake({GoodStartSending()})});
    const auto changed = std::chrono::steady_clock::now();
    config->SourceDaemon(Daemon({next.Address4()}, 60000));
    ASSERT_TRUE(next.WaitFor([](auto& r) { return !r.empty(); }, std::chrono::seconds(2)))
        << "the new address was not dialled";
    EXPECT_LT(next.Transcript().at(0).accepted - changed, std::chrono::seconds(2));
    const Outcome out = result->Get("connect");
    EXPECT_FALSE(out.Error()) << out.Error().message();
    EXPECT_TRUE(
        InOrder(Lines(kLogInfo), {"[TransmitterConnector::NodeChanged] Node changes detected",
                                  "[TransmitterConnector::NodeChanged] Reconnecting now",
                                  "[TransmitterConnector::Handshake] Handshake completed."}));
    EXPECT_EQ(Count("attempt: 2"), 0u);
    EXPECT_EQ(client->Calls(), std::vector<std::string>{"requireDiskSourceConfig ID 2"});
}

// A connection broken on purpose while it waits for FILTER_START_SENDING is retried after 100 ms
// and never reported as a failure.
TEST_F(TransmitterConnectorsTest, BreaksOnPurposeRetryAfterATickWithoutAReport) {
    struct Case {
        const char* name;
        bool changeGate;
        std::vector<std::string> lines;
        std::string secondGate;
    };
    const Case cases[] = {
        {"gate id changed",
         true,
         {"[TransmitterConnector::GateId] Gate id changes detected",
          "[TransmitterConnector::GateIdChanged] Waiting for completion of old connection",
          "[TransmitterConnector::Handshake] Stream already closed, skipping start sending",
          "[TransmitterConnector::Connect] Operation timeout is reset, timeout reached: no",
          "[TransmitterConnector::Connect] Restarting after 100 ms"},
         "g-2"},
        {"operation time-out (40 x 50 ms)",
         false,
         {"[TransmitterConnector::Timeout] Timer expired, restarting",
          "[TransmitterConnector::Timeout] Waiting for completion of old connection",
          "[TransmitterConnector::Handshake] Stream already closed, skipping start sending",
          "[TransmitterConnector::Connect] Operation timeout is reset, timeout reached: yes",
          "[TransmitterConnector::Connect] Restarting after 100 ms"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        peer::Script stalls = Handshake({});
        stalls.push_back(peer::Receive(1));  // never answers; sees the connection end
        peer::Script second = Handshake({GoodStartSending()});
        if (!c.secondGate.empty()) {
            second.insert(second.begin(),
                          {peer::ReceiveGateRequest(), peer::Send(peer::GatePass())});
        }
        peer::TestPeer next({stalls, second});
        config->SourceDaemon(Daemon({next.Address4()}, 50));
        auto connector = MakeConnector();
        auto result = Start(*connector);
        ASSERT_TRUE(next.WaitFor([](auto& r) { return !r.empty() && !r[0].received.empty(); }));
        if (c.changeGate) {
            config->SourceDaemon(Daemon({next.Address4()}, 50, c.secondGate));
        }
        const Outcome out = result->Get("connect");
        EXPECT_FALSE(out.Error()) << out.Error().message();
        EXPECT_TRUE(InOrder(Lines(kLogInfo), c.lines));
        const auto transcript = next.Transcript();
        ASSERT_EQ(transcript.size(), 2u);
        EXPECT_TRUE(transcript[0].endSeen) << "the stalled connection was closed";
        if (!c.secondGate.empty()) {
            const peer::Bytes& request = transcript[1].received.at(0);
            EXPECT_EQ(std::string(request.end() - 3, request.end()), "g-2");
        }
        // The configuration handed its old connection id over when the gate changed: the switch
        // is reported after the established connection.
        std::vector<std::string> expected = {"requireDiskSourceConfig ID 2"};
        if (c.changeGate) {
            expected.push_back("onSwitchSourceProxyComplete ID conn-1");
        }
        EXPECT_EQ(client->Calls(), expected);
    }
}

// How failures of the stream creation and of the start-sending read are reported: TLS failures
// as mismatching keys, the next node's encryption complaints from this node's side, a connection
// already in progress as an aborted one.
TEST_F(TransmitterConnectorsTest, FailuresAreMappedBeforeTheyAreReported) {
    struct Case {
        const char* name;
        bool tls;
        peer::Bytes answer;  // to the hello; none: the TLS handshake fails first
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"peer certificate not trusted",
         true,
         {},
         {"onErrorOccurred encryption:3 Transmitter stream: connect ID",
          "requireDiskSourceConfig ID 5"}},
        {"encryption 1 answered",
         false,
         peer::ErrorCodeMessage(1, 0, "Another node has requested an encryption", "encryption"),
         {"onErrorOccurred encryption:2 Transmitter stream: connect ID",
          "requireDiskSourceConfig ID 5"}},
        {"encryption 2 answered",
         false,
         peer::ErrorCodeMessage(2, 0, "Current node has an encryption enabled", "encryption"),
         {"onErrorOccurred encryption:1 Transmitter stream: connect ID",
          "requireDiskSourceConfig ID 5"}},
        {"connection already in progress answered",
         false,
         peer::ErrorCodeMessage(103, 0, "connection already in progress", "generic"),
         {"onErrorOccurred generic:106 Transmitter stream: connect ID",
          "requireDiskSourceConfig ID 1"}},
    };
    // The connector's timer never expires (no retry after the failure, no operation time-out),
    // and the node's time-out, which also bounds each connect and stage below the connector, is far
    // beyond the test's waits: what is reported is the peer's failure however slowly the machine
    // runs, and nothing else.
    auto timers = std::make_shared<ManualTimers>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // Under TLS the peer shows this node's own certificate, which this node does not trust.
        peer::TestPeer next(
            {c.tls ? peer::Script{peer::Send(peer::Introduction(4, {0x0C00, 0x0D00}, "13.0.1105")),
                                  peer::StartTls()}
                   : Handshake({c.answer})},
            peer::TlsIdentity{Pki().node.Pem(), Pki().node.key.Pem()});
        config->SourceDaemon(Daemon({next.Address4()}, 60000));
        auto connector = MakeConnector(c.tls, timers);
        auto result = Start(*connector);
        ASSERT_TRUE(WaitForLine("[TransmitterConnector::Connect] Restarting after 60000 ms"));
        // The cancel step runs after the restart step has made its reports.
        connector->Cancel();
        EXPECT_EQ(result->Get("cancelled").Error(),
                  make_error_code(GenericErrc::OperationCanceled));
        EXPECT_EQ(client->Calls(), c.calls);
        EXPECT_EQ(next.Transcript().size(), 1u) << "one attempt only";
    }
}

TEST_F(TransmitterConnectorsTest, NoReconnectEndsTheConnectAtTheFirstFailure) {
    peer::TestPeer next({peer::Script{peer::Close()}});
    // A node time-out far beyond the test's waits and a connector timer that never expires: the
    // attempt ends with the peer's close, not with a time-out of a loaded machine.
    config->SourceDaemon(Daemon({next.Address4()}, 60000, "", 1));
    auto connector = MakeConnector(false, std::make_shared<ManualTimers>());
    const Outcome out = Start(*connector)->Get("connect");
    EXPECT_TRUE(out.Error());
    EXPECT_NE(out.Error(), make_error_code(GenericErrc::TimedOut));
    EXPECT_EQ(Count("[TransmitterConnector::Connect] NO_RECONNECT_FLAG is set, connection stopped"),
              1u);
    EXPECT_EQ(Count("Restarting after"), 0u);
    const auto calls = client->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("onErrorOccurred ", 0), 0u) << calls[0];
    EXPECT_NE(calls[0].find(" Transmitter stream: connect ID"), std::string::npos) << calls[0];
    EXPECT_EQ(next.Transcript().size(), 1u);
}

TEST_F(TransmitterConnectorsTest, AnUnexpectedMessageIsWarnedAboutAndTheWaitGoesOn) {
    peer::Writer hello;
    hello.Text("x").Text("y");
    peer::TestPeer next({Handshake({peer::Frame(2, hello.Get()), GoodStartSending()})});
    config->SourceDaemon(Daemon({next.Address4()}, 1000));
    auto connector = MakeConnector();
    const Outcome out = Start(*connector)->Get("connect");
    EXPECT_FALSE(out.Error()) << out.Error().message();
    EXPECT_EQ(Lines(kLogWarning),
              std::vector<std::string>{"[TransmitterConnector::Handshake] Message type: '2' "
                                       "('TARGET_HELLO'), protocol version: 13.0 is unexpected"});
    EXPECT_EQ(Count("Hello sent, waiting for FilterStartSending, timeout is set to 40000 ms"), 2u);
    EXPECT_EQ(next.Transcript().size(), 1u);
}

// A FILTER_START_SENDING whose route is longer than its body ends the attempt at once with
// protocol_error, which is reported; the next attempt goes on.
TEST_F(TransmitterConnectorsTest, AMalformedStartSendingFromThePeerRestartsAtOnce) {
    peer::Writer body;
    body.U64(5).U32(0).U32(1000);  // 1000 route entries announced, none sent
    peer::TestPeer next(
        {Handshake({peer::Frame(100, body.Get())}), Handshake({GoodStartSending()})});
    // The node's time-out is also the retry delay: long enough that no attempt of a loaded
    // machine runs out of it (an attempt that did would be a second, unexpected failure).
    config->SourceDaemon(Daemon({next.Address4()}, 2000));
    auto connector = MakeConnector();
    const Outcome out = Start(*connector)->Get("connect");
    EXPECT_FALSE(out.Error()) << out.Error().message();
    EXPECT_EQ(next.Transcript().size(), 2u);
    EXPECT_TRUE(InOrder(Lines(kLogInfo),
                        {"[TransmitterConnector::Connect] Operation timeout is reset, timeout "
                         "reached: no",
                         "[TransmitterConnector::Connect] Restarting after 2000 ms",
                         "[TransmitterConnector::Handshake] Handshake completed."}));
    EXPECT_EQ(Count("Timer expired, restarting"), 1u) << "only the retry delay ran out";
    EXPECT_EQ(
        client->Calls(),
        (std::vector<std::string>{"onErrorOccurred generic:134 Transmitter stream: connect ID",
                                  "requireDiskSourceConfig ID 1", "requireDiskSourceConfig ID 2"}));
}

// The same body handed to the connector by a stream that does not check bodies: the connector's
// own reading of it fails, and that too restarts the attempt at once.
class UncheckedStreams final : public IMessageStreams {
public:
    class Stream final : public IMessageStream {
    public:
        explicit Stream(std::vector<peer::Bytes>& answers) : mAnswers(answers) {}
        void Read(ReadHandler handler) override {
            peer::Bytes bytes = mAnswers.at(0);
            mAnswers.erase(mAnswers.begin());
            auto buffer = GetDefaultBuffers()->Create(bytes.size());
            std::copy(bytes.begin(), bytes.end(), buffer->Data());
            handler(Message::FromBuffer(buffer));
        }
        void Write(Message, WriteHandler handler) override { handler({}); }

    private:
        std::vector<peer::Bytes>& mAnswers;
    };

    explicit UncheckedStreams(std::vector<peer::Bytes> answers) : mAnswers(std::move(answers)) {}
    void Create(Message first, std::shared_ptr<IAsyncSocket>, CreateHandler handler) override {
        ++created;
        handler(std::move(first), nullptr, std::make_shared<Stream>(mAnswers));
    }
    int created = 0;

private:
    std::vector<peer::Bytes> mAnswers;
};

TEST_F(TransmitterConnectorsTest, AStartSendingTheConnectorCannotReadRestartsAtOnce) {
    peer::Writer body;
    body.U64(5).U32(0).U32(1000);
    auto streams = std::make_shared<UncheckedStreams>(
        std::vector<peer::Bytes>{peer::Frame(100, body.Get()), GoodStartSending()});
    config->SourceDaemon(Daemon({"192.0.2.1:1"}, 50));
    TransmitterConnectors set(std::shared_ptr<IAsioService>(service), config, client,
                              std::make_shared<EmptyConnectors>(), streams);
    auto connector = set.Create();
    const Outcome out = Start(*connector)->Get("connect");
    EXPECT_FALSE(out.Error()) << out.Error().message();
    EXPECT_EQ(streams->created, 2);
    EXPECT_EQ(Count("[TransmitterConnector::Handshake] Malformed FilterStartSending: ", kLogError),
              1u);
    EXPECT_EQ(Count("timeout reached: no"), 1u);
    EXPECT_EQ(
        client->Calls(),
        (std::vector<std::string>{"onErrorOccurred generic:134 Transmitter stream: connect ID",
                                  "requireDiskSourceConfig ID 1", "requireDiskSourceConfig ID 2"}));
}

// Cancel drops the connector set for good: a Connect made after it ends at once with
// operation_canceled, even when the cancelled attempt was waiting for a usable node.
TEST_F(TransmitterConnectorsTest, AConnectAfterCancelEndsAtOnce) {
    config->SourceDaemon(Daemon({}, 50));
    auto connector = MakeConnector();
    auto first = Start(*connector);
    ASSERT_TRUE(WaitForLine("attempt: 1"));
    connector->Cancel();
    EXPECT_EQ(first->Get("cancelled connect").Error(),
              make_error_code(GenericErrc::OperationCanceled));
    const Outcome second = Start(*connector)->Get("connect after cancel");
    EXPECT_EQ(second.Error(), make_error_code(GenericErrc::OperationCanceled));
    EXPECT_FALSE(second.socket);
    EXPECT_EQ(
        Count("[TransmitterConnector::Connect] No underlied connectors, connection cancelled"), 1u);
    EXPECT_TRUE(client->Calls().empty());
}

// A second Connect takes over the pending attempt; the first caller is told at once that its call
// ended, instead of waiting for a handler nobody will call.
TEST_F(TransmitterConnectorsTest, ASecondConnectAbortsTheFirstAndTakesOverTheAttempt) {
    config->SourceDaemon(Daemon({}, 50));
    auto connector = MakeConnector();
    auto first = Start(*connector);
    ASSERT_TRUE(WaitForLine("attempt: 1"));
    auto second = Start(*connector);
    const Outcome replaced = first->Get("replaced connect");
    EXPECT_EQ(replaced.Error(), OperationAbortedErrorCode());
    EXPECT_FALSE(replaced.socket);
    EXPECT_FALSE(second->Ready());
    connector->Cancel();
    EXPECT_EQ(second->Get("cancelled connect").Error(),
              make_error_code(GenericErrc::OperationCanceled));
    // One attempt ran for both calls.
    EXPECT_EQ(Count("[TransmitterConnector::Cancel] Cancelling handler"), 1u);
}

TEST_F(TransmitterConnectorsTest, ADestroyedConnectorReleasesItsHandlerUncalled) {
    config->SourceDaemon(Daemon({}, 50));
    auto connector = MakeConnector();
    auto result = Start(*connector);
    ASSERT_TRUE(WaitForLine("attempt: 1"));
    // Nothing but its owner keeps the connector: the pending tick holds it only weakly.
    std::weak_ptr<IConnector> weak = connector;
    connector.reset();
    const auto limit = std::chrono::steady_clock::now() + testing::kWaitLimit;
    while (!weak.expired() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(result->Ready());
    EXPECT_TRUE(client->Calls().empty());
}

// A node without a time-out (0) is waited for with the default one: the next attempt comes after
// 150 ticks instead of never.
TEST_F(TransmitterConnectorsTest, ANodeWithoutTimeoutWaitsTheDefault) {
    config->SourceDaemon(Daemon({}, 0));
    auto timers = std::make_shared<ManualTimers>();
    TransmitterConnectors set(std::shared_ptr<IAsioService>(service), config, client,
                              std::make_shared<EmptyConnectors>(), nullptr, timers);
    auto connector = set.Create();
    auto result = Start(*connector);
    ASSERT_TRUE(WaitForLine("waiting for new config for 15000 ms, attempt: 1"));
    for (int tick = 1; tick < 150; ++tick) {
        ASSERT_TRUE(timers->Tick());
    }
    // Only the 150th tick can end the wait.
    EXPECT_EQ(Count("attempt: 2"), 0u);
    ASSERT_TRUE(timers->Tick());
    ASSERT_TRUE(WaitForLine("waiting for new config for 15000 ms, attempt: 2"));
    // The cancel step runs after the attempt's step has made its report.
    connector->Cancel();
    EXPECT_EQ(result->Get("cancelled").Error(), make_error_code(GenericErrc::OperationCanceled));
    EXPECT_EQ(Count("attempt: 2"), 1u);
    EXPECT_EQ(client->Calls(), std::vector<std::string>{"requireDiskSourceConfig ID 1"});
}

// Part of the notifications: what each failure and each role makes of a report.
class ConnectorNotificationsTest : public ::testing::Test {
protected:
    std::shared_ptr<ReplicatorConfig> Config() {
        return std::make_shared<ReplicatorConfig>(kId, log.Logger(),
                                                  [] { return std::set<std::string>{"10.0.0.5"}; });
    }

    testing::ReplicatorTestLog log{kId};
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
};

TEST_F(ConnectorNotificationsTest, FailuresBecomeReasons) {
    struct Case {
        const char* name;
        std::error_code error;
        const char* call;  // none: nothing is sent
    };
    const Case cases[] = {
        {"another node is not configured", errc::ReplicatorErrc(10), nullptr},
        {"cancelled", make_error_code(GenericErrc::OperationCanceled), nullptr},
        {"client unauthorized", errc::ReplicatorErrc(6), "requireDiskSourceConfig ID 3"},
        {"replication disabled", errc::ReplicatorErrc(4), "requireDiskSourceConfig ID 4"},
        {"encryption 1", errc::EncryptionErrc::NotEnabledOnCurrentNode,
         "requireDiskSourceConfig ID 5"},
        {"encryption 2", errc::EncryptionErrc::NotRequestedByAnotherNode,
         "requireDiskSourceConfig ID 5"},
        {"encryption 3", errc::EncryptionErrc::CannotDecrypt, "requireDiskSourceConfig ID 5"},
        {"time-out", make_error_code(GenericErrc::TimedOut), "requireDiskSourceConfig ID 1"},
        {"gate", errc::GateErrc::TargetNotRecognized, "requireDiskSourceConfig ID 1"},
        {"other replicator code", errc::ReplicatorErrc(7), "requireDiskSourceConfig ID 1"},
    };
    auto config = Config();
    config->SourceDaemon(Daemon({"a:1"}, 50));
    ConnectorNotifications notifications(config, client);
    for (const Case& c : cases) {
        client->Clear();
        notifications.OnConnectError(c.error);
        const auto calls = client->Calls();
        if (c.call == nullptr) {
            EXPECT_TRUE(calls.empty()) << c.name;
        } else {
            EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.name;
        }
    }
}

TEST_F(ConnectorNotificationsTest, TheRoleChoosesTheRequest) {
    struct Case {
        const char* name;
        std::function<void(ReplicatorConfig&)> setUp;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"no role", [](ReplicatorConfig&) {}, {"requireDiskSourceProxyConfig ID 2"}},
        {"source proxy",
         [](ReplicatorConfig& c) { c.SourceProxy(Proxy({"a:1"})); },
         {"requireDiskSourceProxyConfig ID 2"}},
        {"target proxy",
         [](ReplicatorConfig& c) { c.TargetProxy(Proxy({"a:1"})); },
         {"requireDiskTargetProxyConfig ID 2"}},
        {"source and target proxy",
         [](ReplicatorConfig& c) {
             c.SourceProxy(Proxy({"a:1"}));
             c.TargetProxy(Proxy({"b:1"}));
         },
         {"requireDiskTargetProxyConfig ID 2"}},
        {"source daemon",
         [](ReplicatorConfig& c) { c.SourceDaemon(Daemon({"a:1"}, 50)); },
         {"requireDiskSourceConfig ID 2"}},
        {"source daemon whose proxy was switched",
         [](ReplicatorConfig& c) {
             c.SourceDaemon(Daemon({"a:1"}, 50));
             c.SourceDaemon(Daemon({"b:1"}, 50));  // hands over connection id "conn-1"
         },
         {"requireDiskSourceConfig ID 2", "onSwitchSourceProxyComplete ID conn-1"}},
    };
    for (const Case& c : cases) {
        client->Clear();
        auto config = Config();
        c.setUp(*config);
        ConnectorNotifications notifications(config, client);
        notifications.OnConnectState(2);
        EXPECT_EQ(client->Calls(), c.calls) << c.name;
        // The switch is reported once: the connection id was taken.
        client->Clear();
        notifications.OnConnectState(2);
        EXPECT_EQ(client->Calls(), std::vector<std::string>{c.calls[0]}) << c.name;
    }
}

TEST_F(ConnectorNotificationsTest, ErrorsAreReportedWithTheirCode) {
    auto config = Config();
    ConnectorNotifications notifications(config, client);
    log.Clear();
    notifications.OnError(Message::FromErrorCode(errc::ReplicatorErrc(6), 0));
    EXPECT_EQ(client->Calls(), std::vector<std::string>{
                                   "onErrorOccurred replicator:6 Transmitter stream: connect ID"});
    EXPECT_EQ(log.Texts(kLogInfo),
              std::vector<std::string>{
                  "[TransmitterConnector::Connect] Notifying coordinator about error"});
}

TEST_F(ConnectorNotificationsTest, WithoutAClientNothingHappens) {
    auto config = Config();
    config->SourceDaemon(Daemon({"a:1"}, 50));
    config->SourceDaemon(Daemon({"b:1"}, 50));
    ConnectorNotifications notifications(config, nullptr);
    log.Clear();
    notifications.OnConnectError(make_error_code(GenericErrc::TimedOut));
    notifications.OnConnectState(2);
    notifications.OnError(Message::FromErrorCode(errc::ReplicatorErrc(6), 0));
    EXPECT_TRUE(log.Texts().empty());
    // The connection id handed over is still there for a report with a client.
    ConnectorNotifications withClient(config, client);
    withClient.OnConnectState(2);
    EXPECT_EQ(client->Calls(), (std::vector<std::string>{"requireDiskSourceConfig ID 2",
                                                         "onSwitchSourceProxyComplete ID conn-1"}));
}

}  // namespace
}  // namespace transmitter_connectors_test
}  // namespace vyr

namespace vyr {
namespace transmitter_connectors_test {
namespace {

// Four threads connect, some cancelling at once and some from another thread, while a fifth keeps
// changing the next node's address list and time-out. Every Connect ends exactly once.
TEST_F(TransmitterConnectorsTest, StressConnectAndCancelWhileTheNodeChanges) {
    peer::TestPeer next({Handshake({GoodStartSending()})});
    const std::vector<std::string> one = {next.Address4()};
    const std::vector<std::string> two = {next.Address4(), "127.0.0.1:1"};
    config->SourceDaemon(Daemon(one, 50));
    MakeConnector();
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int round = 0; !stop.load(); ++round) {
            config->SourceDaemon(Daemon(round % 2 == 0 ? two : one, round % 3 == 0 ? 60 : 50));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    constexpr int kThreads = 4;
    constexpr int kConnects = 12;
    std::atomic<int> calls{0};
    std::atomic<int> successes{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kConnects; ++i) {
                auto connector = connectors->Create();
                auto done = std::make_shared<Eventually<bool>>();
                auto count = std::make_shared<std::atomic<int>>(0);
                connector->Connect(
                    ConnectHandler([&, done, count](Message m, std::shared_ptr<IAsyncSocket> s,
                                                    std::shared_ptr<IMessageStream>) {
                        ++*count;
                        ++calls;
                        if (!static_cast<std::error_code>(m)) {
                            ++successes;
                        }
                        if (s) {
                            s->Close();
                        }
                        done->Set(true);
                    }));
                std::thread canceller;
                switch ((t + i) % 3) {
                    case 0:
                        connector->Cancel();
                        break;
                    case 1:
                        canceller = std::thread([connector] { connector->Cancel(); });
                        break;
                    default:
                        break;  // runs to its end
                }
                EXPECT_TRUE(done->Get("connect outcome"));
                if (canceller.joinable()) {
                    canceller.join();
                }
                connector->Cancel();  // after the end: changes nothing
                EXPECT_EQ(count->load(), 1);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    stop = true;
    changer.join();
    EXPECT_EQ(calls.load(), kThreads * kConnects);
    EXPECT_GT(successes.load(), 0);
}

}  // namespace
}  // namespace transmitter_connectors_test
}  // namespace vyr
