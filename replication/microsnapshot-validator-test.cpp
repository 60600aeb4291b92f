/*
 * Checks the accept, refuse and repeat decisions for incoming microsnapshot parts, together with
 * the log lines that go with them. A test builds parts with Body and passes them through Run,
 * which asks the validator first and queues a part only if it was accepted. The validator and the
 * test share one FakeQueue, so each decision depends on the parts accepted before it. Expected log
 * texts are part of the checks, so rewording a message in the validator breaks tests here.
 */
#include "replication/microsnapshot-validator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buffers/default-buffers.h"
#include "common/generic-errc.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

// The validator answers with two different errors: this one for a part that does not fit, and
// FileExists for a part that is already queued.
const std::error_code kRefused = make_error_code(GenericErrc::ProtocolError);
const std::error_code kRepeat = make_error_code(GenericErrc::FileExists);

// The defaults give a part with one entry and 4096 data bytes, so a case spells out only the
// packet range, the index and the first-part mark.
ProtocolTargetTakeMicrosnapshot Body(std::uint64_t first, std::uint64_t last,
                                     std::uint64_t reversed, bool firstPart,
                                     std::uint32_t count = 1, std::uint64_t total = 4096) {
    ProtocolTargetTakeMicrosnapshot b;
    b.firstPacket = first;
    b.lastPacket = last;
    b.reversedIndex = reversed;
    b.flags = firstPart ? 0x80 : 0;
    b.meta.count = count;
    b.dataTotalSize = total;
    return b;
}

// Turns a prefix into a complete message, because the validator reads the newest queued part back
// from its bytes. The 36-byte header is followed by the 56-byte prefix alone; no entry bytes are
// written even when the count is 1.
Message MessageOf(const ProtocolTargetTakeMicrosnapshot& b) {
    auto buffer = DefaultBuffers::CreateUnlimited(nullptr)->Create(36 + 56);
    StreamMessageHeader header;
    header.type = protocol::TARGET_TAKE_MICROSNAPSHOT;
    header.bodySize = 56;
    header.Write(buffer->Data());
    TargetTakeMicrosnapshotRecord record;
    record.prefix = b;
    record.meta.header = b.meta;
    WriteTargetTakeMicrosnapshotBody(buffer->Data() + 36, record);
    return Message::FromBuffer(buffer);
}

// Only the header is filled in. The tests need a queued message of another type and do not look at
// its 24-byte body.
Message Marker() {
    auto buffer = DefaultBuffers::CreateUnlimited(nullptr)->Create(36 + 24);
    StreamMessageHeader header;
    header.type = protocol::TARGET_SET_MARKER;
    header.bodySize = 24;
    header.Write(buffer->Data());
    return Message::FromBuffer(buffer);
}

// A forward queue as the forward stream fills it: a first part opens an entry expecting
// reversedIndex + 1 messages, a continuation joins the newest entry, other messages are entries
// of their own.
class FakeQueue final : public IQueuedSequences {
public:
    struct Held {
        std::uint16_t type;
        // How many messages the whole sequence has. A first part with index 2 is followed by 1 and
        // 0, so it expects 3.
        std::size_t expected;
        std::vector<Message> messages;
    };
    std::optional<Entry> LastEntry() override {
        return entries.empty() ? std::nullopt : std::optional<Entry>(Of(entries.back()));
    }
    std::optional<Entry> LastMicrosnapshotEntry() override {
        // Searches from the newest entry back and skips other types, so an older microsnapshot is
        // found even when a marker was queued after it.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->type == protocol::TARGET_TAKE_MICROSNAPSHOT) {
                return Of(*it);
            }
        }
        return std::nullopt;
    }
    void Queue(const ProtocolTargetTakeMicrosnapshot& b) {
        if ((b.flags & 0x80) != 0) {
            entries.push_back({protocol::TARGET_TAKE_MICROSNAPSHOT, b.reversedIndex + 1, {}});
        }
        // A continuation needs an existing entry, since back() on an empty vector is undefined.
        // Run keeps to this because the validator refuses a continuation on an empty queue.
        entries.back().messages.push_back(MessageOf(b));
    }
    std::vector<Held> entries;

private:
    static Entry Of(const Held& h) {
        // The newest message is the one the next part is compared with. An entry without messages
        // gives an empty Message, and its held count of 0 tells the reader not to use it.
        return {h.messages.size(), h.expected, h.messages.empty() ? Message() : h.messages.back()};
    }
};

class SequenceValidatorTest : public ::testing::Test {
protected:
    // The captured log is shared between tests, so lines from an earlier test would spoil the
    // counts.
    SequenceValidatorTest() { testing::ClearLog(); }

    // Validates and, when accepted, queues each part; returns the results.
    std::vector<std::error_code> Run(const std::vector<ProtocolTargetTakeMicrosnapshot>& parts) {
        std::vector<std::error_code> results;
        for (const auto& p : parts) {
            results.push_back(validator.ValidateMicrosnapshot(p));
            // An error code that converts to false means accepted. Refused and repeated parts are
            // not queued, so the next part is compared with the last accepted one.
            if (!results.back()) {
                queue->Queue(p);
            }
        }
        return results;
    }

    // Declared before the validator, whose initialiser uses it. Tests also change the queue
    // directly, and the validator sees that through the shared pointer.
    std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
    DaemonSequenceValidator validator{queue};
};

TEST_F(SequenceValidatorTest, PartsInOrderAndOutOfOrder) {
    struct Case {
        std::string name;
        std::vector<ProtocolTargetTakeMicrosnapshot> parts;
        std::vector<std::error_code> results;
        int level;
        std::string line;  // empty: no line of that level expected
    };
    // A step down by exactly one is accepted, a larger one is refused, and the same index again is
    // a repeat. In the incomplete case one of 3 messages is held and the new part ends at packet
    // 12, not 9, so it is refused. In the last case the queued index is the largest 64-bit value:
    // index + 1 would wrap to 0 and hide the gap.
    const Case cases[] = {
        {"2, 1, 0",
         {Body(1, 9, 2, true), Body(1, 9, 1, false), Body(1, 9, 0, false)},
         {{}, {}, {}},
         kLogError,
         ""},
        {"2 then 0",
         {Body(1, 9, 2, true), Body(1, 9, 0, false)},
         {{}, kRefused},
         kLogError,
         "[ForwardStream::TargetTakeMicrosnapshot] Attempt to write inside microsnapshot "
         "sequence. First packet: 1"},
        {"2, 1, 1",
         {Body(1, 9, 2, true), Body(1, 9, 1, false), Body(1, 9, 1, false)},
         {{}, {}, kRepeat},
         kLogInfo,
         "[ForwardStream::TargetTakeMicrosnapshot] Microsnapshot retransmission detected. First "
         "packet: 1"},
        {"first part twice",
         {Body(1, 9, 0, true), Body(1, 9, 0, true)},
         {{}, kRepeat},
         kLogInfo,
         "Microsnapshot retransmission detected"},
        {"new first part while one is incomplete",
         {Body(1, 9, 2, true), Body(10, 12, 0, true)},
         {{}, kRefused},
         kLogWarning,
         "[ForwardStream::TargetTakeMicrosnapshot] Microsnapshot dropped. First packet: 1"},
        {"empty meta",
         {Body(1, 9, 0, true, 0)},
         {kRefused},
         kLogError,
         "[ForwardStream::TargetTakeMicrosnapshot] Empty meta. First packet: 1"},
        {"continuation on an empty queue",
         {Body(1, 9, 0, false)},
         {kRefused},
         kLogError,
         "[ForwardStream::TargetTakeMicrosnapshot] Attempt to insert into empty queue."},
        {"continuation of other packets",
         {Body(1, 9, 0, true), Body(1, 8, 0, false)},
         {{}, kRefused},
         kLogError,
         "Packet number mismatch"},
        {"next first part after a complete one",
         {Body(1, 9, 0, true), Body(10, 12, 0, true)},
         {{}, {}},
         kLogWarning,
         ""},
        {"largest index does not wrap",
         {Body(1, 9, ~0ull, true), Body(1, 9, 0, false)},
         {{}, kRefused},
         kLogError,
         "Attempt to write inside microsnapshot sequence"},
    };
    for (const Case& c : cases) {
        // Emptied in place, not replaced: the validator holds this same queue object.
        queue->entries.clear();
        testing::ClearLog();
        EXPECT_EQ(Run(c.parts), c.results) << c.name;
        if (c.line.empty()) {
            // Searches for the common prefix of the tags, so any line from the validator at this
            // level fails a case that expects silence.
            EXPECT_TRUE(testing::LogLines(c.level, "[ForwardStream::").empty()) << c.name;
        } else {
            EXPECT_EQ(testing::LogLines(c.level, c.line).size(), 1u) << c.name;
        }
    }
}

TEST_F(SequenceValidatorTest, IncompleteQueuedMicrosnapshotIsReportedWithItsCounts) {
    Run({Body(1, 9, 2, true)});
    // The queued part itself covers packet 9, so a part ending at 9 belongs to it and the answer
    // is no. For packet 10 the counts decide: 1 held of 3 expected. Only that second call may log,
    // hence the single line.
    EXPECT_FALSE(validator.IsLastMicrosnapshotIncomplete(9));
    EXPECT_TRUE(validator.IsLastMicrosnapshotIncomplete(10));
    EXPECT_EQ(testing::LogLines(kLogWarning,
                                "[ForwardStream::UncompletedMicrosnapshot] Last microsnapshot in "
                                "queue is not completed. Current messages: 1, sequence length: 3. "
                                "First packet: 1")
                  .size(),
              1u);
    // Two more parts bring the entry to 3 of 3, so the same question about packet 10 now gets the
    // opposite answer.
    Run({Body(1, 9, 1, false), Body(1, 9, 0, false)});
    EXPECT_FALSE(validator.IsLastMicrosnapshotIncomplete(10));
}

TEST_F(SequenceValidatorTest, QueueEndingInAnotherTypeRefusesAContinuation) {
    // The queue is not empty but holds no microsnapshot, which is a different refusal, with its
    // own text, from that of an empty queue.
    queue->entries.push_back({protocol::TARGET_SET_MARKER, 1, {Marker()}});
    EXPECT_EQ(validator.ValidateMicrosnapshot(Body(1, 9, 0, false)), kRefused);
    EXPECT_EQ(testing::LogLines(kLogError,
                                "[ForwardStream::TargetTakeMicrosnapshot] Last message in sequence "
                                "is Message type: '5'")
                  .size(),
              1u);
    // An entry that holds nothing yet refuses a first part.
    queue->entries.push_back({protocol::TARGET_TAKE_MICROSNAPSHOT, 2, {}});
    EXPECT_EQ(validator.ValidateMicrosnapshot(Body(1, 9, 0, true)), kRefused);
    EXPECT_EQ(testing::LogLines(kLogError, "Attempt to insert into empty message sequence").size(),
              1u);
}

TEST_F(SequenceValidatorTest, SeparateMetaIsRefused) {
    // The queue is empty here and plays no part in the refusal; the packet number is set because
    // the log line must show it.
    ProtocolTargetTakeMicrosnapshotMeta meta;
    meta.firstPacket = 4;
    EXPECT_EQ(validator.ValidateMicrosnapshotMeta(meta), kRefused);
    EXPECT_EQ(testing::LogLines(kLogError,
                                "[ForwardStream::TargetTakeMicrosnapshotMeta] Separate meta is not "
                                "supported. First packet: 4")
                  .size(),
              1u);
}

}  // namespace
}  // namespace vyr
