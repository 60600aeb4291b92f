/*
 * Tests the client stream end to end, with a real replicator client, daemon traffic stream and
 * backward stream around a recording forward stream. A write travels from the client stream
 * through the traffic stream to the recorder, whose answer the test chooses or holds back; error
 * codes and start-sending answers come back through a read on the client stream. The fixture's
 * parts share one config, whose log and replicator state the tests inspect. Tests that expect
 * something on the backward stream start their read before the action that causes it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "replication/backward-stream.h"
#include "replication/daemon-replicator-client.h"
#include "replication/daemon-traffic-stream.h"
#include "replication/forward-stream-test-support.h"
#include "replication/stream-test-support.h"

namespace vyr {
namespace {

using testing::Eventually;
using testing::LinesWith;
using testing::MessageOf;
using testing::WaitUntil;

// Stands in for the forward stream: records what is written and answers with `answer`, at once or,
// while holding, when the test releases it.
class RecordingForward final : public IMessageStream {
public:
    void Read(ReadHandler) override {}
    void Write(Message message, WriteHandler handler) override {
        std::unique_lock lock(mMutex);
        // Recorded before the hold is looked at, so Written() also shows messages whose handlers
        // are still waiting.
        mWritten.push_back(message);
        if (mHold) {
            mHeld.push_back(std::move(handler));
            return;
        }
        const std::error_code answer = mAnswer;
        // The handler runs without the lock because it may lead to another write or a call of
        // Written(), and the mutex is not recursive. The answer is copied first so that a
        // concurrent Answer() cannot change it midway.
        lock.unlock();
        handler(answer);
    }
    std::vector<Message> Written() {
        std::lock_guard lock(mMutex);
        return mWritten;
    }
    void Answer(std::error_code code) {
        std::lock_guard lock(mMutex);
        mAnswer = code;
    }
    void Hold() {
        std::lock_guard lock(mMutex);
        mHold = true;
    }
    void Release() {
        std::deque<WriteHandler> held;
        {
            std::lock_guard lock(mMutex);
            mHold = false;
            // Swapping the queue out lets the handlers run unlocked, in the order of their writes.
            // Since mHold is already false, a write made by one of them is answered at once and
            // not queued. Held writes get success whatever Answer() has set.
            held.swap(mHeld);
        }
        for (WriteHandler& handler : held) {
            handler(std::error_code());
        }
    }

private:
    std::mutex mMutex;
    std::vector<Message> mWritten;
    // Success until Answer() sets something else.
    std::error_code mAnswer;
    bool mHold = false;
    std::deque<WriteHandler> mHeld;
};

class DaemonStreamsTest : public testing::ServiceFixture {
protected:
    DaemonStreamsTest() {
        // The 42 comes back as lastPacketNumber in the answer to a hello. The member initialisers
        // below have already run, so `confirmations` exists here.
        confirmations->state->startSending =
            BuildFilterStartSending(*GetDefaultBuffers(), {42, 0, {}});
        confirmations->state->deliveryConfirm = BuildFilterDeliveryConfirm(0);
    }

    // The caller has to keep the result: dropping it ends the client. A refusal fails the
    // expectation but does not stop the test, and the returned stream is then empty.
    std::shared_ptr<IMessageStream> Connect(std::function<void()> onDisconnected = {}) {
        auto [reply, stream] = client->CreateStream(std::move(onDisconnected));
        EXPECT_FALSE(static_cast<std::error_code>(reply));
        return stream;
    }

    // The order of the members matters, as each is built from those above it: the traffic stream
    // needs `forward` and `backward`, and the client needs `backward` and `traffic`. The client
    // and the traffic stream share the same backward stream, which is how an error found while
    // writing reaches the client's read.
    testing::ReplicatorTestLog log{testing::kStreamsReplicationId};
    std::shared_ptr<ReplicatorConfig> config = testing::MakeStreamsConfig(log);
    std::shared_ptr<ReplicatorIoContext> ioContext = std::make_shared<ReplicatorIoContext>(
        std::shared_ptr<IAsioService>(service), std::shared_ptr<IAsioService>(service));
    std::shared_ptr<testing::FakeConfirmations> confirmations =
        std::make_shared<testing::FakeConfirmations>();
    std::shared_ptr<RecordingForward> forward = std::make_shared<RecordingForward>();
    std::shared_ptr<BackwardStream> backward = std::make_shared<BackwardStream>(
        ioContext, config, confirmations,
        std::make_shared<GuestStreamProtocolVersion>(std::make_shared<testing::VersionConfig>()),
        std::make_shared<TrafficBackwardStreamTraits>(config));
    std::shared_ptr<DaemonTrafficStream> traffic =
        std::make_shared<DaemonTrafficStream>(ioContext, config, forward, backward);
    std::shared_ptr<DaemonReplicatorClient> client =
        std::make_shared<DaemonReplicatorClient>(config, backward, traffic);
};

// The hello write succeeds in both passes; what differs is the answer. Online, the pending read
// gets FILTER_START_SENDING and nothing is logged for the hello. Offline, one line is logged and
// the read stays open. The log is cleared per pass so that the counts belong to that pass, and the
// stream is dropped at the end so that the next Connect() is not refused.
TEST_F(DaemonStreamsTest, HelloIsAnsweredWhileTheNextNodeIsOnline) {
    for (bool online : {true, false}) {
        SCOPED_TRACE(online ? "online" : "offline");
        log.Clear();
        if (online) {
            config->ReplicatorState()->TransmitterOnline();
        } else {
            config->ReplicatorState()->TransmitterOffline(false);
        }
        std::shared_ptr<IMessageStream> stream = Connect();
        auto read = testing::ReadAsync(*stream);
        EXPECT_EQ(testing::WriteAsync(*stream, BuildTargetHello("id", "connection"))->Get("hello"),
                  std::error_code());
        if (online) {
            const Message answer = read->Get("start sending");
            EXPECT_EQ(MessageHeader::Type(answer), protocol::FILTER_START_SENDING);
            EXPECT_EQ(ReadBody<ProtocolFilterStartSending>(answer).lastPacketNumber, 42u);
            EXPECT_TRUE(LinesWith(log, "[TrafficStream::TargetHello]").empty());
        } else {
            EXPECT_EQ(LinesWith(log, "[TrafficStream::TargetHello]").size(), 1u);
            EXPECT_FALSE(read->Ready());
        }
        EXPECT_TRUE(forward->Written().empty()) << "the hello is not traffic";
        stream.reset();
    }
}

// Needs no fixture, since the message is built and checked without any stream. The checksum in the
// header must equal the one computed over the message's bytes.
TEST(DaemonTrafficStreamTest, StartTransferIsAHeaderOnlyMessage) {
    const Message start = BuildHeaderOnlyMessage(protocol::TARGET_START_TRANSFER);
    EXPECT_EQ(start.TotalSize(), 36u);
    EXPECT_EQ(MessageHeader::Type(start), protocol::TARGET_START_TRANSFER);
    EXPECT_EQ(MessageHeader::Version(start), PROTOCOL_VERSION_CURRENT);
    const peer::Bytes bytes = testing::BytesOf(start);
    EXPECT_EQ(peer::ParseHeader(bytes)->checksum, peer::ChecksumOf(bytes));
}

// Writes straight to the traffic stream, without a client. The last two cases must fail with
// ProtocolError and leave nothing in the forward stream: a marker with a body of three bytes, and
// a TARGET_BYE.
TEST_F(DaemonStreamsTest, WritesGoToTheForwardStreamByType) {
    struct Case {
        Message message;
        std::error_code result;
        // How many messages the forward stream gains: 1 when accepted, 0 when refused.
        std::size_t queued;
        // Text expected in exactly one log line; null means that nothing at all may be logged.
        const char* line;
    };
    const std::vector<Case> cases = {
        {testing::TransactionOf({4}), {}, 1, nullptr},
        {testing::MarkerOf(9, 1), {}, 1, "[TrafficStream::TargetSetMarker]"},
        {testing::IntervalEndOf(9, 1), {}, 1, "[TrafficStream::EndShortTermInterval]"},
        {testing::RestorePointOf(9), {}, 1, "[TrafficStream::TargetCreateRestorePoint]"},
        {MessageOf(protocol::TARGET_SET_MARKER, {1, 2, 3}),
         make_error_code(GenericErrc::ProtocolError), 0, "[DaemonTrafficStream::Write]"},
        {MessageOf(protocol::TARGET_BYE, {1}), make_error_code(GenericErrc::ProtocolError), 0,
         "[DaemonTrafficStream::Write]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(MessageHeader::Type(c.message));
        log.Clear();
        // The recorder keeps the messages of earlier cases, so the difference is compared and not
        // the total.
        const std::size_t before = forward->Written().size();
        EXPECT_EQ(testing::WriteAsync(*traffic, c.message)->Get("write"), c.result);
        EXPECT_EQ(forward->Written().size() - before, c.queued);
        if (c.line != nullptr) {
            EXPECT_EQ(LinesWith(log, c.line).size(), 1u) << c.line;
        } else {
            EXPECT_TRUE(log.Texts().empty());
        }
        // A refusal must also be logged at error level, which the count above does not ask for.
        if (c.result) {
            EXPECT_EQ(LinesWith(log, "[DaemonTrafficStream::Write]", kLogError).size(), 1u);
        }
    }
}

// One refusal by the forward stream shows up in two places: as the result of the client's write,
// and as an error code message that the read picks up from the backward stream.
TEST_F(DaemonStreamsTest, ForwardRefusalReachesTheClientTwice) {
    const auto dataLoss = errc::make_error_code(errc::ReplicatorErrc::DataLossDetected);
    forward->Answer(dataLoss);
    std::shared_ptr<IMessageStream> stream = Connect();
    auto read = testing::ReadAsync(*stream);
    EXPECT_EQ(testing::WriteAsync(*stream, testing::TransactionOf({5}))->Get("write"), dataLoss);
    EXPECT_EQ(static_cast<std::error_code>(read->Get("read")), dataLoss);
}

TEST_F(DaemonStreamsTest, OneClientAtATime) {
    std::atomic<int> firstGone{0};
    std::atomic<int> refusedGone{0};
    std::shared_ptr<IMessageStream> first = Connect([&] { ++firstGone; });
    auto [reply, second] = client->CreateStream([&] { ++refusedGone; });
    EXPECT_EQ(static_cast<std::error_code>(reply),
              errc::make_error_code(errc::ReplicatorErrc::AnotherClientConnected));
    EXPECT_FALSE(second);
    EXPECT_EQ(
        LinesWith(log, "Multiple connections are not allowed, dropping new connection").size(), 1u);
    // No write is pending, so the handle held the last reference and the stream is destroyed
    // within this call. The callback count and the OFFLINE state can therefore be checked at once,
    // without waiting.
    first.reset();
    EXPECT_EQ(firstGone.load(), 1);
    EXPECT_EQ(refusedGone.load(), 0) << "a refused request's callback is never called";
    EXPECT_EQ(config->ReplicatorState()->StreamStates().client,
              static_cast<std::uint16_t>(StreamState::OFFLINE));
    // The slot is free again, so a new request succeeds.
    EXPECT_TRUE(Connect());
}

TEST_F(DaemonStreamsTest, DisconnectEndsTheClientOnlyForStopAndReset) {
    std::shared_ptr<IMessageStream> stream = Connect();
    // Message 3 is neither of the two that end a client, so it is logged and ignored; the refused
    // CreateStream below proves that the client is still connected.
    client->Disconnect(config->PredefinedMessage(3));
    EXPECT_EQ(LinesWith(log, "[Replicator::DisconnectTrafficClient] Ignoring ec").size(), 1u);
    EXPECT_TRUE(static_cast<std::error_code>(client->CreateStream({}).first)) << "still connected";
    auto read = testing::ReadAsync(*stream);
    auto done = std::make_shared<Eventually<std::error_code>>();
    client->Disconnect(config->PredefinedMessage(2),
                       IMessageStream::WriteHandler([done](std::error_code c) { done->Set(c); }));
    EXPECT_EQ(done->Get("disconnect"), std::error_code());
    // The message went to the backward stream, where the old client's read still receives it
    // although the client has been forgotten.
    EXPECT_EQ(static_cast<std::error_code>(read->Get("read")),
              errc::make_error_code(errc::ReplicatorErrc::ReplicationStopped));
    // `stream` is still held here. Disconnect cleared the record of it, so this request gets a
    // stream with a new id, and the later end of the old one does not affect it.
    std::shared_ptr<IMessageStream> next = Connect();
    EXPECT_TRUE(next) << "a new client may connect while the old stream winds down";
    // Message 11 ends the second client even though `next` is still held. The message 2 that
    // follows finds no client, which accounts for the single log line.
    client->Disconnect(config->PredefinedMessage(11));
    client->Disconnect(config->PredefinedMessage(2));
    EXPECT_EQ(LinesWith(log, "[Replicator::DisconnectTrafficClient] No connected client").size(),
              1u);
}

TEST_F(DaemonStreamsTest, ClientErrorIsQueuedBehindAnEndOfMicrosnapshot) {
    std::shared_ptr<IMessageStream> stream = Connect();
    auto read = testing::ReadAsync(*stream);
    const Message stopped = config->PredefinedMessage(2);
    EXPECT_EQ(testing::WriteAsync(*stream, stopped)->Get("error write"), std::error_code());
    // The forward stream holds one message, the header-only request of 36 bytes. The error code
    // itself is absent there and arrives at the read instead.
    const auto written = forward->Written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(MessageHeader::Type(written[0]), protocol::INTERNAL_END_MICROSNAPSHOT);
    EXPECT_EQ(written[0].TotalSize(), 36u);
    EXPECT_EQ(static_cast<std::error_code>(read->Get("read")),
              static_cast<std::error_code>(stopped));
}

TEST_F(DaemonStreamsTest, ReconnectWaitsForThePreviousStreamToEnd) {
    std::atomic<int> ended{0};
    std::shared_ptr<IMessageStream> stream = Connect([&] { ++ended; });
    // Must come before the write: the request queued in front of the error code then stays
    // unanswered, and its handler keeps the old stream alive after the client has let go.
    forward->Hold();
    auto errorWrite = testing::WriteAsync(*stream, config->PredefinedMessage(2));
    stream.reset();  // the client lets go; its last write still holds the stream
    EXPECT_EQ(ended.load(), 0);
    EXPECT_TRUE(static_cast<std::error_code>(client->CreateStream({}).first))
        << "the plain request is still refused";
    // Shared and captured by value, because the handler may run on the thread that destroys the
    // old stream.
    auto created = std::make_shared<Eventually<std::shared_ptr<IMessageStream>>>();
    auto replied = std::make_shared<Eventually<std::error_code>>();
    client->CreateStreamAsync(
        {}, IReplicatorClient::CreateHandler([=](Message reply, std::shared_ptr<IMessageStream> s) {
            replied->Set(static_cast<std::error_code>(reply));
            // Storing the stream keeps the new client connected; dropping it here would end that
            // client straight away.
            created->Set(std::move(s));
        }));
    EXPECT_EQ(LinesWith(log, "Waiting for the previous client stream to end").size(), 1u);
    EXPECT_FALSE(created->Ready());
    // A third request meanwhile is refused.
    auto third = std::make_shared<Eventually<std::error_code>>();
    client->CreateStreamAsync(
        {}, IReplicatorClient::CreateHandler([=](Message reply, std::shared_ptr<IMessageStream>) {
            third->Set(static_cast<std::error_code>(reply));
        }));
    // Refused at once although nobody holds a stream, because the one waiting place is taken.
    EXPECT_EQ(third->Get("third"),
              errc::make_error_code(errc::ReplicatorErrc::AnotherClientConnected));
    // Starts the whole chain: the held request completes, the error code is passed on, the last
    // reference to the old stream goes, and its destructor hands a new stream to the waiting
    // request.
    forward->Release();
    EXPECT_EQ(errorWrite->Get("error write"), std::error_code());
    EXPECT_EQ(replied->Get("reply"), std::error_code());
    EXPECT_TRUE(created->Get("stream"));
    // No wait is needed: the old stream runs its callback before it reports its end, and the reply
    // received above comes after that report.
    EXPECT_EQ(ended.load(), 1);
    // The old stream's disconnect was recorded before the new one connected.
    const auto states = LinesWith(log, "[ReplicatorClient::StateChanged]");
    // The three changes are the first client's connect, its disconnect and the second client's
    // connect. The assertion stops the test before `size() - 2` could wrap around on a shorter
    // list.
    ASSERT_GE(states.size(), 3u);
    EXPECT_NE(states[states.size() - 2].find("-> OFFLINE"), std::string::npos) << states.back();
    EXPECT_NE(states.back().find("-> ONLINE"), std::string::npos) << states.back();
}

}  // namespace
}  // namespace vyr
