#include "replication/replicator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/interrupt.h"
#include "crypto/test-pki.h"
#include "replication/daemon-replicator-client.h"
#include "replication/forward-stream-test-support.h"
#include "replication/guest/guest-replicator-test-support.h"
#include "replication/metrics-test-recorder.h"
#include "replication/stream-test-support.h"
#include "tests/peer/test-peer.h"

namespace vyr {
namespace {

using testing::GuestReplicatorHarness;
using testing::SplitMessages;

struct Identities {
    ::vyr::testing::PkiCert peer = ::vyr::testing::MakeCert(
        {.commonName = "next-node.test", .serial = 21}, ::vyr::testing::PkiKey::P256());
    ::vyr::testing::PkiCert node = ::vyr::testing::MakeCert(
        {.commonName = "this-node.test", .serial = 22}, ::vyr::testing::PkiKey::P256());
};
const Identities& Pki() {
    static const Identities identities;
    return identities;
}

peer::Bytes Confirm(std::uint64_t packet) {
    return peer::Frame(protocol::FILTER_DELIVERY_CONFIRM, peer::Writer().U64(packet).Take());
}

// The next node's side up to FILTER_START_SENDING: introduction, (TLS,) the hello, the answer.
peer::Script Handshake(bool tls, std::uint64_t last = 0) {
    peer::Script script = {peer::Send(peer::Introduction(4, {0x0C00, 0x0D00}, "13.0.1105"))};
    if (tls) {
        script.push_back(peer::StartTls());
    }
    script.push_back(peer::ReceiveMessage());
    script.push_back(peer::Send(peer::FilterStartSending(last, 0, {{0x0D00, 8, 1}})));
    return script;
}

peer::Script With(peer::Script script, std::vector<peer::Step> more) {
    script.insert(script.end(), more.begin(), more.end());
    return script;
}

std::optional<peer::TlsIdentity> PeerTls(bool tls) {
    if (!tls) {
        return std::nullopt;
    }
    return peer::TlsIdentity{Pki().peer.Pem(), Pki().peer.key.Pem()};
}

std::shared_ptr<ITls> NodeTls(bool tls) {
    if (!tls) {
        return nullptr;
    }
    return testing::MakeNodeTls(Pki().node.Pem(), Pki().node.key.Pem(), Pki().peer.Pem());
}

std::pair<std::uint64_t, std::uint64_t> RangeOf(const peer::Bytes& message) {
    return {peer::ReadU64(message.data() + peer::kHeaderSize + 24),
            peer::ReadU64(message.data() + peer::kHeaderSize + 32)};
}

class ReplicatorTest : public ::testing::TestWithParam<bool> {
protected:
    bool Tls() const { return GetParam(); }
};

// The main road, plain and TLS: the client's transactions reach the next node as one
// microsnapshot, the next node's confirmation reaches the client, and a stop ends the session with
// a BYE that the next node answers with FILTER_DIE.
TEST_P(ReplicatorTest, DataReachesTheNextNodeAndConfirmationsComeBack) {
    peer::TestPeer next(
        {With(Handshake(Tls()),
              {peer::ReceiveMessage(), peer::Send(Confirm(3)), peer::ReceiveMessage(),
               peer::Send(peer::Frame(protocol::FILTER_DIE, {}))})},
        PeerTls(Tls()));
    GuestReplicatorHarness h;
    h.Create();
    ASSERT_FALSE(h.Configure({next.Address4()}, NodeTls(Tls())));
    auto client = h.Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitForType(protocol::FILTER_START_SENDING))
        << ::testing::PrintToString(client->Types());

    for (std::uint64_t packet = 1; packet <= 3; ++packet) {
        EXPECT_FALSE(client->Write(testing::TransactionOf({packet}))->Get("transaction"));
    }
    EXPECT_FALSE(client->Write(testing::MessageOf(protocol::INTERNAL_END_MICROSNAPSHOT, {}))
                     ->Get("end of microsnapshot"));
    ASSERT_TRUE(testing::WaitUntil([&] { return client->LastConfirmed() == 3; }))
        << "last confirmation " << client->LastConfirmed();

    // The replicator's metrics: the confirmation that passed out to the client, and the
    // connection's socket under the replicator's branch.
    testing::MetricsRecorder recorder;
    metrics::Registry::Instance().forEachChild(recorder);
    const std::string branch = std::string("replicators/") + h.config->Name() + "/";
    const auto has = [&](const std::string& prefix) {
        return std::any_of(recorder.lines.begin(), recorder.lines.end(),
                           [&](const std::string& l) { return l.rfind(branch + prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("passed_packets/filter/confirmed_number/out/packet=3"));
    EXPECT_TRUE(has("passed_packets/filter/start/in/packet=0"));
    // This connection's own socket (its key ends with the next node's address), not merely the
    // group, which outlives the sockets once made.
    const std::string socketPrefix = branch + "sockets/out/";
    const std::string socketKeyEnd = "|" + next.Address4() + "/";
    EXPECT_TRUE(std::any_of(recorder.lines.begin(), recorder.lines.end(),
                            [&](const std::string& l) {
                                return l.rfind(socketPrefix, 0) == 0 &&
                                       l.find(socketKeyEnd, socketPrefix.size()) !=
                                           std::string::npos;
                            }))
        << "no socket of the connection to " << next.Address4();

    h.replicator->Stop();
    ASSERT_TRUE(next.WaitForScripts(1));
    ASSERT_TRUE(client->WaitForType(protocol::ERROR_CODE));
    EXPECT_EQ(client->ErrorRead(), errc::make_error_code(errc::ReplicatorErrc::ReplicationStopped));

    const peer::ConnectionRecord record = next.Transcript().at(0);
    EXPECT_EQ(record.tls, Tls());
    ASSERT_EQ(record.received.size(), 3u);
    EXPECT_EQ(peer::ParseHeader(record.received[0])->type, protocol::TARGET_HELLO);
    const auto data = peer::ParseHeader(record.received[1]);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->type, protocol::TARGET_TAKE_MICROSNAPSHOT);
    EXPECT_EQ(data->checksum, peer::ChecksumOf(record.received[1]));
    EXPECT_EQ(RangeOf(record.received[1]), std::make_pair(std::uint64_t{1}, std::uint64_t{3}));
    EXPECT_EQ(peer::ParseHeader(record.received[2])->type, protocol::TARGET_BYE);

    EXPECT_TRUE(h.WaitForLine(
        "[Replicator::Connect] Unlocking queue by writing SUCCESS to backward stream"));
    EXPECT_EQ(h.Count("[Replicator::StartTransceiver] Starting transceiver"), 1u);
    EXPECT_EQ(h.Count("[Replicator::Stop] Stop initiated"), 1u);
    EXPECT_TRUE(h.WaitForLine(
        "[Replicator::TransceiverStopped] Transceiver destroyed, stop is in progress"));
}

// Writes transactions `first` to `last` and ends the microsnapshot.
void WriteMicrosnapshot(testing::TestClient& client, std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t packet = first; packet <= last; ++packet) {
        EXPECT_FALSE(client.Write(testing::TransactionOf({packet}))->Get("transaction"));
    }
    EXPECT_FALSE(client.Write(testing::MessageOf(protocol::INTERNAL_END_MICROSNAPSHOT, {}))
                     ->Get("end of microsnapshot"));
}

// The next node drops the connection after the first microsnapshot; the replicator connects
// again, the next node names the last packet it holds and the transfer resumes right after it.
TEST_P(ReplicatorTest, ReconnectsAfterADropAndResumesAfterTheLastPacketHeld) {
    peer::TestPeer next(
        {With(Handshake(Tls(), 0), {peer::ReceiveMessage(), peer::Close()}),
         With(Handshake(Tls(), 3),
              {peer::ReceiveMessage(), peer::Send(Confirm(5)), peer::ReceiveMessage(),
               peer::Send(peer::Frame(protocol::FILTER_DIE, {}))})},
        PeerTls(Tls()));
    GuestReplicatorHarness h;
    h.Create();
    ASSERT_FALSE(h.Configure({next.Address4()}, NodeTls(Tls())));
    auto client = h.Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitForType(protocol::FILTER_START_SENDING));
    WriteMicrosnapshot(*client, 1, 3);
    ASSERT_TRUE(next.WaitForScripts(1));
    // The second FILTER_START_SENDING is not passed on (once per client connection), but the
    // client learns that the next node holds 1..3: the node's answer confirms them.
    ASSERT_TRUE(h.WaitForLine("[Replicator::StartTransceiver] Starting transceiver", 2));
    ASSERT_TRUE(testing::WaitUntil([&] { return client->LastConfirmed() == 3; }))
        << "last confirmation " << client->LastConfirmed();
    const auto types = client->Types();
    EXPECT_EQ(std::count(types.begin(), types.end(), protocol::FILTER_START_SENDING), 1);
    WriteMicrosnapshot(*client, 4, 5);
    ASSERT_TRUE(testing::WaitUntil([&] { return client->LastConfirmed() == 5; }))
        << "last confirmation " << client->LastConfirmed();
    h.replicator->Stop();
    ASSERT_TRUE(next.WaitForScripts(2));

    const auto transcript = next.Transcript();
    ASSERT_EQ(transcript.size(), 2u);
    ASSERT_EQ(transcript[0].received.size(), 2u);
    EXPECT_EQ(RangeOf(transcript[0].received[1]),
              std::make_pair(std::uint64_t{1}, std::uint64_t{3}));
    ASSERT_EQ(transcript[1].received.size(), 3u);
    EXPECT_EQ(peer::ParseHeader(transcript[1].received[0])->type, protocol::TARGET_HELLO);
    EXPECT_EQ(peer::ParseHeader(transcript[1].received[1])->type,
              protocol::TARGET_TAKE_MICROSNAPSHOT);
    EXPECT_EQ(RangeOf(transcript[1].received[1]),
              std::make_pair(std::uint64_t{4}, std::uint64_t{5}));
    EXPECT_EQ(peer::ParseHeader(transcript[1].received[2])->type, protocol::TARGET_BYE);
    EXPECT_TRUE(h.WaitForLine("[Replicator::TransceiverStopped] Transceiver destroyed", 2))
        << "one reconnect, then the stop";
    EXPECT_EQ(h.Count("[Replicator::StartTransceiver] Starting transceiver"), 2u);
}

// The replicator is destroyed while its connector waits for a next node that never speaks: the
// connector is cancelled and the replicator ends.
TEST(ReplicatorLifetimeTest, DestroyedWhileConnecting) {
    peer::TestPeer silent({peer::Script{peer::Pause(std::chrono::seconds(3))}});
    GuestReplicatorHarness h;
    h.Create();
    ASSERT_FALSE(h.Configure({silent.Address4()}));
    auto client = h.Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(h.WaitForLine("[Replicator::Connect] Creating connector"));
    ASSERT_TRUE(silent.WaitFor([](auto& r) { return !r.empty(); }));
    client->Drop();
    h.replicator.reset();
    EXPECT_TRUE(h.WaitForLine("[Replicator::Stop] Found transmitter connector, cancelling"));
    EXPECT_TRUE(h.WaitForLine("[Replicator::~Replicator]"));
    EXPECT_EQ(h.Count("[Replicator::StartTransceiver] Starting transceiver"), 0u);
}

// The replicator is destroyed while data flows and the next node never answers the BYE: the BYE
// goes out, its wait runs out, and the replicator ends.
TEST(ReplicatorLifetimeTest, DestroyedWhileSendingWithoutAnAnswerToTheBye) {
    peer::TestPeer next({With(Handshake(false), {peer::ReceiveMessage(), peer::ReceiveMessage(),
                                                 peer::Pause(std::chrono::seconds(3))})});
    GuestReplicatorHarness h;
    h.config->SetByeWaitMs(100);
    h.Create();
    ASSERT_FALSE(h.Configure({next.Address4()}));
    auto client = h.Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitForType(protocol::FILTER_START_SENDING));
    WriteMicrosnapshot(*client, 1, 2);
    ASSERT_TRUE(next.WaitFor([](auto& r) { return r.at(0).received.size() >= 2; }));
    h.replicator.reset();
    ASSERT_TRUE(next.WaitForScripts(1));
    const auto received = next.Transcript().at(0).received;
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(peer::ParseHeader(received[2])->type, protocol::TARGET_BYE);
    ASSERT_TRUE(client->WaitForType(protocol::ERROR_CODE));
    EXPECT_EQ(client->ErrorRead(), errc::make_error_code(errc::ReplicatorErrc::ReplicationStopped));
    client->Drop();
    EXPECT_TRUE(h.WaitForLine("[Replicator::~Replicator]"));
}

// Disabling while the transceiver runs closes the connection and completes only once the
// transceiver has ended; the client stays connected (only "Replication stopped" and "Replication
// reset" end it). A request made while disabled waits; enabling again releases it and connects
// anew.
TEST(ReplicatorEnableTest, DisableWhileRunningThenEnable) {
    peer::TestPeer next(
        {With(Handshake(false), {peer::ReceiveMessage(), peer::Pause(std::chrono::seconds(2))}),
         With(Handshake(false, 2),
              {peer::ReceiveMessage(), peer::Send(peer::Frame(protocol::FILTER_DIE, {}))})});
    GuestReplicatorHarness h;
    h.Create();
    ASSERT_FALSE(h.Configure({next.Address4()}));
    auto client = h.Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitForType(protocol::FILTER_START_SENDING));
    WriteMicrosnapshot(*client, 1, 2);
    ASSERT_TRUE(next.WaitFor([](auto& r) { return r.at(0).received.size() >= 2; }));

    EXPECT_FALSE(h.Configure({next.Address4()}, nullptr, false));
    EXPECT_EQ(h.config->ReplicationState(), ReplicationState::DISABLED);
    // One transceiver ran, so it ends once; the pending disable is completed after the line.
    EXPECT_EQ(
        h.Count("[Replicator::TransceiverStopped] Transceiver destroyed, replication is disabled"),
        1u);
    EXPECT_TRUE(next.WaitFor([](auto& r) { return r.at(0).endSeen; }))
        << "disabling closes the connection";
    EXPECT_FALSE(client->Stopped());
    EXPECT_EQ(
        h.Count("[Replicator::DisconnectTrafficClient] Ignoring ec: 0x4 Replication is disabled"),
        2u);
    client->Drop();
    ASSERT_TRUE(h.WaitForLine("[Replicator::ClientDisconnected]"));

    // A request while disabled waits for the configuration that enables the replication.
    auto pending = std::make_shared<
        testing::Eventually<std::pair<Message, std::shared_ptr<IMessageStream>>>>();
    h.replicator->CreateStream(
        BuildTargetHello(h.config->Name(), "again"), ReplicatorRequestId{0, "disk"},
        Replicator::CreateHandler([pending](Message m, std::shared_ptr<IMessageStream> s) {
            pending->Set({std::move(m), std::move(s)});
        }));
    ASSERT_TRUE(
        h.WaitForLine("[Replicator::CreateStream] Replicator is disabled, waiting for new config"));
    EXPECT_FALSE(pending->Ready());
    EXPECT_FALSE(h.Configure({next.Address4()}));
    EXPECT_EQ(h.config->ReplicationState(), ReplicationState::ENABLED);
    auto [reply, stream] = pending->Get("the waiting request");
    EXPECT_FALSE(static_cast<std::error_code>(reply));
    ASSERT_TRUE(stream);
    h.client = std::make_shared<testing::TestClient>(stream);
    stream.reset();
    h.client->Start();
    ASSERT_TRUE(h.WaitForLine("[Replicator::StartTransceiver] Starting transceiver", 2));
    h.replicator->Stop();
    ASSERT_TRUE(next.WaitForScripts(2));
}

using RequestResult = testing::Eventually<std::pair<Message, std::shared_ptr<IMessageStream>>>;

// Asks for a client stream of index 0 without waiting for the answer.
std::shared_ptr<RequestResult> Request(GuestReplicatorHarness& h) {
    auto result = std::make_shared<RequestResult>();
    h.replicator->CreateStream(
        BuildTargetHello(h.config->Name(), "c"), ReplicatorRequestId{0, "disk"},
        Replicator::CreateHandler([result](Message m, std::shared_ptr<IMessageStream> s) {
            result->Set({std::move(m), std::move(s)});
        }));
    return result;
}

std::error_code CodeOf(const std::shared_ptr<RequestResult>& result, const char* what) {
    return static_cast<std::error_code>(result->Get(what).first);
}

// A client of stream index 0 that answers each request for a stream when the test says so.
class ScriptedClient final : public IReplicatorClient {
public:
    CreateResult CreateStream(OnDisconnected) override {
        return {Message::FromErrorCode(std::make_error_code(std::errc::function_not_supported), 0),
                nullptr};
    }
    void CreateStreamAsync(OnDisconnected onDisconnected, CreateHandler handler) override {
        std::lock_guard lock(mMutex);
        mWaiting.push_back({std::move(onDisconnected), std::move(handler)});
    }
    void Disconnect(Message message, IMessageStream::WriteHandler handler) override {
        {
            std::lock_guard lock(mMutex);
            mDisconnects.push_back(static_cast<std::error_code>(message));
        }
        handler(std::error_code());
    }

    std::size_t Waiting() {
        std::lock_guard lock(mMutex);
        return mWaiting.size();
    }
    std::vector<std::error_code> Disconnects() {
        std::lock_guard lock(mMutex);
        return mDisconnects;
    }
    // Refuses the oldest waiting request with `reply`; gives back its disconnect callback.
    OnDisconnected Refuse(Message reply) {
        Pending pending;
        {
            std::lock_guard lock(mMutex);
            pending = std::move(mWaiting.front());
            mWaiting.pop_front();
        }
        pending.handler(std::move(reply), nullptr);
        return std::move(pending.onDisconnected);
    }

private:
    struct Pending {
        OnDisconnected onDisconnected;
        CreateHandler handler;
    };
    std::mutex mMutex;
    std::deque<Pending> mWaiting;
    std::vector<std::error_code> mDisconnects;
};

// The guest role with its client replaced.
class ScriptedClientRole final : public IReplicatorRole {
public:
    ScriptedClientRole(std::shared_ptr<IReplicatorRole> role,
                       std::shared_ptr<IReplicatorClient> client)
        : mRole(std::move(role)), mClient(std::move(client)) {}

    bool IsDaemon() const override { return mRole->IsDaemon(); }
    std::shared_ptr<IAuthenticator> Authenticator() override { return mRole->Authenticator(); }
    std::shared_ptr<IMessageStream> Backward() override { return mRole->Backward(); }
    std::shared_ptr<IReplicatorConfig> Config() override { return mRole->Config(); }
    std::shared_ptr<IConfirmations> Confirmations() override { return mRole->Confirmations(); }
    std::shared_ptr<IConnectors> Connectors() override { return mRole->Connectors(); }
    std::shared_ptr<events::CoordinatorClient> GetCoordinatorClient() override {
        return mRole->GetCoordinatorClient();
    }
    std::shared_ptr<ISourceFilter> SourceFilter() override { return mRole->SourceFilter(); }
    std::shared_ptr<IReplicatorMetrics> Metrics() override { return mRole->Metrics(); }
    std::shared_ptr<IReplicatorStreams> Streams() override { return mRole->Streams(); }
    std::shared_ptr<ITransmitterComponent> TransmitterComponent() override {
        return mRole->TransmitterComponent();
    }
    std::shared_ptr<IDisableComponent> DisableComponent() override {
        return mRole->DisableComponent();
    }
    Pair<IMicrosnapshotAllocator> MicrosnapshotAllocators() override {
        return mRole->MicrosnapshotAllocators();
    }
    Pair<IMessageStream> ReceiverStreams() override { return mRole->ReceiverStreams(); }
    Pair<IReplicatorClient> Clients() override { return {mClient, nullptr}; }

private:
    std::shared_ptr<IReplicatorRole> mRole;
    std::shared_ptr<IReplicatorClient> mClient;
};

class ScriptedClientRoles final : public IReplicatorRoles {
public:
    ScriptedClientRoles(std::shared_ptr<IReplicatorRoles> roles,
                        std::shared_ptr<IReplicatorClient> client)
        : mRoles(std::move(roles)), mClient(std::move(client)) {}
    Id RoleId() const override { return mRoles->RoleId(); }
    std::shared_ptr<IReplicatorRole> CreateRole(
        std::shared_ptr<IReplicatorConfig> config) override {
        return std::make_shared<ScriptedClientRole>(mRoles->CreateRole(std::move(config)), mClient);
    }

private:
    std::shared_ptr<IReplicatorRoles> mRoles;
    std::shared_ptr<IReplicatorClient> mClient;
};

// A guest replicator whose client is scripted, enabled towards a next node nobody answers at.
struct ScriptedReplicator {
    ScriptedReplicator() {
        h.replicator = std::make_unique<Replicator>(
            h.config, h.service, std::make_shared<ScriptedClientRoles>(h.roles, client), h.owner);
        EXPECT_FALSE(h.Configure({"127.0.0.1:1"}));
    }
    GuestReplicatorHarness h;
    std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
};

// Requests that cannot be served are answered, never left waiting: an index above 1, an index
// without a client in the guest role, a newer request cancelling a waiting one, and a waiting
// request when the replicator goes away.
TEST(ReplicatorRequestTest, EveryRequestIsAnswered) {
    GuestReplicatorHarness h;
    h.Create();
    struct Case {
        std::uint64_t index;
        std::errc expected;
    };
    for (const Case& c :
         {Case{2, std::errc::invalid_argument}, Case{1, std::errc::function_not_supported}}) {
        auto [reply, stream] = h.OpenStream(c.index);
        EXPECT_TRUE(static_cast<std::error_code>(reply) == c.expected)
            << c.index << ": " << static_cast<std::error_code>(reply).message();
        EXPECT_FALSE(stream);
    }

    ASSERT_FALSE(h.Configure({"127.0.0.1:1"}, nullptr, false));
    ASSERT_EQ(h.config->ReplicationState(), ReplicationState::DISABLED);
    auto first = Request(h);
    ASSERT_TRUE(h.WaitForLine("waiting for new config"));
    auto second = Request(h);
    EXPECT_EQ(static_cast<std::error_code>(first->Get("cancelled request").first),
              std::errc::operation_canceled);
    EXPECT_EQ(
        h.Count("[Replicator::DelayReplicatorStreamCreation] Found delayed handler, canceling it"),
        1u);
    ASSERT_TRUE(h.WaitForLine("waiting for new config", 2));
    EXPECT_FALSE(second->Ready());
    h.replicator.reset();
    const auto [reply, stream] = second->Get("request of a replicator that went away");
    const std::error_code code = static_cast<std::error_code>(reply);
    EXPECT_TRUE(code == errc::make_error_code(errc::ReplicatorErrc::ReplicationStopped) ||
                code == std::errc::owner_dead)
        << code.message();
    EXPECT_FALSE(stream);
    EXPECT_TRUE(h.WaitForLine("[Replicator::~Replicator]"));
}

// A client that goes away while the configuration holds an error in node message 1 makes the
// replicator ask its owner once for its removal (reason 0); every completed node configuration
// tells the owner with reason 2.
TEST(ReplicatorRequestTest, ClientDisconnectedNotifiesTheOwnerOnce) {
    peer::TestPeer silent({peer::Script{peer::Pause(std::chrono::seconds(2))}});
    GuestReplicatorHarness h;
    h.Create();
    ASSERT_FALSE(h.Configure({silent.Address4()}));
    const std::string id = h.config->Name();
    EXPECT_EQ(h.owner->Calls(), std::vector<std::string>{id + " 2"});
    auto client = h.Connect();
    ASSERT_TRUE(client);
    client->Drop();
    ASSERT_TRUE(h.WaitForLine("[Replicator::ClientDisconnected]"));
    EXPECT_EQ(h.Count("[Replicator::ClientDisconnected] Notifying owner"), 0u);

    h.config->SetNodeMessage(1, h.config->PredefinedMessage(11));
    for (int round = 1; round <= 2; ++round) {
        client = h.Connect();
        ASSERT_TRUE(client);
        client->Drop();
        ASSERT_TRUE(h.WaitForLine("[Replicator::ClientDisconnected] Notifying owner", round));
    }
    EXPECT_EQ(h.owner->Calls(), (std::vector<std::string>{id + " 2", id + " 0"}));
}

// A configuration that cannot be stored (the host's addresses cannot be resolved) is answered
// with an error instead of escaping from the replicator's strand; nothing changes.
TEST(ReplicatorRequestTest, AConfigurationThatCannotBeStoredIsAnsweredWithAnError) {
    GuestReplicatorHarness h;
    h.config = std::make_shared<ReplicatorConfig>(
        h.config->Name(), h.log.Logger(),
        []() -> std::set<std::string> { throw std::runtime_error("host name unknown"); });
    h.Create();
    auto proxy = std::make_shared<SourceProxyConfig>();
    proxy->name = "proxy";
    proxy->node = {"c-1", {"10.0.0.9:3000"}, "", 50, 0};
    auto result = std::make_shared<testing::Eventually<std::error_code>>();
    h.replicator->ProxyManagement().SourceProxy(
        proxy, CompletionHandler<std::error_code>([result](std::error_code c) { result->Set(c); }));
    EXPECT_TRUE(result->Get("source proxy configuration") == std::errc::invalid_argument);
    EXPECT_FALSE(h.replicator->ProxyManagement().SourceProxyConfiguration());
    EXPECT_EQ(h.Count("[Replicator::SourceProxy] host name unknown"), 1u);
}

// Two requests of one index that the client both answers with "Connection id changed" (a previous
// client still holds it): the newer one waits for the previous client, the older one is cancelled
// instead of being left unanswered; the next node configuration tries the waiting one again.
TEST(ReplicatorRequestTest, ANewerRequestWaitingForThePreviousClientCancelsTheOlder) {
    ScriptedReplicator s;
    GuestReplicatorHarness& h = s.h;
    auto older = Request(h);
    auto newer = Request(h);
    ASSERT_TRUE(testing::WaitUntil([&] { return s.client->Waiting() == 2; }));
    const Message changed = h.config->PredefinedMessage(7);
    s.client->Refuse(changed);
    ASSERT_TRUE(
        h.WaitForLine("[Replicator::CreateStream] Waiting for previous client disconnects"));
    s.client->Refuse(changed);
    EXPECT_EQ(CodeOf(older, "the older request"), std::errc::operation_canceled);
    EXPECT_EQ(h.Count("[Replicator::CreateStream] Found delayed handler, canceling it"), 1u);
    ASSERT_TRUE(h.WaitForLine("Waiting for previous client disconnects", 2));
    EXPECT_FALSE(newer->Ready());
    // The client is told after the line is written.
    ASSERT_TRUE(testing::WaitUntil([&] { return s.client->Disconnects().size() >= 2; }));
    EXPECT_EQ(s.client->Disconnects(),
              std::vector<std::error_code>(2, static_cast<std::error_code>(changed)));

    ASSERT_FALSE(h.Configure({"127.0.0.1:1"}));
    EXPECT_EQ(h.Count("[Replicator::SourceDaemon] Found delayed handler, executing it"), 1u);
    ASSERT_TRUE(testing::WaitUntil([&] { return s.client->Waiting() == 1; }))
        << "the waiting request was not tried again";
    s.client->Refuse(h.config->PredefinedMessage(8));
    EXPECT_EQ(CodeOf(newer, "the newer request"),
              errc::make_error_code(errc::ReplicatorErrc::AnotherClientConnected));
}

// Node configurations applied from the test's thread while client disconnects, with an error in
// node message 1, reach the strand from another thread: every configuration is answered, and the
// owner hears of the disconnect exactly once and of nothing after it.
TEST(ReplicatorRequestTest, ConfigurationsWhileTheClientDisconnects) {
    ScriptedReplicator s;
    GuestReplicatorHarness& h = s.h;
    h.config->SetNodeMessage(1, h.config->PredefinedMessage(11));
    auto request = Request(h);
    ASSERT_TRUE(testing::WaitUntil([&] { return s.client->Waiting() == 1; }));
    const IReplicatorClient::OnDisconnected disconnected =
        s.client->Refuse(h.config->PredefinedMessage(8));
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(CodeOf(request, "the request"),
              errc::make_error_code(errc::ReplicatorErrc::AnotherClientConnected));

    constexpr std::size_t kRounds = 200;
    std::thread disconnects([&] {
        for (std::size_t i = 0; i < kRounds; ++i) {
            disconnected();
        }
    });
    std::vector<std::shared_ptr<testing::Eventually<std::error_code>>> results;
    for (std::size_t i = 0; i < kRounds; ++i) {
        results.push_back(h.ConfigureAsync({"127.0.0.1:1"}));
    }
    disconnects.join();
    for (const auto& result : results) {
        EXPECT_FALSE(result->Get("a configuration"));
    }
    ASSERT_TRUE(h.WaitForLine("[Replicator::ClientDisconnected] Notifying owner", kRounds));
    const std::vector<std::string> calls = h.owner->Calls();
    const std::string removal = h.config->Name() + " 0";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), removal), 1);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), removal) << "the owner was told of a configuration after its removal";
}

// Enabling before any client has come sets ENABLED and connects nowhere (disabling it was left to
// the configuration, which had nothing to wait for).
TEST(ReplicatorEnableTest, EnableWithoutAReceiverStream) {
    GuestReplicatorHarness h;
    h.Create();
    ASSERT_FALSE(h.Configure({"127.0.0.1:1"}, nullptr, false));
    EXPECT_EQ(h.config->ReplicationState(), ReplicationState::DISABLED);
    ASSERT_FALSE(h.Configure({"127.0.0.1:1"}));
    EXPECT_EQ(h.config->ReplicationState(), ReplicationState::ENABLED);
    EXPECT_EQ(h.Count("[Replicator::Enable] Receiver stream does not exist, ignoring"), 1u);
    EXPECT_EQ(h.Count("[Replicator::Connect] Creating connector"), 0u);
}

// A new next node while the transceiver runs: the old one gets a BYE to reconnect and the
// replicator connects to the new one.
TEST(ReplicatorEnableTest, ANewNextNodeSwitchesTheConnection) {
    peer::TestPeer old(
        {With(Handshake(false),
              {peer::ReceiveMessage(), peer::Send(peer::Frame(protocol::FILTER_DIE, {}))})});
    peer::TestPeer fresh(
        {With(Handshake(false),
              {peer::ReceiveMessage(), peer::Send(peer::Frame(protocol::FILTER_DIE, {}))})});
    GuestReplicatorHarness h;
    h.Create();
    ASSERT_FALSE(h.Configure({old.Address4()}));
    auto client = h.Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(h.WaitForLine("[Replicator::StartTransceiver] Starting transceiver"));
    ASSERT_FALSE(h.Configure({fresh.Address4()}));
    ASSERT_TRUE(old.WaitForScripts(1));
    EXPECT_EQ(peer::ParseHeader(old.Transcript().at(0).received.at(1))->type, protocol::TARGET_BYE);
    EXPECT_EQ(h.Count("[Replicator::SourceDaemon] Starting switch"), 1u);
    ASSERT_TRUE(h.WaitForLine("[Replicator::StartTransceiver] Starting transceiver", 2));
    h.replicator->Stop();
    ASSERT_TRUE(fresh.WaitForScripts(1));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ReplicatorTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace vyr
