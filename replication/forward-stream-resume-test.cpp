#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "replication/forward-stream-test-support.h"
#include "replication/forward-stream.h"

namespace vyr {
namespace {

using testing::ForwardStreamFixture;
using testing::LogLines;
using testing::StartSendingOf;
using testing::TransactionOf;

constexpr std::uint16_t kV12 = PROTOCOL_VERSION_V12;
constexpr std::uint16_t kV13 = PROTOCOL_VERSION_CURRENT;

class ForwardStreamResumeTest : public ForwardStreamFixture {
public:
    // Writes one-packet transactions and lets the sender take (and release) the first `sent`.
    void QueueAndSend(std::vector<std::uint64_t> packets, std::size_t sent) {
        for (std::uint64_t p : packets) {
            ASSERT_FALSE(WriteNow(TransactionOf({p})));
        }
        for (std::size_t i = 0; i < sent; ++i) {
            auto one = std::make_shared<std::optional<Message>>();
            stream->Read(IMessageStream::ReadHandler([one](Message m) { *one = std::move(m); }));
            Drain();
            ASSERT_TRUE(one->has_value());
        }
    }
    // Packets 10 to 12 given, none sent; the next node announces 5: drop mode at 5, and the write
    // that finds it is answered with the loss and discarded.
    void AfterDropAtFive() {
        QueueAndSend({10, 11, 12}, 0);
        EXPECT_EQ(StartSending(StartSendingOf(5, 0)).code, std::errc::protocol_error);
        EXPECT_EQ(WriteNow(TransactionOf({6})),
                  errc::make_error_code(errc::ReplicatorErrc::DataLossDetected));
    }
};

// Each way of giving the queue up: the code the handler gets, the numbers the new state shows, the
// log line, whether the queue is in drop mode (the next write is answered with "replicator" 13 and
// discarded, the one after it is taken), and what stays of the queue.
TEST_F(ForwardStreamResumeTest, DropModeTable) {
    struct Case {
        std::string name;
        std::function<void(ForwardStreamResumeTest&)> setup;
        // Returns the code and, for resumes, the state handed back.
        std::function<ForwardStreamFixture::Answer(ForwardStreamResumeTest&)> act;
        std::errc code;
        int level;
        std::string line;
        std::uint64_t lastIncoming;
        std::uint64_t lastConfirmed;
        bool dropMode;
        std::uint64_t queueSize;
        int discards;  // of the microsnapshot under construction
    };
    const auto startSending = [](std::uint64_t p, std::uint32_t n = 0,
                                 std::vector<RouteEntry> route = {}) {
        return
            [=](ForwardStreamResumeTest& t) { return t.StartSending(StartSendingOf(p, n, route)); };
    };
    const std::vector<RouteEntry> oldTwo = {{kV12, 1, 1}, {kV12, 2, 2}};
    const std::vector<RouteEntry> oldThree = {{kV12, 1, 1}, {kV12, 2, 2}, {kV12, 4, 3}};
    const Case cases[] = {
        {"route changed with an older version on it",
         [&](ForwardStreamResumeTest& t) {
             EXPECT_EQ(t.StartSending(StartSendingOf(0, 0, oldTwo)).code, std::errc::no_message);
             t.QueueAndSend({1, 2, 3, 4, 5}, 0);
         },
         startSending(5, 0, oldThree), std::errc::protocol_error, kLogWarning,
         "Route change detected, entering drop mode", 5, 5, true, 0, 1},
        {"packet below the last confirmed one",
         [](ForwardStreamResumeTest& t) { t.stream->DeliveryConfirm(1000); }, startSending(990),
         std::errc::protocol_error, kLogWarning,
         "Packet number 990 is less than last confirmed packet number in queue 1000, entering "
         "drop mode",
         990, 990, true, 0, 1},
        {"packet inside the microsnapshot under construction (first)",
         [](ForwardStreamResumeTest& t) {
             t.builder->range = {2000, 2050};
         },
         startSending(2000), std::errc::protocol_error, kLogWarning,
         "Packet 2000 is inside microsnapshot packet range { 2000, 2050 }, entering drop mode",
         2000, 2000, true, 0, 1},
        {"packet inside the microsnapshot under construction (last)",
         [](ForwardStreamResumeTest& t) {
             t.builder->range = {2000, 2050};
         },
         startSending(2050), std::errc::protocol_error, kLogWarning,
         "Packet 2050 is inside microsnapshot", 2050, 2050, true, 0, 1},
        {"a sent packet missing between the confirmed one and the queue",
         [](ForwardStreamResumeTest& t) {
             t.QueueAndSend({10, 11, 12}, 2);
         },
         startSending(10), std::errc::protocol_error, kLogWarning,
         "Too big packet number difference, entering drop mode. Message type: '4'", 10, 10, true, 0,
         1},
        {"everything sent, the last packet not confirmed",
         [](ForwardStreamResumeTest& t) {
             t.QueueAndSend({10, 11}, 2);
         },
         startSending(10), std::errc::protocol_error, kLogWarning,
         "Too big packet number difference", 10, 10, true, 0, 1},
        {"partly transferred entry that cannot be resumed",
         [](ForwardStreamResumeTest& t) {
             EXPECT_FALSE(t.WriteNow(testing::MicrosnapshotOf(11, 20, 1, 0x80)));
             EXPECT_FALSE(t.WriteNow(testing::MicrosnapshotOf(11, 20, 0, 0)));
             t.QueueAndSend({21}, 0);
         },
         startSending(20, 2), std::errc::protocol_error, kLogWarning,
         "Failed to retransmit 2 not transferred element(s) of message with packet number 20, "
         "entering drop mode",
         20, 20, true, 0, 1},
        {"the same resume again after the next node's protocol error",
         [](ForwardStreamResumeTest& t) {
             t.config->lastNodeError = std::make_error_code(std::errc::protocol_error);
             t.QueueAndSend({10, 11, 12}, 1);
             EXPECT_FALSE(t.StartSending(StartSendingOf(10, 0)).code);
         },
         startSending(10), std::errc::protocol_error, kLogWarning,
         "Restart retry count: 1, entering drop mode. Message type: '4'", 10, 10, true, 0, 1},
        {"the first message to resend is damaged",
         [](ForwardStreamResumeTest& t) {
             Message damaged = TransactionOf({11});
             damaged.GetViews()[1].Data()[20] ^= 0xFF;
             t.QueueAndSend({10}, 1);
             EXPECT_FALSE(t.WriteNow(damaged));
         },
         startSending(10), std::errc::protocol_error, kLogWarning,
         "Checksum mismatch, entering drop mode. Message type: '4'", 10, 10, true, 0, 1},
        {"a marker finds the newest microsnapshot incomplete",
         [](ForwardStreamResumeTest& t) {
             t.stream->DeliveryConfirm(850);
             t.QueueAndSend({851}, 0);
             t.validator->incomplete = true;
         },
         [](ForwardStreamResumeTest& t) {
             return ForwardStreamFixture::Answer{t.WriteNow(testing::MarkerOf(900, 1)), nullptr};
         },
         std::errc::protocol_error, kLogInfo, "[ForwardStream::AddToQueue] Entering drop mode.",
         850, 850, true, 0, 1},
        {"the microsnapshot a restore point closes is refused",
         [](ForwardStreamResumeTest& t) {
             t.stream->DeliveryConfirm(700);
             t.builder->script = {{testing::MicrosnapshotOf(701, 710, 0, 0x80)}};
             t.validator->verdict = std::make_error_code(std::errc::protocol_error);
         },
         [](ForwardStreamResumeTest& t) {
             return ForwardStreamFixture::Answer{t.WriteNow(testing::RestorePointOf(711)), nullptr};
         },
         std::errc::protocol_error, kLogWarning,
         "[ForwardStream::AddToQueue] Failed to add microsnapshot", 700, 700, true, 0, 1},
        // Outcomes that are not drop mode.
        {"first resume of an empty stream", [](ForwardStreamResumeTest&) {}, startSending(0),
         std::errc::no_message, kLogInfo,
         "Queue is empty, updating last incoming packet number to 0", 0, 0, false, 0, 1},
        {"the next node holds everything that was sent",
         [](ForwardStreamResumeTest& t) {
             t.QueueAndSend({10, 11}, 2);
         },
         startSending(11), std::errc::no_message, kLogInfo,
         "Queue is empty, updating last incoming packet number to 11", 11, 11, false, 0, 1},
        {"the next node claims packets the stream never had",
         [](ForwardStreamResumeTest& t) {
             t.QueueAndSend({1, 2, 3}, 1);
         },
         startSending(50), std::errc::protocol_error, kLogWarning,
         "Packet 50 is greater than the highest packet number 3 this stream was given", 3, 0, false,
         2, 0},
        // After drop mode at 5, numbers 6 to 12 name packets given before it and, once the source
        // sends again, other packets given after it. A node announcing one of them that it has not
        // confirmed since may hold the older packet: drop mode again from there, never a resume
        // or a confirmation that would leave the older data in place.
        {"after drop mode at a stale number, a packet the stream was given before it",
         [](ForwardStreamResumeTest& t) {
             t.QueueAndSend({10, 11, 12}, 0);
             EXPECT_EQ(t.StartSending(StartSendingOf(5, 0)).code, std::errc::protocol_error);
         },
         startSending(11), std::errc::protocol_error, kLogWarning,
         "Packet 11 was given before drop mode (up to 12) and again after it, and is not "
         "confirmed since (last confirmed 5): the next node may hold the older one, entering drop "
         "mode",
         11, 5, true, 0, 1},
        {"after drop mode, new packets queued up to an older number the next node announces",
         [](ForwardStreamResumeTest& t) {
             t.AfterDropAtFive();
             t.QueueAndSend({6, 7, 8, 9, 10, 11, 12}, 0);
         },
         startSending(11), std::errc::protocol_error, kLogWarning,
         "Packet 11 was given before drop mode (up to 12)", 11, 5, true, 0, 1},
        {"after drop mode, new packets sent beyond an older number the next node announces",
         [](ForwardStreamResumeTest& t) {
             t.AfterDropAtFive();
             t.QueueAndSend({6, 7, 8, 9, 10, 11, 12}, 3);
         },
         startSending(8), std::errc::protocol_error, kLogWarning,
         "Packet 8 was given before drop mode (up to 12)", 8, 5, true, 0, 1},
        {"after drop mode, a packet the next node confirmed since resumes",
         [](ForwardStreamResumeTest& t) {
             t.AfterDropAtFive();
             t.QueueAndSend({6, 7, 8, 9, 10, 11, 12}, 3);
             t.stream->DeliveryConfirm(8);
         },
         startSending(8), std::errc{}, kLogInfo,
         "Restarting, not transferred elements: 0. Message type: '4'", 12, 8, false, 4, 0},
        {"after drop mode, a packet above everything given before it resumes",
         [](ForwardStreamResumeTest& t) {
             t.AfterDropAtFive();
             t.QueueAndSend({6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 8);
         },
         startSending(13), std::errc{}, kLogInfo, "Restarting, not transferred elements: 0", 15, 5,
         false, 2, 0},
        {"the next node claims more than the microsnapshot under construction",
         [](ForwardStreamResumeTest& t) {
             t.builder->range = {2000, 2050};
         },
         startSending(2051), std::errc::protocol_error, kLogWarning,
         "Packet 2051 is greater than the highest packet number 2050", 0, 0, false, 0, 0},
        {"resume just after the confirmed packet",
         [](ForwardStreamResumeTest& t) {
             t.QueueAndSend({10, 11, 12}, 1);
         },
         startSending(10), std::errc{}, kLogInfo,
         "Restarting, not transferred elements: 0. Message type: '4'", 12, 0, false, 2, 0},
        {"the same resume again after another answer of the next node",
         [](ForwardStreamResumeTest& t) {
             t.config->lastNodeError = std::make_error_code(std::errc::timed_out);
             t.QueueAndSend({10, 11, 12}, 1);
             EXPECT_FALSE(t.StartSending(StartSendingOf(10, 0)).code);
         },
         startSending(10), std::errc{}, kLogInfo, "Restarting, not transferred elements: 0", 12, 0,
         false, 2, 0},
        {"routes of the current version only never change",
         [&](ForwardStreamResumeTest& t) {
             EXPECT_EQ(t.StartSending(StartSendingOf(0, 0, {{kV13, 1, 1}, {kV13, 2, 2}})).code,
                       std::errc::no_message);
             t.QueueAndSend({1, 2}, 1);
         },
         startSending(1, 0, {{kV13, 1, 1}, {kV13, 2, 2}, {kV13, 4, 3}}), std::errc{}, kLogInfo,
         "Restarting", 2, 0, false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        c.setup(*this);
        testing::ClearLog();
        const auto discards = [this] {
            const auto calls = builder->Calls();
            return static_cast<int>(std::count(calls.begin(), calls.end(), std::string("Discard")));
        };
        const int discardsBefore = discards();
        const auto answer = c.act(*this);
        EXPECT_EQ(answer.code,
                  c.code == std::errc{} ? std::error_code() : std::make_error_code(c.code))
            << answer.code.message();
        EXPECT_EQ(LogLines(c.level, c.line).size(), 1u) << c.line;
        EXPECT_EQ(queue->LastIncomingPacketNumber(), c.lastIncoming);
        EXPECT_EQ(queue->LastConfirmedPacketNumber(), c.lastConfirmed);
        EXPECT_EQ(queue->Size(), c.queueSize);
        if (answer.state) {
            EXPECT_EQ(answer.state->lastIncomingPacketNumber, c.lastIncoming);
            EXPECT_EQ(answer.state->lastConfirmedPacketNumber, c.lastConfirmed);
            EXPECT_EQ(
                ReadBody<ProtocolFilterStartSending>(answer.state->startSending).lastPacketNumber,
                c.lastIncoming);
            // The source is told of a confirmation only when everything that came in is held.
            const std::uint64_t confirmed =
                c.lastIncoming != 0 && c.lastIncoming == c.lastConfirmed ? c.lastConfirmed : 0;
            EXPECT_EQ(
                ReadBody<ProtocolFilterDeliveryConfirm>(answer.state->deliveryConfirm).packetNumber,
                confirmed);
        }
        EXPECT_EQ(discards() - discardsBefore, c.discards);
        testing::ClearLog();
        if (c.dropMode) {
            EXPECT_EQ(WriteNow(TransactionOf({5000})),
                      errc::make_error_code(errc::ReplicatorErrc::DataLossDetected));
            EXPECT_EQ(LogLines(kLogInfo, "[ForwardStream::Write] Exiting drop mode").size(), 1u);
            EXPECT_EQ(queue->Size(), c.queueSize) << "the write after drop mode was queued";
        }
        EXPECT_FALSE(WriteNow(TransactionOf({5001})));
        EXPECT_EQ(queue->Size(), c.queueSize + 1);
    }
}

// A transaction numbered below the last packet of the microsnapshot under construction (writes of
// the older numbering that crossed a drop-mode reset sit in the builder): the builder's content and
// the write are dropped, the queue is reset in drop mode at its last confirmed packet, and this
// write is answered with the loss. Equal or higher numbers go to the builder as before.
TEST_F(ForwardStreamResumeTest, ATransactionBelowTheMicrosnapshotUnderConstructionEntersDropMode) {
    constexpr std::uint16_t kDiskBlock = protocol::TARGET_DISK_BLOCK;
    struct Case {
        std::string name;
        std::uint64_t packet;
        bool refused;
        std::uint16_t type = protocol::TARGET_TAKE_TRANSACTION;
    };
    const Case cases[] = {
        {"below the microsnapshot", 5, true},
        {"inside it", 2010, true},
        {"the last packet again (one write in several messages)", 2050, false},
        {"after it", 2051, false},
        // Disk blocks go to the builder as transactions do.
        {"a disk block below the microsnapshot", 5, true, kDiskBlock},
        {"a disk block after it", 2051, false, kDiskBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        config->features = IForwardStreamConfig::kCreateMicrosnapshots;
        stream->DeliveryConfirm(1990);
        Drain();
        builder->range = {2000, 2050};
        testing::ClearLog();
        const std::error_code code = WriteNow(TransactionOf({c.packet}, c.type));
        const auto calls = builder->Calls();
        const auto discards = std::count(calls.begin(), calls.end(), std::string("Discard"));
        const auto lines =
            LogLines(kLogWarning, "[ForwardStream::Write] Packet " + std::to_string(c.packet) +
                                      " is below the microsnapshot under "
                                      "construction { 2000, 2050 }, entering drop "
                                      "mode");
        if (!c.refused) {
            EXPECT_FALSE(code) << code.message();
            EXPECT_EQ(discards, 0);
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_EQ(code, errc::make_error_code(errc::ReplicatorErrc::DataLossDetected));
        EXPECT_EQ(lines.size(), 1u);
        EXPECT_EQ(discards, 1);
        EXPECT_EQ(queue->LastIncomingPacketNumber(), 1990u);
        EXPECT_EQ(queue->LastConfirmedPacketNumber(), 1990u);
        // This write told the source: the next one, numbered on from the confirmation, is taken.
        builder->range = {0, 0};
        EXPECT_FALSE(WriteNow(TransactionOf({1991})));
    }
}

// The other drop mode of the write side: a transaction below the microsnapshot under construction,
// with packets 1 to 12 sent and 5 confirmed. Confirmations of 6 to 12 on that connection may be of
// the packets given before the reset, as after a refused marker.
TEST_F(ForwardStreamResumeTest, ATransactionBelowTheMicrosnapshotMakesOldConfirmationsRefused) {
    QueueAndSend({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12);
    stream->DeliveryConfirm(5);
    Drain();
    config->features = IForwardStreamConfig::kCreateMicrosnapshots;
    builder->range = {2000, 2050};
    EXPECT_EQ(WriteNow(TransactionOf({6})),
              errc::make_error_code(errc::ReplicatorErrc::DataLossDetected));
    config->features = 0;
    builder->range = {0, 0};
    QueueAndSend({6, 7, 8, 9, 10, 11, 12, 13}, 8);
    EXPECT_FALSE(stream->DeliveryConfirm(8));
    EXPECT_FALSE(stream->DeliveryConfirm(12));
    EXPECT_TRUE(stream->DeliveryConfirm(13));
    Drain();
    EXPECT_EQ(queue->LastConfirmedPacketNumber(), 13u);
}

// Packets 1 to 12 sent, 5 confirmed, then a marker finds the newest microsnapshot incomplete: drop
// mode at 5 while the connection stays, and the source counts again from 6. A confirmation of 8
// that the node sends afterwards on that connection is of the 8 given before the reset, which the
// new 8 is not: it raises nothing, and a node announcing 8 on its next connection is not resumed
// after 8 (that would skip the new 6, 7 and 8). Once the node has announced where it stands on a
// new connection, its confirmations count again.
TEST_F(ForwardStreamResumeTest, AConfirmationOfAPacketGivenBeforeDropModeIsNoneOfTheNewOne) {
    const auto loss = errc::make_error_code(errc::ReplicatorErrc::DataLossDetected);
    const auto dropWhileConnected = [&] {
        QueueAndSend({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12);
        stream->DeliveryConfirm(5);
        Drain();
        validator->incomplete = true;
        EXPECT_EQ(WriteNow(testing::MarkerOf(12, 1)), std::errc::protocol_error);
        validator->incomplete = false;
        EXPECT_EQ(WriteNow(TransactionOf({6})), loss);
    };
    // Numbers above everything given before the reset name new packets only.
    dropWhileConnected();
    QueueAndSend({6, 7, 8, 9, 10, 11, 12, 13}, 8);
    EXPECT_TRUE(stream->DeliveryConfirm(13));
    Drain();
    EXPECT_EQ(queue->LastConfirmedPacketNumber(), 13u);

    Make();
    dropWhileConnected();
    QueueAndSend({6, 7, 8, 9, 10}, 0);
    testing::ClearLog();
    // Not taken, so the backward stream keeps it from the source too; the bounds of the range.
    EXPECT_FALSE(stream->DeliveryConfirm(8));
    EXPECT_FALSE(stream->DeliveryConfirm(12));
    EXPECT_TRUE(stream->DeliveryConfirm(5));
    Drain();
    EXPECT_EQ(queue->LastConfirmedPacketNumber(), 5u);
    EXPECT_EQ(LogLines(kLogWarning,
                       "[ForwardStream::DeliveryConfirm] Packet 8 may be the one "
                       "given before drop mode at 5 (numbers up to 12 were), "
                       "ignoring the confirmation")
                  .size(),
              1u);
    const auto announced = StartSending(StartSendingOf(8, 0));
    EXPECT_EQ(announced.code, std::errc::protocol_error) << "resumed after the old 8";
    ASSERT_TRUE(announced.state);
    EXPECT_EQ(announced.state->lastConfirmedPacketNumber, 5u);
    EXPECT_EQ(
        ReadBody<ProtocolFilterDeliveryConfirm>(announced.state->deliveryConfirm).packetNumber, 0u);
    // The drop mode that announcement caused is told to the next write; the source counts from 8.
    EXPECT_EQ(WriteNow(TransactionOf({9})), loss);
    QueueAndSend({9, 10, 11, 12, 13}, 2);
    EXPECT_TRUE(stream->DeliveryConfirm(10));
    Drain();
    EXPECT_EQ(queue->LastConfirmedPacketNumber(), 10u) << "a confirmation on the new connection";
}

// A confirmation checked on the caller's thread before the write side's reset has run on the strand,
// but recorded after it: the record is checked again on the strand, so the old 8 raises nothing and
// the node announcing 8 on its next connection is not resumed after it.
TEST_F(ForwardStreamResumeTest, AConfirmationOvertakenByTheResetOnTheStrandRaisesNothing) {
    QueueAndSend({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12);
    stream->DeliveryConfirm(5);
    Drain();
    validator->incomplete = true;
    auto answered = std::make_shared<std::optional<std::error_code>>();
    stream->Write(testing::MarkerOf(12, 1),
                  IMessageStream::WriteHandler([answered](std::error_code c) { *answered = c; }));
    // The reset is posted, not run: nothing on this thread can tell yet.
    EXPECT_TRUE(stream->DeliveryConfirm(8));
    Drain();
    validator->incomplete = false;
    ASSERT_TRUE(answered->has_value());
    EXPECT_EQ(**answered, std::errc::protocol_error);
    EXPECT_EQ(queue->LastConfirmedPacketNumber(), 5u);
    EXPECT_EQ(WriteNow(TransactionOf({6})),
              errc::make_error_code(errc::ReplicatorErrc::DataLossDetected));
    QueueAndSend({6, 7, 8}, 0);
    EXPECT_EQ(StartSending(StartSendingOf(8, 0)).code, std::errc::protocol_error)
        << "resumed after the old 8";
}

// A node announcing a number that names two packets (one given before a drop-mode reset, one after
// it) holds the older one, perhaps: drop mode again from that number, but the packets after the
// last confirmation are not confirmed by it. The source hears no confirmation and sends them again;
// the same holds when the route changed too, and when the node claims more than was ever given.
TEST_F(ForwardStreamResumeTest, DropModeAtAnAmbiguousNumberConfirmsNoPacketTheNodeLacks) {
    struct Case {
        std::string name;
        std::uint64_t announced;
        std::vector<RouteEntry> route;
        std::uint64_t lastIncoming;
    };
    const std::vector<RouteEntry> oldTwo = {{kV12, 1, 1}, {kV12, 2, 2}};
    const std::vector<RouteEntry> oldThree = {{kV12, 1, 1}, {kV12, 2, 2}, {kV12, 4, 3}};
    const Case cases[] = {
        {"the highest number given before and after the reset", 12, oldTwo, 12},
        {"the same with a route change", 11, oldThree, 11},
        {"more than was ever given, with a route change", 40, oldThree, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        EXPECT_EQ(StartSending(StartSendingOf(0, 0, oldTwo)).code, std::errc::no_message);
        QueueAndSend({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12);
        stream->DeliveryConfirm(3);
        Drain();
        // The node comes back announcing 2: drop mode at 2, the source counts again from 3.
        EXPECT_EQ(StartSending(StartSendingOf(2, 0, oldTwo)).code, std::errc::protocol_error);
        EXPECT_EQ(WriteNow(TransactionOf({3})),
                  errc::make_error_code(errc::ReplicatorErrc::DataLossDetected));
        QueueAndSend({3, 4, 5, 6, 7}, 5);
        stream->DeliveryConfirm(4);
        Drain();
        const auto answer = StartSending(StartSendingOf(c.announced, 0, c.route));
        EXPECT_EQ(answer.code, std::errc::protocol_error);
        ASSERT_TRUE(answer.state);
        EXPECT_EQ(answer.state->lastIncomingPacketNumber, c.lastIncoming);
        EXPECT_EQ(answer.state->lastConfirmedPacketNumber, 4u);
        EXPECT_EQ(
            ReadBody<ProtocolFilterDeliveryConfirm>(answer.state->deliveryConfirm).packetNumber, 0u)
            << "the source is told that the node holds what it lacks";
        EXPECT_EQ(queue->LastConfirmedPacketNumber(), 4u);
        // The node comes back announcing the same number before the source sent anything new:
        // still no confirmation of it (the queue is empty, which would otherwise confirm it).
        const auto again = StartSending(StartSendingOf(c.announced, 0, c.route));
        EXPECT_EQ(again.code, std::errc::protocol_error);
        ASSERT_TRUE(again.state);
        EXPECT_EQ(again.state->lastConfirmedPacketNumber, 4u);
        EXPECT_EQ(
            ReadBody<ProtocolFilterDeliveryConfirm>(again.state->deliveryConfirm).packetNumber, 0u);
        // New packets after it that the node confirms on this connection count again.
        const std::uint64_t next = c.announced + 1;
        EXPECT_EQ(WriteNow(TransactionOf({next})),
                  errc::make_error_code(errc::ReplicatorErrc::DataLossDetected));
        QueueAndSend({next, next + 1}, 2);
        EXPECT_TRUE(stream->DeliveryConfirm(next + 1));
        Drain();
        EXPECT_EQ(queue->LastConfirmedPacketNumber(), next + 1);
    }
}

TEST_F(ForwardStreamResumeTest, ResumeSendsFromThePositionAndKeepsTheRoute) {
    const std::vector<RouteEntry> route = {{kV13, 1, 7}, {kV13, 2, 8}};
    QueueAndSend({10, 11, 12}, 3);
    // The next node holds 11, but 12 was sent and released: it cannot be resent.
    EXPECT_EQ(StartSending(StartSendingOf(11, 0, route)).code, std::errc::protocol_error);
    Make();
    config->roles = IForwardStreamConfig::kSourceDaemon;
    QueueAndSend({10, 11, 12}, 1);
    const auto answer = StartSending(StartSendingOf(10, 0, route));
    ASSERT_FALSE(answer.code);
    // The next hop speaks the current version: microsnapshot creation is switched on.
    EXPECT_EQ(config->featureStores, 1);
    EXPECT_EQ(config->features, IForwardStreamConfig::kCreateMicrosnapshots);
    std::vector<RouteEntry> echoed;
    const auto body = ReadBody<ProtocolFilterStartSending>(answer.state->startSending);
    for (std::uint32_t i = 0; i < body.routeCount; ++i) {
        echoed.push_back(body.Entry(i));
    }
    EXPECT_EQ(echoed, route);
    const auto read = ReadAvailable();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(testing::FirstU64(read[0]), 11u);
    EXPECT_EQ(testing::FirstU64(read[1]), 12u);
}

// The next node got only the first part of an incomplete microsnapshot whose two parts were both
// taken: the resume moves the cursor back to the second part, and the reader parked at the entry's
// held end gets it without waiting for another write.
TEST_F(ForwardStreamResumeTest, AResumeServesAParkedReader) {
    EXPECT_FALSE(WriteNow(testing::MicrosnapshotOf(1, 9, 2, 0x80)));
    EXPECT_FALSE(WriteNow(testing::MicrosnapshotOf(1, 9, 1, 0)));
    EXPECT_EQ(ReadAvailable().size(), 2u);
    ASSERT_EQ(parked.size(), 1u);
    const auto answer = StartSending(StartSendingOf(9, 2));
    ASSERT_FALSE(answer.code) << answer.code.message();
    ASSERT_TRUE(parked[0]->has_value()) << "the parked reader waits for the next write";
    EXPECT_EQ(MessageHeader::Type(**parked[0]), protocol::TARGET_TAKE_MICROSNAPSHOT);
    EXPECT_EQ(ReadBody<ProtocolTargetTakeMicrosnapshot>(**parked[0]).reversedIndex, 1u);
}

TEST_F(ForwardStreamResumeTest, GetStreamStateLeavesDropMode) {
    QueueAndSend({10, 11, 12}, 2);
    EXPECT_EQ(StartSending(StartSendingOf(10, 0)).code, std::errc::protocol_error);
    stream->GetStreamState(
        IConfirmations::StateHandler([](std::error_code, std::shared_ptr<ForwardStreamState>) {}));
    Drain();
    EXPECT_EQ(LogLines(kLogInfo, "[ForwardStream::GetStreamState] Exiting drop mode").size(), 1u);
    EXPECT_FALSE(WriteNow(TransactionOf({11})));
}

TEST_F(ForwardStreamResumeTest, ShortStartSendingThrowsBeforeAnythingChanges) {
    config->roles = IForwardStreamConfig::kSourceDaemon;
    QueueAndSend({10}, 0);
    const Message shortOne = testing::MessageOf(protocol::FILTER_START_SENDING, {1, 2, 3});
    EXPECT_THROW(stream->FilterStartSending(shortOne, IConfirmations::StateHandler()),
                 std::exception);
    Drain();
    EXPECT_EQ(queue->Size(), 1u);
    EXPECT_EQ(config->featureStores, 0);
}

}  // namespace
}  // namespace vyr
