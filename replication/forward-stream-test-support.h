/*
 * Runs a real ForwardStream over scripted fakes, on the test's own thread, so that its
 * asynchronous calls can be tested step by step. The free functions build checksummed messages;
 * the fixture hands them to the stream, drains the service and returns what the handlers received.
 * Tests steer the stream through the public fields of the fakes and read back what those recorded.
 * Nothing posted to the service runs until a drain, so a test that calls the stream directly has
 * to call Drain itself.
 */
#pragma once
// For tests of the forward stream: fakes of its configuration, microsnapshot builder and sequence
// validator, builders of the messages it takes in, and a fixture that runs its strand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errc-categories.h"
#include "common/logging/log-singleton.h"
#include "platform/little-endian.h"
#include "replication/forward-stream.h"
#include "threading/asio-service.h"
#include "threading/test-log-capture.h"
#include "transport/message-builders.h"
#include "transport/stream-message-header.h"

namespace vyr::testing {

// Holds settings in atomics, so they can be read and changed while the stream runs. The exception
// is lastNodeError, a plain optional to be set while nothing is running.
class FakeForwardConfig final : public IForwardStreamConfig {
public:
    LoggerFrontendBase& Logger() override { return GetLoggerFrontend(); }
    std::uint8_t MicrosnapshotFeatures() override { return features.load(); }
    Message PredefinedMessage(std::uint32_t code) override {
        return Message::FromErrorCode(
            errc::make_error_code(static_cast<errc::ReplicatorErrc>(code)), 0);
    }
    Message NodeMessage(std::uint32_t key) override {
        // Only key 2 has an answer, and only once a test has set lastNodeError; any other request
        // gets a default-constructed Message.
        return key == 2 && lastNodeError ? Message::FromErrorCode(*lastNodeError, 0) : Message();
    }
    void SetMicrosnapshotFeatures(std::uint8_t value) override {
        features = value;
        // Counts each store, including one that writes the value already held, so a test can tell
        // a repeated store from none.
        ++featureStores;
    }
    std::uint8_t MetaCompressionFlags() override { return compression.load(); }
    void SetMetaCompressionFlags(std::uint8_t value) override { compression = value; }
    std::uint8_t RoleFlags() override { return roles.load(); }
    void TransactionPassed(std::uint32_t side, std::uint64_t packetNumber) override {
        // A wrong side fails the test but does not stop it, and the transaction is still recorded.
        EXPECT_EQ(side, kIncoming);
        lastTransaction = packetNumber;
        ++transactions;
    }

    std::atomic<std::uint8_t> features{0};
    std::optional<std::error_code> lastNodeError;
    std::atomic<std::uint64_t> lastTransaction{0};
    std::atomic<std::uint64_t> transactions{0};
    std::atomic<std::uint8_t> compression{0};
    // A guest replicator is a source daemon; no role switches microsnapshots by itself here.
    std::atomic<std::uint8_t> roles{0};
    std::atomic<int> featureStores{0};
};

// Answers each call with the next scripted list of messages (none when the script is empty) and
// records the calls as text.
class FakeMicrosnapshots final : public IForwardMicrosnapshots {
public:
    std::pair<std::uint64_t, std::uint64_t> CurrentPacketRange() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return range;
    }
    void OnMessageQueued(const Message& message) override {
        // Recorded only: this call and Discard return nothing, so they leave the script untouched.
        Record("OnMessageQueued:" + std::to_string(MessageHeader::Type(message)));
    }
    void Discard() override { Record("Discard"); }
    Messages TargetTakeTransaction(const Message&) override {
        return Answer("TargetTakeTransaction");
    }
    Messages TargetTakeMicrosnapshot(const Message&) override {
        return Answer("TargetTakeMicrosnapshot");
    }
    Messages SetTrafficType(std::string_view operation, std::uint32_t traffic) override {
        // The arguments become part of the recorded text, so a test compares strings: operation
        // "x" with traffic 3 is recorded as "SetTrafficType:x:3".
        return Answer("SetTrafficType:" + std::string(operation) + ":" + std::to_string(traffic));
    }
    Messages EndMicrosnapshot(IBufferNotifications::State state) override {
        return Answer("EndMicrosnapshot:" + std::to_string(static_cast<int>(state)));
    }
    Messages Flush() override { return Answer("Flush"); }

    std::vector<std::string> Calls() {
        // Returns a copy made under the lock, so the caller can look through it while further
        // calls are recorded.
        std::lock_guard<std::mutex> lock(mMutex);
        return calls;
    }

    // These fields are public and direct access takes no lock, so set `range` and `script` before
    // draining and read the record through Calls().
    std::pair<std::uint64_t, std::uint64_t> range{0, 0};
    std::deque<Messages> script;
    std::vector<std::string> calls;

private:
    void Record(std::string call) {
        std::lock_guard<std::mutex> lock(mMutex);
        calls.push_back(std::move(call));
    }
    Messages Answer(std::string call) {
        // Recording and taking the answer happen under one lock, so the order of calls matches the
        // order of the script. Calling Record from here would deadlock, since std::mutex is not
        // recursive.
        std::lock_guard<std::mutex> lock(mMutex);
        calls.push_back(std::move(call));
        if (script.empty()) {
            return {};
        }
        Messages next = std::move(script.front());
        script.pop_front();
        return next;
    }
    std::mutex mMutex;
};

class FakeSequenceValidator final : public IForwardSequenceValidator {
public:
    std::error_code ValidateMicrosnapshotMeta(const ProtocolTargetTakeMicrosnapshotMeta&) override {
        return metaVerdict;
    }
    std::error_code ValidateMicrosnapshot(const ProtocolTargetTakeMicrosnapshot&) override {
        return verdict;
    }
    bool IsLastMicrosnapshotIncomplete(std::uint64_t) override { return incomplete; }

    // The defaults differ: a microsnapshot passes until a test sets an error, while a
    // microsnapshot meta gets protocol_error until a test clears metaVerdict.
    std::error_code verdict;
    std::error_code metaVerdict = std::make_error_code(std::errc::protocol_error);
    bool incomplete = false;
};

// A message of `type` with `body`, checksummed.
inline Message MessageOf(std::uint16_t type, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> bytes(StreamMessageHeader::kSize + body.size());
    StreamMessageHeader header;
    header.type = type;
    header.bodySize = body.size();
    header.Write(bytes.data());
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!body.empty()) {
        std::memcpy(bytes.data() + StreamMessageHeader::kSize, body.data(), body.size());
    }
    // Computed after header and body are in place, as it depends on both.
    StoreMessageChecksum(bytes.data(), bytes.size());
    auto buffer = GetDefaultBuffers()->Create(bytes.size());
    std::memcpy(buffer->Data(), bytes.data(), bytes.size());
    return Message::FromBuffer(std::move(buffer));
}

// Appends integers in little-endian order without padding, so a body is exactly the sum of its
// field widths. Each call returns the same object for chaining; `bytes` taken from a temporary is
// valid only until the end of the full expression, which is long enough for the MessageOf calls
// below.
class BodyBytes {
public:
    BodyBytes& U8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    BodyBytes& U16(std::uint16_t v) { return Put(v, 2); }
    BodyBytes& U32(std::uint32_t v) { return Put(v, 4); }
    BodyBytes& U64(std::uint64_t v) { return Put(v, 8); }
    BodyBytes& Zeros(std::size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    std::vector<std::uint8_t> bytes;

private:
    BodyBytes& Put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            // Lowest byte first: 4096 written as four bytes becomes 00 10 00 00.
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
};

// A transaction (or disk block) of one zero-data record per packet number.
inline Message TransactionOf(std::vector<std::uint64_t> packets,
                             std::uint16_t type = protocol::TARGET_TAKE_TRANSACTION) {
    BodyBytes b;
    for (std::uint64_t packet : packets) {
        // One record is 37 bytes and starts with its packet number, which is why FirstU64 finds
        // the first packet. Packet 3 also carries 3 * 4096 = 12288. An empty list gives an empty
        // body.
        b.U64(packet).U64(1).U32(0).U32(1).U64(packet * 4096).U32(4096).U8(1);
    }
    return MessageOf(type, b.bytes);
}

// The packet number sits 16 bytes into the body, so FirstU64 does not return it: for traffic 5 it
// reads the 5 and the low half of the following 1, giving 4294967301.
inline Message MarkerOf(std::uint64_t packet, std::uint32_t traffic) {
    return MessageOf(protocol::TARGET_SET_MARKER,
                     BodyBytes().U32(traffic).U64(1).U32(30).U64(packet).bytes);
}

// Here the packet number leads the body, so FirstU64 returns it.
inline Message IntervalEndOf(std::uint64_t packet, std::uint32_t traffic) {
    return MessageOf(protocol::TARGET_END_SHORT_TERM_INTERVAL,
                     BodyBytes().U64(packet).U32(0).U64(1).U64(2).U32(traffic).bytes);
}

// The packet number follows 24 other bytes; FirstU64 returns the leading 1 instead.
inline Message RestorePointOf(std::uint64_t packet) {
    return MessageOf(protocol::TARGET_CREATE_RESTORE_POINT,
                     BodyBytes().U64(1).Zeros(16).U64(packet).U32(0).U32(0).bytes);
}

// A TARGET_TAKE_MICROSNAPSHOT part with `metaCount` entries.
inline Message MicrosnapshotOf(std::uint64_t first, std::uint64_t last, std::uint64_t reversedIndex,
                               std::uint8_t flags, std::uint32_t metaCount = 1) {
    BodyBytes b;
    b.U32(0).U32(0).U64(0).U64(reversedIndex).U64(first).U64(last).U8(flags);
    // The count written here must equal the number of 20-byte entries appended by the loop. The
    // fixed part takes 56 bytes, so one entry makes a body of 76.
    b.U32(metaCount).U64(1).U8(0).U16(0);
    for (std::uint32_t i = 0; i < metaCount; ++i) {
        b.U64(i * 512).U64(~0ull).U32(1);
    }
    return MessageOf(protocol::TARGET_TAKE_MICROSNAPSHOT, b.bytes);
}

inline Message MicrosnapshotMetaOf(std::uint64_t first, std::uint64_t last) {
    return MessageOf(protocol::TARGET_TAKE_MICROSNAPSHOT_META,
                     BodyBytes().U64(first).U64(last).U8(0).U32(0).U64(1).U8(0).U16(0).bytes);
}

inline Message StartSendingOf(std::uint64_t packet, std::uint32_t notTransferred,
                              std::vector<RouteEntry> route = {}) {
    FilterStartSendingRecord record{packet, notTransferred, std::move(route)};
    return BuildFilterStartSending(*GetDefaultBuffers(), record);
}

// The first packet number of a transaction message, or the body's first u64 for other types.
inline std::uint64_t FirstU64(const Message& message) {
    const IBuffer::Type body = message.Body();
    // A body shorter than 8 bytes gives 0, which cannot be told from a stored 0.
    return body.length >= 8 ? platform::LoadLe64(body.Data()) : 0;
}

// A forward stream over the fakes, its strand run on the test's thread by Drain().
class ForwardStreamFixture : public ::testing::Test {
public:
    void SetUp() override {
        // Clears the captured log so that checks on it see only what this test wrote.
        ClearLog();
        Make();
    }
    void TearDown() override {
        // Dropping the stream before draining lets handlers posted by its shutdown run while the
        // service and fakes still exist.
        stream.reset();
        Drain();
    }

    // A test may call this again for a fresh stream. The old one is dropped and drained on its own
    // service before that is replaced. The fakes are new as well, so earlier settings are lost,
    // but `parked` is kept.
    void Make() {
        if (stream) {
            stream.reset();
            Drain();
        }
        service = std::make_shared<AsioService>();
        config = std::make_shared<FakeForwardConfig>();
        builder = std::make_shared<FakeMicrosnapshots>();
        validator = std::make_shared<FakeSequenceValidator>();
        // The factory holds its own pointer to the validator, so a test changes the verdicts
        // through the fields of `validator`; assigning another object to the member would not
        // reach the traits.
        traits = std::make_shared<DaemonForwardStreamTraits>(
            config, [v = validator](const std::shared_ptr<ITrafficQueue>&) { return v; });
        queue = traits->Queue();
        stream = std::make_shared<ForwardStream>(service, config, builder, traits);
    }

    void Drain() {
        // An asio context that has run out of work stays stopped, and a further run would return
        // at once, so each drain restarts it first.
        service->Restart();
        service->Run();
    }

    std::error_code WriteNow(Message message) {
        // Shared with the handler, which may outlive this call if the write stays unanswered; a
        // reference to a local would then dangle.
        auto got = std::make_shared<std::optional<std::error_code>>();
        stream->Write(std::move(message),
                      IMessageStream::WriteHandler([got](std::error_code code) { *got = code; }));
        Drain();
        EXPECT_TRUE(got->has_value()) << "the write was never answered";
        // An unanswered write comes back as timed_out, so the test goes on without reading an
        // empty optional.
        return got->value_or(std::make_error_code(std::errc::timed_out));
    }

    // Reads until a read parks; the parked reader is answered into `late`.
    std::vector<Message> ReadAvailable() {
        std::vector<Message> got;
        for (;;) {
            auto one = std::make_shared<std::optional<Message>>();
            stream->Read(IMessageStream::ReadHandler([one](Message m) { *one = std::move(m); }));
            Drain();
            if (!one->has_value()) {
                // Each call ends by leaving one more read outstanding. A message that later
                // answers it lands in `parked`, not in the result of the next ReadAvailable. With
                // two messages ready, three reads are issued and the third is parked.
                parked.push_back(one);
                return got;
            }
            got.push_back(std::move(**one));
        }
    }

    struct Answer {
        std::error_code code;
        std::shared_ptr<ForwardStreamState> state;
    };
    Answer StartSending(const Message& message) {
        auto got = std::make_shared<std::optional<Answer>>();
        stream->FilterStartSending(
            message, IConfirmations::StateHandler(
                         [got](std::error_code code, std::shared_ptr<ForwardStreamState> state) {
                             *got = Answer{code, std::move(state)};
                         }));
        Drain();
        EXPECT_TRUE(got->has_value()) << "FILTER_START_SENDING was never answered";
        // An unanswered call returns a zero code, which reads as success, and a null state; only
        // the expectation above marks it as a failure.
        return got->value_or(Answer{});
    }

    std::shared_ptr<AsioService> service;
    std::shared_ptr<FakeForwardConfig> config;
    std::shared_ptr<FakeMicrosnapshots> builder;
    std::shared_ptr<FakeSequenceValidator> validator;
    std::shared_ptr<DaemonForwardStreamTraits> traits;
    std::shared_ptr<ITrafficQueue> queue;
    std::shared_ptr<ForwardStream> stream;
    std::vector<std::shared_ptr<std::optional<Message>>> parked;
};

}  // namespace vyr::testing
