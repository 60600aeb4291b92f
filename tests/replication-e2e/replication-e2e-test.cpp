// A whole guest replicator sends what a disk side writes to the test peer's replica node over
// loopback; the replica must end equal to a model of the disk byte for byte. The disk side keeps
// every write that the replica has not confirmed and, when a write is answered with "replicator"
// code 13 (the replicator lost data and asks for it again), sends those writes again under new
// packet numbers, as a disk side resending dirty regions would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/errc-categories.h"
#include "crypto/test-pki.h"
#include "platform/temp-dir-test-util.h"
#include "replication/forward-stream-test-support.h"
#include "replication/guest/guest-replicator-test-support.h"
#include "replication/metrics-test-recorder.h"
#include "tests/peer/replica-node.h"
#include "tests/peer/replica-store.h"

namespace vyr {
namespace {

using testing::GuestReplicatorHarness;

constexpr std::uint64_t kSpan = 64ull << 20;

struct Identities {
    ::vyr::testing::PkiCert peer = ::vyr::testing::MakeCert(
        {.commonName = "replica.test", .serial = 41}, ::vyr::testing::PkiKey::P256());
    ::vyr::testing::PkiCert node = ::vyr::testing::MakeCert(
        {.commonName = "agent.test", .serial = 42}, ::vyr::testing::PkiKey::P256());
};
const Identities& Pki() {
    static const Identities identities;
    return identities;
}

// One write of the disk: `size` bytes at `offset` whose contents follow from `seed`.
struct DiskWrite {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint64_t seed = 0;
};

peer::Bytes ContentOf(const DiskWrite& w) {
    peer::Bytes bytes(w.size);
    std::uint64_t x = w.seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        for (std::size_t j = 0; j < 8 && i + j < bytes.size(); ++j) {
            bytes[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
        }
    }
    return bytes;
}

// `count` writes of `size` bytes at aligned offsets spread over the span (a fixed random walk).
std::vector<DiskWrite> Scattered(std::size_t count, std::uint32_t size, std::uint64_t seed) {
    std::vector<DiskWrite> writes;
    std::uint64_t x = seed;
    for (std::size_t i = 0; i < count; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        writes.push_back({((x >> 20) % (kSpan / size)) * size, size, seed * 1000000 + i});
    }
    return writes;
}

// `count` contiguous writes of `size` bytes from `offset`.
std::vector<DiskWrite> Contiguous(std::uint64_t offset, std::size_t count, std::uint32_t size,
                                  std::uint64_t seed) {
    std::vector<DiskWrite> writes;
    for (std::size_t i = 0; i < count; ++i) {
        writes.push_back({offset + i * size, size, seed * 1000000 + i});
    }
    return writes;
}

bool IsDataLoss(std::error_code code) {
    return code == errc::make_error_code(errc::ReplicatorErrc::DataLossDetected);
}

// The disk side: numbers the writes, sends them through the replicator's client stream with a
// dirty marker after every `markerEvery` writes (0: none), keeps the model, and sends again what
// was lost. A marker carries the packet number of the write before it. When the client stream
// ends with an error (the replicator gave up what it held), the disk side opens a new one through
// `reopen` and sends everything unconfirmed again, numbered on from the packet that the new
// stream's FILTER_START_SENDING names.
class Disk {
public:
    using Reopen = std::function<std::shared_ptr<testing::TestClient>()>;

    Disk(std::shared_ptr<testing::TestClient> client, std::uint64_t markerEvery, Reopen reopen = {})
        : mClient(std::move(client)), mMarkerEvery(markerEvery), mReopen(std::move(reopen)) {}

    testing::TestClient& Client() { return *mClient; }

    // Sends `writes` (and the markers among them); false after a failure already reported.
    bool Send(const std::vector<DiskWrite>& writes) {
        for (const DiskWrite& w : writes) {
            const peer::Bytes bytes = ContentOf(w);
            std::copy(bytes.begin(), bytes.end(),
                      model.begin() + static_cast<std::ptrdiff_t>(w.offset));
        }
        std::deque<DiskWrite> todo(writes.begin(), writes.end());
        return Drain(todo);
    }

    // A dirty marker unless the last packet is one: it ends the microsnapshot under construction.
    bool Flush() {
        std::deque<DiskWrite> todo;
        return Flush(todo);
    }

    // Waits (bounded) until the last packet is confirmed; when the client stream ends with an
    // error first, opens a new one and sends the unconfirmed writes again.
    bool Settle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 ||
                !testing::WaitUntil(
                    [&] { return mClient->LastConfirmed() >= packet || StreamFailed(); }, left)) {
                ADD_FAILURE() << "client at " << mClient->LastConfirmed() << " of " << packet;
                return false;
            }
            if (mClient->LastConfirmed() >= packet) {
                return true;
            }
            std::deque<DiskWrite> todo;
            if (!OpenAgain(todo, nullptr) || !Flush(todo)) {
                return false;
            }
        }
    }

    // Ends the microsnapshot under construction without a marker.
    bool EndMicrosnapshot() {
        const std::error_code code =
            mClient->Write(testing::MessageOf(protocol::INTERNAL_END_MICROSNAPSHOT, {}))
                ->Get("end of microsnapshot");
        EXPECT_FALSE(code) << code.message();
        return !code;
    }

    peer::Bytes model = peer::Bytes(kSpan, 0);
    std::uint64_t packet = 0;  // the last packet number used
    std::size_t losses = 0;    // writes answered with code 13
    std::size_t reopens = 0;   // client streams opened again after an error

private:
    bool Flush(std::deque<DiskWrite>& todo) {
        while (!mLastWasMarker || !todo.empty()) {
            if (!Drain(todo) || (!mLastWasMarker && !Marker(todo))) {
                return false;
            }
        }
        return true;
    }

    bool Drain(std::deque<DiskWrite>& todo) {
        while (!todo.empty()) {
            if (StreamFailed() && !OpenAgain(todo, nullptr)) {
                return false;
            }
            const DiskWrite w = todo.front();
            todo.pop_front();
            const std::uint64_t p = ++packet;
            mLastWasMarker = false;
            peer::TransactionRecord record{.packetNumber = p,
                                           .timestamp = 1700000000 + p,
                                           .rpo = 30,
                                           .traffic = 1,
                                           .offset = w.offset,
                                           .data = ContentOf(w)};
            const std::error_code code =
                mClient
                    ->Write(testing::MessageOf(protocol::TARGET_TAKE_TRANSACTION,
                                               peer::TransactionBody({record})))
                    ->Get("transaction");
            if (IsDataLoss(code)) {
                if (!Lost(todo, &w)) {
                    return false;
                }
                continue;
            }
            if (code) {
                ADD_FAILURE() << "write of packet " << p << ": " << code.message();
                return false;
            }
            mSent.push_back({p, w});
            if (mMarkerEvery != 0 && ++mWrites % mMarkerEvery == 0 && !Marker(todo)) {
                return false;
            }
        }
        return true;
    }

    bool Marker(std::deque<DiskWrite>& todo) {
        const std::error_code code = mClient->Write(testing::MarkerOf(packet, 1))->Get("marker");
        mLastWasMarker = true;
        if (IsDataLoss(code)) {
            return Lost(todo, nullptr);
        }
        if (code) {
            ADD_FAILURE() << "marker at " << packet << ": " << code.message();
            return false;
        }
        return true;
    }

    // The client stream's read side ended with an error other than a stop.
    bool StreamFailed() {
        return mReopen && mClient->Stopped() && mClient->ErrorRead() &&
               mClient->ErrorRead() !=
                   errc::make_error_code(errc::ReplicatorErrc::ReplicationStopped);
    }

    // A write answered with code 13: the writes since the last confirmation go again, on a new
    // client stream when the replicator also ended this one (its error reaches the read side
    // shortly after the write's answer).
    bool Lost(std::deque<DiskWrite>& todo, const DiskWrite* discarded) {
        ++losses;
        if (mReopen &&
            testing::WaitUntil([&] { return mClient->Stopped(); }, std::chrono::seconds(2)) &&
            StreamFailed()) {
            return OpenAgain(todo, discarded);
        }
        SendAgainFirst(todo, discarded);
        return true;
    }

    bool OpenAgain(std::deque<DiskWrite>& todo, const DiskWrite* discarded) {
        ++reopens;
        SendAgainFirst(todo, discarded);
        mClient->Drop();
        mClient = mReopen();
        if (!mClient || !mClient->WaitForType(protocol::FILTER_START_SENDING)) {
            ADD_FAILURE() << "no FILTER_START_SENDING on the client stream opened again";
            return false;
        }
        for (const Message& m : mClient->Received()) {
            if (MessageHeader::Type(m) == protocol::FILTER_START_SENDING) {
                packet = ReadBody<ProtocolFilterStartSending>(m).lastPacketNumber;
                break;
            }
        }
        mSent.clear();
        mLastWasMarker = false;
        return true;
    }

    // Everything the replica has not confirmed goes again, in its order, before what is left.
    void SendAgainFirst(std::deque<DiskWrite>& todo, const DiskWrite* discarded) {
        const std::uint64_t confirmed = mClient->LastConfirmed();
        std::vector<DiskWrite> again;
        while (!mSent.empty() && mSent.back().first > confirmed) {
            again.insert(again.begin(), mSent.back().second);
            mSent.pop_back();
        }
        if (discarded != nullptr) {
            again.push_back(*discarded);
        }
        todo.insert(todo.begin(), again.begin(), again.end());
    }

    std::shared_ptr<testing::TestClient> mClient;
    std::uint64_t mMarkerEvery;
    Reopen mReopen;
    std::uint64_t mWrites = 0;
    bool mLastWasMarker = false;
    std::vector<std::pair<std::uint64_t, DiskWrite>> mSent;
};

// The first offset at which the image file differs from the model; none when equal.
std::optional<std::uint64_t> FirstDifference(const std::string& imagePath,
                                             const peer::Bytes& model) {
    std::ifstream file(imagePath, std::ios::binary);
    peer::Bytes image(model.size(), 0);
    file.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    for (std::uint64_t i = 0; i < model.size(); ++i) {
        if (image[i] != model[i]) {
            return i;
        }
    }
    return std::nullopt;
}

// The replicator's passed-packet cells, by path.
std::map<std::string, std::string> PassedPackets(ReplicatorConfig& config) {
    testing::MetricsRecorder recorder;
    for (const auto& entry : config.ReplicatorState()->MetricsView()->MetricsEntries()) {
        entry.node->accept(entry.name, recorder);
    }
    std::map<std::string, std::string> values;
    for (const std::string& line : recorder.lines) {
        const auto equals = line.find('=');
        if (equals != std::string::npos && line.rfind("passed_packets/", 0) == 0) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return values;
}

class ReplicationEndToEnd : public ::testing::TestWithParam<bool> {
protected:
    bool Tls() const { return GetParam(); }

    peer::ReplicaOptions Options() {
        peer::ReplicaOptions o;
        o.imagePath = (dir.Path() / "image").string();
        o.statePath = (dir.Path() / "state").string();
        o.imageSize = kSpan;
        if (Tls()) {
            o.tls = peer::TlsIdentity{Pki().peer.Pem(), Pki().peer.key.Pem()};
        }
        return o;
    }
    std::shared_ptr<ITls> NodeTls() {
        return Tls()
                   ? testing::MakeNodeTls(Pki().node.Pem(), Pki().node.key.Pem(), Pki().peer.Pem())
                   : nullptr;
    }
    // The replicator pointed at `address`, with a client that has seen FILTER_START_SENDING.
    std::shared_ptr<testing::TestClient> Connect(const std::string& address) {
        h.Create();
        EXPECT_FALSE(h.Configure({address}, NodeTls()));
        auto client = h.Connect();
        if (!client || !client->WaitForType(protocol::FILTER_START_SENDING)) {
            ADD_FAILURE() << "the replicator never started";
            return nullptr;
        }
        return client;
    }
    // The disk side's way to open its client stream again.
    Disk::Reopen Reopener() {
        return [this] { return h.Connect(); };
    }
    // Waits until the disk side has its last packet confirmed (sending again what was lost) and
    // the replica holds and confirmed the same packet.
    void ExpectAllConfirmed(peer::ReplicaNode& node, Disk& disk) {
        EXPECT_TRUE(disk.Settle());
        const std::uint64_t last = disk.packet;
        EXPECT_TRUE(node.WaitFor([&](const peer::ReplicaStats& s) {
            return s.lastPacket == last && s.lastConfirmed == last;
        })) << "replica at "
            << node.Stats().lastPacket << " of " << last;
        EXPECT_EQ(disk.Client().LastConfirmed(), last);
    }
    void ExpectReplicaEqualsModel(const Disk& disk) {
        const auto difference = FirstDifference((dir.Path() / "image").string(), disk.model);
        EXPECT_FALSE(difference) << "replica differs from the model at byte " << *difference;
    }
    // The replicator's sockets with small send buffers, so that it cannot run more than a fraction
    // of a microsnapshot part ahead of what the next node has read.
    void SmallSendBuffers() {
        h.sockets = std::make_shared<TcpSockets>(std::make_shared<AsyncSocketConfig>(
            *h.service, nullptr, nullptr, 0, 64 << 10, 0, 3, false, false));
        h.roles = std::make_shared<GuestReplicatorRoles>(
            h.ioContext, h.sockets, h.coordinator,
            std::make_shared<testing::TestAllocatorSettings>(h.limit),
            std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, {}}));
    }
    std::size_t DropModeLines() const {
        return h.Count("entering drop mode") + h.Count("Entering drop mode");
    }

    platform::TempDir dir;
    GuestReplicatorHarness h;
};

// The main road: 10,000 writes of 4 KiB over 64 MiB with a dirty marker after every 1000; the
// last marker ends the last microsnapshot.
TEST_P(ReplicationEndToEnd, TenThousandWritesReachTheReplicaAndTheLastIsConfirmed) {
    peer::ReplicaNode node(Options());
    auto client = Connect(node.Address4());
    ASSERT_TRUE(client);
    Disk disk(client, 1000, Reopener());
    ASSERT_TRUE(disk.Send(Scattered(10000, 4096, 1)));
    ASSERT_TRUE(disk.Flush());
    EXPECT_EQ(disk.packet, 10000u);
    EXPECT_EQ(disk.losses, 0u);
    ExpectAllConfirmed(node, disk);
    EXPECT_EQ(disk.reopens, 0u);
    ExpectReplicaEqualsModel(disk);
    EXPECT_EQ(PassedPackets(*h.config)["passed_packets/filter/confirmed_number/out/packet"],
              "10000");
    const peer::ReplicaStats s = node.Stats();
    EXPECT_EQ(s.connections, 1u);
    EXPECT_EQ(s.tls, Tls());
    EXPECT_GT(s.microsnapshots, 0u);
    EXPECT_EQ(s.received.count(protocol::TARGET_TAKE_TRANSACTION), 0u);
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(DropModeLines(), 0u);
}

// The node drops the connection after the first part of a three-part microsnapshot (the
// replicator's small send buffer keeps it inside the second part): the replicator resumes with
// the two parts still missing, without drop mode.
TEST_P(ReplicationEndToEnd, ADropInsideAMicrosnapshotResumesWithTheMissingParts) {
    peer::ReplicaOptions o = Options();
    o.dropAfter = 1;
    o.smallReceiveBuffer = true;
    peer::ReplicaNode node(o);
    SmallSendBuffers();
    auto client = Connect(node.Address4());
    ASSERT_TRUE(client);
    Disk disk(client, 0, Reopener());
    for (std::uint64_t round = 0; round < 4; ++round) {
        ASSERT_TRUE(disk.Send(Contiguous(round * (4ull << 20), 48, 64 << 10, round + 1)));
        ASSERT_TRUE(disk.EndMicrosnapshot());
    }
    ASSERT_TRUE(
        h.WaitForLine("[ForwardStream::FilterStartSending] Restarting, not transferred "
                      "elements: 2"));
    ExpectAllConfirmed(node, disk);
    ExpectReplicaEqualsModel(disk);
    EXPECT_EQ(disk.losses, 0u);
    EXPECT_EQ(disk.reopens, 0u);
    EXPECT_EQ(DropModeLines(), 0u);
    const peer::ReplicaStats s = node.Stats();
    EXPECT_EQ(s.connections, 2u);
    ASSERT_EQ(s.announced.size(), 2u);
    EXPECT_EQ(s.announced[1], "48/2");
    EXPECT_EQ(s.drops, 0u);
}

// A next node that comes back announcing a packet below what it holds: the replicator enters drop
// mode (the packet is below its last confirmation, or far before its queue) and ends the client
// stream with one of the two drop-mode codes: protocol_error, the refused start, or code 13 when a
// write found drop mode first (its answer ends the stream before the refusal reaches it). The disk
// side opens a new stream and sends everything unconfirmed again from the packet that stream's
// FILTER_START_SENDING names. A write answered with code 13 may also not come at all: the stream
// opened again asks for the state, which leaves drop mode (as the reconnect decision can), so such
// answers are not counted.
TEST_P(ReplicationEndToEnd, AStaleNextNodeMakesTheReplicatorDropAndTheDataGoAgain) {
    peer::ReplicaOptions o = Options();
    o.dropAfter = 10;
    o.staleLastPacket = 1;
    peer::ReplicaNode node(o);
    auto client = Connect(node.Address4());
    ASSERT_TRUE(client);
    Disk disk(client, 100, Reopener());
    ASSERT_TRUE(disk.Send(Scattered(2000, 4096, 2)));
    ASSERT_TRUE(h.WaitForLine("entering drop mode"));
    ASSERT_TRUE(disk.Send(Scattered(500, 4096, 3)));
    ASSERT_TRUE(disk.Flush());
    ExpectAllConfirmed(node, disk);
    ExpectReplicaEqualsModel(disk);
    EXPECT_TRUE(client->ErrorRead() == std::errc::protocol_error || IsDataLoss(client->ErrorRead()))
        << client->ErrorRead().message();
    EXPECT_GE(disk.reopens, 1u);
    const peer::ReplicaStats s = node.Stats();
    ASSERT_GE(s.announced.size(), 3u);
    EXPECT_EQ(s.announced[1], "1/0");
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
}

// A next node that speaks version 12 only gets the hello with the start-transfer message and
// transactions, no microsnapshot.
TEST_P(ReplicationEndToEnd, AVersionTwelveNextNodeGetsTransactionsOnly) {
    peer::ReplicaOptions o = Options();
    o.versions = {peer::kVersion12};
    peer::ReplicaNode node(o);
    auto client = Connect(node.Address4());
    ASSERT_TRUE(client);
    Disk disk(client, 100, Reopener());
    ASSERT_TRUE(disk.Send(Scattered(500, 4096, 4)));
    ASSERT_TRUE(disk.Flush());
    ExpectAllConfirmed(node, disk);
    ExpectReplicaEqualsModel(disk);
    const peer::ReplicaStats s = node.Stats();
    EXPECT_EQ(s.version, peer::kVersion12);
    EXPECT_EQ(s.received.at(protocol::TARGET_HELLO), 1u);
    EXPECT_EQ(s.received.at(protocol::SOURCE_PROXY_START_TRANSFER), 1u);
    EXPECT_EQ(s.received.count(protocol::TARGET_TAKE_MICROSNAPSHOT), 0u);
    // One connection and nothing lost: each write reached the node exactly once, as one message.
    EXPECT_EQ(disk.losses, 0u);
    EXPECT_EQ(s.connections, 1u);
    EXPECT_EQ(s.received.at(protocol::TARGET_TAKE_TRANSACTION), 500u);
    EXPECT_EQ(s.transactions, 500u);
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
}

// Stop ends the session with a BYE; the node answers FILTER_DIE, or does not and the replicator's
// wait for it runs out.
class ByeEndToEnd : public ReplicationEndToEnd {
protected:
    void Run(bool answer) {
        peer::ReplicaOptions o = Options();
        o.answerBye = answer;
        peer::ReplicaNode node(o);
        auto client = Connect(node.Address4());
        ASSERT_TRUE(client);
        Disk disk(client, 50, Reopener());
        ASSERT_TRUE(disk.Send(Scattered(100, 4096, 5)));
        ExpectAllConfirmed(node, disk);
        h.replicator->Stop();
        ASSERT_TRUE(client->WaitForType(protocol::ERROR_CODE));
        EXPECT_EQ(client->ErrorRead(),
                  errc::make_error_code(errc::ReplicatorErrc::ReplicationStopped));
        ASSERT_TRUE(node.WaitFor([](const peer::ReplicaStats& s) {
            return s.received.count(protocol::TARGET_BYE) == 1;
        }));
        if (answer) {
            EXPECT_TRUE(node.WaitFor([](const peer::ReplicaStats& s) { return s.dies == 1; }));
            EXPECT_EQ(h.Count("Timeout while waiting for operation completion"), 0u);
        } else {
            EXPECT_TRUE(h.WaitForLine(
                "[TransmitterStream::TargetBye] Timeout while waiting for operation completion"));
            EXPECT_EQ(node.Stats().dies, 0u);
        }
        // Either way the session with the node ends and the stop goes on.
        EXPECT_TRUE(h.WaitForLine(
            "[Replicator::TransceiverStopped] Transceiver destroyed, stop is in progress"));
        ExpectReplicaEqualsModel(disk);
    }
};

TEST_P(ByeEndToEnd, ByeIsAnsweredWithDie) {
    Run(true);
}

TEST_P(ByeEndToEnd, AnUnansweredByeRunsOutTheWait) {
    Run(false);
}

// The next node says the replication is reset: the replicator forgets the node's addresses and
// waits for a configuration; a new one lets the transfer go on. What the replicator had sent
// beyond the node's last packet before the reset is lost with that connection; when the node's
// announcement shows it, drop mode makes the disk side send it again.
TEST_P(ReplicationEndToEnd, AReplicationResetWipesTheAddressListUntilANewConfiguration) {
    peer::ReplicaOptions o = Options();
    o.wipeAfter = 1;
    peer::ReplicaNode node(o);
    auto client = Connect(node.Address4());
    ASSERT_TRUE(client);
    Disk disk(client, 100, Reopener());
    ASSERT_TRUE(disk.Send(Scattered(300, 4096, 6)));
    ASSERT_TRUE(h.WaitForLine("[ReplicatorConfig::Node] IP list has been reset for SOURCE daemon"));
    ASSERT_TRUE(h.WaitForLine("Remote node is not configured, waiting for new config"));
    EXPECT_EQ(node.Stats().connections, 1u);
    ASSERT_FALSE(h.Configure({node.Address4()}, NodeTls()));
    ASSERT_TRUE(disk.Send(Scattered(300, 4096, 7)));
    ASSERT_TRUE(disk.Flush());
    ExpectAllConfirmed(node, disk);
    ExpectReplicaEqualsModel(disk);
    EXPECT_GE(node.Stats().connections, 2u);
    EXPECT_EQ(node.Stats().announced.at(1), "100/0");
}

// vyr-test-peer as a process of its own, started with posix_spawn (no fork of this
// multi-threaded process). Every wait on it is bounded.
class PeerProcess {
public:
    explicit PeerProcess(std::filesystem::path errorFile) : mErrorFile(std::move(errorFile)) {}
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() {
        if (mPid > 0) {
            Kill();
        }
        CloseFds();
    }

    // Starts the program with `args`; the port it listens on, 0 when it did not say (what it
    // wrote to its standard error is then in the failure message).
    std::uint16_t Start(const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            return 0;
        }
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return 0;
        }
        std::vector<std::string> all = {VYR_TEST_PEER_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        ::posix_spawn_file_actions_addopen(&actions, 2, mErrorFile.c_str(),
                                           O_WRONLY | O_CREAT | O_APPEND, 0644);
        // None of this process's sockets may live on in the child.
        ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        const int failed = ::posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        mStdin = in[1];
        mStdout = out[0];
        if (failed != 0) {
            mPid = -1;
            ADD_FAILURE() << "posix_spawn: " << std::strerror(failed);
            return 0;
        }
        const std::string line = ReadLine(std::chrono::seconds(30));
        const auto colon = line.rfind(':');
        if (line.rfind("listening ", 0) != 0 || colon == std::string::npos) {
            ADD_FAILURE() << "vyr-test-peer said \"" << line << "\"; its errors: " << Errors();
            return 0;
        }
        return static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1)));
    }

    void Kill() {
        ::kill(mPid, SIGKILL);
        int status = 0;
        // A killed process ends at once unless the kernel holds it (a sync to disk): bounded.
        if (!testing::WaitUntil([&] { return ::waitpid(mPid, &status, WNOHANG) == mPid; },
                                std::chrono::seconds(20))) {
            ADD_FAILURE() << "vyr-test-peer did not end after SIGKILL";
        }
        mPid = -1;
    }

    // Closes its standard input and waits (bounded) for it to end on its own; its summary line.
    std::string Stop() {
        ::close(mStdin);
        mStdin = -1;
        const std::string summary = ReadLine(std::chrono::seconds(20));
        int status = 0;
        const bool ended = testing::WaitUntil(
            [&] { return ::waitpid(mPid, &status, WNOHANG) == mPid; }, std::chrono::seconds(20));
        if (!ended) {
            ADD_FAILURE() << "vyr-test-peer did not end after its input closed";
            Kill();
            return summary;
        }
        mPid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << "; its errors: " << Errors();
        return summary;
    }

private:
    // One line of its standard output, read within `limit`.
    std::string ReadLine(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto end = mBuffered.find('\n');
            if (end != std::string::npos) {
                std::string line = mBuffered.substr(0, end);
                mBuffered.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{mStdout, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return mBuffered;
            }
            char chunk[256];
            const ssize_t n = ::read(mStdout, chunk, sizeof chunk);
            if (n <= 0) {
                return mBuffered;
            }
            mBuffered.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::string Errors() const {
        std::ifstream file(mErrorFile);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    void CloseFds() {
        for (int* fd : {&mStdin, &mStdout}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

    std::filesystem::path mErrorFile;
    pid_t mPid = -1;
    int mStdin = -1;
    int mStdout = -1;
    std::string mBuffered;
};

// The replica node in a process of its own, killed with SIGKILL in the middle of the run and
// started again on the same port over the same image and state file: the replicator reconnects,
// the node announces what its state file holds, and the disk side sends again what that lost.
TEST_P(ReplicationEndToEnd, AReplicaNodeKilledMidRunAndRestartedEndsEqualToTheModel) {
    std::vector<std::string> args = {"--replica", (dir.Path() / "image").string(),
                                     "--state",   (dir.Path() / "state").string(),
                                     "--size",    std::to_string(kSpan)};
    if (Tls()) {
        std::ofstream(dir.Path() / "cert.pem") << Pki().peer.Pem();
        std::ofstream(dir.Path() / "key.pem") << Pki().peer.key.Pem();
        args.insert(args.end(), {"--cert", (dir.Path() / "cert.pem").string(), "--key",
                                 (dir.Path() / "key.pem").string()});
    }
    PeerProcess first(dir.Path() / "peer.err");
    std::vector<std::string> firstArgs = args;
    firstArgs.insert(firstArgs.end(), {"--port", "0"});
    const std::uint16_t port = first.Start(firstArgs);
    ASSERT_NE(port, 0);
    auto client = Connect("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(client);
    Disk disk(client, 500, Reopener());
    const std::vector<DiskWrite> writes = Scattered(3000, 4096, 8);
    ASSERT_TRUE(disk.Send({writes.begin(), writes.begin() + 1500}));
    ASSERT_TRUE(testing::WaitUntil([&] { return disk.Client().LastConfirmed() > 0; },
                                   std::chrono::seconds(20)));
    first.Kill();
    const std::uint64_t held = peer::ReplicaState((dir.Path() / "state").string()).Load();
    EXPECT_GT(held, 0u);

    PeerProcess second(dir.Path() / "peer.err");
    std::vector<std::string> secondArgs = args;
    secondArgs.insert(secondArgs.end(), {"--port", std::to_string(port)});
    ASSERT_EQ(second.Start(secondArgs), port);
    ASSERT_TRUE(disk.Send({writes.begin() + 1500, writes.end()}));
    ASSERT_TRUE(disk.Flush());
    ASSERT_TRUE(disk.Settle());
    h.replicator->Stop();
    EXPECT_TRUE(disk.Client().WaitForType(protocol::ERROR_CODE));
    const std::string summary = second.Stop();
    EXPECT_NE(summary.find("last packet: " + std::to_string(disk.packet) + ","), std::string::npos)
        << summary;
    ExpectReplicaEqualsModel(disk);
    EXPECT_EQ(peer::ReplicaState((dir.Path() / "state").string()).Load(), disk.packet);
    EXPECT_LT(held, disk.packet);
    // The restarted node was reached again: a second handshake at least.
    EXPECT_GE(h.Count("[TransmitterConnector::Handshake] Server last packet number"), 2u);
}

std::string PlainOrTls(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Tls" : "Plain";
}
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ReplicationEndToEnd, ::testing::Bool(), PlainOrTls);
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ByeEndToEnd, ::testing::Bool(), PlainOrTls);

}  // namespace
}  // namespace vyr
