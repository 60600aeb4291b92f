/*
 * Checks how microsnapshot messages are laid out and split, and replays them to see that a
 * receiver ends up with the written disk. Tests feed data and zero ranges through InsertBlock,
 * give packet numbers, traffic and rpo through AddBlock (mostly by way of Close), and then take
 * the messages from EndMicrosnapshot. Its argument chooses whether entries travel inside the data
 * messages or in one meta message at the end. Read loads fields from the raw body at fixed
 * offsets. The replay tests apply the same writes to a DiskModel and compare it with the one that
 * MicrosnapshotDecoder fills.
 */
#include "replication/microsnapshot.h"

#include <gtest/gtest.h>

#include <random>

#include "replication/microsnapshot-test-support.h"
#include "threading/test-log-capture.h"
#include "transport/microsnapshot-limits.h"

namespace vyr {
namespace microsnapshot_test {
namespace {

using testing::DiskModel;
using testing::FlatBody;
using testing::MicrosnapshotDecoder;

constexpr std::uint64_t kMiB = 1ull << 20;

// The fields of a type-26 message as the receiver sees them.
struct Seen {
    // Read fills this struct by position, so the order of the fields must match both initialiser
    // lists there. Two swapped fields of the same type would still compile and would put values
    // under the wrong name.
    std::uint64_t bodySize;
    std::uint32_t hint, dataSize, count;
    std::uint64_t dataTotal, reversedIndex, first, last;
    std::uint8_t flags, traffic;
    std::uint16_t rpo;
    std::uint16_t type;
};

// Flattens the body and loads little-endian fields at fixed offsets. The type-26 prefix is 56
// bytes long: rpo takes its last two bytes, at 54 and 55, and entries or data start at 56.
Seen Read(const Message& m) {
    const StreamMessageHeader h = StreamMessageHeader::Read(m.Header());
    const std::vector<std::uint8_t> b = FlatBody(m);
    // Any other type is read as a separate meta message, which keeps its entry count at offset 17.
    // The remaining fields are set to 0 without being read, so a 0 there says nothing about the
    // message.
    if (h.type != protocol::TARGET_TAKE_MICROSNAPSHOT) {
        return {h.bodySize, 0, 0, platform::LoadLe32(b.data() + 17), 0, 0, 0, 0, 0, 0, 0, h.type};
    }
    return {h.bodySize,
            platform::LoadLe32(b.data()),
            platform::LoadLe32(b.data() + 4),
            platform::LoadLe32(b.data() + 41),
            platform::LoadLe64(b.data() + 8),
            platform::LoadLe64(b.data() + 16),
            platform::LoadLe64(b.data() + 24),
            platform::LoadLe64(b.data() + 32),
            b[40],
            b[53],
            platform::LoadLe16(b.data() + 54),
            h.type};
}

// In built-in-meta mode each data message but the last announces the header part of the next
// (92 bytes and its entries); the last data message and the entry-only messages announce nothing.
void ExpectHints(const Microsnapshot& m, const std::vector<Message>& out) {
    // The plan has one element for each data message, so messages from this index on carry entries
    // alone. Without the assert below, a plan longer than the output would make the loop read
    // out[i + 1] past the end.
    const std::size_t dataMessages = m.Header().plan.size();
    ASSERT_LE(dataMessages, out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t hint = Read(out[i]).hint;
        if (i + 1 < dataMessages) {
            // 92 is the 36-byte stream header plus the 56-byte prefix, and an entry takes 20
            // bytes. A next message with one entry is therefore announced as 92 + 20 = 112; its
            // payload is not counted.
            EXPECT_EQ(hint, 92u + 20u * Read(out[i + 1]).count) << "message " << i;
        } else {
            EXPECT_EQ(hint, 0u) << "message " << i;
        }
        if (i >= dataMessages) {
            EXPECT_EQ(Read(out[i]).dataSize, 0u) << "entry-only message " << i;
        }
    }
}

// Bytes cut from a random pool at a place chosen by `seed`, so that misplaced bytes show.
std::shared_ptr<IBuffer> Payload(std::uint64_t size, std::uint8_t seed) {
    // Built once, on the first call, from a fixed generator seed, so each run sees the same bytes.
    // The extra 65536 bytes make room for the starting offset: with an offset of at most 65535 and
    // a piece of at most 4 MiB, a copy ends inside the pool.
    static const std::vector<std::uint8_t> pool = [] {
        std::vector<std::uint8_t> bytes(4 * kMiB + 65536);
        std::mt19937_64 random(99);
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(random());
        }
        return bytes;
    }();
    auto buffer = testing::TestBuffers()->Create(size);
    for (std::uint64_t done = 0; done < size;) {
        // 4099 is odd, so the 256 possible seeds begin at 256 different offsets. Seed 1 begins at
        // 4099, and seed 16 at 65584 % 65536 = 48.
        const std::uint64_t from = (seed * 4099ull + done * 7) % 65536;
        const std::uint64_t piece = std::min<std::uint64_t>(size - done, 4 * kMiB);
        std::memcpy(buffer->Data() + done, pool.data() + from, piece);
        done += piece;
    }
    return buffer;
}

class MicrosnapshotTest : public ::testing::Test {
protected:
    // Hands over the shared config, so tests that need another setting change it before they call
    // this.
    Microsnapshot Make() { return Microsnapshot(config, testing::TestBuffers()); }
    // Supplies packets 10 to 20, traffic 1 and rpo 30, the values the field checks expect to read
    // back. Tests call it after the inserts and before EndMicrosnapshot.
    static void Close(Microsnapshot& m, const MicrosnapshotCorrection& c = {}) {
        m.AddBlock({10, 20}, {1'600'000'000, 1, 30}, c);
    }

    // Must stay declared above config, which is initialised from it; members are initialised in
    // declaration order.
    testing::TestReplicator replicator;
    std::shared_ptr<ReplicatorConfig> config = replicator.config;
};

TEST_F(MicrosnapshotTest, OneTransactionIsOneMessage) {
    // The second value of the correction is added to the index of the message. With one message,
    // whose own index is 0, it must come back unchanged.
    for (const std::uint64_t reversed : {0ull, 5ull}) {
        Microsnapshot m = Make();
        m.InsertBlock({Payload(4096, 1), 0, 4096, 8192});
        Close(m, {0, reversed, 2, 0});
        const std::vector<Message> out = m.EndMicrosnapshot(false);
        ASSERT_EQ(out.size(), 1u);
        const Seen s = Read(out[0]);
        EXPECT_EQ(s.type, protocol::TARGET_TAKE_MICROSNAPSHOT);
        EXPECT_EQ(s.flags, 0x80);
        EXPECT_EQ(s.count, 1u);
        EXPECT_EQ(s.hint, 0u);
        EXPECT_EQ(s.dataSize, 4096u);
        // 56 bytes of prefix, 20 for the single entry and 4096 of payload make 4172. The 36-byte
        // stream header is not part of the body size.
        EXPECT_EQ(s.bodySize, 4172u);
        EXPECT_EQ(s.dataTotal, 4096u);
        EXPECT_EQ(s.reversedIndex, reversed);
        EXPECT_EQ(s.first, 10u);
        EXPECT_EQ(s.last, 20u);
        EXPECT_EQ(s.traffic, 1);
        EXPECT_EQ(s.rpo, 30);
        // Header, prefix, entries, then the payload itself without a copy.
        const auto& views = out[0].GetViews();
        ASSERT_EQ(views.size(), 4u);
        EXPECT_EQ(views[1].length, 56u);
        EXPECT_EQ(views[2].length, 20u);
        EXPECT_EQ(views[3].length, 4096u);
        // Comparing the buffer pointers, not the bytes, is what shows that the message refers to
        // the inserted buffer itself.
        EXPECT_EQ(views[3].buffer, m.Slices().begin()->buffer);
    }
}

TEST_F(MicrosnapshotTest, ThreeMebibytesMakeThreeMessagesCountingDown) {
    Microsnapshot m = Make();
    // 768 writes of 4096 bytes lie end to end and make 3 MiB. Touching writes are merged, so a
    // message needs one entry, not 256.
    for (std::uint64_t i = 0; i < 768; ++i) {
        m.InsertBlock({Payload(4096, static_cast<std::uint8_t>(i)), 0, 4096, i * 4096});
    }
    Close(m);
    const std::vector<Message> out = m.EndMicrosnapshot(false);
    ASSERT_EQ(out.size(), 3u);
    const std::uint32_t hints[] = {112, 112, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        const Seen s = Read(out[i]);
        EXPECT_EQ(s.reversedIndex, 2 - i);
        EXPECT_EQ(s.count, 1u);
        EXPECT_EQ(s.dataSize, kMiB);
        EXPECT_EQ(s.dataTotal, 3 * kMiB);
        EXPECT_EQ(s.hint, hints[i]);
        EXPECT_EQ(s.flags, i == 0 ? 0x80 : 0);
        const std::vector<std::uint8_t> body = FlatBody(out[i]);
        // The first entry follows the prefix at 56 and begins with its byte position on the disk.
        // Its length, at 72, counts sectors: 1 MiB / 512 = 2048.
        EXPECT_EQ(platform::LoadLe64(body.data() + 56), i * kMiB);
        EXPECT_EQ(platform::LoadLe32(body.data() + 72), 2048u);
    }
}

TEST_F(MicrosnapshotTest, ZeroRangesBeyondOneMessageGoToAnEntryOnlyMessage) {
    Microsnapshot m = Make();
    // Ranges of 512 bytes at a stride of 1024 leave a gap after each one, so they cannot merge and
    // 60,000 separate entries remain.
    for (std::uint64_t i = 0; i < 60'000; ++i) {
        m.InsertBlock({nullptr, 0, 512, i * 1024});
    }
    Close(m);
    const std::vector<Message> out = m.EndMicrosnapshot(false);
    ASSERT_EQ(out.size(), 2u);
    const Seen first = Read(out[0]);
    const Seen second = Read(out[1]);
    // The entry room of a message with a 1 MiB limit is 1048576 / 20 + 1048576 / 512 = 52428 +
    // 2048 = 54476. The remaining 5524 entries go to the second message and are also what
    // pendingZeroEntries reports.
    EXPECT_EQ(first.count, 54'476u);
    EXPECT_EQ(first.dataSize, 0u);
    EXPECT_EQ(first.reversedIndex, 1u);
    EXPECT_EQ(first.bodySize, 56u + 20u * 54'476u);
    EXPECT_EQ(second.count, 60'000u - 54'476u);
    EXPECT_EQ(second.reversedIndex, 0u);
    EXPECT_EQ(second.flags, 0);
    EXPECT_EQ(second.hint, 0u);
    EXPECT_EQ(m.Header().pendingZeroEntries, 60'000u - 54'476u);
    EXPECT_EQ(m.Header().entryCount, 60'000u);
}

TEST_F(MicrosnapshotTest, SeparateMetaEndsWithOneMetaMessage) {
    Microsnapshot m = Make();
    const auto data = Payload(3 * kMiB, 7);
    m.InsertBlock({data, 0, 3 * kMiB, 0});
    // Starts at 4 MiB, 1 MiB past the end of the data, so the two ranges stay separate entries.
    m.InsertBlock({nullptr, 0, 8192, 4 * kMiB});
    DiskModel expected(8 * kMiB);
    expected.Data(0, data->Data(), 3 * kMiB);
    expected.Zero(4 * kMiB, 8192);
    Close(m);
    const std::vector<Message> out = m.EndMicrosnapshot(true);
    ASSERT_EQ(out.size(), 4u);
    // Data messages carry no entries, traffic or rpo in this mode. Their index counts down 2, 1, 0
    // over the data messages alone; the meta message is left out of that count.
    for (std::size_t i = 0; i < 3; ++i) {
        const Seen s = Read(out[i]);
        EXPECT_EQ(s.count, 0u);
        EXPECT_EQ(s.traffic, 0);
        EXPECT_EQ(s.rpo, 0);
        EXPECT_EQ(s.hint, 0u);
        EXPECT_EQ(s.reversedIndex, 2 - i);
    }
    const Seen meta = Read(out[3]);
    EXPECT_EQ(meta.type, protocol::TARGET_TAKE_MICROSNAPSHOT_META);
    // No entry limit: one data entry for the whole run, one for the zero range.
    EXPECT_EQ(meta.count, 2u);
    // The meta body is a 32-byte prefix followed by two entries of 20 bytes.
    EXPECT_EQ(meta.bodySize, 32u + 40u);
    DiskModel disk(8 * kMiB);
    MicrosnapshotDecoder decoder(disk);
    for (const Message& message : out) {
        decoder.Apply(message);
    }
    EXPECT_TRUE(disk.kind == expected.kind);
    EXPECT_TRUE(disk.bytes == expected.bytes);
}

TEST_F(MicrosnapshotTest, SeparateMetaEntriesStopAtTheEntryLimit) {
    // Limits an entry to 1 MiB, or 2048 sectors. The range below has 6145 sectors, so it splits
    // into three full entries and one of a single sector, which gives the 4 expected in the meta
    // message.
    config->SetMicrosnapshotSetting1(1);
    Microsnapshot m = Make();
    m.InsertBlock({nullptr, 0, 3 * kMiB + 512, 0});
    Close(m);
    const std::vector<Message> out = m.EndMicrosnapshot(true);
    // Zero ranges alone still produce one message ahead of the meta message.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(Read(out[1]).count, 4u);
}

// Neither InsertBlock nor AddBlock is called here, and ending such a microsnapshot must give an
// empty list, not a message without entries.
TEST_F(MicrosnapshotTest, NothingInsertedGivesNoMessage) {
    Microsnapshot m = Make();
    EXPECT_TRUE(m.EndMicrosnapshot(false).empty());
}

TEST_F(MicrosnapshotTest, CorrectionAndTrafficOverrideReachEveryMessage) {
    replicator.log.Clear();
    Microsnapshot m = Make();
    m.InsertBlock({Payload(2 * kMiB, 3), 0, 2 * kMiB, 0});
    // The correction replaces the total with 10 MiB, adds 4 to each index (1 and 0 become 5 and 4)
    // and sets flag 0x40 on both messages. The first one also keeps its first-part mark: 0x80 |
    // 0x40 = 0xC0.
    Close(m, {10 * kMiB, 4, 1, 0x40});
    const std::vector<Message> out = m.EndMicrosnapshot(false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(Read(out[0]).flags, 0xC0);
    EXPECT_EQ(Read(out[1]).flags, 0x40);
    EXPECT_EQ(Read(out[0]).reversedIndex, 5u);
    EXPECT_EQ(Read(out[1]).reversedIndex, 4u);
    EXPECT_EQ(Read(out[1]).dataTotal, 10 * kMiB);
    EXPECT_EQ(Read(out[1]).traffic, 1);
    // Close already supplies traffic 1, so the field alone cannot show that the override ran; the
    // log lines do. Each must appear once for the microsnapshot, not once per message.
    EXPECT_EQ(replicator
                  .Lines(kLogVerbose,
                         "[Microsnapshot::EndMicrosnapshot] Applying correction to "
                         "incompleted microsnapshot, data total size: 10485760. Messages "
                         "affected: 2")
                  .size(),
              1u);
    EXPECT_EQ(replicator
                  .Lines(kLogVerbose,
                         "partially merged microsnapshot, traffic type: "
                         "DIRTY_TRAFFIC. Messages affected: 2")
                  .size(),
              1u);
}

TEST_F(MicrosnapshotTest, TrafficAndRpoComeFromTheMarkerUntilTheFirstMessage) {
    replicator.log.Clear();
    {
        Microsnapshot m = Make();  // before any marker: UNINITED_TRAFFIC, rpo 0
        // With no marker set, the first block settles both values: traffic 0 and rpo 60. The
        // second block brings 1 and 70 and must change neither, so each log line is expected
        // exactly once.
        m.AddBlock({1, 1}, {5, 0, 60}, {});
        m.AddBlock({1, 2}, {6, 1, 70}, {});
        EXPECT_EQ(m.Header().traffic, 0u);
        EXPECT_EQ(m.Header().rpo, 60);
        EXPECT_EQ(replicator
                      .Lines(kLogVerbose,
                             "[Microsnapshot::AddBlock] UNINITED_TRAFFIC detected for "
                             "packet number 1, changing to CLEAN_TRAFFIC")
                      .size(),
                  1u);
        EXPECT_EQ(replicator
                      .Lines(kLogVerbose,
                             "[Microsnapshot::AddBlock] Zero RPO detected for "
                             "packet number 1, changing to 60")
                      .size(),
                  1u);
    }
    // Once a marker is set, its values win over those of the block. The rpo field has 16 bits, so
    // 0x12345 is kept as 0x2345.
    replicator.SetMarker(1, 0x12345);
    Microsnapshot m = Make();
    m.AddBlock({3, 3}, {5, 0, 60}, {});
    EXPECT_EQ(m.Header().traffic, 1u);
    EXPECT_EQ(m.Header().rpo, 0x2345);
}

TEST(MicrosnapshotLimitsTest, LimitsAreComputedWithoutWrapping) {
    EXPECT_EQ(MessageDataLimit(0), 0u);
    EXPECT_EQ(MessageDataLimit(1), kMiB);
    EXPECT_EQ(MessageDataLimit(32), 32 * kMiB);
    // No more data per message than a receiver accepts.
    EXPECT_EQ(MessageDataLimit(33), 32 * kMiB);
    // 4096 MiB is 2^32 bytes, which would become 0 in 32-bit arithmetic; the limit must come out
    // as 32 MiB instead.
    EXPECT_EQ(MessageDataLimit(4096), 32 * kMiB);
    EXPECT_EQ(MessageDataLimit(0xFFFFFFFFu), 32 * kMiB);
    EXPECT_EQ(EntrySectorLimit(0), 0u);
    EXPECT_EQ(EntrySectorLimit(4096), 4096u * 2048u);
    // Multiplying this setting by 2048 does not fit in 32 bits, so the result stops at the largest
    // 32-bit value.
    EXPECT_EQ(EntrySectorLimit(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(MicrosnapshotPutMessageTest, RefusesAShortBuffer) {
    testing::ClearLog();
    // A 56-byte body needs 36 + 56 = 92 bytes, and 183 - 92 leaves 91, one byte too few. The
    // offset must not move when the call throws.
    IBuffer::Type view{testing::TestBuffers()->Create(92 + 91), 92, 0};
    EXPECT_THROW(Microsnapshot::PutMessage(view, 56), std::out_of_range);
    EXPECT_EQ(view.offset, 92u);
    EXPECT_EQ(testing::LogLines(kLogError, "[Microsnapshot::PutMessage] Buffer overrun").size(),
              1u);
    IBuffer::Type fits{testing::TestBuffers()->Create(92), 0, 0};
    std::uint8_t* body = Microsnapshot::PutMessage(fits, 56);
    // On success the caller gets a pointer just behind the 36-byte stream header, ready for the
    // body, and the offset moves past the whole message.
    EXPECT_EQ(body, fits.buffer->Data() + 36);
    EXPECT_EQ(fits.offset, 92u);
    EXPECT_EQ(StreamMessageHeader::Read(fits.buffer->Data()).type,
              protocol::TARGET_TAKE_MICROSNAPSHOT);
}

// Zero entries that find no room in a full data message wait for the next data message; they
// must land in a message, never past the meta buffer.
TEST_F(MicrosnapshotTest, ZeroEntriesDeferredPastAFullMessageAreCarriedByTheNext) {
    Microsnapshot m = Make();
    DiskModel expected(16 * kMiB);
    const auto data = Payload(kMiB, 9);
    m.InsertBlock({data, 0, kMiB, 0});
    expected.Data(0, data->Data(), kMiB);
    for (std::uint64_t i = 0; i < 3000; ++i) {
        m.InsertBlock({nullptr, 0, 512, 2 * kMiB + i * 1024});
        expected.Zero(2 * kMiB + i * 1024, 512);
    }
    const auto tail = Payload(4096, 4);
    m.InsertBlock({tail, 0, 4096, 8 * kMiB});
    expected.Data(8 * kMiB, tail->Data(), 4096);
    Close(m);
    const std::vector<Message> out = m.EndMicrosnapshot(false);
    ASSERT_EQ(out.size(), 2u);
    // One entry for the 1 MiB run, 3000 for the zero ranges and one for the tail. The sum is
    // checked, not the split between the two messages, so entries may be deferred but not lost or
    // repeated.
    EXPECT_EQ(Read(out[0]).count + Read(out[1]).count, 3002u);
    EXPECT_EQ(Read(out[0]).hint, 92u + 20u * Read(out[1]).count);
    DiskModel disk(16 * kMiB);
    MicrosnapshotDecoder decoder(disk);
    for (const Message& message : out) {
        decoder.Apply(message);
    }
    EXPECT_EQ(disk.kind, expected.kind);
    EXPECT_EQ(disk.bytes, expected.bytes);
}

// More zero ranges than the data messages have room for: each data message takes what fits beside
// its data, the rest waits for the next data message or for the entry-only messages at the end.
// The receiver must find every range at its place, and each hint must announce the next message.
TEST_F(MicrosnapshotTest, ZeroRangesBeyondTheRoomOfDataMessagesAreCarriedToTheEnd) {
    constexpr std::uint64_t kDisk = 64 * kMiB;
    Microsnapshot m = Make();
    DiskModel expected(kDisk);
    const auto head = Payload(2 * kMiB, 11);
    m.InsertBlock({head, 0, 2 * kMiB, 0});
    expected.Data(0, head->Data(), 2 * kMiB);
    // The ranges begin at 4 MiB and span 60,000 * 1024 bytes, ending below 63 MiB. They touch
    // neither the head nor the tail, so no merging disturbs the entry count.
    for (std::uint64_t i = 0; i < 60'000; ++i) {
        m.InsertBlock({nullptr, 0, 512, 4 * kMiB + i * 1024});
        expected.Zero(4 * kMiB + i * 1024, 512);
    }
    const auto tail = Payload(4096, 12);
    m.InsertBlock({tail, 0, 4096, kDisk - 4096});
    expected.Data(kDisk - 4096, tail->Data(), 4096);
    Close(m);
    const std::vector<Message> out = m.EndMicrosnapshot(false);
    // Three data messages (1 MiB, 1 MiB, 4 KiB) and one entry-only message.
    ASSERT_EQ(m.Header().plan.size(), 3u);
    ASSERT_EQ(out.size(), 4u);
    std::uint64_t entries = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(Read(out[i]).reversedIndex, out.size() - 1 - i);
        entries += Read(out[i]).count;
    }
    // The 2 MiB head is cut at the message limit and needs two entries; the tail needs one.
    EXPECT_EQ(entries, 2u + 1u + 60'000u);
    // Makes sure the case is really reached: some zero entries were left over for the entry-only
    // message.
    EXPECT_GT(m.Header().pendingZeroEntries, 0u);
    ExpectHints(m, out);
    DiskModel disk(kDisk);
    MicrosnapshotDecoder decoder(disk);
    for (const Message& message : out) {
        decoder.Apply(message);
    }
    EXPECT_TRUE(disk.kind == expected.kind);
    EXPECT_TRUE(disk.bytes == expected.bytes);
}

// Random overlapping data and zero writes: the messages, applied in order by a receiver, give
// the disk that the writes give, in both meta modes.
TEST_F(MicrosnapshotTest, DecodedMessagesReproduceTheWrites) {
    constexpr std::uint64_t kDisk = 8 * kMiB;
    for (const bool separate : {false, true}) {
        for (const std::uint64_t seed : {1ull, 2ull, 3ull}) {
            std::mt19937_64 random(seed);
            // The config outlives the loop turn, so the setting is written on each turn and not
            // left over from an earlier mode.
            config->SetMicrosnapshotSetting1(separate ? 1 : 0);
            Microsnapshot m = Make();
            DiskModel expected(kDisk);
            for (int step = 0; step < 3000; ++step) {
                // Seed 3 uses runs of 1 to 4 sectors, which leaves many small pieces; the other
                // seeds use up to 128 sectors and overlap more heavily.
                const std::uint64_t sectors = 1 + random() % (seed == 3 ? 4 : 128);
                // The start is drawn below the disk's sector count minus the run length, so a
                // write cannot reach past the end of the model.
                const std::uint64_t position = (random() % (kDisk / 512 - sectors)) * 512;
                if (random() % 3 == 0) {
                    m.InsertBlock({nullptr, 0, sectors * 512, position});
                    expected.Zero(position, sectors * 512);
                } else {
                    // The buffer is 512 bytes longer than the write, and the write starts 512
                    // bytes in. Ignoring the slice offset would copy different bytes and fail the
                    // comparison.
                    auto buffer = Payload(sectors * 512 + 512, static_cast<std::uint8_t>(random()));
                    m.InsertBlock({buffer, 512, sectors * 512, position});
                    expected.Data(position, buffer->Data() + 512, sectors * 512);
                }
            }
            Close(m);
            const std::vector<Message> out = m.EndMicrosnapshot(separate);
            ASSERT_FALSE(out.empty());
            if (!separate) {
                ExpectHints(m, out);
            }
            DiskModel disk(kDisk);
            MicrosnapshotDecoder decoder(disk);
            for (std::size_t i = 0; i < out.size(); ++i) {
                decoder.Apply(out[i]);
                // A fatal failure inside Apply only returns from Apply. This check stops the test
                // at the message that broke the replay.
                ASSERT_FALSE(HasFatalFailure()) << "message " << i << " seed " << seed;
                // The closing meta message has no index, so separate mode skips it and counts from
                // size - 2: four messages give 2, 1, 0.
                if (i + 1 < out.size() || !separate) {
                    EXPECT_EQ(Read(out[i]).reversedIndex,
                              (separate ? out.size() - 2 : out.size() - 1) - i);
                }
            }
            EXPECT_TRUE(disk.kind == expected.kind) << "seed " << seed << " separate " << separate;
            EXPECT_TRUE(disk.bytes == expected.bytes)
                << "seed " << seed << " separate " << separate;
        }
    }
}


// A type-26 message is never larger than its prefix, D data bytes, its entry room (D / 20 +
// D / 512 entries) and data entries of D bytes of sectors, whatever the mix of data, zero ranges
// and runs that are not whole sectors: receivers refuse larger bodies (at D = 32 MiB,
// kMicrosnapshotMostBodySize).
TEST_F(MicrosnapshotTest, NoMessageIsLargerThanAReceiverAccepts) {
    // For 1 MiB this is 56 + 1048576 + 20 * (52428 + 4096) = 2179112 bytes. D / 512 counts twice,
    // once in the entry room and once for the data entries.
    constexpr auto most = [](std::uint64_t d) { return 56 + d + 20 * (d / 20 + 2 * (d / 512)); };
    // Ties the receiver's constant to the same formula, so changing one without the other does not
    // compile.
    static_assert(kMicrosnapshotMostBodySize == most(kMicrosnapshotMostDataSize));
    constexpr std::uint64_t kD = kMiB;
    constexpr std::uint64_t kMost = most(kD);
    struct Case {
        const char* name;
        std::uint64_t zeroFirst;  // one-sector zero ranges before the data
        std::uint64_t dataBytes;  // bytes of each data run
        std::uint64_t runs;       // data runs, each followed by a one-sector zero range
    };
    const Case cases[] = {
        {"sector runs between zero ranges", 0, 512, 6000},
        {"zero ranges, then sector runs", 60'000, 512, 6000},
        {"zero ranges, then short runs without entries", 60'000, 256, 6000},
        {"zero ranges, then runs across the sector budget", 60'000, 3 * 512 + 256, 2000},
        {"zero ranges, then long runs", 60'000, 700 * 512 + 100, 20},
    };
    for (const Case& c : cases) {
        Microsnapshot m = Make();
        std::uint64_t position = 0;
        for (std::uint64_t i = 0; i < c.zeroFirst; ++i, position += 1024) {
            m.InsertBlock({nullptr, 0, 512, position});
        }
        for (std::uint64_t i = 0; i < c.runs; ++i) {
            m.InsertBlock({Payload(c.dataBytes, static_cast<std::uint8_t>(i)), 0, c.dataBytes,
                           position});
            // Rounds the run up to whole sectors, so the zero range after it starts on a sector
            // boundary: 1792 bytes advance the position by 2303 / 512 * 512 = 2048. The zero range
            // then leaves a one-sector gap behind it.
            position += (c.dataBytes + 511) / 512 * 512;
            m.InsertBlock({nullptr, 0, 512, position});
            position += 1024;
        }
        Close(m);
        const std::vector<Message> out = m.EndMicrosnapshot(false);
        ASSERT_FALSE(out.empty()) << c.name;
        std::uint64_t largest = 0;
        for (const Message& message : out) {
            largest = std::max(largest, Read(message).bodySize);
        }
        EXPECT_LE(largest, kMost) << c.name;
        // Every case fills a message beyond its data room.
        EXPECT_GT(largest, kD) << c.name;
    }
}

}  // namespace
}  // namespace microsnapshot_test
}  // namespace vyr
