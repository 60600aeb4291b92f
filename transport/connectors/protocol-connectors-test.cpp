/*
 * Drives the gate stage, the protocol check and the connectors built from them against scripted
 * peers over TCP, and compares the outcome, the bytes the peer received and the lines logged. A
 * test gives a peer its script, starts a connect, blocks until the handler has delivered an
 * Outcome, and then inspects it. The log is shared between cases, so a case that counts lines
 * clears it first. The peer records at its own pace, so its transcript is read after a WaitFor.
 * The later tests swap in hand-fired timers and hooked sockets to place a time-out at an exact
 * moment.
 */
#include "transport/connectors/protocol-connectors.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "common/errc-categories.h"
#include "common/error-category.h"
#include "common/generic-errc.h"
#include "tests/peer/test-peer.h"
#include "transport/connectors/pass-through-gate.h"
#include "transport/connectors/protocol-check.h"
#include "transport/socket-test-support.h"
#include "transport/tcp-socket.h"

namespace vyr {
namespace {

using testing::Eventually;
using testing::LogLines;

// The three arguments of a ConnectHandler, kept together so that a test can wait for them as one
// value.
struct Outcome {
    Message message;
    std::shared_ptr<IAsyncSocket> socket;
    std::shared_ptr<IMessageStream> stream;

    // The result code travels inside the message itself, so a success is a message that converts
    // to a zero code.
    std::error_code Error() const { return static_cast<std::error_code>(message); }
};

// What a message carries, read with the peer's own decoder.
struct Carried {
    peer::Header header;
    peer::ErrorCode error;
};

// The views are joined first because a message may be spread over several buffers. Parsing
// failures give default values instead of failing the test, so a wrong message shows up in the
// caller's comparisons. The error part is tried whatever the message type is, so it means
// something just for an ERROR_CODE message.
Carried Decode(const Message& message) {
    peer::Bytes bytes;
    for (const IBuffer::Type& view : message.GetViews()) {
        bytes.insert(bytes.end(), view.Data(), view.Data() + view.length);
    }
    Carried c;
    c.header = peer::ParseHeader(bytes).value_or(peer::Header{});
    // Taking a subspan that starts past the end is undefined behaviour, so a message shorter than
    // a header skips the body.
    if (bytes.size() >= peer::kHeaderSize) {
        c.error = peer::ParseErrorCode(std::span(bytes).subspan(peer::kHeaderSize))
                      .value_or(peer::ErrorCode{});
    }
    return c;
}

// The stage tells this rejection apart by its text: this wording gives TargetNotRecognized, while
// other texts such as "Busy" give GateError.
const std::string kNotRecognized = "Connection target is not recognized. No rule exists.";

class ConnectorsTest : public testing::ServiceFixture {
protected:
    ConnectorsTest() {
        shared = std::shared_ptr<IAsioService>(service);
        sockets = std::make_shared<TcpSockets>(
            AsyncSocketConfig::WithDefaults(*service, nullptr, nullptr));
    }

    // Blocks until the handler has run. The result is held by a shared pointer that the handler
    // also owns, so a handler that runs late still has a valid place to write. The connector is
    // taken by reference, and a temporary passed in by the caller lives until this call returns.
    static Outcome Run(IConnector& connector, const Node& node) {
        auto result = std::make_shared<Eventually<Outcome>>();
        connector.Connect(node, ConnectHandler([result](Message m, std::shared_ptr<IAsyncSocket> s,
                                                        std::shared_ptr<IMessageStream> stream) {
                              result->Set({std::move(m), std::move(s), std::move(stream)});
                          }));
        return result->Get("connector outcome");
    }

    // A connector that runs only `stage`.
    std::shared_ptr<Connector> StageConnector(std::shared_ptr<IConnectionStage> stage) {
        // The connector's own node stays empty because the tests that use this helper pass the
        // real one to Run.
        return std::make_shared<Connector>(Node{}, sockets,
                                           std::vector<std::shared_ptr<IConnectionStage>>{stage},
                                           GetGlobalLoggerFrontend());
    }

    std::shared_ptr<IConnectionStage> Gate() {
        return std::make_shared<PassThroughGateStage>(shared, GetGlobalLoggerFrontend());
    }
    std::shared_ptr<IConnectionStage> Check() {
        return std::make_shared<CheckVyrProtocolStage>(shared, GetGlobalLoggerFrontend());
    }

    std::shared_ptr<IAsioService> shared;
    std::shared_ptr<TcpSockets> sockets;
};

// Covers how the gate stage maps a reply to an error code and a log line. The request must be the
// same in each case, since the reply is not known when it is sent.
TEST_F(ConnectorsTest, GateRequestAndEachReply) {
    // The last three bytes are the gate id "abc" of the node used below, preceded by its length 3.
    const peer::Bytes abcRequest = {0x0B, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0x61, 0x62, 0x63};
    struct Case {
        const char* name;
        peer::Bytes reply;
        std::error_code error;
        const char* line;
    };
    const std::error_code gate1 = errc::GateErrc::TargetNotRecognized;
    const std::error_code gate2 = errc::GateErrc::GateError;
    peer::Bytes passWithNoise = peer::GatePass();
    passWithNoise[0] = 2;  // bit 0 clear: the other bits and bytes are not read
    passWithNoise[31] = 0xFF;
    // An empty error means the gate lets the connection through, and a null line means that the
    // log is not checked. The "4 GiB declared" reply announces 4294967295 bytes of text but
    // carries one, and must be refused as a protocol error.
    const Case cases[] = {
        {"pass", peer::GatePass(), {}, nullptr},
        {"pass, other bits set", passWithNoise, {}, nullptr},
        {"known rejection", peer::GateReject(kNotRecognized), gate1,
         "[Connector::PassThroughGate] Passing through gate failed: 0x1 "},
        {"any text", peer::GateReject("No route to target"), gate2,
         "[Connector::PassThroughGate] Passing through gate failed: No route to target"},
        {"empty text", peer::GateReject(""), gate2,
         "[Connector::PassThroughGate] Passing through gate failed: 0x2 Gate error"},
        {"4 GiB declared", peer::GateRejectDeclaring(0xFFFFFFFF, "x"),
         make_error_code(GenericErrc::ProtocolError), nullptr},
        {"no answer, closed", {}, EndOfStreamErrorCode(), "Passing through gate failed: 0x2 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ClearLog();
        peer::Script script = {peer::ReceiveGateRequest()};
        if (!c.reply.empty()) {
            script.push_back(peer::Send(c.reply));
        } else {
            // An empty reply in the table stands for a peer that hangs up after the request, which
            // must surface as the end-of-stream error.
            script.push_back(peer::Close());
        }
        peer::TestPeer peer({script});
        const Outcome out = Run(*StageConnector(Gate()), Node{{peer.Address4()}, "abc", 5000, 0});
        EXPECT_EQ(out.Error(), c.error) << out.Error().message();
        // The socket is handed on exactly when the stage succeeds.
        EXPECT_EQ(static_cast<bool>(out.socket), !c.error);
        // The gate stage produces no message stream; that comes from the protocol check after it.
        EXPECT_FALSE(out.stream);
        ASSERT_TRUE(peer.WaitFor([](auto& r) { return !r.empty() && !r[0].received.empty(); }));
        EXPECT_EQ(peer.Transcript()[0].received[0], abcRequest);
        if (c.line != nullptr) {
            // Exactly one line is expected, so a failure reported twice breaks the test as well as
            // a missing one.
            EXPECT_EQ(LogLines(kLogInfo, c.line).size(), 1u) << c.line;
        }
    }
}

// Without a gate id the stage must succeed and leave the connection untouched, so that the next
// stage finds it as it was opened.
TEST_F(ConnectorsTest, EmptyGateIdPassesWithoutAnExchange) {
    peer::TestPeer peer({peer::Script{}});
    const Outcome out = Run(*StageConnector(Gate()), Node{{peer.Address4()}, "", 5000, 0});
    EXPECT_FALSE(out.Error());
    ASSERT_TRUE(out.socket);
    // Closing this side lets the peer see the end of the connection. Once it has, nothing more can
    // arrive, so the check that no bytes came is final.
    out.socket->Close();
    ASSERT_TRUE(peer.WaitFor([](auto& r) { return !r.empty() && r[0].endSeen; }));
    EXPECT_TRUE(peer.Transcript()[0].trailing.empty());
}

// The choice follows the order in which the peer lists its versions, not their size: {12.0, 13.0}
// gives 13.0, but {13.0, 12.0} gives 12.0.
TEST_F(ConnectorsTest, ProtocolCheckChoosesTheLastCommonVersion) {
    struct Case {
        std::vector<std::uint16_t> versions;
        std::uint32_t component;
        std::uint16_t chosen;
        const char* text;
        const char* kind;
    };
    // The high byte of a version is the major number and the low byte the minor, so 0x0D00 is
    // "13.0". Component 8 is logged as PROXY; 4 and 9 both fall to DAEMON.
    const Case cases[] = {
        {{0x0C00, 0x0D00}, 4, 0x0D00, "13.0", "DAEMON"},
        {{0x0D00, 0x0C00}, 8, 0x0C00, "12.0", "PROXY"},
        {{0x0C00}, 9, 0x0C00, "12.0", "DAEMON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::ClearLog();
        peer::TestPeer peer({{peer::Send(peer::Introduction(c.component, c.versions, "14.2.7"))}});
        const Outcome out = Run(*StageConnector(Check()), Node{{peer.Address4()}, "", 5000, 0});
        ASSERT_FALSE(out.Error()) << out.Error().message();
        EXPECT_TRUE(out.socket);
        EXPECT_TRUE(out.stream);
        const Carried got = Decode(out.message);
        EXPECT_EQ(got.header.type, 1);
        // The peer's introduction is handed on converted, so its header must carry the chosen
        // version whichever one it was sent in.
        EXPECT_EQ(got.header.version, c.chosen);
        EXPECT_EQ(LogLines(kLogInfo, std::string("[Connector::Handshake] Using local node protocol "
                                                 "version: ") +
                                         c.text)
                      .size(),
                  1u);
        EXPECT_EQ(LogLines(kLogInfo, std::string("node type: ") + c.kind +
                                         ", module version: "
                                         "14.2.7")
                      .size(),
                  1u);
    }
}

// A mismatch produces two messages with the same detail but different openings: "Cannot accept"
// goes over the wire to the peer, "Cannot establish" goes to the caller and the log.
TEST_F(ConnectorsTest, VersionMismatchIsAnsweredAndReported) {
    struct Case {
        std::uint16_t offered;
        std::uint16_t replyVersion;
        const char* serverVersions;
    };
    // The reply uses the smaller of the peer's version and this node's 13.0, so that the peer can
    // read it. An offer of 14.0 is answered in 13.0, and an offer of 11.0 in 11.0.
    for (const Case c : {Case{0x0E00, 0x0D00, "14.0"}, Case{0x0B00, 0x0B00, "11.0"}}) {
        SCOPED_TRACE(c.serverVersions);
        testing::ClearLog();
        // The script reads one message after its introduction, which puts the reply into the
        // transcript as a received message.
        peer::TestPeer peer(
            {{peer::Send(peer::Introduction(4, {c.offered}, "15.1.2")), peer::ReceiveMessage()}});
        const Outcome out = Run(*StageConnector(Check()), Node{{peer.Address4()}, "", 5000, 0});
        const std::string detail =
            std::string(
                "Client version: 13.0.1105, server version: 15.1.2, client protocol "
                "version: 13.0, server protocol version(s): ") +
            c.serverVersions;

        // What the peer got: the reply in the smaller version, then the end of the connection.
        ASSERT_TRUE(peer.WaitFor([](auto& r) { return !r.empty() && r[0].endSeen; }));
        const auto transcript = peer.Transcript();
        ASSERT_EQ(transcript[0].received.size(), 1u);
        const peer::Bytes& reply = transcript[0].received[0];
        const peer::Header header = *peer::ParseHeader(reply);
        EXPECT_EQ(header.type, 0);
        EXPECT_EQ(header.version, c.replyVersion);
        const auto body = peer::ParseErrorCode(std::span(reply).subspan(peer::kHeaderSize));
        ASSERT_TRUE(body);
        EXPECT_EQ(body->value, 129);
        EXPECT_EQ(body->flags, 2);
        EXPECT_EQ(body->text,
                  "Cannot accept connection due to client and server version mismatch. " + detail);
        EXPECT_EQ(body->category, "generic");
        if (c.replyVersion == 0x0D00) {
            // The checksum is computed again over the whole reply with the peer's own code, so
            // both sides must agree on it. The 11.0 reply is not compared.
            EXPECT_EQ(header.checksum, peer::ChecksumOf(reply));
        }

        // What the caller got.
        EXPECT_EQ(out.Error(), make_error_code(GenericErrc::NotSupported));
        EXPECT_FALSE(out.socket);
        const Carried got = Decode(out.message);
        EXPECT_EQ(
            got.error.text,
            "Cannot establish connection due to client and server version mismatch. " + detail);
        // The flags differ between the two messages as well: 2 in the one sent to the peer, 0 in
        // the one for the caller.
        EXPECT_EQ(got.error.flags, 0);
        EXPECT_EQ(
            LogLines(kLogWarning, "[Connector::Handshake] Cannot establish connection").size(), 1u);
    }
}

TEST_F(ConnectorsTest, ShortIntroductionFailsWithProtocolError) {
    // The handshake stream checks the body as it arrives: the read fails, naming the field.
    testing::ClearLog();
    // The body has six bytes and ends inside the protocols field, so the fields before it can be
    // read and the error has to name that one.
    peer::TestPeer peer({{peer::Send(peer::Frame(1, peer::Bytes{4, 0, 0, 0, 2, 0}))}});
    const Outcome out = Run(*StageConnector(Check()), Node{{peer.Address4()}, "", 5000, 0});
    EXPECT_EQ(out.Error(), make_error_code(GenericErrc::ProtocolError));
    EXPECT_FALSE(out.socket);
    // The failure is logged twice with different content: an info line with the endpoint and the
    // code 0x86, and an error line with the field that was cut short.
    EXPECT_EQ(LogLines(kLogInfo,
                       "[TransmitterConnector::Handshake] Failed to get remote node info "
                       "from endpoint " +
                           peer.Address4() + ": 0x86 ")
                  .size(),
              1u);
    EXPECT_EQ(LogLines(kLogError, "ProtocolIntroduction at protocols").size(), 1u);
}

// Calls the parser directly, without a socket or a stage, because here a failure is an exception
// whose text can be examined.
TEST_F(ConnectorsTest, ParseIntroductionNamesTheFailedField) {
    const peer::Bytes shortBody = peer::Frame(1, peer::Bytes{4, 0, 0, 0, 2, 0});
    auto buffer = std::make_shared<testing::VectorBuffer>(shortBody.size());
    std::copy(shortBody.begin(), shortBody.end(), buffer->Bytes().begin());
    try {
        ParseIntroduction(Message::FromBuffer(buffer));
        // Reached when nothing was thrown. Without it, a parser that accepted the short body would
        // pass unnoticed.
        ADD_FAILURE() << "a 6-byte introduction was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("ProtocolIntroduction at protocols"),
                  std::string::npos)
            << e.what();
    }
    const peer::Bytes full = peer::Introduction(8, {0x0C00, 0x0D00}, "13.0.77");
    auto whole = std::make_shared<testing::VectorBuffer>(full.size());
    std::copy(full.begin(), full.end(), whole->Bytes().begin());
    const RemoteNodeInfo info = ParseIntroduction(Message::FromBuffer(whole));
    EXPECT_EQ(info.moduleVersion, "13.0.77");
    // The same body under another type is not an introduction.
    for (const std::uint16_t type : {0, 2, 100, 117, 0xFFFF}) {
        peer::Bytes other = full;
        // The type sits at offsets 18 and 19 of the frame, low byte first: 117 becomes 0x75, 0x00,
        // while 0xFFFF fills both bytes and shows that the high one is read too. The body stays
        // valid, so the type alone must cause the refusal.
        other[18] = static_cast<std::uint8_t>(type & 0xFF);
        other[19] = static_cast<std::uint8_t>(type >> 8);
        auto copy = std::make_shared<testing::VectorBuffer>(other.size());
        std::copy(other.begin(), other.end(), copy->Bytes().begin());
        try {
            ParseIntroduction(Message::FromBuffer(copy));
            ADD_FAILURE() << "type " << type << " was read as an introduction";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Expected an INTRODUCTION message (type 1), received type " +
                          std::to_string(type));
        }
    }
    // The text and the list keep the order in which the versions were sent. That order matters
    // because the last common version is the one chosen.
    EXPECT_EQ(info.protocolsText, "12.0, 13.0");
    EXPECT_EQ(info.protocols, (std::vector<std::uint16_t>{0x0C00, 0x0D00}));
    EXPECT_EQ(info.component, 8u);
}

// Several endpoints can fail in different ways, but the caller gets one error. A replicator error
// wins over a gate error, an unrecognized target wins over other gate errors, and a plain
// connection failure comes last.
TEST_F(ConnectorsTest, ProtocolConnectorPrefersReplicatorThenGateErrorsOverEndpoints) {
    const peer::Script gateText = {peer::ReceiveGateRequest(), peer::Send(peer::GateReject("Busy")),
                                   peer::Close()};
    const peer::Script gateUnknown = {peer::ReceiveGateRequest(),
                                      peer::Send(peer::GateReject(kNotRecognized)), peer::Close()};
    // This peer lets the connection through the gate and then sends an ERROR_CODE message where
    // the introduction is expected. Its category "replicator" and value 6 must come back as
    // ClientUnauthorized.
    const peer::Script replicator = {
        peer::ReceiveGateRequest(), peer::Send(peer::GatePass()),
        peer::Send(peer::ErrorCodeMessage(6, 0, "Client unauthorized", "replicator"))};
    peer::TestPeer text({gateText});
    peer::TestPeer unknown({gateUnknown});
    peer::TestPeer refusing({replicator});
    // Nothing listens on this port, so an attempt on it fails at the TCP connect, before a stage
    // runs.
    const std::string closed = "127.0.0.1:" + std::to_string(testing::ClosedPort());

    const std::error_code replicator6 = errc::ReplicatorErrc::ClientUnauthorized;
    const std::error_code gate1 = errc::GateErrc::TargetNotRecognized;
    const std::error_code gate2 = errc::GateErrc::GateError;
    struct Case {
        std::vector<std::string> addresses;
        std::error_code error;
    };
    // The replicator and unrecognized-target pairs appear in both orders, which shows that the
    // rank of an error decides and not its position. The {text, closed} case shows that a later
    // refused connect does not hide an earlier gate error.
    const Case cases[] = {
        {{text.Address4(), refusing.Address4()}, replicator6},
        {{refusing.Address4(), text.Address4()}, replicator6},
        {{unknown.Address4(), text.Address4()}, gate1},
        {{text.Address4(), unknown.Address4()}, gate1},
        {{text.Address4(), closed}, gate2},
        {{closed}, make_error_code(GenericErrc::AddressNotAvailable)},
    };
    VyrProtocolConnectors connectors(Node{{}, "", 15000, 0}, shared, sockets,
                                     GetGlobalLoggerFrontend());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addresses.front() + " first");
        testing::ClearLog();
        // A new connector is made for each case, and the case's node replaces the factory's, which
        // has no addresses.
        const Outcome out = Run(*connectors.Create(), Node{c.addresses, "abc", 5000, 0});
        EXPECT_EQ(out.Error(), c.error) << out.Error().message();
        EXPECT_FALSE(out.socket);
        // The end of the list must be reached even when the first endpoint gave the highest-ranked
        // error, so a failure does not stop the walk early.
        EXPECT_EQ(LogLines(kLogInfo, "[Connector::Connect] No more endpoints to connect").size(),
                  1u);
    }
}

TEST_F(ConnectorsTest, CancelDuringTheGateEndsWithOperationCanceled) {
    // The peer takes the gate request and then stays silent for 5 seconds, which leaves the gate
    // stage waiting for a reply while the test cancels.
    peer::TestPeer stalling({{peer::ReceiveGateRequest(), peer::Pause(std::chrono::seconds(5))}});
    VyrProtocolConnectors connectors(Node{{}, "", 15000, 0}, shared, sockets,
                                     GetGlobalLoggerFrontend());
    auto connector = connectors.Create();
    auto result = std::make_shared<Eventually<Outcome>>();
    // Run would block until the outcome arrives, so the connect is started by hand to leave room
    // for the Cancel.
    connector->Connect(Node{{stalling.Address4()}, "abc", 5000, 0},
                       ConnectHandler([result](Message m, std::shared_ptr<IAsyncSocket> s,
                                               std::shared_ptr<IMessageStream> stream) {
                           result->Set({std::move(m), std::move(s), std::move(stream)});
                       }));
    // Once the peer has the request, the gate stage is known to be running. Cancelling without
    // this wait could hit the TCP connect instead.
    ASSERT_TRUE(stalling.WaitFor([](auto& r) { return !r.empty() && !r[0].received.empty(); }));
    connector->Cancel();
    const Outcome out = result->Get("cancelled connect");
    EXPECT_EQ(out.Error(), make_error_code(GenericErrc::OperationCanceled));
    EXPECT_FALSE(out.socket);
}

// A connect without usable addresses must report InvalidArgument as it is, not the "no more
// endpoints" error.
TEST_F(ConnectorsTest, FactoryNodeHasNoAddressAndEmptyConnectorsFinishAtOnce) {
    VyrProtocolConnectors connectors(Node{{}, "", 15000, 0}, shared, sockets,
                                     GetGlobalLoggerFrontend());
    auto connector = connectors.Create();
    auto result = std::make_shared<Eventually<Outcome>>();
    // The overload without a node falls back on the factory's node, whose address list is empty.
    connector->Connect(ConnectHandler([result](Message m, std::shared_ptr<IAsyncSocket> s,
                                               std::shared_ptr<IMessageStream> stream) {
        result->Set({std::move(m), std::move(s), std::move(stream)});
    }));
    EXPECT_EQ(result->Get("empty node").Error(), make_error_code(GenericErrc::InvalidArgument));

    // The flag is a local captured by reference and is checked right after the call without a
    // wait, so this connector has to run its handler before Connect returns.
    bool called = false;
    EmptyConnectors().Create()->Connect(
        Node{{"127.0.0.1:1"}, "", 0, 0},
        ConnectHandler([&called](Message m, std::shared_ptr<IAsyncSocket> s,
                                 std::shared_ptr<IMessageStream> stream) {
            // The outcome is a success that carries neither a socket nor a stream.
            called = !static_cast<std::error_code>(m) && !s && !stream;
        }));
    EXPECT_TRUE(called);
}

TEST_F(ConnectorsTest, StageTimesOutWhenTheIntroductionNeverComes) {
    testing::ClearLog();
    peer::TestPeer silent({peer::Script{}});
    VyrProtocolConnectors connectors(Node{{}, "", 15000, 0}, shared, sockets,
                                     GetGlobalLoggerFrontend());
    const auto started = std::chrono::steady_clock::now();
    // The empty gate id takes the connector straight to the protocol check, where it waits for an
    // introduction. The 200 is the time-out in milliseconds.
    const Outcome out = Run(*connectors.Create(), Node{{silent.Address4()}, "", 200, 0});
    const auto took = std::chrono::steady_clock::now() - started;
    // The closed socket fails the read with its own error; the stage is reported as timed out.
    EXPECT_EQ(out.Error(), make_error_code(GenericErrc::TimedOut)) << out.Error().message();
    EXPECT_FALSE(out.socket);
    EXPECT_EQ(LogLines(kLogInfo, "[Connector::Connect] Timer expired, canceling connection").size(),
              1u);
    EXPECT_EQ(LogLines(kLogInfo,
                       "[Connector::PerformStage] Failed to perform stage 'Check VYR "
                       "protocol': 0x8a")
                  .size(),
              1u);
    // Only a lower bound is checked, as a busy machine may take longer.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    ASSERT_TRUE(silent.WaitFor([](auto& r) { return !r.empty() && r[0].endSeen; }));
}

// Timers that expire only when the test fires them.
class FiredTimers final : public ITimerFactory {
public:
    // A timer that hands its wait to the owning factory. It holds a plain reference, so the
    // factory must outlive the timers it creates.
    class FiredTimer final : public ITimer {
    public:
        explicit FiredTimer(FiredTimers& owner) : mOwner(owner) {}
        // The duration is ignored. There is one slot for the whole factory, so a new wait replaces
        // one that is still pending.
        void Wait(std::int64_t, detail::CallableHolderPtr<std::error_code> handler) override {
            std::lock_guard lock(mOwner.mMutex);
            mOwner.mPending = std::move(handler);
        }
        // The handler stays pending after a cancel, so Fire can still deliver an expiry that the
        // connector has tried to call off.
        void Cancel() override {}

    private:
        FiredTimers& mOwner;
    };

    std::shared_ptr<ITimer> Create(IAsioService&) override {
        return std::make_shared<FiredTimer>(*this);
    }
    // Completes the pending wait as an expiry.
    void Fire() {
        // The handler is moved out under the lock and called after it is released. It may start
        // another wait, which takes the same mutex and would deadlock if it were still held.
        detail::CallableHolderPtr<std::error_code> pending;
        {
            std::lock_guard lock(mMutex);
            pending = std::move(mPending);
        }
        // The assertion returns from Fire when nothing is pending, so the null handler is not
        // called. The test is marked as failed but goes on.
        ASSERT_TRUE(pending) << "no wait to expire";
        (*pending)(std::error_code());
    }

private:
    std::mutex mMutex;
    detail::CallableHolderPtr<std::error_code> mPending;
};

// A TCP socket whose connect completion is preceded by `beforeConnected`.
class HookedSocket final : public testing::ForwardingSocket {
public:
    HookedSocket(std::unique_ptr<IAsyncSocket> inner, std::function<void()> beforeConnected)
        : ForwardingSocket(std::move(inner)), mBefore(std::move(beforeConnected)) {}

    // The hook runs before the callback and just for a successful connect. It is copied into the
    // completion, which therefore does not depend on this socket object still existing.
    void Connect(std::vector<std::string> hostPorts, SocketCallback callback) override {
        mInner->Connect(std::move(hostPorts),
                        SocketCallback([before = mBefore, callback = std::move(callback)](
                                           std::error_code error) mutable {
                            if (!error && before) {
                                before();
                            }
                            callback(error);
                        }));
    }
    using ForwardingSocket::Connect;

private:
    std::function<void()> mBefore;
};

// Gives every socket it creates the same hook. An empty function is allowed and leaves the socket
// behaving like the inner one.
class HookedSockets final : public ISockets {
public:
    HookedSockets(std::shared_ptr<ISockets> inner, std::function<void()> beforeConnected)
        : mInner(std::move(inner)), mBefore(std::move(beforeConnected)) {}
    std::unique_ptr<IAsyncSocket> Create() override {
        return std::make_unique<HookedSocket>(mInner->Create(), mBefore);
    }
    IAsioService& Service() override { return mInner->Service(); }

private:
    std::shared_ptr<ISockets> mInner;
    std::function<void()> mBefore;
};

// A stage that succeeds at once, letting `before` run first.
class InstantStage final : public IConnectionStage {
public:
    // The function must not be empty: it is called without a check, and an empty std::function
    // throws.
    explicit InstantStage(std::function<void()> before) : mBefore(std::move(before)) {}
    const char* Name() const override { return "Instant"; }
    std::shared_ptr<IConnector> CreateConnector(std::shared_ptr<IAsyncSocket> socket) override {
        return std::make_shared<Instant>(std::move(socket), mBefore);
    }

private:
    class Instant final : public IConnector {
    public:
        Instant(std::shared_ptr<IAsyncSocket> socket, std::function<void()> before)
            : mSocket(std::move(socket)), mBefore(std::move(before)) {}
        void Connect(const Node&, ConnectHandler handler) override { Connect(std::move(handler)); }
        void Connect(ConnectHandler handler) override {
            mBefore();
            // The handler runs inside Connect, directly after the hook, so nothing can come
            // between the hook's effect and the reported success.
            handler(ConnectSuccess(), mSocket, nullptr);
        }
        // Connect has finished by the time it returns, so there is nothing left to cancel.
        void Cancel() override {}

    private:
        std::shared_ptr<IAsyncSocket> mSocket;
        std::function<void()> mBefore;
    };
    std::function<void()> mBefore;
};

// The time-out expires just as the connect or the last stage succeeds, and its expiry reaches the
// connector first: the socket it closed cannot be handed out as a success.
TEST_F(ConnectorsTest, ATimeOutThatClosedTheSocketAfterSuccessFailsTheAttempt) {
    struct Case {
        const char* name;
        bool inStage;
        std::error_code error;
        const char* line;
    };
    // The log shows the time-out code 0x8a in both cases, but the caller's error differs: a
    // time-out during the TCP connect is returned as AddressNotAvailable, one during a stage as
    // TimedOut.
    const Case cases[] = {
        {"connect", false, make_error_code(GenericErrc::AddressNotAvailable),
         "[Connector::Connect] Failed to connect using TCP/IP: 0x8a"},
        {"stage", true, make_error_code(GenericErrc::TimedOut),
         "[Connector::PerformStage] Failed to perform stage 'Instant': 0x8a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ClearLog();
        peer::TestPeer peer({peer::Script{}});
        auto timers = std::make_shared<FiredTimers>();
        std::function<void()> fire = [timers] { timers->Fire(); };
        std::vector<std::shared_ptr<IConnectionStage>> stages;
        if (c.inStage) {
            stages.push_back(std::make_shared<InstantStage>(fire));
        }
        // Exactly one hook is active per case: the stage's, added above, or the socket's, which is
        // left empty when the stage has it.
        auto hooked = std::make_shared<HookedSockets>(sockets, c.inStage ? nullptr : fire);
        // The last argument replaces the connector's timers, so the 5000 ms in the node below has
        // no effect and the expiry comes from the hook.
        auto connector =
            std::make_shared<Connector>(Node{}, hooked, stages, GetGlobalLoggerFrontend(), timers);
        const Outcome out = Run(*connector, Node{{peer.Address4()}, "", 5000, 0});
        EXPECT_EQ(LogLines(kLogInfo, "Timer expired, canceling connection").size(), 1u);
        EXPECT_EQ(out.Error(), c.error) << out.Error().message();
        EXPECT_FALSE(out.socket);
        EXPECT_EQ(LogLines(kLogInfo, c.line).size(), 1u);
        // The peer must see the connection end, which shows that the socket was closed and not
        // merely withheld from the caller.
        ASSERT_TRUE(peer.WaitFor([](auto& r) { return !r.empty() && r[0].endSeen; }));
    }
}

// With no stages, a TCP connect is already a success and there is no stream to hand out. The same
// connector is then used again to show that it keeps its place in the endpoint list.
TEST_F(ConnectorsTest, ConnectorWithoutStagesAndRepeatedAddresses) {
    testing::ClearLog();
    peer::TestPeer peer({peer::Script{}});
    auto connector = std::make_shared<Connector>(Node{}, sockets,
                                                 std::vector<std::shared_ptr<IConnectionStage>>{},
                                                 GetGlobalLoggerFrontend());
    // The same address is given twice and counts once, so these three entries resolve to the 2
    // endpoints named in the log line below.
    const Node node{
        {peer.Address4(), peer.Address4(), "127.0.0.1:" + std::to_string(testing::ClosedPort())},
        "",
        0,
        0};
    const Outcome first = Run(*connector, node);
    EXPECT_FALSE(first.Error());
    EXPECT_TRUE(first.socket);
    EXPECT_FALSE(first.stream);
    EXPECT_EQ(LogLines(kLogInfo, "[Connector::Connect] Starting resolve of 2 endpoint(s)").size(),
              1u);
    // The next Connect closes that connection and goes on to the next endpoint, which refuses;
    // then the list is at its end.
    auto next = std::make_shared<Eventually<Outcome>>();
    // The overload without a node continues the current list. Were the list started again, this
    // call would reach the listening peer and succeed.
    connector->Connect(ConnectHandler(
        [next](Message m, std::shared_ptr<IAsyncSocket> s, std::shared_ptr<IMessageStream> stream) {
            next->Set({std::move(m), std::move(s), std::move(stream)});
        }));
    EXPECT_EQ(next->Get("second connect").Error(),
              make_error_code(GenericErrc::AddressNotAvailable));
    ASSERT_TRUE(peer.WaitFor([](auto& r) { return !r.empty() && r[0].endSeen; }));
}

}  // namespace
}  // namespace vyr
