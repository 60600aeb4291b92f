#include "replication/backward-stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "common/logging/log-singleton.h"
#include "replication/forward-stream-test-support.h"
#include "replication/stream-test-support.h"
#include "transport/message-builders.h"

namespace vyr {
namespace {

using testing::Eventually;
using testing::FakeConfirmations;
using testing::LinesWith;
using testing::MessageOf;
using testing::VersionConfig;
using testing::WaitUntil;

Message Confirm(std::uint64_t packet) {
    return BuildFilterDeliveryConfirm(packet);
}

Message StartSending(std::uint64_t packet) {
    return BuildFilterStartSending(*GetDefaultBuffers(), {packet, 0, {}});
}

std::uint64_t ConfirmedIn(const Message& message) {
    return ReadBody<ProtocolFilterDeliveryConfirm>(message).packetNumber;
}

class BackwardStreamTest : public testing::ServiceFixture {
protected:
    BackwardStreamTest() {
        confirmations->state->startSending = StartSending(700);
        confirmations->state->deliveryConfirm = Confirm(0);
        confirmations->state->lastIncomingPacketNumber = 700;
        confirmations->state->lastConfirmedPacketNumber = 650;
    }

    std::shared_ptr<Eventually<std::error_code>> WriteAsync(Message message) {
        return testing::WriteAsync(*stream, std::move(message));
    }
    std::error_code WriteAndWait(Message message) {
        return WriteAsync(std::move(message))->Get("write");
    }
    std::shared_ptr<Eventually<Message>> ReadAsync() { return testing::ReadAsync(*stream); }
    // Waits for every step posted so far to have run.
    void Settle() {
        auto done = std::make_shared<Eventually<bool>>();
        stream->GetStrand()->Post([done] { done->Set(true); });
        done->Get("strand");
    }

    testing::ReplicatorTestLog log{testing::kStreamsReplicationId};
    std::shared_ptr<ReplicatorConfig> config = testing::MakeStreamsConfig(log);
    std::shared_ptr<ReplicatorIoContext> ioContext = std::make_shared<ReplicatorIoContext>(
        std::shared_ptr<IAsioService>(service), std::shared_ptr<IAsioService>(service));
    std::shared_ptr<FakeConfirmations> confirmations = std::make_shared<FakeConfirmations>();
    std::shared_ptr<GuestStreamProtocolVersion> versions =
        std::make_shared<GuestStreamProtocolVersion>(std::make_shared<VersionConfig>());
    std::shared_ptr<BackwardStream> stream =
        std::make_shared<BackwardStream>(ioContext, config, confirmations, versions,
                                         std::make_shared<TrafficBackwardStreamTraits>(config));
};

TEST_F(BackwardStreamTest, ReadWaitsForTheNextConfirmation) {
    auto read = ReadAsync();
    Settle();
    EXPECT_EQ(LinesWith(log, "[BackwardStream::Read] Queue created").size(), 1u);
    EXPECT_FALSE(read->Ready());
    EXPECT_EQ(WriteAndWait(Confirm(5)), std::error_code());
    EXPECT_EQ(ConfirmedIn(read->Get("confirmation")), 5u);
    EXPECT_EQ(confirmations->Confirmed(), std::vector<std::uint64_t>{5});
}

// A confirmation the forward stream does not take (it may be of a packet given before a drop-mode
// reset) is answered but never reaches the client, which could take it for the packet it gave
// since under that number; the next one taken does.
TEST_F(BackwardStreamTest, AConfirmationTheForwardStreamRefusesDoesNotReachTheClient) {
    auto read = ReadAsync();
    confirmations->refuseConfirmations = true;
    EXPECT_EQ(WriteAndWait(Confirm(8)), std::error_code());
    Settle();
    EXPECT_FALSE(read->Ready());
    confirmations->refuseConfirmations = false;
    EXPECT_EQ(WriteAndWait(Confirm(13)), std::error_code());
    EXPECT_EQ(ConfirmedIn(read->Get("confirmation")), 13u);
    EXPECT_EQ(confirmations->Confirmed(), (std::vector<std::uint64_t>{8, 13}));
}

// A message larger than kPromptBytes: only these hold their writer until the client reads.
Message LargeMessage() {
    return MessageOf(protocol::FILTER_PUT_HASHES,
                     std::vector<std::uint8_t>(TrafficBackwardStreamQueue::kPromptBytes, 7));
}

Message SpeedOf(std::uint8_t value) {
    return MessageOf(protocol::SPEED_NOTIFICATION, {value, 0, 0, 0});
}

TEST_F(BackwardStreamTest, ClientQueueHoldsLargeWritersUntilReadAndMergesConfirmations) {
    auto first = ReadAsync();
    ASSERT_EQ(WriteAndWait(MessageOf(protocol::TARGET_TAKE_TRANSACTION, {})), std::error_code());
    first->Get("first");
    auto six = WriteAsync(Confirm(6));
    auto seven = WriteAsync(Confirm(7));
    auto stop = WriteAsync(MessageOf(protocol::FILTER_STOP_SENDING, {0, 0, 0, 0}));
    auto eight = WriteAsync(Confirm(8));
    auto large = WriteAsync(LargeMessage());
    Settle();
    // Small messages are taken at once; only the large one waits for the client.
    for (const auto* small : {&six, &seven, &stop, &eight}) {
        EXPECT_EQ((*small)->Get("small message"), std::error_code());
    }
    EXPECT_FALSE(large->Ready()) << "a large write completes when the client takes the message";
    // 7 replaced 6 in place; 8 came after another kind of message and stays behind it.
    EXPECT_EQ(ConfirmedIn(ReadAsync()->Get("7")), 7u);
    EXPECT_EQ(MessageHeader::Type(ReadAsync()->Get("stop")), protocol::FILTER_STOP_SENDING);
    EXPECT_EQ(ConfirmedIn(ReadAsync()->Get("8")), 8u);
    EXPECT_FALSE(large->Ready());
    EXPECT_EQ(MessageHeader::Type(ReadAsync()->Get("large")), protocol::FILTER_PUT_HASHES);
    EXPECT_EQ(large->Get("large taken"), std::error_code());
    // The forward stream heard every confirmation, merged or not.
    EXPECT_EQ(confirmations->Confirmed(), (std::vector<std::uint64_t>{6, 7, 8}));
}

// A client that stops reading for as long as it likes does not stop the next node's messages:
// every write completes, die and errors are acted on, and the queue stays small.
TEST_F(BackwardStreamTest, AStalledClientDoesNotHoldUpTheNextNode) {
    auto first = ReadAsync();
    ASSERT_EQ(WriteAndWait(Confirm(1)), std::error_code());
    first->Get("first");
    // From here on the client reads nothing.
    config->ReplicatorState()->TargetBye(StateSide::In, 1234);
    config->ReplicatorState()->TargetBye(StateSide::Out, 1234);
    for (std::uint64_t packet = 2; packet < 2002; ++packet) {
        ASSERT_EQ(WriteAndWait(Confirm(packet)), std::error_code()) << packet;
        if (packet % 100 == 0) {
            ASSERT_EQ(WriteAndWait(MessageOf(protocol::FILTER_STOP_SENDING, {0, 0, 0, 0})),
                      std::error_code());
        }
    }
    EXPECT_EQ(WriteAndWait(MessageOf(protocol::FILTER_DIE, {})), std::error_code());
    EXPECT_EQ(confirmations->dies.load(), 1);
    EXPECT_EQ(confirmations->Confirmed().back(), 2001u);
    const auto reset = errc::make_error_code(errc::ReplicatorErrc::ReplicationReset);
    EXPECT_EQ(WriteAndWait(Message::FromErrorCode(reset, 0)), std::error_code());
    EXPECT_EQ(LinesWith(log, "[BackwardStream::ErrorCode] Queue reset").size(), 1u);
    // The error now answers the client.
    EXPECT_EQ(static_cast<std::error_code>(ReadAsync()->Get("error")), reset);
}

TEST(TrafficBackwardStreamQueueTest, StatesMergeAndSmallMessagesAreBounded) {
    TrafficBackwardStreamQueue queue;
    std::size_t completed = 0;
    const auto count = [&completed] {
        return IMessageStream::WriteHandler([&completed](std::error_code) { ++completed; });
    };
    // Confirmations and speed notifications in turn: one of each waits, whatever their number.
    for (std::uint64_t i = 1; i <= 10000; ++i) {
        queue.Write(Confirm(i), count());
        queue.Write(SpeedOf(static_cast<std::uint8_t>(i)), count());
    }
    EXPECT_EQ(completed, 20000u);
    EXPECT_EQ(queue.Queued(), 2u);
    // Other small messages complete at once up to the bound, then wait for the client.
    for (std::size_t i = 0; i < TrafficBackwardStreamQueue::kPromptMessages + 10; ++i) {
        queue.Write(MessageOf(protocol::FILTER_STOP_SENDING, {0, 0, 0, 0}), count());
    }
    const std::size_t prompt = 20000u + TrafficBackwardStreamQueue::kPromptMessages - 2;
    EXPECT_EQ(completed, prompt);
    EXPECT_EQ(queue.Queued(), 2 + TrafficBackwardStreamQueue::kPromptMessages + 10);
    std::vector<Message> read;
    for (std::size_t i = 0; i < 3; ++i) {
        queue.Read(IMessageStream::ReadHandler([&read](Message m) { read.push_back(m); }));
    }
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(ConfirmedIn(read[0]), 10000u);
    EXPECT_EQ(MessageHeader::Type(read[1]), protocol::SPEED_NOTIFICATION);
    EXPECT_EQ(MessageHeader::Type(read[2]), protocol::FILTER_STOP_SENDING);
    EXPECT_EQ(completed, prompt);
    // A waiting writer completes when its message is taken: the first waits behind the
    // kPromptMessages taken at once (two states among them).
    for (std::size_t i = 3; i < TrafficBackwardStreamQueue::kPromptMessages + 1; ++i) {
        queue.Read(IMessageStream::ReadHandler([&read](Message m) { read.push_back(m); }));
    }
    EXPECT_EQ(completed, prompt + 1);
}

// A confirmation never goes back: a lower number written behind a higher one still waiting, with
// or without a speed notification between them, leaves the higher one for the client.
TEST(TrafficBackwardStreamQueueTest, AMergedConfirmationKeepsTheHigherNumber) {
    for (const bool speedBetween : {false, true}) {
        TrafficBackwardStreamQueue queue;
        queue.Write(Confirm(9), IMessageStream::WriteHandler());
        if (speedBetween) {
            queue.Write(SpeedOf(1), IMessageStream::WriteHandler());
        }
        queue.Write(Confirm(4), IMessageStream::WriteHandler());
        queue.Write(Confirm(7), IMessageStream::WriteHandler());
        ASSERT_EQ(queue.Queued(), speedBetween ? 2u : 1u);
        std::vector<Message> read;
        queue.Read(IMessageStream::ReadHandler([&read](Message m) { read.push_back(m); }));
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(ConfirmedIn(read[0]), 9u) << "speed between: " << speedBetween;
    }
}

TEST(TrafficBackwardStreamQueueTest, EndAnswersEveryoneWaiting) {
    std::vector<std::error_code> results;
    {
        TrafficBackwardStreamQueue readers;
        readers.Read(IMessageStream::ReadHandler(
            [&](Message m) { results.push_back(static_cast<std::error_code>(m)); }));
        readers.Read(IMessageStream::ReadHandler(
            [&](Message m) { results.push_back(static_cast<std::error_code>(m)); }));
        TrafficBackwardStreamQueue writers;
        writers.Write(Confirm(1), IMessageStream::WriteHandler(
                                      [&](std::error_code c) { results.push_back(c); }));
        // A decreasing confirmation merged behind a higher one keeps the higher number; the
        // merged write completes at once.
        writers.Write(Confirm(0), IMessageStream::WriteHandler(
                                      [&](std::error_code c) { results.push_back(c); }));
        writers.Write(
            MessageOf(protocol::FILTER_DIE, {}),
            IMessageStream::WriteHandler([&](std::error_code c) { results.push_back(c); }));
        writers.Write(LargeMessage(), IMessageStream::WriteHandler(
                                          [&](std::error_code c) { results.push_back(c); }));
        EXPECT_EQ(writers.Queued(), 3u);
        EXPECT_EQ(readers.Readers(), 2u);
        EXPECT_EQ(results, std::vector<std::error_code>(3));
    }
    // The writers' queue ends first: the large message is dropped like a write without a queue;
    // then the readers are cancelled.
    const auto canceled = make_error_code(GenericErrc::OperationCanceled);
    EXPECT_EQ(results,
              (std::vector<std::error_code>{std::error_code(), std::error_code(), std::error_code(),
                                            std::error_code(), canceled, canceled}));
}

// A client's error drops the client queue. A message from the next node still waiting in it
// is dropped as if it had come a moment later, without failing its write: the writer is the
// transceiver, which would otherwise end the session with the next node over the client's error.
TEST_F(BackwardStreamTest, ClientErrorDropsWaitingMessagesWithoutFailingTheirWriters) {
    auto first = ReadAsync();
    ASSERT_EQ(WriteAndWait(Confirm(5)), std::error_code());
    first->Get("first");
    auto waiting = WriteAsync(LargeMessage());
    Settle();
    ASSERT_FALSE(waiting->Ready());
    EXPECT_EQ(WriteAndWait(config->PredefinedMessage(2)), std::error_code());
    EXPECT_EQ(waiting->Get("dropped message"), std::error_code());
    EXPECT_EQ(WriteAndWait(Confirm(7)), std::error_code()) << "a later one finds no queue";
}

TEST_F(BackwardStreamTest, ErrorCodeStopsTheFlowUntilTheNextStart) {
    auto waiting = ReadAsync();
    Settle();
    const Message stopped = config->PredefinedMessage(2);
    EXPECT_EQ(WriteAndWait(stopped), std::error_code());
    EXPECT_EQ(static_cast<std::error_code>(waiting->Get("waiting read")),
              static_cast<std::error_code>(stopped));
    EXPECT_EQ(LinesWith(log, "[BackwardStream::ErrorCode] Queue reset").size(), 1u);
    for (int i = 0; i < 2; ++i) {
        const Message later = ReadAsync()->Get("later read");
        EXPECT_EQ(static_cast<std::error_code>(later), static_cast<std::error_code>(stopped));
        EXPECT_EQ(ReadBody<ProtocolErrorCode>(later).flags, 2u);
    }
    // Writes meanwhile find no queue: dropped, answered with success.
    EXPECT_EQ(WriteAndWait(Confirm(9)), std::error_code());
    config->ReplicatorState()->TargetStartTransferPassed();
    auto start = WriteAsync(StartSending(700));
    ASSERT_TRUE(WaitUntil([&] {
        return !LinesWith(log, "[BackwardStream::FilterStartSending] Error code was reset").empty();
    }));
    const Message restarted = ReadAsync()->Get("start sending");
    EXPECT_EQ(MessageHeader::Type(restarted), protocol::FILTER_START_SENDING);
    EXPECT_EQ(start->Get("start"), std::error_code());
}

TEST_F(BackwardStreamTest, ErrorCodeZeroOnlyResets) {
    EXPECT_EQ(WriteAndWait(Message::FromErrorCode({}, 0)), std::error_code());
    EXPECT_EQ(LinesWith(log, "[BackwardStream::ErrorCode] Error code was reset").size(), 1u);
    EXPECT_TRUE(LinesWith(log, "Queue").empty());
}

TEST_F(BackwardStreamTest, StartSendingWithConfirmationUnlocksTheFilterWindow) {
    config->ReplicatorState()->TargetStartTransferPassed();
    confirmations->state->deliveryConfirm = Confirm(500);
    auto start = WriteAsync(StartSending(500));
    const Message first = ReadAsync()->Get("start");
    EXPECT_EQ(MessageHeader::Type(first), protocol::FILTER_START_SENDING);
    EXPECT_EQ(ReadBody<ProtocolFilterStartSending>(first).lastPacketNumber, 700u)
        << "the client gets the forward stream's own start message";
    // Both are small: the write completes once the confirmation is queued behind the start.
    EXPECT_EQ(start->Get("start"), std::error_code());
    EXPECT_EQ(ConfirmedIn(ReadAsync()->Get("confirmation")), 500u);
    const auto lines =
        LinesWith(log, "Sending confirmation to prevent filter window from locking.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("packet number: 500"), std::string::npos) << lines[0];
    EXPECT_EQ(LinesWith(log,
                        "Last incoming packet number in queue: 700, last confirmed packet "
                        "number in queue: 650")
                  .size(),
              1u);
}

TEST_F(BackwardStreamTest, RefusedRestartReachesNobody) {
    confirmations->startSendingAnswer = make_error_code(GenericErrc::ProtocolError);
    auto read = ReadAsync();
    EXPECT_EQ(WriteAndWait(StartSending(1)), make_error_code(GenericErrc::ProtocolError));
    Settle();
    EXPECT_FALSE(read->Ready());
}

TEST_F(BackwardStreamTest, DieReachesTheClientOnlyAfterItsOwnBye) {
    auto read = ReadAsync();
    EXPECT_EQ(WriteAndWait(MessageOf(protocol::FILTER_DIE, {})), std::error_code());
    EXPECT_EQ(LinesWith(log, "Client reconnect detected, ignoring").size(), 1u);
    EXPECT_FALSE(read->Ready());
    config->ReplicatorState()->TargetBye(StateSide::In, 1234);
    config->ReplicatorState()->TargetBye(StateSide::Out, 1234);
    EXPECT_EQ(WriteAndWait(MessageOf(protocol::FILTER_DIE, {})), std::error_code());
    EXPECT_EQ(MessageHeader::Type(read->Get("die")), protocol::FILTER_DIE);
    EXPECT_EQ(confirmations->dies.load(), 2);
}

TEST_F(BackwardStreamTest, HelloAndStartTransferAreAnsweredNotPassed) {
    config->ReplicatorState()->TargetStartTransferPassed();
    auto read = ReadAsync();
    EXPECT_EQ(WriteAndWait(MessageOf(protocol::TARGET_HELLO, {})), std::error_code());
    Settle();
    EXPECT_FALSE(read->Ready());
    EXPECT_EQ(WriteAndWait(MessageOf(protocol::TARGET_START_TRANSFER, {})), std::error_code());
    const Message answer = read->Get("start sending");
    EXPECT_EQ(MessageHeader::Type(answer), protocol::FILTER_START_SENDING);
    EXPECT_EQ(LinesWith(log, "Returning FILTER_START_SENDING to client").size(), 1u);
}

TEST_F(BackwardStreamTest, OtherMessagesPassOnlyToAConnectedClient) {
    EXPECT_EQ(WriteAndWait(testing::TransactionOf({4})), std::error_code()) << "no queue: dropped";
    auto read = ReadAsync();
    EXPECT_EQ(WriteAndWait(testing::TransactionOf({5})), std::error_code());
    EXPECT_EQ(MessageHeader::Type(read->Get("transaction")), protocol::TARGET_TAKE_TRANSACTION);
}

TEST_F(BackwardStreamTest, UnreadableBodiesAreRefusedBeforeAnythingChanges) {
    auto read = ReadAsync();
    EXPECT_EQ(WriteAndWait(MessageOf(protocol::FILTER_DELIVERY_CONFIRM, {1, 2, 3, 4})),
              make_error_code(GenericErrc::ProtocolError));
    EXPECT_EQ(WriteAndWait(MessageOf(protocol::FILTER_START_SENDING, {1, 2, 3})),
              make_error_code(GenericErrc::ProtocolError));
    // A message without a header cannot be converted for the client: refused, not thrown.
    EXPECT_EQ(WriteAndWait(Message()), make_error_code(GenericErrc::ProtocolError));
    EXPECT_TRUE(confirmations->Confirmed().empty());
    EXPECT_EQ(confirmations->startSendings.load(), 0);
    Settle();
    EXPECT_FALSE(read->Ready());
    EXPECT_EQ(LinesWith(log, "[BackwardStream::Write] Malformed message", kLogError).size(), 2u);
}

}  // namespace
}  // namespace vyr
