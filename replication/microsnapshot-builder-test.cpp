/*
 * Feeds hand-built transaction and microsnapshot messages to a MicrosnapshotBuilderImpl and checks
 * when it ends a microsnapshot, what it then emits and which input it refuses. The helpers write
 * the wire layout byte by byte, so the expectations don't depend on the product's own serializing
 * code. Most content checks apply the same writes to a DiskModel directly, replay the emitted
 * messages into a second one through MicrosnapshotDecoder, and compare the two. A packet range
 * whose first packet is 0 means that no microsnapshot is open. The last tests chain the builder to
 * a simulated next node and drive it from two threads.
 */
#include "replication/microsnapshot-builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "replication/microsnapshot-test-support.h"
#include "replication/microsnapshot-validator.h"
#include "replication/traffic-queue.h"
#include "threading/test-log-capture.h"
#include "transport/message-text.h"

namespace vyr {
namespace {

using testing::DiskModel;
using testing::MicrosnapshotDecoder;
using State = IBufferNotifications::State;

constexpr std::uint64_t kMiB = 1ull << 20;

// One record of a transaction message. A zero write still has a length, the range to clear, but no
// data bytes follow its record. The data is not stored here: it is generated from `seed`, so the
// message and the expected disk can each produce the same bytes.
struct Write {
    std::uint64_t packet;
    std::uint64_t offset;
    std::uint32_t length;
    bool zero = false;
    std::uint8_t seed = 1;
    std::uint32_t traffic = 1;
};

// Fills the 36 header bytes: magic (8), body size (8), version (2), type (2) and 16 zero bytes.
// The body size is whatever the caller passes, which lets a test declare a size that its views
// don't hold.
void Header(std::uint8_t* at, std::uint16_t type, std::uint64_t bodySize) {
    platform::StoreLe64(at, MESSAGE_MAGIC);
    platform::StoreLe64(at + 8, bodySize);
    platform::StoreLe16(at + 16, PROTOCOL_VERSION_CURRENT);
    platform::StoreLe16(at + 18, type);
    std::memset(at + 20, 0, 16);
}

// Test pattern for byte i. Without the i >> 10 term it would repeat every 256 bytes, and a block
// copied from the wrong KiB would go unnoticed. With seed 1, byte 0 is 29 and byte 1024 is 29 +
// 7168 + 1, which is 30 modulo 256.
std::uint8_t Byte(std::uint8_t seed, std::uint64_t i) {
    return static_cast<std::uint8_t>(seed * 29 + i * 7 + (i >> 10));
}

// A TARGET_TAKE_TRANSACTION message laid out byte by byte: 37-byte records, data after each.
Message Transactions(const std::vector<Write>& writes, std::uint16_t type = 4) {
    // The size is summed first because the buffer is created once, at its final size. Two writes
    // of 4096 bytes give 2 x (37 + 4096) = 8266; a zero write adds just its 37-byte record.
    std::uint64_t body = 0;
    for (const Write& w : writes) {
        body += 37 + (w.zero ? 0 : w.length);
    }
    auto buffer = testing::TestBuffers()->Create(36 + body);
    std::uint8_t* at = buffer->Data();
    Header(at, type, body);
    at += 36;
    for (const Write& w : writes) {
        platform::StoreLe64(at, w.packet);
        platform::StoreLe64(at + 8, 1'600'000'000 + w.packet);
        platform::StoreLe32(at + 16, 30);
        platform::StoreLe32(at + 20, w.traffic);
        platform::StoreLe64(at + 24, w.offset);
        platform::StoreLe32(at + 32, w.length);
        at[36] = w.zero ? 1 : 0;
        at += 37;
        if (!w.zero) {
            for (std::uint32_t i = 0; i < w.length; ++i) {
                at[i] = Byte(w.seed, i);
            }
            at += w.length;
        }
    }
    return Message::FromBuffer(buffer);
}

// Performs the write on the reference disk with the bytes that Transactions puts in the message.
// Calls must follow packet order, since a later write replaces what an earlier one left in the
// same range.
void Apply(DiskModel& disk, const Write& w) {
    if (w.zero) {
        disk.Zero(w.offset, w.length);
        return;
    }
    std::vector<std::uint8_t> bytes(w.length);
    for (std::uint32_t i = 0; i < w.length; ++i) {
        bytes[i] = Byte(w.seed, i);
    }
    disk.Data(w.offset, bytes.data(), w.length);
}

// Describes one microsnapshot message for InPlace. The defaults give a complete single-part
// microsnapshot: the first-part flag 0x80 is set and the reversed index is 0, so no part follows.
// A dataTotal of 0 and a declaredData of 0xFFFFFFFF are replaced by the size computed from the
// entries; other values are written as given, which is how a test makes a message contradict
// itself.
struct Part {
    std::uint64_t first, last;
    std::uint64_t reversedIndex = 0;
    std::uint64_t dataTotal = 0;
    std::uint8_t flags = 0x80;
    std::vector<MicrosnapshotMetadataEntry> entries;  // dataOffset 0: data from `payload`
    std::shared_ptr<IBuffer> payload;                 // data of the data entries, in order
    std::uint64_t payloadLength = 0;
    std::uint32_t declaredData = 0xFFFFFFFF;  // default: what the entries describe
};

// A type-26 message in the form the disk side builds in place: header, then prefix and entries in
// one view, then the payload as a view of its own.
Message InPlace(const Part& p) {
    // Only entries with dataOffset 0 count, as kNoData entries bring no payload bytes. The 512ull
    // makes the product 64 bits wide before sectors is multiplied in.
    std::uint64_t described = 0;
    for (const auto& e : p.entries) {
        described += e.dataOffset == 0 ? 512ull * e.sectors : 0;
    }
    const std::uint32_t dataSize =
        p.declaredData != 0xFFFFFFFF ? p.declaredData : static_cast<std::uint32_t>(described);
    // The prefix takes 56 bytes, from the 4-byte field at 0 to the 2-byte field at 54, and each
    // entry takes 20: offset (8), data offset (8) and sectors (4).
    const std::uint64_t head = 56 + 20 * p.entries.size();
    auto buffer = testing::TestBuffers()->Create(36 + head);
    std::uint8_t* at = buffer->Data();
    // The header counts the declared data even if no payload view follows. A zero entry of 8
    // sectors with declaredData 4096 therefore announces 76 + 4096 = 4172 body bytes, while the
    // views after the header hold 76.
    Header(at, 26, head + dataSize);
    std::uint8_t* b = at + 36;
    platform::StoreLe32(b, 0);
    platform::StoreLe32(b + 4, dataSize);
    platform::StoreLe64(b + 8, p.dataTotal != 0 ? p.dataTotal : described);
    platform::StoreLe64(b + 16, p.reversedIndex);
    platform::StoreLe64(b + 24, p.first);
    platform::StoreLe64(b + 32, p.last);
    b[40] = p.flags;
    platform::StoreLe32(b + 41, static_cast<std::uint32_t>(p.entries.size()));
    platform::StoreLe64(b + 45, 1'600'000'000);
    b[53] = 1;
    platform::StoreLe16(b + 54, 30);
    for (std::size_t i = 0; i < p.entries.size(); ++i) {
        platform::StoreLe64(b + 56 + 20 * i, p.entries[i].offset);
        platform::StoreLe64(b + 64 + 20 * i, p.entries[i].dataOffset);
        platform::StoreLe32(b + 72 + 20 * i, p.entries[i].sectors);
    }
    Message::Views views{{buffer, 0, 36}, {buffer, 36, head}};
    // The payload is attached as it is, with the length the Part states rather than the buffer's
    // size. That allows a view that is one byte short, and lets many messages share one large
    // buffer.
    if (p.payload) {
        views.push_back({p.payload, 0, p.payloadLength});
    }
    return Message::FromBufferViews(std::move(views));
}

std::shared_ptr<IBuffer> Payload(std::uint64_t size, std::uint8_t seed) {
    auto buffer = testing::TestBuffers()->Create(size);
    for (std::uint64_t i = 0; i < size; ++i) {
        buffer->Data()[i] = Byte(seed, i);
    }
    return buffer;
}

// Reads the field that InPlace stores at body offset 24; the last packet follows at 32. The body
// is flattened first because a message may spread it over several views.
std::uint64_t FirstPacketOf(const Message& m) {
    return platform::LoadLe64(testing::FlatBody(m).data() + 24);
}
std::uint64_t LastPacketOf(const Message& m) {
    return platform::LoadLe64(testing::FlatBody(m).data() + 32);
}

// Members are initialized in declaration order, so replicator must stay before config, and config
// before builder. The constructor body runs after that: the log is cleared and the settings are
// applied when the builder already exists.
class MicrosnapshotBuilderTest : public ::testing::Test {
protected:
    MicrosnapshotBuilderTest() {
        replicator.log.Clear();
        replicator.Settings({1, 0, 128, 50, 90, 256});
    }

    testing::TestReplicator replicator;
    std::shared_ptr<ReplicatorConfig> config = replicator.config;
    MicrosnapshotBuilderImpl builder{config, testing::TestBuffers()};
};

TEST_F(MicrosnapshotBuilderTest, DirtyTrafficIsCutEvery128Packets) {
    replicator.SetMarker(1, 30);
    EXPECT_TRUE(builder.SetTrafficType("TargetSetMarker", 1).empty());
    EXPECT_EQ(replicator.Lines(kLogInfo, "Maximum packets per microsnapshot").size(), 1u);
    EXPECT_EQ(replicator
                  .Lines(kLogInfo,
                         "[Microsnapshot::TargetSetMarker] Maximum packets per "
                         "microsnapshot: 128")
                  .size(),
              1u);
    // The fixed seed gives the same writes on every run, so a failure can be repeated.
    std::mt19937_64 random(40);
    DiskModel expected(4 * kMiB);
    std::vector<Message> out;
    for (std::uint64_t packet = 1; packet <= 128; ++packet) {
        // Lengths are 1 to 16 sectors and offsets go up to sector 4095, so the furthest write ends
        // at 4111 x 512 = 2,104,832 bytes, well inside the 4 MiB disk. The small area makes writes
        // overlap, which tests that later packets win over earlier ones.
        const std::uint32_t sectors = 1 + random() % 16;
        const Write w{packet, (random() % 4096) * 512, sectors * 512, random() % 4 == 0,
                      static_cast<std::uint8_t>(packet)};
        Apply(expected, w);
        out = builder.TargetTakeTransaction(Transactions({w}));
        // Packets 1 to 127 must only widen the open range. Packet 128 fills the limit, so its call
        // returns the microsnapshot for 1 to 128 and leaves the builder idle.
        if (packet < 128) {
            ASSERT_TRUE(out.empty()) << packet;
            EXPECT_EQ(builder.CurrentPacketRange().first, 1u);
            EXPECT_EQ(builder.CurrentPacketRange().last, packet);
        }
    }
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(FirstPacketOf(out[0]), 1u);
    EXPECT_EQ(LastPacketOf(out[0]), 128u);
    EXPECT_EQ(builder.CurrentPacketRange().first, 0u);
    DiskModel disk(4 * kMiB);
    MicrosnapshotDecoder decoder(disk);
    for (const Message& m : out) {
        decoder.Apply(m);
    }
    EXPECT_TRUE(disk.kind == expected.kind);
    EXPECT_TRUE(disk.bytes == expected.bytes);
    // Still one line: the limit did not change.
    EXPECT_EQ(replicator.Lines(kLogInfo, "Maximum packets per microsnapshot").size(), 1u);
}

// With traffic type 0 no packet limit applies, and a microsnapshot ends when enough new data has
// come in, both in MiB and as a percentage of everything taken. The writes still carry Write's
// default traffic value of 1, but after the marker it is the type given to SetTrafficType that
// counts; otherwise packet 128 would end the microsnapshot.
TEST_F(MicrosnapshotBuilderTest, CleanTrafficIsCutByNewDataOnly) {
    replicator.SetMarker(0, 30);
    config->SetMicrosnapshotSetting5(1);
    builder.SetTrafficType("TargetSetMarker", 0);
    EXPECT_EQ(replicator.Lines(kLogInfo, "Maximum packets per microsnapshot").size(), 0u);
    // Rewriting the same 64 KiB: no packet limit, and little of what comes in is new.
    for (std::uint64_t packet = 1; packet <= 30; ++packet) {
        ASSERT_TRUE(builder.TargetTakeTransaction(Transactions({{packet, 0, 65536}})).empty());
    }
    // Fresh data: soon 1 MiB new, but 90 % of what came in only after some 260 fresh writes.
    std::uint64_t packet = 31;
    std::vector<Message> out;
    // The bound of 1000 ends the loop if the rule never fires. Offsets start at 31 x 64 KiB, clear
    // of the rewritten first 64 KiB, so each write here is entirely new data.
    while (out.empty() && packet < 1000) {
        out = builder.TargetTakeTransaction(Transactions({{packet, packet * 65536, 65536}}));
        ++packet;
    }
    ASSERT_FALSE(out.empty());
    // newData = 64 KiB x (n + 1) >= 1 MiB and newData x 100 / (64 KiB x (30 + n)) >= 90.
    const std::uint64_t fresh = packet - 31;
    const std::uint64_t newData = 65536 * (fresh + 1);
    const std::uint64_t taken = 65536 * (30 + fresh);
    EXPECT_GE(newData * 100 / taken, 90u);
    EXPECT_LT(65536 * fresh * 100 / (taken - 65536), 90u);
}

// 4096 MiB of new data is 2^32 bytes: the threshold must not wrap to 0, which would turn the rule
// off. Data views share one buffer, so no 4 GiB are allocated.
TEST_F(MicrosnapshotBuilderTest, NewDataThresholdOf4096MiBIsReached) {
    replicator.SetMarker(0, 30);
    config->SetMicrosnapshotSetting5(4096);
    builder.SetTrafficType("TargetSetMarker", 0);
    constexpr std::uint64_t kPiece = 64 * kMiB;
    const auto payload = Payload(kPiece, 3);
    std::vector<Message> out;
    std::uint64_t part = 0;
    // The loop counter is advanced once more after the part that produced output, so 64 means that
    // the 64th part did it: 64 x 64 MiB = 4096 MiB. The bound of 70 stops the loop if the
    // threshold is never reached. The output is 4096 messages, one for each MiB of data.
    for (; part < 70 && out.empty(); ++part) {
        Part p{part + 1, part + 1};
        p.entries = {{part * kPiece, 0, static_cast<std::uint32_t>(kPiece / 512)}};
        p.payload = payload;
        p.payloadLength = kPiece;
        out = builder.TargetTakeMicrosnapshot(InPlace(p));
    }
    EXPECT_EQ(part, 64u);
    EXPECT_EQ(out.size(), 4096u);
}

// EXCEEDED is a lasting state, not a single event. While it is set, each transaction comes
// straight back as its own microsnapshot, and repeating the state adds no second log line.
// AVAILABLE clears it. ALMOST_EXCEEDED ends the open microsnapshot once and leaves no flag behind,
// which is why packet 5 is held again at the end.
TEST_F(MicrosnapshotBuilderTest, ExceededEndsEveryMicrosnapshotUntilCleared) {
    replicator.SetMarker(1, 30);
    builder.SetTrafficType("TargetSetMarker", 1);
    EXPECT_TRUE(builder.TargetTakeTransaction(Transactions({{1, 0, 4096}})).empty());
    EXPECT_EQ(builder.EndMicrosnapshot(State::Exceeded).size(), 1u);
    EXPECT_EQ(
        replicator
            .Lines(kLogVerbose, "[Microsnapshot::EndMicrosnapshot] EXCEEDED flag has been set")
            .size(),
        1u);
    EXPECT_TRUE(builder.EndMicrosnapshot(State::Exceeded).empty());
    EXPECT_EQ(replicator.Lines(kLogVerbose, "EXCEEDED flag has been set").size(), 1u);
    EXPECT_EQ(builder.TargetTakeTransaction(Transactions({{2, 0, 4096}})).size(), 1u);
    EXPECT_EQ(builder.TargetTakeTransaction(Transactions({{3, 4096, 4096}})).size(), 1u);
    EXPECT_TRUE(builder.EndMicrosnapshot(State::Available).empty());
    EXPECT_EQ(
        replicator
            .Lines(kLogVerbose, "[Microsnapshot::EndMicrosnapshot] EXCEEDED flag has been reset")
            .size(),
        1u);
    EXPECT_TRUE(builder.TargetTakeTransaction(Transactions({{4, 0, 4096}})).empty());
    EXPECT_EQ(builder.EndMicrosnapshot(State::AlmostExceeded).size(), 1u);
    EXPECT_TRUE(builder.TargetTakeTransaction(Transactions({{5, 0, 4096}})).empty());
}

TEST_F(MicrosnapshotBuilderTest, PartialSectorTransactionsPassThroughUnmerged) {
    replicator.SetMarker(1, 30);
    builder.SetTrafficType("TargetSetMarker", 1);
    struct Case {
        std::string name;
        Write w;
    };
    const Case cases[] = {
        {"length 4095", {2, 0, 4095}},
        {"offset 100", {2, 100, 4096}},
        {"zero length 1000", {2, 8192, 1000, true}},
    };
    for (const Case& c : cases) {
        // Opens a microsnapshot for each case, so that the message under test has something to
        // push out. The previous case left the builder idle.
        EXPECT_TRUE(builder.TargetTakeTransaction(Transactions({{1, 0, 4096}})).empty()) << c.name;
        // The first record is aligned to sectors and could be merged, but one misaligned record
        // makes the whole message pass through.
        const Message message = Transactions({{1, 65536, 512}, c.w});
        const std::vector<Message> out = builder.TargetTakeTransaction(message);
        // The open microsnapshot must come first because it holds earlier writes, and swapping the
        // two would let old data overwrite new. The second message is the incoming one, recognized
        // by its buffer pointer, not a rebuilt copy.
        ASSERT_EQ(out.size(), 2u) << c.name;
        EXPECT_EQ(MessageHeader::Type(out[0]), protocol::TARGET_TAKE_MICROSNAPSHOT) << c.name;
        EXPECT_EQ(out[1].GetViews().front().buffer, message.GetViews().front().buffer) << c.name;
        EXPECT_EQ(builder.CurrentPacketRange().first, 0u) << c.name;
    }
    // Idle: only the message itself.
    EXPECT_EQ(builder.TargetTakeTransaction(Transactions({{9, 0, 100}})).size(), 1u);
}

// A refused message must leave no trace. Packet 1 is held beforehand, so a record taken from a bad
// message before the exception would show as a last packet above 1. That matters most for messages
// whose first record is intact and whose second is not.
TEST_F(MicrosnapshotBuilderTest, MalformedTransactionMessagesChangeNothing) {
    EXPECT_TRUE(builder.TargetTakeTransaction(Transactions({{1, 0, 4096}})).empty());
    const Message whole = Transactions({{2, 8192, 4096}, {3, 16384, 4096}});
    const auto& v = whole.GetViews();
    const auto& buffer = v[1].buffer;
    const std::uint64_t at = v[1].offset;
    const std::uint64_t length = v[1].length;  // two records: 2 x (37 + 4096)
    // The same bytes under a header that declares one byte more.
    auto longer = testing::TestBuffers()->Create(36);
    std::memcpy(longer->Data(), v[0].Data(), 36);
    platform::StoreLe64(longer->Data() + 8, length + 1);
    struct Case {
        const char* name;
        Message::Views views;
    };
    // Some cases keep the total byte count right and only move the view boundaries, such as a
    // 37-byte header view followed by a body one byte shorter. Comparing sums would miss those, so
    // the boundaries have to be checked too.
    const Case cases[] = {
        {"body cut short by one byte", {v[0], {buffer, at, length - 1}}},
        {"second record in a view of its own",
         {v[0], {buffer, at, 37 + 4096}, {buffer, at + 37 + 4096, length - 37 - 4096}}},
        {"body spread over two views mid-record",
         {v[0], {buffer, at, 100}, {buffer, at + 100, length - 100}}},
        {"header view longer than the header",
         {{v[0].buffer, v[0].offset, 37}, {buffer, at + 1, length - 1}}},
        {"header view shorter than the header", {{v[0].buffer, v[0].offset, 35}, v[1]}},
        {"declared body size beyond the views", {{longer, 0, 36}, v[1]}},
        {"no views at all", {}},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(builder.TargetTakeTransaction(Message::FromBufferViews(c.views)),
                     BufferOverrun)
            << c.name;
        EXPECT_EQ(builder.CurrentPacketRange().last, 1u) << c.name;
    }
    // The well-formed message is taken.
    EXPECT_TRUE(builder.TargetTakeTransaction(whole).empty());
    EXPECT_EQ(builder.CurrentPacketRange().last, 3u);
    const std::vector<Message> out = builder.Flush();
    ASSERT_EQ(out.size(), 1u);
    // Body offset 4 holds the data size. Packets 1, 2 and 3 wrote 4096 bytes each to separate
    // ranges, so nothing was merged away and 12288 bytes remain.
    EXPECT_EQ(platform::LoadLe32(testing::FlatBody(out[0]).data() + 4), 3 * 4096u);
}

TEST_F(MicrosnapshotBuilderTest, InPlaceMicrosnapshotsAreMergedAndBadViewsRefused) {
    replicator.SetMarker(1, 30);
    builder.SetTrafficType("TargetSetMarker", 1);
    const auto payload = Payload(8192, 5);
    Part data{1, 1};
    data.entries = {{4096, 0, 16}};
    data.payload = payload;
    data.payloadLength = 8192;
    EXPECT_TRUE(builder.TargetTakeMicrosnapshot(InPlace(data)).empty());
    // The zero form carries no payload view but declares the range as data size.
    Part zero{2, 2};
    zero.entries = {{8192, MicrosnapshotMetadataEntry::kNoData, 8}};
    zero.declaredData = 4096;
    EXPECT_TRUE(builder.TargetTakeMicrosnapshot(InPlace(zero)).empty());

    struct Case {
        std::string name;
        Part part;
    };
    // The bad parts are copies of `data`, which stays unchanged because it is used again below.
    // They share its payload buffer, and resetting the pointer in one copy doesn't affect the
    // others.
    Part shortView = data;
    shortView.payloadLength = 8191;
    Part longView = data;
    // 8704 is 17 sectors, so this view is still a whole number of sectors and can be refused only
    // by comparing it with the 16 that the entry describes.
    longView.payload = Payload(8704, 1);
    longView.payloadLength = 8704;
    Part noSectors{3, 3};
    noSectors.entries = {{0, MicrosnapshotMetadataEntry::kNoData, 0}};
    Part wraps{3, 3};
    // The offset is 2^64 - 512 and the range is 1024 bytes long, so offset plus length wraps to
    // 512 in 64-bit arithmetic. A plain comparison of the computed end would take that for a
    // small, valid range.
    wraps.entries = {{~0ull - 511, MicrosnapshotMetadataEntry::kNoData, 2}};
    Part wrongDeclared = data;
    wrongDeclared.declaredData = 4096;
    Part tooManyEntries = data;
    tooManyEntries.payload.reset();
    const Case cases[] = {{"payload view short by one byte", shortView},
                          {"payload view longer than the entries", longView},
                          {"entry without sectors", noSectors},
                          {"entry past 2^64", wraps},
                          {"declared data size differs", wrongDeclared},
                          {"data entry without payload", tooManyEntries}};
    for (const Case& c : cases) {
        EXPECT_THROW(builder.TargetTakeMicrosnapshot(InPlace(c.part)), BufferOverrun) << c.name;
        EXPECT_EQ(builder.CurrentPacketRange().last, 2u) << c.name;
    }
    // Views of the wrong size: prefix cut short; header view that takes a byte of the body, or
    // that lacks one.
    const Message whole = InPlace(data);
    const auto& w = whole.GetViews();
    // Views are buffer, offset and length, and the body head starts at 36 with 76 bytes. The first
    // case leaves 40 of the 56 prefix bytes. The next two shift the boundary between header and
    // body by one byte either way while keeping the total unchanged.
    const Message::Views badViews[] = {
        {w[0], {w[1].buffer, 36, 40}},
        {{w[0].buffer, 0, 37}, {w[1].buffer, 37, w[1].length - 1}, w[2]},
        {{w[0].buffer, 0, 35}, {w[1].buffer, 35, w[1].length + 1}, w[2]},
        {},
    };
    for (const Message::Views& views : badViews) {
        EXPECT_THROW(builder.TargetTakeMicrosnapshot(Message::FromBufferViews(views)),
                     BufferOverrun)
            << views.size() << " views";
        EXPECT_EQ(builder.CurrentPacketRange().last, 2u);
    }

    const std::vector<Message> out = builder.Flush();
    DiskModel disk(64 * 1024);
    DiskModel expected(64 * 1024);
    // Order matters: the data covers 4096 to 12288 and the later zero range covers 8192 to 12288,
    // so half of the payload must be gone from the result.
    expected.Data(4096, payload->Data(), 8192);
    expected.Zero(8192, 4096);
    MicrosnapshotDecoder decoder(disk);
    for (const Message& m : out) {
        decoder.Apply(m);
    }
    EXPECT_TRUE(disk.kind == expected.kind);
    EXPECT_TRUE(disk.bytes == expected.bytes);
}

// A reversed index of 1 says that one more part of packets 7 to 9 is still to come. Its entries
// may join the open microsnapshot, but the range has to stay 5 to 5, since it may not claim
// packets that have not arrived in full. The flags byte at body offset 40 becomes 0xC0: first
// part, plus 0x40 for the partial merge.
TEST_F(MicrosnapshotBuilderTest, IncompletePartOfAnotherRangeIsMarkedPartiallyMerged) {
    replicator.SetMarker(1, 30);
    builder.SetTrafficType("TargetSetMarker", 1);
    EXPECT_TRUE(builder.TargetTakeTransaction(Transactions({{5, 0, 4096}})).empty());
    Part part{7, 9};
    part.reversedIndex = 1;
    part.entries = {{65536, MicrosnapshotMetadataEntry::kNoData, 8}};
    EXPECT_TRUE(builder.TargetTakeMicrosnapshot(InPlace(part)).empty());
    EXPECT_EQ(builder.CurrentPacketRange().first, 5u);
    EXPECT_EQ(builder.CurrentPacketRange().last, 5u);
    const std::vector<Message> out = builder.Flush();
    ASSERT_EQ(out.size(), 1u);
    const std::vector<std::uint8_t> body = testing::FlatBody(out[0]);
    EXPECT_EQ(body[40], 0x80 | 0x40);
    EXPECT_EQ(body[53], 1);
}

// The feature stays enabled throughout and only the traffic type changes. Without a packet limit
// the flush returns the microsnapshot followed by a separate META message; with the limit it
// returns the microsnapshot alone.
TEST_F(MicrosnapshotBuilderTest, SeparateMetaOnlyWithoutPacketLimit) {
    config->SetMicrosnapshotFeatures(MicrosnapshotFeature::SeparateMeta);
    replicator.SetMarker(0, 30);
    builder.SetTrafficType("TargetSetMarker", 0);
    builder.TargetTakeTransaction(Transactions({{1, 0, 4096}}));
    std::vector<Message> out = builder.Flush();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(MessageHeader::Type(out[1]), protocol::TARGET_TAKE_MICROSNAPSHOT_META);
    builder.SetTrafficType("TargetSetMarker", 1);
    builder.TargetTakeTransaction(Transactions({{2, 0, 4096}}));
    out = builder.Flush();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(MessageHeader::Type(out[0]), protocol::TARGET_TAKE_MICROSNAPSHOT);
}

// Without a SetTrafficType call, the traffic value in the record, the last field of Write, chooses
// the limit: 1 gives 128 and 0 gives unlimited. Discard then drops both held packets without
// returning them, so the flush has nothing left.
TEST_F(MicrosnapshotBuilderTest, BeforeAnyMarkerEveryMessageSetsTheLimit) {
    EXPECT_TRUE(builder.TargetTakeTransaction(Transactions({{1, 0, 4096, false, 1, 1}})).empty());
    EXPECT_EQ(replicator
                  .Lines(kLogInfo,
                         "[Microsnapshot::TargetTakeTransaction] Maximum packets per "
                         "microsnapshot: 128")
                  .size(),
              1u);
    EXPECT_TRUE(builder.TargetTakeTransaction(Transactions({{2, 0, 4096, false, 1, 0}})).empty());
    EXPECT_EQ(replicator
                  .Lines(kLogInfo,
                         "[Microsnapshot::TargetTakeTransaction] Maximum packets per "
                         "microsnapshot: unlimited")
                  .size(),
              1u);
    builder.Discard();
    EXPECT_EQ(builder.CurrentPacketRange().first, 0u);
    EXPECT_TRUE(builder.Flush().empty());
}

// The next node as far as microsnapshots go: its sequence validator over its traffic queue, filled
// the way its forward stream fills it (a first part opens an entry expecting reversedIndex + 1
// messages, a continuation joins the newest entry), and a receiver that applies what it accepted.
class NextNode {
public:
    explicit NextNode(std::uint64_t diskSize) : mDisk(diskSize), mDecoder(mDisk) {}

    // False, with a failure, at the first message that the next node would refuse or drop as a
    // repeat.
    bool Take(const std::vector<Message>& messages) {
        for (const Message& m : messages) {
            if (MessageHeader::Type(m) != protocol::TARGET_TAKE_MICROSNAPSHOT) {
                ADD_FAILURE() << "not a microsnapshot: " << MessageTypeToString(m);
                return false;
            }
            const auto body = ReadBody<ProtocolTargetTakeMicrosnapshot>(m);
            // Validation comes before the message is queued, because the validator judges it
            // against the queue's contents so far; queued first, the message would be compared
            // with itself. An error_code converts to true when it holds an error.
            if (const std::error_code verdict = mValidator.ValidateMicrosnapshot(body)) {
                ADD_FAILURE() << verdict.message() << ": " << MessageDetailsToString(m);
                return false;
            }
            // A first part with reversed index 2 opens an entry for three messages: 2, 1 and 0.
            // The same figure goes into mEntries, so that missing parts can be counted without
            // asking the queue.
            if ((body.flags & 0x80) != 0) {
                mQueue->BeginEntry(body.firstPacket, body.lastPacket,
                                   static_cast<std::uint32_t>(body.reversedIndex + 1),
                                   protocol::TARGET_TAKE_MICROSNAPSHOT);
                mEntries.push_back({body.reversedIndex + 1, 0});
            }
            if (!mQueue->Append(Message(m))) {
                ADD_FAILURE() << "no entry to continue: " << MessageDetailsToString(m);
                return false;
            }
            // Reached only once Append has accepted the part, so an entry exists and back() is
            // valid. Parts belong to the newest entry, whichever first part opened it.
            ++mEntries.back().second;
            mDecoder.Apply(m);
        }
        return true;
    }
    // Entries whose parts did not all arrive, as "held/expected" texts.
    std::vector<std::string> IncompleteEntries() const {
        std::vector<std::string> found;
        for (const auto& [expected, held] : mEntries) {
            if (held != expected) {
                found.push_back(std::to_string(held) + "/" + std::to_string(expected));
            }
        }
        return found;
    }
    const DiskModel& Disk() const { return mDisk; }

private:
    // The validator is built from this queue and mDecoder from mDisk, so each of the two must be
    // declared after the member it uses.
    std::shared_ptr<TrafficQueue<DaemonQueueTraits>> mQueue =
        std::make_shared<TrafficQueue<DaemonQueueTraits>>();
    DaemonSequenceValidator mValidator{mQueue};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> mEntries;  // expected, held
    DiskModel mDisk;
    MicrosnapshotDecoder mDecoder;
};

// An incoming microsnapshot of three parts (reversed indexes 2, 1, 0, the first-part flag on the
// first only) cut by this builder between its parts, for each reason a cut can have. Whatever the
// cut, the next node must accept every message this node sends, hold no sequence that waits for
// parts, and end with the bytes that the writes give.
TEST_F(MicrosnapshotBuilderTest, MultiPartMicrosnapshotCutBetweenPartsReachesTheNextNodeWhole) {
    // Steps: '2', '1', '0' the parts; 'p' a transaction before the range, 't' one after it; 'X',
    // 'A', 'V' memory states EXCEEDED, ALMOST_EXCEEDED, AVAILABLE; 'F' a flush.
    struct Case {
        const char* name;
        std::uint64_t first, last;
        std::string steps;
    };
    const Case cases[] = {
        {"128-packet range on dirty traffic: every part fills the packet limit", 100, 227, "210tF"},
        {"memory exceeded: every part ends its own microsnapshot", 100, 110, "X210VtF"},
        {"almost exceeded after the first part", 100, 110, "2A10tF"},
        {"almost exceeded after the middle part", 100, 110, "21A0tF"},
        {"first part merged partially, then memory exceeded", 100, 110, "p2X10VtF"},
        {"flush after the first part", 100, 110, "2F10tF"},
        {"no cut inside the sequence", 100, 110, "210tF"},
    };
    // The data bytes of the three pieces together, 28672. Each part carries this total, not its
    // own share.
    constexpr std::uint64_t kTotal = 8192 + 16384 + 4096;
    struct Piece {
        std::uint64_t position;
        std::uint32_t sectors;
        std::uint64_t zeroAt;  // a zero range of 8 sectors beside the data
    };
    // Indexed by reversed index, so the steps '2', '1' and '0' send the data at 3 MiB, 1 MiB and 0
    // in that order.
    const Piece pieces[] = {{0, 16, 64 * 1024}, {kMiB, 32, 2 * kMiB}, {3 * kMiB, 8, 4 * kMiB}};
    // A lambda, so that a fatal failure ends one case and the others still run.
    const auto run = [&](const Case& c) {
        // Each case has its own replicator, builder and receiver, so an EXCEEDED flag or an open
        // microsnapshot can't carry over into the next one.
        testing::TestReplicator node;
        node.Settings({1, 0, 128, 50, 90, 256});
        node.SetMarker(1, 30);
        MicrosnapshotBuilderImpl b{node.config, testing::TestBuffers()};
        b.SetTrafficType("TargetSetMarker", 1);
        NextNode next(8 * kMiB);
        DiskModel expected(8 * kMiB);
        for (const char step : c.steps) {
            std::vector<Message> out;
            if (step >= '0' && step <= '2') {
                const std::uint64_t index = step - '0';
                const Piece& piece = pieces[index];
                const std::uint64_t bytes = 512ull * piece.sectors;
                Part part{c.first, c.last, index, kTotal,
                          static_cast<std::uint8_t>(index == 2 ? 0x80 : 0)};
                part.entries = {{piece.position, 0, piece.sectors},
                                {piece.zeroAt, MicrosnapshotMetadataEntry::kNoData, 8}};
                part.payload = Payload(bytes, static_cast<std::uint8_t>(10 + index));
                part.payloadLength = bytes;
                expected.Data(piece.position, part.payload->Data(), bytes);
                expected.Zero(piece.zeroAt, 4096);
                out = b.TargetTakeMicrosnapshot(InPlace(part));
            } else if (step == 'p' || step == 't') {
                // The later transaction rewrites the start of the first part's data.
                const Write w = step == 'p' ? Write{c.first - 50, 5 * kMiB, 4096, false, 7}
                                            : Write{c.last + 1, 0, 4096, false, 8};
                Apply(expected, w);
                out = b.TargetTakeTransaction(Transactions({w}));
            } else if (step == 'F') {
                out = b.Flush();
            } else {
                out = b.EndMicrosnapshot(step == 'X'   ? State::Exceeded
                                         : step == 'A' ? State::AlmostExceeded
                                                       : State::Available);
            }
            // Output is handed over after each step, in sending order, because the next node's
            // verdict on a message depends on those before it. The return leaves the lambda, which
            // ends this case alone.
            if (!next.Take(out)) {
                ADD_FAILURE() << "refused at step " << step;
                return;
            }
        }
        // Each case ends with a flush, so nothing may still be open and the comparison below
        // covers all the writes.
        EXPECT_EQ(b.CurrentPacketRange().first, 0u);
        EXPECT_EQ(next.IncompleteEntries(), std::vector<std::string>{});
        EXPECT_TRUE(next.Disk().kind == expected.kind);
        EXPECT_TRUE(next.Disk().bytes == expected.bytes);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

}  // namespace
}  // namespace vyr

namespace vyr {
namespace {

// One writer feeds transactions while another thread ends microsnapshots on memory-state changes
// and reads the packet range, as the forward stream's writer and strand do. Every packet must end
// up in exactly one ended microsnapshot: the ranges tile 1..N without gap or overlap.
TEST_F(MicrosnapshotBuilderTest, WriterAndMemoryStateChangesKeepEveryPacketOnce) {
    constexpr std::uint64_t kPackets = 3000;
    replicator.SetMarker(1, 30);
    builder.SetTrafficType("TargetSetMarker", 1);
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    // Runs on both threads, hence the lock around ranges. Only messages with the first-part flag
    // are recorded: further parts of the same microsnapshot would repeat its range and look like
    // an overlap.
    const auto keep = [&](const std::vector<Message>& out) {
        for (const Message& m : out) {
            if ((testing::FlatBody(m)[40] & 0x80) != 0) {
                std::lock_guard lock(mutex);
                ranges.emplace_back(FirstPacketOf(m), LastPacketOf(m));
            }
        }
    };
    std::atomic<bool> done{false};
    std::thread strand([&] {
        const State states[] = {State::AlmostExceeded, State::Available, State::Exceeded,
                                State::Available};
        for (std::uint64_t i = 0; !done.load(); ++i) {
            keep(builder.EndMicrosnapshot(states[i % 4]));
            // The range is read while the other thread adds packets or ends microsnapshots. Both
            // ends must come from the same moment, or first could exceed last.
            const Microsnapshot::PacketRange range = builder.CurrentPacketRange();
            EXPECT_LE(range.first, range.last);
        }
    });
    for (std::uint64_t packet = 1; packet <= kPackets; ++packet) {
        keep(builder.TargetTakeTransaction(Transactions({{packet, (packet % 64) * 4096, 4096}})));
    }
    done = true;
    // The join has to precede the final flush and the sort: afterwards this thread alone uses the
    // builder and ranges, so the checks below need no lock.
    strand.join();
    keep(builder.Flush());
    // The threads record their microsnapshots in no fixed order, so the ranges are sorted before
    // the tiling check. With 1 to 40 and 41 to 128, next goes from 1 to 41 to 129; a gap makes the
    // following first larger than next, an overlap makes it smaller. Ending at 3001 proves that
    // the tail was flushed as well.
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t next = 1;
    for (const auto& [first, last] : ranges) {
        ASSERT_EQ(first, next);
        ASSERT_GE(last, first);
        next = last + 1;
    }
    EXPECT_EQ(next, kPackets + 1);
}

}  // namespace
}  // namespace vyr
