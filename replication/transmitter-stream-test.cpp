/*
 * Runs a TransmitterStream against a scripted test peer and compares three views of the outcome:
 * the bytes the peer received, the results handed to the callers of reads and writes, and the log
 * lines. The fixture's Start puts a HeldWrites layer between the stream and its connection, so a
 * test can keep a write in progress while commands or confirmations arrive. Reads matter as much
 * as writes, because several state changes, such as the end after a FILTER_DIE, show up only once
 * a test reads. Tests that check the wire exactly drop the stream first and decode the peer's
 * transcript after the connection has ended.
 */
#include "replication/transmitter-stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "common/text.h"
#include "replication/forward-stream-test-support.h"
#include "replication/stream-test-support.h"
#include "transport/message-builders.h"

namespace vyr {
namespace {

using testing::BodyBytes;
using testing::Eventually;
using testing::LinesWith;
using testing::MessageOf;
using testing::SplitMessages;
using testing::WaitUntil;

std::error_code Replicator(errc::ReplicatorErrc value) {
    return errc::make_error_code(value);
}

// A TARGET_TAKE_MICROSNAPSHOT prefix without entries whose hint field is `hint`.
Message MicrosnapshotWithHint(std::uint32_t hint, std::uint64_t first, std::uint64_t last) {
    // The hint is the first field of the body, and it is the one value the BYE padding test
    // varies.
    BodyBytes b;
    b.U32(hint).U32(0).U64(0).U64(0).U64(first).U64(last).U8(0x80);
    b.U32(0).U64(1).U8(0).U16(0);
    return MessageOf(protocol::TARGET_TAKE_MICROSNAPSHOT, b.bytes);
}

// The mode given here tells this BYE apart on the wire from those the stream builds itself: the
// tests pass 1, while stop and reconnect BYEs carry 4 and 5.
Message AgentBye(std::uint32_t mode, std::uint64_t seconds) {
    return BuildTargetBye(*GetDefaultBuffers(), {mode, seconds, ""});
}

// What the tests compare of a received message: type, total size with header, and the mode of a
// BYE. The defaulted equality lets whole vectors be compared, so order and count are checked as
// well.
struct WireMessage {
    std::uint16_t type = 0;
    std::uint32_t byeMode = 0;  // TARGET_BYE only
    std::size_t size = 0;
    friend bool operator==(const WireMessage&, const WireMessage&) = default;
};

// GoogleTest uses this operator to print readable values when a comparison of WireMessage fails.
std::ostream& operator<<(std::ostream& stream, const WireMessage& m) {
    return stream << "{type " << m.type << ", bye mode " << m.byeMode << ", size " << m.size << "}";
}

// Splits the received bytes into messages and keeps the compared fields of each, in the order of
// arrival.
std::vector<WireMessage> Decode(const peer::Bytes& bytes) {
    std::vector<WireMessage> found;
    for (const peer::Bytes& message : SplitMessages(bytes)) {
        WireMessage m;
        m.type = peer::ParseHeader(message)->type;
        m.size = message.size();
        // The mode is read only when four bytes follow the header. A shorter BYE keeps mode 0,
        // which matches none of the expected BYEs, so it shows up as a mismatch instead of a read
        // past the end.
        if (m.type == protocol::TARGET_BYE && message.size() >= peer::kHeaderSize + 4) {
            m.byeMode = peer::ReadU32(message.data() + peer::kHeaderSize);
        }
        found.push_back(m);
    }
    return found;
}

// Answers every message with no_protocol_option, as a converter towards a version that carries
// nothing would.
class RefusingConverter final : public IMessageConverter {
public:
    // The refusal is an exception, not a returned message, so the stream has to turn the code
    // inside the system_error into the result of the write.
    Message Convert(Message) override {
        throw std::system_error(make_error_code(GenericErrc::NoProtocolOption), "Unsupported");
    }
};

// Holds one stream at a time together with what it depends on. Tests that loop over cases call
// Start again for each case, which replaces the previous stream and HeldWrites.
class TransmitterStreamTest : public testing::ServiceFixture {
protected:
    // Five seconds leave room to inspect a stream that is locked behind an unanswered BYE before
    // its timer ends the session. The time-out test works with 50 ms instead.
    TransmitterStreamTest() { config->SetByeWaitMs(5000); }

    // Connects to `peer` and builds the stream over the connection.
    void Start(peer::TestPeer& peer, std::shared_ptr<IMessageConverter> out = nullptr) {
        // A failed ASSERT here leaves only Start, not the calling test, so a caller that must not
        // go on without a stream has to check HasFailure itself.
        testing::PeerConnection connection = testing::ConnectToPeer(*service, peer.Address4());
        ASSERT_TRUE(connection.stream);
        held = std::make_shared<testing::HeldWrites>(connection.stream);
        // The stream gets the socket directly but does its input and output through the HeldWrites
        // wrapper. Without a converter argument it speaks the current protocol version.
        stream = std::make_shared<TransmitterStream>(
            service, config, connection.socket, held,
            out ? out : MessageConverter::ForVersion(PROTOCOL_VERSION_CURRENT));
    }

    // Returns at once. The result becomes ready when the stream calls the write's handler, which
    // for a BYE happens at the end of the session and not when its bytes are sent.
    std::shared_ptr<Eventually<std::error_code>> WriteAsync(Message message) {
        return testing::WriteAsync(*stream, std::move(message));
    }
    // Blocks until the handler has run, so it suits writes that complete on their own. A BYE
    // written this way would wait for its answer or time-out.
    std::error_code WriteAndWait(Message message) {
        return WriteAsync(std::move(message))->Get("write");
    }
    std::shared_ptr<Eventually<Message>> ReadAsync() { return testing::ReadAsync(*stream); }

    // Drops the stream and its connection and waits until the peer has seen the end.
    std::vector<WireMessage> EndAndDecode(peer::TestPeer& peer) {
        // Both references go, since the stream and the fixture share the HeldWrites object that
        // holds the connection. Waiting for the end afterwards makes the transcript complete, so a
        // message sent too much is noticed too.
        stream.reset();
        held.reset();
        // EXPECT is used because GoogleTest's ASSERT macros return without a value and cannot
        // stand in a function that returns one.
        EXPECT_TRUE(peer.WaitFor([](const auto& t) { return !t.empty() && t[0].endSeen; }))
            << "the connection was not closed";
        return Decode(peer.Transcript()[0].trailing);
    }

    // Looks at the transcript as it is now, without waiting. It means something only after a wait
    // for the event that would have come with the close.
    bool PeerSawEnd(peer::TestPeer& peer) {
        const auto transcript = peer.Transcript();
        return !transcript.empty() && transcript[0].endSeen;
    }

    // The log comes before the config because the config's initializer uses it and members are
    // initialized in declaration order. Destruction runs the other way, so the stream goes first
    // and the log outlives it.
    testing::ReplicatorTestLog log{testing::kStreamsReplicationId};
    std::shared_ptr<ReplicatorConfig> config = testing::MakeStreamsConfig(log);
    std::shared_ptr<testing::HeldWrites> held;
    std::shared_ptr<TransmitterStream> stream;
};

enum class Command { Stop, Reconnect, Disable, Encryption };
// The state a case puts the stream in before the command. Idle needs no set-up, InFlight has a
// transaction whose completion is held back, Locked has sent an agent BYE that is unanswered, and
// Expired has read a FILTER_DIE.
enum class State { Idle, InFlight, Locked, Expired };

struct CommandCase {
    Command command;
    State state;
    std::vector<WireMessage> wire;            // everything the peer receives, set-up included
    bool socketClosed;                        // by the command (or before it)
    std::string line;                         // a line the command logs
    std::optional<std::error_code> exitCode;  // the code the command sets, none when ignored
};

// Crosses four commands with four states, 16 cases. For stop in flight, the transaction's
// completion is held, the command returns success at once, and the release makes WriteCompleted
// queue the BYE, so the peer gets the transaction and then a BYE of mode 4. The transaction's own
// handler stays parked until the stream is dropped and then gets an error.
TEST_F(TransmitterStreamTest, CommandsInEveryWriteState) {
    // The expected size is the whole message, 36 + 37 = 73 bytes, for a transaction with one
    // packet.
    const WireMessage tx{protocol::TARGET_TAKE_TRANSACTION, 0, 36 + 37};
    const WireMessage agentBye{protocol::TARGET_BYE, 1, 52};
    const WireMessage stopBye{protocol::TARGET_BYE, 4, 52};
    const WireMessage reconnectBye{protocol::TARGET_BYE, 5, 52};
    const auto stopped = Replicator(errc::ReplicatorErrc::ReplicationStopped);
    const auto reconnecting = Replicator(errc::ReplicatorErrc::ReconnectInProgress);
    const auto disabled = Replicator(errc::ReplicatorErrc::ReplicationDisabled);
    const std::string connected = "[TransmitterStream::WriteEc] Replicator is in CONNECTED state";
    const std::string lockedLine =
        "[TransmitterStream::WriteEc] Replicator is in LOCKED state, closing socket";
    const std::string disabling =
        "[TransmitterStream::WriteEc] Disabling replication by closing socket";
    const std::string ignored = "[TransmitterStream::Write] Error code is not a command, ignoring";
    const std::string setting = "[TransmitterStream::WriteEc] Setting stream exit code to";
    // Stop and reconnect send a BYE when idle, or after the write in progress. On a locked stream,
    // where a BYE is already out, they close the socket instead. Disable closes without a BYE in
    // all four states, so its wire holds just the set-up messages. The encryption error changes
    // nothing: its expired case is closed because of the FILTER_DIE.
    const std::vector<CommandCase> cases = {
        {Command::Stop, State::Idle, {stopBye}, false, connected, stopped},
        {Command::Stop,
         State::InFlight,
         {tx, stopBye},
         false,
         "[TransmitterStream::WriteCompleted] Queueing BYE request to stop stream, hint: 0",
         stopped},
        {Command::Stop, State::Locked, {agentBye}, true, lockedLine, stopped},
        {Command::Stop, State::Expired, {}, true, setting, stopped},
        {Command::Reconnect,
         State::Idle,
         {reconnectBye},
         false,
         "[TransmitterStream::WriteEc] Queueing BYE request to reconnect stream, hint: 0",
         reconnecting},
        {Command::Reconnect,
         State::InFlight,
         {tx, reconnectBye},
         false,
         "[TransmitterStream::WriteCompleted] Queueing BYE request to reconnect stream",
         reconnecting},
        {Command::Reconnect, State::Locked, {agentBye}, true, lockedLine, reconnecting},
        {Command::Reconnect, State::Expired, {}, true, setting, reconnecting},
        {Command::Disable, State::Idle, {}, true, disabling, disabled},
        {Command::Disable, State::InFlight, {tx}, true, disabling, disabled},
        {Command::Disable, State::Locked, {agentBye}, true, lockedLine, disabled},
        {Command::Disable, State::Expired, {}, true, setting, disabled},
        {Command::Encryption, State::Idle, {}, false, ignored, std::nullopt},
        {Command::Encryption, State::InFlight, {tx}, false, ignored, std::nullopt},
        {Command::Encryption, State::Locked, {agentBye}, false, ignored, std::nullopt},
        {Command::Encryption, State::Expired, {}, true, ignored, std::nullopt},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE("command " + std::to_string(static_cast<int>(c.command)) + ", state " +
                     std::to_string(static_cast<int>(c.state)));
        // The checks below count log lines and expect exactly one, so lines of earlier cases must
        // be gone.
        log.Clear();
        peer::Script script;
        if (c.state == State::Expired) {
            script.push_back(peer::Send(peer::Frame(protocol::FILTER_DIE, {})));
        }
        peer::TestPeer peer({script});
        Start(peer);
        if (HasFailure()) {
            return;
        }
        std::shared_ptr<Eventually<std::error_code>> setupWrite;
        if (c.state == State::InFlight) {
            // Holding starts before the write, and the wait for one held completion ensures that
            // the stream has a write in progress when the command arrives. Without it the case
            // could run as Idle.
            held->Hold(true);
            setupWrite = WriteAsync(testing::TransactionOf({10}));
            ASSERT_TRUE(WaitUntil([&] { return held->Held() == 1; }));
        } else if (c.state == State::Locked) {
            setupWrite = WriteAsync(AgentBye(1, 1000));
            // The write call returns before the stream is locked, so the log line is the signal
            // that the state has been reached.
            ASSERT_TRUE(WaitUntil([&] { return !LinesWith(log, "Locking stream").empty(); }));
        } else if (c.state == State::Expired) {
            // Sending the FILTER_DIE is not enough: the stream takes notice of it when a read
            // delivers it.
            const Message die = ReadAsync()->Get("FILTER_DIE");
            ASSERT_EQ(MessageHeader::Type(die), protocol::FILTER_DIE);
        }

        Message command;
        switch (c.command) {
            case Command::Stop:
                command = config->PredefinedMessage(2);
                break;
            case Command::Reconnect:
                command = config->PredefinedMessage(3);
                break;
            case Command::Disable:
                command = config->PredefinedMessage(4);
                break;
            case Command::Encryption:
                // This message carries an error code just as the commands do, but not one the
                // stream acts on. It covers the branch that logs the code and still reports
                // success.
                command = Message::FromErrorCode(
                    errc::make_error_code(errc::EncryptionErrc::CannotDecrypt), 0);
                break;
        }
        // In the in-flight cases this completes while the transaction is still held, which shows
        // that a command does not queue behind the write.
        EXPECT_EQ(WriteAndWait(command), std::error_code()) << "a command always succeeds";
        if (c.state == State::InFlight) {
            // The release must follow the command. Done earlier, the transaction would complete
            // first, and the BYE would be queued from WriteEc as in the idle case instead of from
            // WriteCompleted.
            held->Release();
        }
        if (c.socketClosed) {
            // The close is awaited before the test drops the stream, otherwise the end the peer
            // sees could come from the test's own clean-up.
            EXPECT_TRUE(peer.WaitFor([](const auto& t) { return !t.empty() && t[0].endSeen; }));
        } else if (!c.wire.empty()) {
            // Waiting for at least the expected number keeps an extra message from hanging the
            // test; the exact comparison follows in EndAndDecode. An open connection with nothing
            // expected has no event to wait for and skips this branch.
            EXPECT_TRUE(peer.WaitFor([&](const auto& t) {
                return !t.empty() && SplitMessages(t[0].trailing).size() >= c.wire.size();
            }));
            EXPECT_FALSE(PeerSawEnd(peer));
        }
        EXPECT_EQ(LinesWith(log, c.line).size(), 1u) << c.line;
        if (c.exitCode) {
            EXPECT_EQ(LinesWith(log, setting + ": " + ErrorCodeText(*c.exitCode)).size(), 1u);
        } else {
            EXPECT_TRUE(LinesWith(log, setting).empty());
        }
        if (c.state == State::InFlight && c.command != Command::Encryption) {
            // The completed write's handler was handed to the BYE: it waits for the end of the
            // session (or fails with the closed socket).
            if (c.command == Command::Disable) {
                EXPECT_NE(setupWrite->Get("write after the disable"), std::error_code());
            } else {
                EXPECT_FALSE(setupWrite->Ready());
            }
        }
        if (c.state == State::InFlight && c.command == Command::Encryption) {
            // Not a command: the released write completes on its own before the stream ends.
            EXPECT_EQ(setupWrite->Get("released write"), std::error_code());
        }
        EXPECT_EQ(EndAndDecode(peer), c.wire);
        // Expired cases have no set-up write. For the others the stream is gone by now, so a
        // handler still parked must have been answered. Asking again for a result already fetched
        // above is fine and gives the same code.
        if (setupWrite && c.state != State::Expired) {
            // Nothing a caller waits on is dropped: the stream's end answers what it parked.
            const std::error_code code = setupWrite->Get("set-up write at the end");
            if (c.command == Command::Encryption && c.state == State::InFlight) {
                EXPECT_EQ(code, std::error_code());
            } else {
                EXPECT_TRUE(code) << "parked handlers complete with an error";
            }
        }
    }
}

// The hint of the last microsnapshot is a lower bound for the size of the BYE, which is 52 bytes
// without padding. Hints 0 and 52 leave it at 52, 53 adds a single byte, and 4096 fills it up to
// 4096.
TEST_F(TransmitterStreamTest, ByeIsPaddedToTheLastMicrosnapshotHint) {
    const std::vector<std::pair<std::uint32_t, std::size_t>> cases = {
        {0, 52}, {52, 52}, {53, 53}, {4096, 4096}};
    for (const auto& [hint, size] : cases) {
        SCOPED_TRACE("hint " + std::to_string(hint));
        peer::TestPeer peer({peer::Script{}});
        Start(peer);
        ASSERT_EQ(WriteAndWait(MicrosnapshotWithHint(hint, 1, 2)), std::error_code());
        ASSERT_EQ(WriteAndWait(config->PredefinedMessage(2)), std::error_code());
        // The microsnapshot is message 0 and the BYE message 1. The stream is ended first so that
        // the transcript read again below holds the complete BYE.
        const std::vector<WireMessage> wire = EndAndDecode(peer);
        ASSERT_EQ(wire.size(), 2u);
        EXPECT_EQ(wire[1], (WireMessage{protocol::TARGET_BYE, 4, size}));
        const auto bye = SplitMessages(peer.Transcript()[0].trailing)[1];
        // Starts right after the 16 bytes of fixed BYE fields that follow the header, and so
        // covers whatever the hint added.
        for (std::size_t i = peer::kHeaderSize + 16; i < bye.size(); ++i) {
            ASSERT_EQ(bye[i], 0) << "hint bytes are zeros";
        }
    }
}

// The end takes two reads. The first delivers the FILTER_DIE and leaves the BYE pending; the
// second finds the session completed, resets the stream, and answers both itself and the BYE with
// SessionCompleted.
TEST_F(TransmitterStreamTest, ByeAnsweredByDieCompletesTheSession) {
    peer::TestPeer peer(
        {{peer::ReceiveMessage(), peer::Send(peer::Frame(protocol::FILTER_DIE, {}))}});
    Start(peer);
    // The very large number of seconds in the message must not end the wait early or break it: the
    // BYE is still pending after the FILTER_DIE was read.
    auto bye = WriteAsync(AgentBye(1, 100'000'000'000ull));
    const Message die = ReadAsync()->Get("FILTER_DIE");
    EXPECT_EQ(MessageHeader::Type(die), protocol::FILTER_DIE);
    EXPECT_FALSE(bye->Ready()) << "the BYE completes only when the transceiver reads again";
    const Message end = ReadAsync()->Get("read after the reset");
    const auto sessionCompleted = Replicator(errc::ReplicatorErrc::SessionCompleted);
    EXPECT_EQ(static_cast<std::error_code>(end), sessionCompleted);
    EXPECT_EQ(bye->Get("BYE"), sessionCompleted);
    EXPECT_EQ(LinesWith(log, "[TransmitterStream::Read] Sync call completed").size(), 1u);
    EXPECT_EQ(
        LinesWith(log, "[TransmitterStream::FilterDie] Session completed, resetting stream").size(),
        1u);
    EXPECT_TRUE(peer.WaitFor([](const auto& t) { return !t.empty() && t[0].endSeen; }));
    // The reset also cancels the timer started for the BYE, so the BYE is answered with
    // SessionCompleted and not with a time-out.
    EXPECT_EQ(LinesWith(log, "[TransmitterStream::TargetBye] Cancelling timer").size(), 1u);
    // A write after the reset gets the exit code without touching the socket.
    EXPECT_EQ(WriteAndWait(testing::TransactionOf({1})), sessionCompleted);
}

TEST_F(TransmitterStreamTest, ByeWithoutAnswerTimesOutInEveryRole) {
    config->SetByeWaitMs(50);
    for (std::uint8_t role :
         {ReplicatorRole::SourceDaemon, ReplicatorRole::SourceProxy, ReplicatorRole::TargetProxy}) {
        SCOPED_TRACE("role " + std::to_string(role));
        log.Clear();
        // Each role gets a fresh config, so the role set for one pass does not carry over into the
        // next.
        auto local = testing::MakeStreamsConfig(log);
        local->SetByeWaitMs(50);
        if (role == ReplicatorRole::SourceDaemon) {
            local->SourceDaemon(std::make_shared<SourceDaemonConfig>());
        } else if (role == ReplicatorRole::SourceProxy) {
            local->SourceProxy(std::make_shared<SourceProxyConfig>());
        } else {
            local->TargetProxy(std::make_shared<TargetProxyConfig>());
        }
        // Start takes the config from the fixture, so the new one has to be in place before the
        // stream is built.
        config = local;
        peer::TestPeer peer({{peer::ReceiveMessage()}});
        Start(peer);
        // The read is started before the BYE so that a handler is waiting on the connection when
        // the timer fires. The two get different codes: TimedOut for the BYE, SessionCompleted for
        // the read.
        auto pendingRead = ReadAsync();
        auto bye = WriteAsync(AgentBye(1, 1000));
        EXPECT_EQ(bye->Get("BYE"), make_error_code(GenericErrc::TimedOut));
        // The read that was waiting on the connection is answered, not dropped.
        EXPECT_EQ(static_cast<std::error_code>(pendingRead->Get("pending read")),
                  Replicator(errc::ReplicatorErrc::SessionCompleted));
        EXPECT_EQ(LinesWith(log, "Timeout while waiting for operation completion").size(), 1u);
        EXPECT_TRUE(peer.WaitFor([](const auto& t) { return !t.empty() && t[0].endSeen; }));
        stream.reset();
    }
}

// One read has to pass over both heartbeats and deliver the message behind them. The two log lines
// show that the heartbeats were handled and not lost.
TEST_F(TransmitterStreamTest, HeartbeatsNeverReachTheReader) {
    peer::TestPeer peer(
        {{peer::Send(peer::Frame(protocol::HEARTBEAT, {})),
          peer::Send(peer::Frame(protocol::HEARTBEAT, {})),
          peer::Send(peer::Frame(protocol::FILTER_STOP_SENDING, peer::Bytes{0, 0, 0, 0}))}});
    Start(peer);
    const Message message = ReadAsync()->Get("read");
    EXPECT_EQ(MessageHeader::Type(message), protocol::FILTER_STOP_SENDING);
    EXPECT_EQ(LinesWith(log, "[TransmitterStream::Heartbeat]").size(), 2u);
}

// With packets 10 to 12 sent, the confirmation of 500 is lowered to 12 and passed on. Then 11, 12
// and 0 do not go beyond 12, so they are dropped with one log line each, and the second read
// delivers the FILTER_STOP_SENDING.
TEST_F(TransmitterStreamTest, ConfirmationsNeverExceedWhatWasSent) {
    const auto confirm = [](std::uint64_t packet) {
        return peer::Frame(protocol::FILTER_DELIVERY_CONFIRM, peer::Writer().U64(packet).Take());
    };
    peer::TestPeer peer(
        {{peer::ReceiveMessage(), peer::Send(confirm(500)), peer::Send(confirm(11)),
          peer::Send(confirm(12)), peer::Send(confirm(0)),
          peer::Send(peer::Frame(protocol::FILTER_STOP_SENDING, peer::Bytes{0, 0, 0, 0}))}});
    Start(peer);
    ASSERT_EQ(WriteAndWait(testing::TransactionOf({10, 11, 12})), std::error_code());
    const Message first = ReadAsync()->Get("clamped confirmation");
    ASSERT_EQ(MessageHeader::Type(first), protocol::FILTER_DELIVERY_CONFIRM);
    EXPECT_EQ(ReadBody<ProtocolFilterDeliveryConfirm>(first).packetNumber, 12u);
    const Message next = ReadAsync()->Get("the message after the ignored ones");
    EXPECT_EQ(MessageHeader::Type(next), protocol::FILTER_STOP_SENDING);
    EXPECT_EQ(LinesWith(log,
                        "Packet 500 is greater than the highest packet number 12 the next "
                        "node can hold, clamping")
                  .size(),
              1u);
    EXPECT_EQ(LinesWith(log, "does not advance the last confirmed packet number 12").size(), 3u);
}

// The next node may confirm a packet as soon as its bytes were handed to the connection (before
// the write's completion reached the stream), packets it said it held when the connection
// started, and a marker, interval end or restore point by its own number; beyond that the clamp
// still holds.
TEST_F(TransmitterStreamTest, ConfirmationsOfWhatTheNextNodeMayHold) {
    const auto confirm = [](std::uint64_t packet) {
        return peer::Frame(protocol::FILTER_DELIVERY_CONFIRM, peer::Writer().U64(packet).Take());
    };
    const peer::Bytes stop = peer::Frame(protocol::FILTER_STOP_SENDING, peer::Bytes{0, 0, 0, 0});
    struct Case {
        std::string name;
        std::uint64_t resumedAt;               // what the next node held at the start
        std::optional<Message> written;        // one message, its completion held
        std::vector<std::uint64_t> confirmed;  // what the next node sends
        std::vector<std::uint64_t> passed;     // the confirmations the reader gets
    };
    // The highest number the next node may confirm is the larger of its starting point and what
    // was sent to it. With a start of 40 and nothing sent, 40 passes, while 41 is lowered to 40
    // and dropped as no advance. The start does not count as confirmed: 39 still passes with a
    // start of 40, then 42 passes, and 43 is lowered to 42 and dropped.
    const std::vector<Case> cases = {
        {"confirmed before the write completed",
         0,
         testing::TransactionOf({10, 11, 12}),
         {12},
         {12}},
        {"held from an earlier connection", 40, std::nullopt, {40, 41}, {40}},
        {"held, then sent on this connection",
         40,
         testing::TransactionOf({41, 42}),
         {39, 42, 43},
         {39, 42}},
        // Markers, interval ends and restore points are entries of their own at the next node.
        {"a marker numbered as its own packet", 12, testing::MarkerOf(13, 1), {13, 14}, {13}},
        {"an interval end", 12, testing::IntervalEndOf(15, 1), {15, 16}, {15}},
        {"a restore point", 12, testing::RestorePointOf(17), {17, 18}, {17}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        // The cases share one config, so each sets its own starting point before the stream is
        // built. If 40 were left over for the marker case, its 14 would pass unclamped.
        config->ReplicatorState()->FilterStartSendingPassed(StateSide::In, c.resumedAt);
        peer::Script script;
        if (c.written) {
            // Makes the peer confirm only after the message has arrived. Without a written message
            // this step would wait for nothing and the confirmations would not be sent.
            script.push_back(peer::ReceiveMessage());
        }
        for (std::uint64_t packet : c.confirmed) {
            script.push_back(peer::Send(confirm(packet)));
        }
        script.push_back(peer::Send(stop));
        peer::TestPeer peer({script});
        Start(peer);
        std::shared_ptr<Eventually<std::error_code>> write;
        if (c.written) {
            // The completion stays held through the reads below, so the stream must already count
            // the packets when it hands the bytes over.
            held->Hold(true);
            write = WriteAsync(*c.written);
            ASSERT_TRUE(WaitUntil([&] { return held->Held() == 1; })) << "the write never ended";
        }
        std::vector<std::uint64_t> passed;
        // Collects confirmations until another type arrives. The FILTER_STOP_SENDING at the end of
        // the script marks that point, since dropped confirmations give the reader nothing to
        // count.
        for (;;) {
            const Message message = ReadAsync()->Get("read");
            if (MessageHeader::Type(message) != protocol::FILTER_DELIVERY_CONFIRM) {
                EXPECT_EQ(MessageHeader::Type(message), protocol::FILTER_STOP_SENDING);
                break;
            }
            passed.push_back(ReadBody<ProtocolFilterDeliveryConfirm>(message).packetNumber);
        }
        EXPECT_EQ(passed, c.passed);
        // Released only after the reads, and before the wait on the write, which could not finish
        // while its completion is held.
        held->Release();
        if (write) {
            EXPECT_EQ(write->Get("held write"), std::error_code());
        }
        stream.reset();
        held.reset();
    }
}

TEST_F(TransmitterStreamTest, UnreadableBodiesResetTheStream) {
    // A confirmation of 4 bytes from the next node, and a marker of 3 bytes from this side.
    {
        peer::TestPeer peer({{peer::Send(
            peer::Frame(protocol::FILTER_DELIVERY_CONFIRM, peer::Bytes{1, 2, 3, 4}))}});
        Start(peer);
        const Message answer = ReadAsync()->Get("read of a short confirmation");
        EXPECT_EQ(static_cast<std::error_code>(answer),
                  make_error_code(GenericErrc::ProtocolError));
        EXPECT_TRUE(peer.WaitFor([](const auto& t) { return !t.empty() && t[0].endSeen; }));
        // The read reports ProtocolError, but the exit code left for later writes is Interrupted,
        // so the two checks differ on purpose.
        EXPECT_EQ(WriteAndWait(testing::TransactionOf({1})),
                  make_error_code(GenericErrc::Interrupted));
    }
    // A marker too short for its record, and a message without a header (the converter cannot
    // place it): each write fails and ends the session, nothing is sent.
    for (const Message& unreadable :
         {MessageOf(protocol::TARGET_SET_MARKER, {1, 2, 3}), Message()}) {
        SCOPED_TRACE(MessageHeader::Type(unreadable));
        peer::TestPeer peer({peer::Script{}});
        Start(peer);
        EXPECT_EQ(WriteAndWait(unreadable), make_error_code(GenericErrc::ProtocolError));
        EXPECT_TRUE(peer.WaitFor([](const auto& t) { return !t.empty() && t[0].endSeen; }));
        EXPECT_TRUE(Decode(peer.Transcript()[0].trailing).empty());
    }
}

// A refused message is either dropped or fatal, depending on its type. HEARTBEAT and
// SPEED_NOTIFICATION report success though nothing is sent, while a transaction or marker fails
// with the converter's code and ends the session, as losing it would leave a gap in the data.
TEST_F(TransmitterStreamTest, MessagesTheNextVersionCannotCarry) {
    struct Case {
        Message message;
        std::error_code result;
        bool reset;
    };
    const std::vector<Case> cases = {
        {MessageOf(protocol::HEARTBEAT, {}), {}, false},
        {MessageOf(protocol::SPEED_NOTIFICATION, std::vector<std::uint8_t>(16)), {}, false},
        {testing::TransactionOf({7}), make_error_code(GenericErrc::NoProtocolOption), true},
        {testing::MarkerOf(7, 1), make_error_code(GenericErrc::NoProtocolOption), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(MessageHeader::Type(c.message));
        peer::TestPeer peer({peer::Script{}});
        Start(peer, std::make_shared<RefusingConverter>());
        EXPECT_EQ(WriteAndWait(c.message), c.result);
        if (c.reset) {
            EXPECT_TRUE(peer.WaitFor([](const auto& t) { return !t.empty() && t[0].endSeen; }));
        }
        // The wire must be empty for the dropped messages too, since their success result alone
        // does not tell whether they were sent.
        EXPECT_TRUE(EndAndDecode(peer).empty());
    }
    // The real converter towards version 12 refuses HEARTBEAT: dropped, the stream goes on.
    peer::TestPeer peer({peer::Script{}});
    Start(peer, MessageConverter::ForVersion(PROTOCOL_VERSION_V12));
    EXPECT_EQ(WriteAndWait(MessageOf(protocol::HEARTBEAT, {})), std::error_code());
    // This write shows that the refused HEARTBEAT left the stream usable. The transaction is the
    // single message the peer receives.
    EXPECT_EQ(WriteAndWait(testing::TransactionOf({3})), std::error_code());
    const auto wire = EndAndDecode(peer);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].type, protocol::TARGET_TAKE_TRANSACTION);
}

// A locked stream has room for one delayed write. The second replaces the first, which is answered
// with OperationCanceled at once, and the second waits for the reset.
TEST_F(TransmitterStreamTest, WritesWhileLockedWaitForTheEnd) {
    peer::TestPeer peer({{peer::ReceiveMessage(), peer::Close()}});
    Start(peer);
    auto bye = WriteAsync(AgentBye(1, 1000));
    ASSERT_TRUE(WaitUntil([&] { return !LinesWith(log, "Locking stream").empty(); }));
    auto first = WriteAsync(testing::TransactionOf({1}));
    auto second = WriteAsync(testing::TransactionOf({2}));
    EXPECT_EQ(first->Get("replaced delayed write"),
              make_error_code(GenericErrc::OperationCanceled));
    EXPECT_FALSE(second->Ready());
    // The peer closes without a DIE: the pending read fails, the stream resets.
    const Message failure = ReadAsync()->Get("read");
    EXPECT_TRUE(static_cast<std::error_code>(failure));
    EXPECT_TRUE(second->Get("delayed write"));
    EXPECT_TRUE(bye->Get("BYE"));
    // One line, not two: the replaced write was already answered and must not be executed again at
    // the reset.
    EXPECT_EQ(LinesWith(log, "Executing delayed write request").size(), 1u);
}

}  // namespace
}  // namespace vyr
