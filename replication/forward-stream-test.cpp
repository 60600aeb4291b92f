/*
 * Drives ForwardStream from outside: tests write messages, read what comes back and compare it
 * with the writer's answer, the calls the fake builder recorded, the queue's counters and the log.
 * In the fixture tests the stream posts work onto its strand and nothing posted runs until the
 * test drains it, so a test can line up several operations and fix their order. The builder
 * answers from a script and the validator from a preset verdict, which lets one write bring out
 * any mix of microsnapshots and refusals. The two stress tests at the end use real threads instead
 * and detect loss, doubling and reordering from the numbers carried in the messages.
 */
#include "replication/forward-stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "replication/forward-stream-test-support.h"
#include "threading/test-wait.h"
#include "transport/message-checksum.h"

namespace vyr {
namespace {

using testing::ForwardStreamFixture;
using testing::LogLines;
using testing::TransactionOf;
using Messages = IForwardMicrosnapshots::Messages;

// Reduces messages to their header types, so that number and order are checked in one comparison;
// an empty result means nothing could be read.
std::vector<std::uint16_t> TypesOf(const std::vector<Message>& messages) {
    std::vector<std::uint16_t> types;
    for (const auto& m : messages) {
        types.push_back(MessageHeader::Type(m));
    }
    return types;
}

// Adds nothing to the fixture but gives the suite its name. Case callbacks below receive a
// ForwardStreamTest& and use stream, WriteNow and Drain through it, so those members have to be
// public: a class derived from this one may not reach protected members through a reference to the
// base.
class ForwardStreamTest : public ForwardStreamFixture {};

// Each case writes one message to a fresh stream and checks every visible effect of it. The
// numeric types in the table can be read off the simple cases: 4 is a transaction, 26 a
// microsnapshot, 5 a marker, 7 an interval end, 18 a restore point, 3 a bye.
TEST_F(ForwardStreamTest, RoutingByType) {
    struct Case {
        std::string name;
        // Bit 1 hands transactions to the builder and bit 2 hands it incoming microsnapshots; with
        // 0 both are queued directly.
        std::uint8_t features;
        std::function<Message()> message;
        std::deque<Messages> script;  // what the builder answers, call by call
        // What the validator says about a microsnapshot, whether it was written by the source or
        // returned by the builder.
        std::error_code validator;
        std::error_code written;
        std::vector<std::uint16_t> read;  // types read back, in order
        std::vector<std::string> calls;   // builder calls
        // Highest packet number that reached the queue. Traffic the builder absorbed does not
        // count, so those cases expect 0.
        std::uint64_t lastIncoming;
    };
    using namespace testing;
    const std::error_code ok;
    const auto refused = std::make_error_code(std::errc::protocol_error);
    // The verdict for a microsnapshot that is already queued. Unlike other refusals it is answered
    // with success, because the source has nothing to repair; the duplicate is simply not queued
    // again.
    const auto exists = std::make_error_code(std::errc::file_exists);
    const Case cases[] = {
        {"disk block, builder off: queued as a transaction",
         0,
         [] {
             // One message carrying packets 6 and 7: it leaves as a single type 4 message, and the
             // last incoming number becomes 7, the higher of the two.
             return TransactionOf({6, 7}, protocol::TARGET_DISK_BLOCK);
         },
         {},
         ok,
         ok,
         {4},
         {},
         7},
        {"transaction, builder off", 0, [] { return TransactionOf({8}); }, {}, ok, ok, {4}, {}, 8},
        {"transaction, builder on, absorbed",
         1,
         [] { return TransactionOf({8}); },
         {},
         ok,
         ok,
         {},
         {"TargetTakeTransaction"},
         0},
        {"transaction, builder on, ends a microsnapshot",
         1,
         [] { return TransactionOf({8}); },
         {{MicrosnapshotOf(1, 7, 0, 0x80)}},
         ok,
         ok,
         {26},
         {"TargetTakeTransaction", "OnMessageQueued:26"},
         7},
        {"transaction, builder on, handed back unmerged after the ended microsnapshot",
         1,
         [] { return TransactionOf({8}); },
         {{MicrosnapshotOf(1, 7, 0, 0x80), TransactionOf({8})}},
         ok,
         ok,
         {26, 4},
         {"TargetTakeTransaction", "OnMessageQueued:26"},
         8},
        {"marker after the microsnapshot it closed",
         1,
         [] { return MarkerOf(900, 1); },
         {{MicrosnapshotOf(880, 899, 0, 0x80)}},
         ok,
         ok,
         {26, 5},
         {"SetTrafficType:TargetSetMarker:1", "OnMessageQueued:26"},
         900},
        {"interval end",
         0,
         [] { return IntervalEndOf(901, 0); },
         {},
         ok,
         ok,
         {7},
         {"SetTrafficType:TargetEndShortTermInterval:0", "OnMessageQueued:7"},
         901},
        {"restore point behind the flushed microsnapshot",
         1,
         [] { return RestorePointOf(902); },
         {{MicrosnapshotOf(890, 899, 0, 0x80)}},
         ok,
         ok,
         {26, 18},
         {"Flush", "OnMessageQueued:26"},
         902},
        {"bye, unnumbered",
         1,
         [] { return BuildTargetByePadded(5, 0, 0); },
         {},
         ok,
         ok,
         {3},
         {"Flush"},
         0},
        {"microsnapshot, merging off: checked and queued",
         0,
         [] { return MicrosnapshotOf(10, 12, 0, 0x80); },
         {},
         ok,
         ok,
         {26},
         {"OnMessageQueued:26"},
         12},
        {"microsnapshot already queued",
         0,
         [] { return MicrosnapshotOf(10, 12, 0, 0x80); },
         {},
         exists,
         ok,
         {},
         {},
         0},
        {"microsnapshot refused",
         0,
         [] { return MicrosnapshotOf(10, 12, 0, 0x80); },
         {},
         refused,
         refused,
         {},
         {},
         0},
        {"microsnapshot, merging on, absorbed",
         2,
         [] { return MicrosnapshotOf(10, 12, 0, 0x80); },
         {},
         ok,
         ok,
         {},
         {"TargetTakeMicrosnapshot"},
         0},
        {"separate meta refused",
         0,
         [] { return MicrosnapshotMetaOf(10, 12); },
         {},
         ok,
         refused,
         {},
         {},
         0},
        {"source proxy start transfer: only what it closed",
         1,
         [] {
             // The second number, 1, is the one that appears in the expected builder call
             // "SetTrafficType:SourceProxyStartTransfer:1". The message is consumed here: only the
             // microsnapshot it closed, packets 1 to 3, is read back.
             return MessageOf(protocol::SOURCE_PROXY_START_TRANSFER,
                              BodyBytes().U32(0).U32(1).bytes);
         },
         {{MicrosnapshotOf(1, 3, 0, 0x80)}},
         ok,
         ok,
         {26},
         {"SetTrafficType:SourceProxyStartTransfer:1", "OnMessageQueued:26"},
         3},
        {"internal end of microsnapshot: only what it closed",
         1,
         [] { return MessageOf(protocol::INTERNAL_END_MICROSNAPSHOT, {}); },
         {{MicrosnapshotOf(1, 3, 0, 0x80)}},
         ok,
         ok,
         {26},
         {"Flush", "OnMessageQueued:26"},
         3},
        {"FILTER_START_SENDING queued as it is",
         1,
         [] { return StartSendingOf(5, 0); },
         {},
         ok,
         ok,
         {100},
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stream, queue and set of fakes for each case; otherwise builder calls and the last
        // incoming number would carry over from the case before.
        Make();
        // Set after the stream was made, so this relies on the stream consulting the features when
        // a message is written, not when it is constructed.
        config->features = c.features;
        builder->script = c.script;
        validator->verdict = c.validator;
        EXPECT_EQ(WriteNow(c.message()), c.written);
        EXPECT_EQ(TypesOf(ReadAvailable()), c.read);
        // Compared before the probing write at the end of the loop, which would add another
        // TargetTakeTransaction in the cases with bit 1 set and would raise the last incoming
        // number to 5000 in those without it.
        EXPECT_EQ(builder->Calls(), c.calls);
        EXPECT_EQ(queue->LastIncomingPacketNumber(), c.lastIncoming);
        // A refusal here is not drop mode: the next write is taken.
        EXPECT_EQ(WriteNow(TransactionOf({5000})), std::error_code());
    }
}

// Writes the builder absorbed were answered with success; when the microsnapshot it later returns
// is refused, those writes are lost unless the source sends them again: drop mode, whichever step
// queued the builder's output.
TEST_F(ForwardStreamTest, ARefusedMicrosnapshotOfTheBuilderEntersDropMode) {
    using namespace testing;
    const auto refused = std::make_error_code(std::errc::protocol_error);
    // What every writer is told once the stream is in drop mode, as opposed to the validator's own
    // error, which only the write that caused the refusal sees.
    const auto dataLoss = errc::make_error_code(errc::ReplicatorErrc::DataLossDetected);
    struct Case {
        std::string name;
        std::uint8_t features;
        // Brings the refused microsnapshot out of the builder; the writer's answer, if any.
        std::function<std::optional<std::error_code>(ForwardStreamTest&)> cut;
    };
    // Turns a message into a cut step that writes it. The message is captured by value, since the
    // parameter is gone by the time the loop calls the step.
    const auto write = [](Message message) {
        return [message](ForwardStreamTest& t) -> std::optional<std::error_code> {
            return t.WriteNow(message);
        };
    };
    const Case cases[] = {
        {"transaction", IForwardStreamConfig::kCreateMicrosnapshots, write(TransactionOf({9}))},
        {"merged microsnapshot",
         IForwardStreamConfig::kCreateMicrosnapshots | IForwardStreamConfig::kMergeMicrosnapshots,
         write(MicrosnapshotOf(9, 9, 0, 0x80))},
        {"source proxy start transfer", IForwardStreamConfig::kCreateMicrosnapshots,
         write(MessageOf(protocol::SOURCE_PROXY_START_TRANSFER, BodyBytes().U32(0).U32(1).bytes))},
        {"internal end of microsnapshot", IForwardStreamConfig::kCreateMicrosnapshots,
         write(MessageOf(protocol::INTERNAL_END_MICROSNAPSHOT, {}))},
        {"memory pressure", IForwardStreamConfig::kCreateMicrosnapshots,
         [](ForwardStreamTest& t) -> std::optional<std::error_code> {
             // No writer is waiting for this step, hence the empty answer. The change is only
             // posted, so it has to be drained before the checks look at the builder and the
             // queue.
             t.stream->MemoryStateChanged(IBufferNotifications::Notification{
                 IBufferNotifications::State::Exceeded, 0, 0, 0, 0, "T", false});
             t.Drain();
             return std::nullopt;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        config->features = c.features;
        // Absorbed: answered with success, nothing queued yet.
        ASSERT_EQ(WriteNow(TransactionOf({7})), std::error_code());
        ASSERT_EQ(WriteNow(TransactionOf({8})), std::error_code());
        // Scripted only now: had it been set earlier, the write of packet 7 would have taken it.
        // The microsnapshot spans 7 to 9, that is the two absorbed transactions and the packet 9
        // which some of the steps write.
        builder->script = {{MicrosnapshotOf(7, 9, 0, 0x80)}};
        validator->verdict = refused;
        const std::optional<std::error_code> answer = c.cut(*this);
        if (answer) {
            // The write that brought out the refused microsnapshot gets the validator's error
            // itself; data loss is reported from the next write on.
            EXPECT_EQ(*answer, refused);
        }
        // The builder must forget what it holds, since the source will send it again. Being the
        // last call, it also shows that no OnMessageQueued followed for the refused microsnapshot.
        EXPECT_EQ(builder->Calls().back(), "Discard");
        EXPECT_EQ(queue->Size(), 0u);
        EXPECT_TRUE(ReadAvailable().empty());
        EXPECT_EQ(LogLines(kLogInfo, "[ForwardStream::QueueBuilderOutput] Entering drop mode.")
                      .size(),
                  1u);
        // The next case again expects exactly one line about drop mode, so this one must not be
        // counted there.
        ClearLog();
        // The next write tells the source to send everything after the last confirmed packet.
        validator->verdict = {};
        // The verdict is clean again and packet 7 was accepted before, yet the write fails: drop
        // mode belongs to the stream and does not depend on the message.
        EXPECT_EQ(WriteNow(TransactionOf({7})), dataLoss);
    }
}

// The step a write posts onto the strand runs while another writer is in its first step (holding
// the queue's mutex): writers and the strand do not hand the mutex back and forth per message.
TEST_F(ForwardStreamTest, WriteStepRunsWhileAnotherWriterHoldsTheQueue) {
    std::optional<std::error_code> written;
    // Only the first step runs inside this call; the second stays posted until Drain(), so written
    // is still empty here.
    stream->Write(TransactionOf({1}),
                  IMessageStream::WriteHandler([&written](std::error_code c) { written = c; }));
    std::future<void> drained;
    bool ran = false;
    {
        // Must come after Write() has returned, because the first step of a write takes this same
        // mutex.
        AsyncMutex::ScopedLock writer = queue->Lock();
        // Drained on another thread so that a step blocked on the mutex shows up as a timeout.
        // Drained here, it would wait for a lock that this very thread holds.
        drained = std::async(std::launch::async, [this] { Drain(); });
        ran = testing::ReadyWithin(drained, std::chrono::seconds(5));
    }
    // Outside the block, so the mutex is free and even a step that had been blocked can finish.
    // The verdict was already stored in ran, so a late finish still fails the test.
    drained.wait();
    EXPECT_TRUE(ran) << "the write step waited for the queue's mutex";
    EXPECT_EQ(written, std::error_code());
    EXPECT_EQ(queue->Size(), 1u);
}

// Only the header type changes on the way through: the body still begins with packet 6, and the
// config is told 7, the last packet of the message.
TEST_F(ForwardStreamTest, DiskBlockHeaderNowReadsTransaction) {
    EXPECT_FALSE(WriteNow(TransactionOf({6, 7}, protocol::TARGET_DISK_BLOCK)));
    const auto read = ReadAvailable();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(StreamMessageHeader::Read(read[0].Header()).type, protocol::TARGET_TAKE_TRANSACTION);
    EXPECT_EQ(testing::FirstU64(read[0]), 6u);
    EXPECT_EQ(config->lastTransaction, 7u);
}

TEST_F(ForwardStreamTest, FirstMicrosnapshotPartSetsTheExpectedCount) {
    // reversedIndex 3 with built-in meta: four parts; without meta a fifth message follows.
    for (std::uint32_t metaCount : {1u, 0u}) {
        SCOPED_TRACE(metaCount);
        Make();
        // Parts count down to 0, so the first one tells how many follow: index 3 means parts 3, 2,
        // 1 and 0. The 0x80 is passed with the first part only; continuations pass 0.
        EXPECT_FALSE(WriteNow(testing::MicrosnapshotOf(1, 9, 3, 0x80, metaCount)));
        for (std::uint64_t index : {2u, 1u, 0u}) {
            EXPECT_FALSE(WriteNow(testing::MicrosnapshotOf(1, 9, index, 0)));
        }
        // Four in both rounds: parts can be read as they arrive, without waiting for the
        // microsnapshot to be complete.
        EXPECT_EQ(ReadAvailable().size(), 4u);
        // Without built-in meta the entry still waits for its fifth message, so it stays in the
        // queue and packet 9 does not count as received. Advancing the number early would claim
        // packets whose meta never came.
        EXPECT_EQ(queue->Size(), metaCount == 0 ? 1u : 0u);
        EXPECT_EQ(queue->LastIncomingPacketNumber(), metaCount == 0 ? 0u : 9u);
    }
}

// Index 2 without 0x80 continues a microsnapshot whose first part was never written. The write is
// refused and leaves no entry behind.
TEST_F(ForwardStreamTest, ContinuationWithoutAnEntryIsRefused) {
    EXPECT_EQ(WriteNow(testing::MicrosnapshotOf(1, 9, 2, 0)),
              std::make_error_code(std::errc::protocol_error));
    EXPECT_EQ(queue->Size(), 0u);
}

// Three bytes are too few for a marker. The body is parsed before the builder or the queue is
// touched, so the writer gets an error and a log line, and no state needs undoing.
TEST_F(ForwardStreamTest, ShortBodyIsABadMessageAndChangesNothing) {
    EXPECT_EQ(WriteNow(testing::MessageOf(protocol::TARGET_SET_MARKER, {1, 2, 3})),
              std::make_error_code(std::errc::bad_message));
    EXPECT_EQ(queue->Size(), 0u);
    EXPECT_TRUE(builder->Calls().empty());
    EXPECT_EQ(LogLines(kLogError, "[ForwardStream::Write] Buffer overrun while reading").size(),
              1u);
}

// Readers that find nothing wait in a line. Each write serves the one at the front, so two writes
// serve readers 0 and 1 and leave 2 waiting.
TEST_F(ForwardStreamTest, ParkedReadersCompleteOldestFirst) {
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        stream->Read(IMessageStream::ReadHandler([&order, i](Message m) {
            // Destroying the stream also calls the handler, with an error message. Counting that
            // would add reader 2 to the order although it never received traffic.
            if (MessageHeader::Type(m) != protocol::ERROR_CODE) {
                order.push_back(i);
            }
        }));
    }
    // Parks all three readers before the first write, so that each write meets a waiting reader.
    Drain();
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(WriteNow(testing::TransactionOf({1})));
    EXPECT_EQ(order, std::vector<int>{0});
    EXPECT_FALSE(WriteNow(testing::TransactionOf({2})));
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    // The third is still parked; destroying the stream answers it with operation_canceled.
    std::optional<std::error_code> cancelled;
    stream->Read(IMessageStream::ReadHandler(
        [&cancelled](Message m) { cancelled = static_cast<std::error_code>(m); }));
    Drain();
    // No Drain() follows, so parked readers have to be answered from within the destruction
    // itself. It also happens while order and cancelled, which the handlers hold by reference, are
    // still alive.
    stream.reset();
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(*cancelled, std::errc::operation_canceled);
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

// A resumed reader that finds its message taken by a newer Read goes back to its place: the next
// message is still the oldest reader's.
TEST_F(ForwardStreamTest, AResumedReaderThatLostItsMessageKeepsItsPlace) {
    std::vector<std::pair<char, std::uint64_t>> got;
    const auto reader = [&got](char name) {
        return IMessageStream::ReadHandler(
            [&got, name](Message m) { got.emplace_back(name, testing::FirstU64(m)); });
    };
    stream->Read(reader('A'));
    stream->Read(reader('B'));
    // A and B have to be parked before the write is posted; their order in the line is what the
    // test is about.
    Drain();
    // The write step resumes A, but C's Read was posted before A's turn and takes the message.
    std::optional<std::error_code> written;
    stream->Write(testing::TransactionOf({1}),
                  IMessageStream::WriteHandler([&written](std::error_code c) { written = c; }));
    stream->Read(reader('C'));
    Drain();
    ASSERT_EQ(written, std::error_code());
    EXPECT_FALSE(WriteNow(testing::TransactionOf({2})));
    EXPECT_FALSE(WriteNow(testing::TransactionOf({3})));
    // A stays ahead of B although it was woken for nothing. Had it been put back at the end of the
    // line, packet 2 would have gone to B and packet 3 to A.
    EXPECT_EQ(got, (std::vector<std::pair<char, std::uint64_t>>{{'C', 1}, {'A', 2}, {'B', 3}}));
}

// Resetting the stream error rewinds the queue; a reader parked at the held end of an incomplete
// microsnapshot is served from the rewound position at once, not only at the next write.
TEST_F(ForwardStreamTest, ARewindServesAParkedReader) {
    // Parts 2 and 1 of three; part 0 never comes, so after two reads the reader stands at the end
    // of an entry that is still open.
    EXPECT_FALSE(WriteNow(testing::MicrosnapshotOf(1, 9, 2, 0x80)));
    EXPECT_FALSE(WriteNow(testing::MicrosnapshotOf(1, 9, 1, 0)));
    EXPECT_EQ(ReadAvailable().size(), 2u);
    // ReadAvailable() reads until a read stays unanswered, and that last one remains here as the
    // parked reader.
    ASSERT_EQ(parked.size(), 1u);
    // An error message with an empty code is the request to reset the stream error, and with it
    // goes the rewind, even though no error had been set before.
    EXPECT_FALSE(WriteNow(Message::FromErrorCode(std::error_code(), 0)));
    ASSERT_TRUE(parked[0]->has_value()) << "the parked reader waits for the next write";
    // The first part's buffers were freed when the second was taken: a reconnect is asked for.
    EXPECT_EQ(static_cast<std::error_code>(**parked[0]),
              errc::make_error_code(errc::ReplicatorErrc::ReconnectInProgress));
}

// An error code written into the stream is meant for the readers. The write itself succeeds,
// parked readers and later reads get the code, and traffic written meanwhile is kept until the
// error is reset.
TEST_F(ForwardStreamTest, ErrorCodeWriteFailsReadersUntilReset) {
    std::vector<std::error_code> got;
    for (int i = 0; i < 2; ++i) {
        stream->Read(IMessageStream::ReadHandler(
            [&got](Message m) { got.push_back(static_cast<std::error_code>(m)); }));
    }
    Drain();
    const auto failure = errc::make_error_code(errc::ReplicatorErrc::ReconnectInProgress);
    EXPECT_FALSE(WriteNow(Message::FromErrorCode(failure, 0)));
    // Both waiting readers are answered by the one write; with a message only the oldest would
    // have been.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], failure);
    EXPECT_EQ(got[1], failure);
    EXPECT_EQ(
        LogLines(kLogInfo, "[ForwardStream::WriteEc] Notifying 2 waiting handlers with ec: 0x3")
            .size(),
        1u);
    // Writes are still queued, reads answered at once with the failure.
    EXPECT_FALSE(WriteNow(testing::TransactionOf({1})));
    EXPECT_FALSE(WriteNow(testing::TransactionOf({2})));
    std::optional<std::error_code> answered;
    stream->Read(IMessageStream::ReadHandler(
        [&answered](Message m) { answered = static_cast<std::error_code>(m); }));
    Drain();
    ASSERT_TRUE(answered.has_value()) << "a read waited while the stream error was set";
    EXPECT_EQ(*answered, failure);
    // The failed read took nothing out of the queue: both transactions are still there for the
    // time after the reset.
    EXPECT_EQ(queue->Size(), 2u);

    EXPECT_FALSE(WriteNow(Message::FromErrorCode(std::error_code(), 0)));
    EXPECT_EQ(LogLines(kLogInfo, "[ForwardStream::WriteEc] Error code was reset").size(), 1u);
    // Packets 1 and 2 come out in the order written, so an error that is later reset costs no
    // traffic.
    const auto read = ReadAvailable();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(testing::FirstU64(read[0]), 1u);
    EXPECT_EQ(testing::FirstU64(read[1]), 2u);
}

// Rewinds the queue directly, without a stream error, to look at what the reads themselves return
// afterwards.
TEST_F(ForwardStreamTest, RewindToAReleasedPartAsksForAReconnect) {
    EXPECT_FALSE(WriteNow(testing::MicrosnapshotOf(1, 9, 2, 0x80)));
    EXPECT_FALSE(WriteNow(testing::MicrosnapshotOf(1, 9, 1, 0)));
    EXPECT_EQ(ReadAvailable().size(), 2u);
    queue->Rewind();
    const auto read = ReadAvailable();
    ASSERT_EQ(read.size(), 2u);
    // The first part's buffers were freed when the second was taken.
    EXPECT_EQ(static_cast<std::error_code>(read[0]),
              errc::make_error_code(errc::ReplicatorErrc::ReconnectInProgress));
    // The second part was the last one taken, so its buffers were still held and it can be sent
    // again; only the first has to be answered with the error.
    EXPECT_EQ(MessageHeader::Type(read[1]), protocol::TARGET_TAKE_MICROSNAPSHOT);
    EXPECT_EQ(
        LogLines(kLogWarning, "[ForwardStream::Read] Cannot proceed from empty message").size(),
        1u);
}

TEST_F(ForwardStreamTest, CommandsQueueAByeAheadOfTraffic) {
    struct Case {
        errc::ReplicatorErrc command;
        // Mode expected in the bye, or nothing when the command must not queue a bye at all.
        std::optional<std::uint32_t> byeMode;
        std::string firstLine;
    };
    const Case cases[] = {
        {errc::ReplicatorErrc::ReconnectInProgress, 5, "Reconnect request"},
        {errc::ReplicatorErrc::ReplicationStopped, 4, "Stop request"},
        {errc::ReplicatorErrc::SessionCompleted, std::nullopt, "Stop request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.command));
        Make();
        // Lines are counted per case, and two of the cases log the same "Stop request".
        testing::ClearLog();
        // Both transactions are queued before the command, so the bye can only be read first if it
        // overtakes them.
        EXPECT_FALSE(WriteNow(testing::TransactionOf({1})));
        EXPECT_FALSE(WriteNow(testing::TransactionOf({2})));
        stream->SendCommand(config->PredefinedMessage(static_cast<std::uint32_t>(c.command)));
        Drain();
        EXPECT_EQ(LogLines(kLogInfo, "[ForwardStream::SendCommand] " + c.firstLine).size(), 1u);
        const auto read = ReadAvailable();
        if (c.byeMode) {
            // The bye and both transactions: the command goes ahead of the traffic but does not
            // throw it away.
            ASSERT_EQ(read.size(), 3u);
            ASSERT_EQ(MessageHeader::Type(read[0]), protocol::TARGET_BYE);
            EXPECT_EQ(ReadBody<ProtocolTargetBye>(read[0]).byeMode, *c.byeMode);
        } else {
            // Session completion is logged as a stop request and then ignored, so only the two
            // transactions are read.
            EXPECT_EQ(read.size(), 2u);
            EXPECT_EQ(LogLines(kLogInfo, "[ForwardStream::SendCommand] Ignoring ec: 0x1").size(),
                      1u);
        }
    }
}

TEST_F(ForwardStreamTest, StateCarriesDeliveryConfirmAndStartSending) {
    struct Case {
        // The number expected in the delivery confirmation. It is filled in only when everything
        // received has been confirmed: 500 of 500 gives 500, while 499 of 500 gives 0.
        std::uint64_t incoming, confirmed, expected;
    };
    for (const Case c : {Case{500, 500, 500}, Case{500, 499, 0}, Case{0, 0, 0}}) {
        SCOPED_TRACE(c.incoming);
        // Sets the last incoming number directly, so no messages need to be written to reach 500.
        queue->Reset(c.incoming, false);
        stream->DeliveryConfirm(c.confirmed);
        std::shared_ptr<ForwardStreamState> state;
        stream->GetStreamState(IConfirmations::StateHandler(
            [&state](std::error_code code, std::shared_ptr<ForwardStreamState> s) {
                EXPECT_FALSE(code);
                state = std::move(s);
            }));
        Drain();
        // The handler runs during the drain above. Without this assertion a missing answer would
        // be a null dereference in the lines below.
        ASSERT_TRUE(state);
        EXPECT_EQ(state->lastIncomingPacketNumber, c.incoming);
        EXPECT_EQ(state->lastConfirmedPacketNumber, c.confirmed);
        EXPECT_EQ(state->deliveryConfirm.TotalSize(), 44u);
        EXPECT_EQ(MessageHeader::Type(state->deliveryConfirm), protocol::FILTER_DELIVERY_CONFIRM);
        EXPECT_EQ(testing::FirstU64(state->deliveryConfirm), c.expected);
        // The confirmation comes with its checksum already filled in, so a change to its body
        // after that point would make this fail.
        EXPECT_TRUE(VerifyMessageChecksum(state->deliveryConfirm));
        const auto startSending = ReadBody<ProtocolFilterStartSending>(state->startSending);
        // Carries the last incoming number whether or not it was confirmed: 500 in the second case
        // too, where the confirmation carries 0.
        EXPECT_EQ(startSending.lastPacketNumber, c.incoming);
        EXPECT_EQ(startSending.notTransferred, 0u);
    }
}

// FilterDie reports the queue size but leaves the queued transaction in place, hence the zero in
// the log line and the size of 1.
TEST_F(ForwardStreamTest, FilterDieRemovesNothing) {
    EXPECT_FALSE(WriteNow(testing::TransactionOf({1})));
    stream->FilterDie();
    Drain();
    EXPECT_EQ(queue->Size(), 1u);
    EXPECT_EQ(
        LogLines(kLogInfo, "[ForwardStream::FilterDie] Queue size: 1, elements removed: 0").size(),
        1u);
}

// No write takes part: the microsnapshot the builder ends under memory pressure has to reach the
// queue, and the builder has to be told so, by the posted change alone.
TEST_F(ForwardStreamTest, MemoryPressureQueuesTheEndedMicrosnapshot) {
    builder->script = {{testing::MicrosnapshotOf(1, 4, 0, 0x80)}};
    IBufferNotifications::Notification n{
        IBufferNotifications::State::Exceeded, 0, 0, 0, 0, "T", false};
    stream->MemoryStateChanged(n);
    Drain();
    EXPECT_EQ(builder->Calls(),
              (std::vector<std::string>{"EndMicrosnapshot:2", "OnMessageQueued:26"}));
    EXPECT_EQ(TypesOf(ReadAvailable()), std::vector<std::uint16_t>{26});
}

// A memory-state change is posted, then a writer cuts a microsnapshot before the change reaches
// the builder: the builder ended the writer's microsnapshot first, so the queue must send it first.
TEST_F(ForwardStreamTest, MemoryPressureKeepsTheOrderInWhichTheBuilderCut) {
    config->features = IForwardStreamConfig::kCreateMicrosnapshots;
    // Answers are handed out in call order. Write() calls the builder at once while the memory
    // change still waits on the strand, so the writer gets 1 to 7 and the change, although posted
    // first, gets 8 to 9.
    builder->script = {{testing::MicrosnapshotOf(1, 7, 0, 0x80)},
                       {testing::MicrosnapshotOf(8, 9, 0, 0x80)}};
    stream->MemoryStateChanged(IBufferNotifications::Notification{
        IBufferNotifications::State::Exceeded, 0, 0, 0, 0, "T", false});
    std::optional<std::error_code> written;
    stream->Write(testing::TransactionOf({10}),
                  IMessageStream::WriteHandler([&written](std::error_code c) { written = c; }));
    Drain();
    ASSERT_EQ(written, std::error_code());
    std::vector<std::uint64_t> firsts;
    for (const Message& m : ReadAvailable()) {
        firsts.push_back(ReadBody<ProtocolTargetTakeMicrosnapshot>(m).firstPacket);
    }
    EXPECT_EQ(firsts, (std::vector<std::uint64_t>{1, 8}));
    // Both cuts happen before either microsnapshot is queued. The order in the queue therefore has
    // to follow the order of the cuts; queuing the change's own output as soon as it is cut would
    // put 8 ahead of 1.
    EXPECT_EQ(builder->Calls(),
              (std::vector<std::string>{"TargetTakeTransaction", "EndMicrosnapshot:2",
                                        "OnMessageQueued:26", "OnMessageQueued:26"}));
}

// The daemon switches only microsnapshot creation (bit 1), and by the next hop alone. The proxy
// switches separate meta (bit 4) by any version 12 entry on the route, but compression of built-in
// meta by the next hop alone. So {v13, v13, v12} gives a proxy separate meta without compression,
// and {v13, v12} gives it both.
TEST(ForwardStreamProtocolFeaturesTest, SwitchesByTheVersionsOnTheRoute) {
    constexpr std::uint16_t v12 = PROTOCOL_VERSION_V12;
    constexpr std::uint16_t v13 = PROTOCOL_VERSION_CURRENT;
    constexpr std::uint8_t daemon = IForwardStreamConfig::kSourceDaemon;
    constexpr std::uint8_t proxy = IForwardStreamConfig::kSourceProxy;
    struct Case {
        std::string name;
        std::uint8_t roles;
        // The second entry is the next hop, as the cases named after it show; the first is not
        // treated as one.
        std::vector<std::uint16_t> route;  // versions of the entries
        std::uint8_t features, compression;
        std::uint8_t featuresAfter, compressionAfter;
        // One line for each setting that really changes, so a case that leaves everything as it
        // was expects none.
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"daemon, no next hop counts as version 12",
         daemon,
         {},
         1,
         0,
         0,
         0,
         {"Microsnapshot creation is disabled"}},
        {"daemon, next hop version 12",
         daemon,
         {v13, v12},
         5,
         0,
         4,
         0,
         {"Microsnapshot creation is disabled"}},
        {"daemon, next hop current",
         daemon,
         {v12, v13},
         0,
         0,
         1,
         0,
         {"Microsnapshot creation is enabled"}},
        {"daemon, already as it should be", daemon, {v12, v13}, 1, 0, 1, 0, {}},
        {"daemon, an unknown version changes nothing", daemon, {v13, 0x0B00}, 0, 0, 0, 0, {}},
        {"proxy, all current",
         proxy,
         {v13, v13},
         4,
         1,
         0,
         0,
         {"Microsnapshot separate meta is disabled",
          "Microsnapshot built-in meta will not be compressed"}},
        {"proxy, version 12 beyond the next hop",
         proxy,
         {v13, v13, v12},
         0,
         0,
         4,
         0,
         {"Microsnapshot separate meta is enabled"}},
        {"proxy, next hop version 12",
         proxy,
         {v13, v12},
         0,
         0,
         4,
         1,
         {"Microsnapshot separate meta is enabled",
          "Microsnapshot built-in meta will be compressed"}},
        {"target proxy: nothing", IForwardStreamConfig::kTargetProxy, {v13, v12}, 1, 0, 1, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ClearLog();
        testing::FakeForwardConfig config;
        config.roles = c.roles;
        config.features = c.features;
        config.compression = c.compression;
        auto route = std::make_shared<RouteInfo::Route>();
        std::uint32_t kind = 1;
        for (std::uint16_t version : c.route) {
            route->push_back({version, kind++, 0});
        }
        ForwardStream::ProtocolFeatures(config, route);
        EXPECT_EQ(config.features, c.featuresAfter);
        EXPECT_EQ(config.compression, c.compressionAfter);
        // Counts by the common prefix, so an extra line is caught as well; the loop below only
        // proves that the expected ones are there.
        EXPECT_EQ(LogLines(kLogInfo, "[ForwardStream::ProtocolFeatures]").size(), c.lines.size());
        for (const auto& line : c.lines) {
            EXPECT_EQ(LogLines(kLogInfo, "[ForwardStream::ProtocolFeatures] " + line).size(), 1u)
                << line;
        }
    }
}

// Four writers and one reader on a strand served by two threads: every message arrives once, and
// each writer's messages in the order it wrote them.
TEST(ForwardStreamStressTest, FourWritersOneReader) {
    constexpr std::uint64_t kWriters = 4;
    constexpr std::uint64_t kPerWriter = 10'000;
    constexpr std::uint64_t kTotal = kWriters * kPerWriter;
    testing::ClearLog();
    auto service = std::make_shared<AsioService>();
    auto config = std::make_shared<testing::FakeForwardConfig>();
    auto traits = std::make_shared<DaemonForwardStreamTraits>(
        config, [](const std::shared_ptr<ITrafficQueue>&) {
            return std::make_shared<testing::FakeSequenceValidator>();
        });
    auto stream = std::make_shared<ForwardStream>(
        service, config, std::make_shared<testing::FakeMicrosnapshots>(), traits);
    // Keeps Run() from returning while the service has nothing to do, for instance before the
    // first write.
    auto work = service->MakeWork();
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) {
        runners.emplace_back([service] { service->Run(); });
    }

    // Packet numbers: writer w writes w * kPerWriter + 1 onwards.
    std::vector<std::uint8_t> seen(kTotal + 1, 0);
    std::vector<std::uint64_t> lastOfWriter(kWriters, 0);
    // These plain variables need no lock while the test runs: only the read handler changes them,
    // and the next read is issued from inside the handler, so two handlers never overlap. The test
    // looks at them after the runner threads have been joined.
    bool ordered = true;
    std::uint64_t received = 0;
    std::promise<void> allRead;
    std::function<void()> readNext;
    readNext = [&] {
        stream->Read(IMessageStream::ReadHandler([&](Message m) {
            if (MessageHeader::Type(m) == protocol::ERROR_CODE) {
                return;  // the stream went away
            }
            const std::uint64_t packet = testing::FirstU64(m);
            // Keeps a corrupt number from indexing outside seen and lastOfWriter; it is reported
            // as an ordering failure instead.
            if (packet == 0 || packet > kTotal) {
                ordered = false;
            } else {
                ++seen[packet];
                // Packet 10'000 belongs to writer 0 and packet 10'001 to writer 1; without the
                // subtraction the last packet of each writer would be credited to the next one.
                const std::uint64_t writer = (packet - 1) / kPerWriter;
                // Order is checked per writer only, since messages of different writers may
                // interleave freely.
                ordered = ordered && packet > lastOfWriter[writer];
                lastOfWriter[writer] = packet;
            }
            // The last message ends the chain of reads, so the promise is set once and no reader
            // is left parked.
            if (++received == kTotal) {
                allRead.set_value();
            } else {
                readNext();
            }
        }));
    };
    readNext();

    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> failed{0};
    std::vector<std::thread> writers;
    for (std::uint64_t w = 0; w < kWriters; ++w) {
        // The writer's number is copied, because the loop changes w while the threads are
        // starting.
        writers.emplace_back([&, w] {
            for (std::uint64_t i = 1; i <= kPerWriter; ++i) {
                stream->Write(testing::TransactionOf({w * kPerWriter + i}),
                              IMessageStream::WriteHandler([&](std::error_code code) {
                                  if (code) {
                                      ++failed;
                                  }
                                  ++answered;
                              }));
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    auto done = allRead.get_future();
    const bool allArrived = testing::ReadyWithin(done);
    // Waited for separately: the last message can be read before the handler of its write has run.
    const bool allAnswered = testing::SpinUntil([&] { return answered.load() == kTotal; });
    // The results are kept in variables and asserted only after the joins. An assertion that
    // returned earlier would destroy joinable threads, which ends the whole program.
    work.reset();
    stream.reset();
    service->Stop();
    for (auto& t : runners) {
        t.join();
    }
    ASSERT_TRUE(allArrived) << "only " << received << " of " << kTotal << " messages were read";
    ASSERT_TRUE(allAnswered) << "only " << answered << " writes were answered";
    EXPECT_EQ(failed, 0u);
    EXPECT_TRUE(ordered) << "a writer's messages arrived out of order";
    std::uint64_t once = 0;
    for (std::uint64_t p = 1; p <= kTotal; ++p) {
        // Counts packets seen exactly once, so both a lost and a doubled one make the total fall
        // short.
        once += seen[p] == 1 ? 1 : 0;
    }
    EXPECT_EQ(once, kTotal) << "messages lost or doubled";
    EXPECT_EQ(config->transactions, kTotal);
}

// A builder that cuts a one-message microsnapshot every third transaction and at every memory-state
// change, numbering its cuts 1, 2, 3 ... in the order it makes them.
class CuttingBuilder final : public IForwardMicrosnapshots {
public:
    std::pair<std::uint64_t, std::uint64_t> CurrentPacketRange() override { return {0, 0}; }
    void OnMessageQueued(const Message&) override {}
    void Discard() override { discards.fetch_add(1); }
    Messages TargetTakeTransaction(const Message&) override {
        std::lock_guard lock(mMutex);
        // The count is raised and the cut made under one lock, so of any three transactions in a
        // row, from whatever threads, the third cuts: numbers 3, 6, 9 and so on.
        return ++mTaken % 3 == 0 ? CutLocked() : Messages();
    }
    Messages TargetTakeMicrosnapshot(const Message&) override { return {}; }
    Messages SetTrafficType(std::string_view, std::uint32_t) override { return {}; }
    Messages EndMicrosnapshot(IBufferNotifications::State) override {
        std::lock_guard lock(mMutex);
        return CutLocked();
    }
    Messages Flush() override { return {}; }

    std::uint64_t Cuts() {
        std::lock_guard lock(mMutex);
        return mCuts;
    }
    // Atomic because Discard() does not take the mutex.
    std::atomic<int> discards{0};

private:
    // The caller must hold mMutex. The counter is raised first, so the first cut is number 1, and
    // that number serves as both first and last packet, which lets a reader recover the order of
    // the cuts from the message.
    Messages CutLocked() {
        ++mCuts;
        return {testing::MicrosnapshotOf(mCuts, mCuts, 0, 0x80)};
    }
    std::mutex mMutex;
    std::uint64_t mTaken = 0;
    std::uint64_t mCuts = 0;
};

// Many writers, memory-state changes and confirmations at once: the queue must hand out the
// builder's microsnapshots in the order the builder cut them, none lost or doubled. The order
// rests on each write's first step cutting and posting under the queue's mutex (see
// ForwardStream::PostWriteStep); run under ThreadSanitizer as well.
TEST(ForwardStreamStressTest, MicrosnapshotsLeaveInTheOrderTheBuilderCutThem) {
    constexpr std::uint64_t kWriters = 8;
    constexpr std::uint64_t kPerWriter = 1'500;
    testing::ClearLog();
    auto service = std::make_shared<AsioService>();
    auto config = std::make_shared<testing::FakeForwardConfig>();
    config->features = IForwardStreamConfig::kCreateMicrosnapshots;
    auto builder = std::make_shared<CuttingBuilder>();
    auto traits = std::make_shared<DaemonForwardStreamTraits>(
        config, [](const std::shared_ptr<ITrafficQueue>&) {
            return std::make_shared<testing::FakeSequenceValidator>();
        });
    auto stream = std::make_shared<ForwardStream>(service, config, builder, traits);
    auto work = service->MakeWork();
    std::vector<std::thread> runners;
    for (int i = 0; i < 3; ++i) {
        runners.emplace_back([service] { service->Run(); });
    }

    // Written by the read handler and read by the confirming thread and the test thread, hence
    // atomic; 0 means nothing has been read yet.
    std::atomic<std::uint64_t> lastRead{0};
    std::atomic<bool> ordered{true};
    std::atomic<bool> stop{false};
    std::function<void()> readNext;
    readNext = [&] {
        stream->Read(IMessageStream::ReadHandler([&](Message m) {
            if (MessageHeader::Type(m) != protocol::TARGET_TAKE_MICROSNAPSHOT) {
                return;  // the stream went away
            }
            const std::uint64_t cut = ReadBody<ProtocolTargetTakeMicrosnapshot>(m).firstPacket;
            // Each cut must be the direct successor of the one before, so a single comparison
            // catches a lost, a doubled and an overtaken microsnapshot.
            if (cut != lastRead.load() + 1) {
                ordered = false;
            }
            // Stored before the next read is issued, so the next handler compares against this
            // cut.
            lastRead = cut;
            readNext();
        }));
    };
    readNext();

    std::vector<std::thread> threads;
    for (std::uint64_t w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (std::uint64_t i = 1; i <= kPerWriter; ++i) {
                // The answers are not looked at; a refused microsnapshot would show up in the
                // builder's count of discards.
                stream->Write(testing::TransactionOf({w * kPerWriter + i}),
                              IMessageStream::WriteHandler([](std::error_code) {}));
            }
        });
    }
    // Competes with the writers for cuts: its changes reach the builder from the strand, while the
    // writers call it from their own threads.
    std::thread memory([&] {
        while (!stop.load()) {
            stream->MemoryStateChanged(IBufferNotifications::Notification{
                IBufferNotifications::State::AlmostExceeded, 0, 0, 0, 0, "T", false});
            std::this_thread::yield();
        }
    });
    std::thread confirmer([&] {
        while (!stop.load()) {
            // Confirms only what has been read, and nothing before the first read.
            if (const std::uint64_t read = lastRead.load()) {
                stream->DeliveryConfirm(read);
            }
            std::this_thread::yield();
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    // Set only after the writers are done, so memory changes and confirmations go on for as long
    // as there are writes.
    stop = true;
    memory.join();
    // No new changes are posted from here on, but those already posted may still cut, so the wait
    // below asks the builder for its count each time.
    confirmer.join();
    // Every cut reaches the reader.
    const bool allRead = testing::SpinUntil([&] { return lastRead.load() == builder->Cuts(); });
    work.reset();
    stream.reset();
    service->Stop();
    for (auto& t : runners) {
        t.join();
    }
    EXPECT_TRUE(allRead) << "read " << lastRead.load() << " of " << builder->Cuts() << " cuts";
    EXPECT_TRUE(ordered.load()) << "microsnapshots left out of the builder's order";
    EXPECT_EQ(builder->discards.load(), 0) << "a microsnapshot was refused";
    // Transactions alone give 8 * 1'500 / 3 = 4'000 cuts. Memory changes add a number that depends
    // on timing, so only a lower bound can be checked.
    EXPECT_GE(builder->Cuts(), kWriters * kPerWriter / 3);
}

}  // namespace
}  // namespace vyr
