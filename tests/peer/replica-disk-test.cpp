// The replica node as the target of a whole disk: messages laid out byte by byte at the positions
// the disk stream uses (not with the peer's own encoder), applied at their disk offsets, the
// numbered control messages recorded, the hash calculation and the allocated-blocks map answered.
#include <blake3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/peer/replica-node-fixture.h"
#include "tests/peer/replica-node.h"
#include "tests/peer/replica-store.h"
#include "tests/peer/replica-test-client.h"
#include "tests/peer/wire.h"

namespace vyr::peer {
namespace {

using testing::BodyOf;
using testing::HostileCase;
using testing::Pattern;
using testing::ReplicaClient;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kDisk = 8 * kMiB;

// Stores a value with its lowest byte first, whatever the host's byte order. The width of the
// field is the size of T, so where T is deduced, changing the type of an argument changes the
// layout of the message. The buffer must already reach offset + sizeof(T), since nothing grows
// here.
template <class T>
void Put(Bytes& at, std::size_t offset, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[offset + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

// A header with no checksum (kind 0), as the disk stream writes it.
Bytes HeaderOf(std::uint16_t type, std::uint64_t bodySize) {
    Bytes h(kHeaderSize, 0);
    Put(h, 0, kMagic);
    // The size counts the bytes after the header, so a caller that alters a body afterwards has to
    // write this field again.
    Put(h, 8, bodySize);
    Put<std::uint16_t>(h, 16, kVersion13);
    Put<std::uint16_t>(h, 18, type);
    return h;
}

// TARGET_TAKE_MICROSNAPSHOT in place: the 112-byte block (header, 56-byte fixed body, one entry)
// and then the written bytes, if any. A zero write carries no bytes: its entry's sector count
// holds its length.
struct InPlace {
    std::uint64_t packet = 0;
    std::uint64_t ticks = 0;  // 100 ns since 1970
    std::uint16_t rpo = 0;
    std::uint8_t traffic = 0;
    std::uint64_t diskOffset = 0;
    Bytes data;
    std::uint64_t zeroLength = 0;  // a zero write when data is empty
    // What the block declares: by default the bytes it carries.
    std::optional<std::uint32_t> dataSize;
    std::optional<std::uint64_t> dataTotalSize;
    std::optional<std::uint64_t> bodySize;
    std::optional<std::uint32_t> sectors;
    Bytes trailing;  // bytes sent after the block, counted in no field
};

// Builds the block field by field at fixed offsets. With 4096 data bytes it is 112 + 4096 bytes
// long and declares a body of 76 + 4096 = 4172, because the 36 header bytes are not counted; a
// zero write declares 76.
Bytes Message(const InPlace& m) {
    const bool zero = m.data.empty();
    const std::uint64_t length = zero ? m.zeroLength : m.data.size();
    Bytes b = HeaderOf(kTargetTakeMicrosnapshot, m.bodySize.value_or(76 + m.data.size()));
    b.resize(112, 0);
    Put<std::uint32_t>(b, 36, 0);  // hint
    Put<std::uint32_t>(b, 40, m.dataSize.value_or(static_cast<std::uint32_t>(m.data.size())));
    Put<std::uint64_t>(b, 44, m.dataTotalSize.value_or(m.data.size()));
    Put<std::uint64_t>(b, 52, 0);  // reversed index: the only part
    // The same packet number goes into two neighbouring fields, so the block spans exactly one
    // packet.
    Put(b, 60, m.packet);
    Put(b, 68, m.packet);
    Put<std::uint8_t>(b, 76, 0x80);
    Put<std::uint32_t>(b, 77, 1);  // one entry
    // The entry holds whole seconds: 16,000,000,000,000,000 ticks of 100 ns become 1,600,000,000.
    Put<std::uint64_t>(b, 81, m.ticks / 10'000'000);
    Put(b, 89, m.traffic);
    Put(b, 90, m.rpo);
    Put(b, 92, m.diskOffset);
    // All ones in this field mark the entry as a zero write; an entry with data has 0 here, as its
    // bytes start at the beginning of the data part.
    Put<std::uint64_t>(b, 100, zero ? ~0ull : 0);
    // The length is counted in sectors of 512 bytes, so 8192 becomes 16. A length that is not a
    // multiple of 512 would be rounded down, which is why such writes go through Transaction.
    Put<std::uint32_t>(b, 108, m.sectors.value_or(static_cast<std::uint32_t>(length / 512)));
    b.insert(b.end(), m.data.begin(), m.data.end());
    b.insert(b.end(), m.trailing.begin(), m.trailing.end());
    return b;
}

// TARGET_TAKE_TRANSACTION with one record: 37 bytes, then the data of a non-zero write.
Bytes Transaction(std::uint64_t packet, std::uint64_t diskOffset, const Bytes& data,
                  std::uint32_t zeroLength = 0) {
    // The fixed part is 8 + 8 + 4 + 4 + 8 + 4 + 1 = 37 bytes: packet, time, two 32-bit fields,
    // disk offset, length and the zero flag.
    Bytes body(37, 0);
    Put(body, 0, packet);
    Put<std::uint64_t>(body, 8, 1'600'000'000);
    Put<std::uint32_t>(body, 16, 70000);
    Put<std::uint32_t>(body, 20, 1);
    Put(body, 24, diskOffset);
    // The length is in bytes here, not sectors. Empty data turns the record into a zero write,
    // with its length taken from the argument and the flag at 36 set to 1.
    Put<std::uint32_t>(body, 32,
                       data.empty() ? zeroLength : static_cast<std::uint32_t>(data.size()));
    Put<std::uint8_t>(body, 36, data.empty() ? 1 : 0);
    body.insert(body.end(), data.begin(), data.end());
    Bytes m = HeaderOf(kTargetTakeTransaction, body.size());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Wraps a finished body in a header whose size matches it, so a body that is short or miscounts
// its contents reaches the node inside a well-framed message.
Bytes Control(std::uint16_t type, Bytes body) {
    Bytes m = HeaderOf(type, body.size());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

Bytes MarkerMessage(std::uint64_t packet, std::uint32_t traffic, std::uint64_t seconds,
                    std::uint32_t rpo) {
    // Field widths follow the parameter types: 4 + 8 + 4 + 8 = 24 bytes, packet number last.
    Bytes b(24, 0);
    Put(b, 0, traffic);
    Put(b, 4, seconds);
    Put(b, 12, rpo);
    Put(b, 16, packet);
    return Control(kTargetSetMarker, b);
}

Bytes IntervalEnd(std::uint64_t packet, std::uint32_t rpo, std::uint64_t begin, std::uint64_t end,
                  std::uint32_t traffic) {
    // Here the packet number comes first, unlike in a marker: 8 + 4 + 8 + 8 + 4 = 32 bytes.
    Bytes b(32, 0);
    Put(b, 0, packet);
    Put(b, 8, rpo);
    Put(b, 12, begin);
    Put(b, 20, end);
    Put(b, 28, traffic);
    return Control(kTargetEndShortTermInterval, b);
}

Bytes RestorePoint(std::uint64_t packet, std::uint64_t seconds, std::uint32_t type,
                   const std::string& id, std::optional<std::uint32_t> idLength = std::nullopt) {
    Bytes b(40, 0);
    Put(b, 0, seconds);
    Put(b, 24, packet);
    Put(b, 32, type);
    // The id follows the 40 fixed bytes without a terminator, so this length alone says where it
    // ends. Passing 4 with "abc" declares one byte more than the body holds.
    Put<std::uint32_t>(b, 36, idLength.value_or(static_cast<std::uint32_t>(id.size())));
    b.insert(b.end(), id.begin(), id.end());
    return Control(kTargetCreateRestorePoint, b);
}

Bytes StartCalc(std::uint64_t id, std::uint64_t blockSize) {
    Bytes b(20, 0);
    Put(b, 0, id);
    Put(b, 8, blockSize);
    Put<std::uint32_t>(b, 16, 3);
    return Control(kTargetStartCalcHashes, b);
}

Bytes Calc(const std::vector<std::uint64_t>& offsets, std::optional<std::uint32_t> count = {}) {
    Bytes b(8 + 8 * offsets.size(), 0);
    Put<std::uint32_t>(b, 0, 3);
    // Normally the number of offsets that follow, 8 bytes each; a different count makes the
    // message claim more or fewer than it carries.
    Put<std::uint32_t>(b, 4, count.value_or(static_cast<std::uint32_t>(offsets.size())));
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        Put(b, 8 + 8 * i, offsets[i]);
    }
    return Control(kTargetCalcHashes, b);
}

// Calls the BLAKE3 library directly on the expected bytes, so the node's digests are compared with
// values that did not come from the node.
std::array<std::uint8_t, 32> Blake3Of(const std::uint8_t* data, std::size_t size) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data, size);
    std::array<std::uint8_t, 32> d{};
    blake3_hasher_finalize(&h, d.data(), d.size());
    return d;
}

// Keeps `model` as the image the replica should end up with. Sending a message does not touch it:
// a test repeats each write on the model with Write or Zero, in the order the node applies them,
// before it compares. The constructor sets the image size and fills the model with zeros, which is
// what unwritten parts of the image read as.
class ReplicaDiskTest : public testing::ReplicaNodeFixture {
protected:
    ReplicaDiskTest() {
        imageSize = kDisk;
        model.assign(kDisk, 0);
    }

    // Overwrites in place and does not grow the model, so `at` plus the data's size must stay
    // within kDisk.
    void Write(std::uint64_t at, const Bytes& data) {
        std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
    }
    void Zero(std::uint64_t at, std::uint64_t length) {
        std::fill_n(model.begin() + static_cast<std::ptrdiff_t>(at), length, 0);
    }

    // Confirmations, read until one reaches `packet` (messages sent together may be confirmed at
    // once); false when something else comes first.
    bool ConfirmedUpTo(ReplicaClient& c, std::uint64_t packet) {
        // Each confirmation replaces the last, so a single one for packet 6 also settles packet 5.
        // With `packet` 0 nothing is read and the result is true.
        for (std::uint64_t confirmed = 0; confirmed < packet;) {
            const auto next = Confirmation(c);
            if (!next) {
                return false;
            }
            confirmed = *next;
        }
        return true;
    }

    // The next message, which must be of `type`; its body.
    std::optional<Bytes> Expect(ReplicaClient& c, std::uint16_t type) {
        auto m = c.ReceiveMessage();
        if (!m) {
            // The ASSERT macros return void and cannot be used in a function with a result, so the
            // failure is recorded by hand and the caller gets an empty optional.
            ADD_FAILURE() << "no message of type " << type;
            return std::nullopt;
        }
        const Header h = *ParseHeader(*m);
        EXPECT_EQ(h.type, type);
        EXPECT_EQ(h.version, kVersion13);
        // EXPECT_EQ records a mismatch but does not stop, so this return keeps a caller from
        // parsing the body of another kind of message.
        if (h.type != type) {
            return std::nullopt;
        }
        return Bytes(m->begin() + kHeaderSize, m->end());
    }

    // FILTER_PUT_HASHES: algorithm and {offset, digest} pairs, the body read to its exact end.
    struct Hashes {
        std::uint32_t algorithm = 0;
        std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, 32>>> digests;
    };
    std::optional<Hashes> ExpectHashes(ReplicaClient& c) {
        const auto body = Expect(c, kFilterPutHashes);
        if (!body) {
            return std::nullopt;
        }
        Reader r(*body);
        Hashes h;
        h.algorithm = r.U32();
        const std::uint32_t count = r.U32();
        // Testing the reader as well ends the loop once the body runs out, even if the count
        // claims far more entries.
        for (std::uint32_t i = 0; i < count && r.Ok(); ++i) {
            const std::uint64_t offset = r.U64();
            const auto digest = r.Take(32);
            std::array<std::uint8_t, 32> d{};
            std::copy(digest.begin(), digest.end(), d.begin());
            h.digests.emplace_back(offset, d);
        }
        // Both checks are needed: the first catches a body that is too short for its count, the
        // second one with bytes left over.
        EXPECT_TRUE(r.Ok());
        EXPECT_EQ(r.Left(), 0u);
        return h;
    }
};

TEST_F(ReplicaDiskTest, InPlaceAndCopiedWritesLandAtTheirDiskOffsets) {
    Start(Options());
    ReplicaClient c(node->Port());
    ASSERT_TRUE(Handshake(c));
    const Bytes first = Pattern(4096, 1);
    const Bytes copied = Pattern(4095, 2);
    const Bytes over = Pattern(8192, 3);

    // 4096 bytes in place: three parts of 36, 76 and 4096 bytes, 4172 declared.
    const Bytes inPlace = Message({.packet = 1,
                                   .ticks = 16'000'000'000'000'000,
                                   .rpo = 4464,
                                   .traffic = 1,
                                   .diskOffset = 5 * kMiB + 4096,
                                   .data = first,
                                   .dataTotalSize = 4096});
    ASSERT_EQ(inPlace.size(), 36u + 76 + 4096);
    ASSERT_EQ(ReadU64(inPlace.data() + 8), 4172u);
    c.Send(inPlace);
    EXPECT_EQ(Confirmation(c), 1u);
    Write(5 * kMiB + 4096, first);
    EXPECT_EQ(node->Digest(0, kDisk), ModelDigest());

    // Zero writes in place carry only the 76-byte block, whatever their total says.
    c.Send(Message({.packet = 2, .diskOffset = 5 * kMiB, .zeroLength = 8192}));
    EXPECT_EQ(Confirmation(c), 2u);
    // These 8192 bytes end exactly where the first write ended, so its data is wiped again; packet
    // 3 then zeroes a sector that has not been written at all.
    Zero(5 * kMiB, 8192);
    c.Send(Message(
        {.packet = 3, .diskOffset = 5 * kMiB + 8192, .zeroLength = 512, .dataTotalSize = 512}));
    EXPECT_EQ(Confirmation(c), 3u);

    // The copying form: a length that is not a multiple of 512, and a zero write of 37 bytes.
    c.Send(Transaction(4, kDisk - copied.size(), copied));
    EXPECT_EQ(Confirmation(c), 4u);
    Write(kDisk - copied.size(), copied);
    c.Send(Message({.packet = 5, .diskOffset = 2 * kMiB, .data = over, .dataTotalSize = 8192}));
    // Packet 6 zeroes 1024 bytes inside what packet 5 wrote, so the digest matches only if the two
    // are applied in order.
    c.Send(Transaction(6, 2 * kMiB + 1024, {}, 1024));
    ASSERT_TRUE(ConfirmedUpTo(c, 6));
    Write(2 * kMiB, over);
    Zero(2 * kMiB + 1024, 1024);

    EXPECT_EQ(node->Digest(0, kDisk), ModelDigest());
    EXPECT_EQ(StateFile(), "vyr-replica-state 1 last-packet 6\n");
    const ReplicaStats s = node->Stats();
    // Packets 1, 2, 3 and 5 came in place; 4 and 6 were copied.
    EXPECT_EQ(s.microsnapshots, 4u);
    EXPECT_EQ(s.transactions, 2u);
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
}

TEST_F(ReplicaDiskTest, MarkersIntervalEndsAndRestorePointsAreRecordedAndConfirmed) {
    Start(Options());
    ReplicaClient c(node->Port());
    ASSERT_TRUE(Handshake(c));
    // An rpo of 70000 does not fit in 16 bits, so a node that cut the field would fail the check
    // on the record below.
    c.Send(MarkerMessage(1, 1, 1'600'000'000, 70000));
    EXPECT_EQ(Confirmation(c), 1u);
    c.Send(IntervalEnd(2, 300, 1'600'000'000, 1'600'000'150, 0));
    EXPECT_EQ(Confirmation(c), 2u);
    c.Send(RestorePoint(3, 1'600'000'200, 2, "point-1"));
    EXPECT_EQ(Confirmation(c), 3u);
    // A marker for a packet the node holds already is recorded, and confirms nothing new.
    c.Send(MarkerMessage(2, 0, 1'600'000'300, 300));
    c.Send(MarkerMessage(4, 0, 1'600'000'301, 300));
    // Had the repeated packet 2 been confirmed again, that confirmation would arrive first and
    // this would read 2.
    EXPECT_EQ(Confirmation(c), 4u);

    const ReplicaStats s = node->Stats();
    // Five messages are recorded against four confirmations, the repeated marker being the
    // difference. This has to be an ASSERT, since the records are indexed below.
    ASSERT_EQ(s.records.size(), 5u);
    const ControlRecord& marker = s.records[0];
    EXPECT_EQ(marker.type, kTargetSetMarker);
    EXPECT_EQ(marker.packetNumber, 1u);
    EXPECT_EQ(marker.traffic, 1u);
    EXPECT_EQ(marker.time, 1'600'000'000u);
    EXPECT_EQ(marker.rpo, 70000u);
    const ControlRecord& interval = s.records[1];
    EXPECT_EQ(interval.type, kTargetEndShortTermInterval);
    EXPECT_EQ(interval.packetNumber, 2u);
    EXPECT_EQ(interval.rpo, 300u);
    EXPECT_EQ(interval.time, 1'600'000'000u);
    EXPECT_EQ(interval.end, 1'600'000'150u);
    EXPECT_EQ(interval.traffic, 0u);
    const ControlRecord& point = s.records[2];
    EXPECT_EQ(point.type, kTargetCreateRestorePoint);
    EXPECT_EQ(point.packetNumber, 3u);
    EXPECT_EQ(point.time, 1'600'000'200u);
    EXPECT_EQ(point.pointType, 2u);
    EXPECT_EQ(point.pointId, "point-1");
    EXPECT_EQ(s.records[3].packetNumber, 2u);
    EXPECT_EQ(s.records[4].packetNumber, 4u);
    EXPECT_EQ(s.lastPacket, 4u);
    EXPECT_EQ(s.confirmations, 4u);
}

// Blocks 1 and 6 hold data, block 3 was written and then zeroed (a hole again), the rest was never
// written: the map says 1 and 6, and the digests are those of the image's blocks.
// The interval-end hook: sent in one burst, each interval end is copied as the messages before it left
// the image and none after it, for each range asked.
TEST_F(ReplicaDiskTest, AnIntervalEndCopiesTheAskedRangesAsTheReplicaStandsThere) {
    ReplicaOptions o = Options();
    o.intervalCopies = (dir.Path() / "copies").string();
    o.intervalCopyRanges = {{kMiB, 64 * 1024}, {4 * kMiB, 8192}};
    Start(o);
    ReplicaClient c(node->Port());
    ASSERT_TRUE(Handshake(c));
    const Bytes first = Pattern(4096, 31);
    const Bytes second = Pattern(4096, 32);
    const Bytes third = Pattern(8192, 33);
    // All seven messages go out in one Send, so later writes may already be waiting when the node
    // handles an interval end. Packet 7 writes into the first copied range after the second
    // interval end, and a copy taken late would show it.
    Bytes burst = Transaction(1, kMiB + 4096, first);
    for (const Bytes& m : {Transaction(2, 4 * kMiB, second), IntervalEnd(3, 2, 100, 200, 1),
                           Transaction(4, kMiB + 4096, third), Transaction(5, 4 * kMiB, {}, 4096),
                           IntervalEnd(6, 2, 200, 300, 0),
                           Message({.packet = 7, .diskOffset = kMiB, .data = Pattern(4096, 34)})}) {
        burst.insert(burst.end(), m.begin(), m.end());
    }
    c.Send(burst);
    ASSERT_TRUE(ConfirmedUpTo(c, 7));
    // A copy is found by a directory named after a running number and the packet of the interval
    // end, then a file named after the range's offset. A missing file reads as empty bytes, so the
    // comparison fails instead of the read.
    const auto copy = [&](const std::string& name, std::uint64_t offset) {
        std::ifstream in(dir.Path() / "copies" / name / (std::to_string(offset) + ".img"),
                         std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    // Reads the model at the moment of the call, so the Write and Zero lines below must stay
    // between the comparisons: each pair brings the model forward to the next interval end.
    const auto expected = [&](std::uint64_t offset, std::uint64_t length) {
        return Bytes(model.begin() + static_cast<std::ptrdiff_t>(offset),
                     model.begin() + static_cast<std::ptrdiff_t>(offset + length));
    };
    Write(kMiB + 4096, first);
    Write(4 * kMiB, second);
    EXPECT_EQ(copy("000001-3", kMiB), expected(kMiB, 64 * 1024));
    EXPECT_EQ(copy("000001-3", 4 * kMiB), expected(4 * kMiB, 8192));
    // The third write covers the 4096 bytes of the first and as many after it. Packet 7 is
    // deliberately left out of the model, as no copy may contain it.
    Write(kMiB + 4096, third);
    Zero(4 * kMiB, 4096);
    EXPECT_EQ(copy("000002-6", kMiB), expected(kMiB, 64 * 1024));
    EXPECT_EQ(copy("000002-6", 4 * kMiB), expected(4 * kMiB, 8192));
    std::ifstream note(dir.Path() / "copies" / "000002-6" / "interval");
    std::string line;
    std::getline(note, line);
    EXPECT_EQ(line, "packet 6 traffic 0 rpo 2 from 200 to 300");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path() / "copies")) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"000001-3", "000002-6"}));
    EXPECT_EQ(node->Stats().intervalCopies, 2u);
}

TEST_F(ReplicaDiskTest, AHashCalculationGetsTheAllocationMapThenBlake3OfEachBlock) {
    Start(Options());
    ReplicaClient c(node->Port());
    ASSERT_TRUE(Handshake(c));
    const Bytes one = Pattern(8192, 4);
    const Bytes three = Pattern(4096, 5);
    const Bytes six = Pattern(kMiB, 6);
    c.Send(Transaction(1, kMiB + 4096, one));
    c.Send(Transaction(2, 3 * kMiB, three));
    // Zeroes the whole of block 3, not just the 4096 bytes written there, so the full block can
    // become a hole.
    c.Send(Message({.packet = 3, .diskOffset = 3 * kMiB, .zeroLength = kMiB}));
    c.Send(Message({.packet = 4, .diskOffset = 6 * kMiB, .data = six, .dataTotalSize = kMiB}));
    ASSERT_TRUE(ConfirmedUpTo(c, 4));
    // The model skips packets 2 and 3, because together they leave block 3 as zero as it began.
    Write(kMiB + 4096, one);
    Write(6 * kMiB, six);

    c.Send(StartCalc(77, kMiB));
    const auto map = Expect(c, kFilterPutAllocatedBlocks);
    ASSERT_TRUE(map);
    Reader r(*map);
    EXPECT_EQ(r.U32(), 8u);  // bits: one per MiB of the disk
    EXPECT_EQ(r.U32(), 1u);  // map bytes
    EXPECT_EQ(r.U8(), 0u);   // the bytes follow
    // Bit n stands for block n, lowest bit first: blocks 1 and 6 give 0x02 + 0x40 = 0x42.
    EXPECT_EQ(r.U8(), 0x42u);
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.Left(), 0u);

    // The offsets are out of order on purpose, and the answer must keep the order asked. Blocks 0
    // and 3 are holes and still get real digests, those of 1 MiB of zeros.
    c.Send(Calc({kMiB, 0, 6 * kMiB, 3 * kMiB}));
    const auto hashes = ExpectHashes(c);
    ASSERT_TRUE(hashes);
    EXPECT_EQ(hashes->algorithm, 2u);
    ASSERT_EQ(hashes->digests.size(), 4u);
    const std::vector<std::uint64_t> asked = {kMiB, 0, 6 * kMiB, 3 * kMiB};
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(hashes->digests[i].first, asked[i]);
        EXPECT_EQ(hashes->digests[i].second, Blake3Of(model.data() + asked[i], kMiB)) << asked[i];
    }
    // Block 1 holds data and block 0 does not, so equal digests would mean that the contents were
    // not hashed.
    EXPECT_NE(hashes->digests[0].second, hashes->digests[1].second);
    const ReplicaStats s = node->Stats();
    EXPECT_EQ(s.allocationMaps, 1u);
    EXPECT_EQ(s.digests, 4u);
    EXPECT_EQ(s.undigested, 0u);
}

// The calculation outlives a connection, not the node: after a restart, digests asked before a
// new start are answered with algorithm 0 (no digest), so the other side sends those blocks.
TEST_F(ReplicaDiskTest, AHashCalculationLastsAcrossConnectionsButNotAcrossARestart) {
    ReplicaOptions o = Options();
    // With the map switched off, starting a calculation brings no reply at all.
    o.allocatedBlocks = false;
    Start(o);
    const Bytes data = Pattern(4096, 7);
    {
        ReplicaClient c(node->Port());
        ASSERT_TRUE(Handshake(c));
        c.Send(Transaction(1, 2 * kMiB, data));
        EXPECT_EQ(Confirmation(c), 1u);
        c.Send(StartCalc(5, kMiB));
        // Since no reply shows that the start arrived, the test waits for the node's own count
        // before the scope closes the connection; otherwise the start could be lost with it.
        ASSERT_TRUE(WaitReceived(kTargetStartCalcHashes, 1));
    }
    Write(2 * kMiB, data);
    {
        ReplicaClient c(node->Port());
        ASSERT_TRUE(Handshake(c));
        c.Send(Calc({2 * kMiB}));  // no allocated-blocks map came before it
        const auto hashes = ExpectHashes(c);
        ASSERT_TRUE(hashes);
        EXPECT_EQ(hashes->algorithm, 2u);
        ASSERT_EQ(hashes->digests.size(), 1u);
        EXPECT_EQ(hashes->digests[0].second, Blake3Of(model.data() + 2 * kMiB, kMiB));
    }
    // Checked before the restart below, while `node` is still the one that ran the calculation.
    EXPECT_EQ(node->Stats().allocationMaps, 0u);

    Start(Options());
    ReplicaClient c(node->Port());
    ASSERT_TRUE(Handshake(c));
    // The new node has been given no start message, so it has neither a block size nor a
    // calculation to answer from.
    c.Send(Calc({2 * kMiB, 0}));
    const auto hashes = ExpectHashes(c);
    ASSERT_TRUE(hashes);
    EXPECT_EQ(hashes->algorithm, 0u);
    ASSERT_EQ(hashes->digests.size(), 2u);
    EXPECT_EQ(hashes->digests[0].first, 2 * kMiB);
    // An entry without a digest still takes its full 32 bytes, filled with zeros, so the list
    // keeps its layout.
    EXPECT_EQ(hashes->digests[0].second, (std::array<std::uint8_t, 32>{}));
    EXPECT_EQ(node->Stats().undigested, 2u);
    EXPECT_TRUE(node->Stats().errors.empty());
}

TEST_F(ReplicaDiskTest, MalformedDiskMessagesAreRefusedWithAClearError) {
    const Bytes good = Pattern(4096, 8);
    // Puts two messages into one case. The hash block case needs a valid start first, so that the
    // offset is what gets refused: 8 MiB - 4096 = 8384512, and a 1 MiB block from there runs past
    // the end.
    auto joined = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<HostileCase> cases = {
        // A zero write that counts its length as data it does not carry: the bytes after it in
        // the stream are taken for that data and do not match its entry.
        {"zero write declaring its length as data",
         [&] {
             // The trailing message is 112 + 4096 = 4208 bytes long, enough to fill the 4096 data
             // bytes that the first block claims.
             return Message(
                 {.packet = 20,
                  .diskOffset = 0,
                  .zeroLength = 4096,
                  .dataSize = 4096,
                  .dataTotalSize = 4096,
                  .bodySize = 76 + 4096,
                  .trailing = Message({.packet = 21, .data = good, .dataTotalSize = 4096})});
         },
         "describe 0 data bytes, the part carries 4096"},
        {"entry longer than the data",
         [&] {
             // 16 sectors of 512 bytes describe 8192 bytes, twice what is sent.
             return Message({.packet = 20, .data = good, .dataTotalSize = 4096, .sectors = 16});
         },
         "describe 8192 data bytes, the part carries 4096"},
        {"entry of no sector",
         [&] { return Message({.packet = 20, .diskOffset = 0, .zeroLength = 0}); },
         "covers no sector"},
        {"write past the end of the disk",
         [&] {
             // The write starts inside the disk, on its last sector, and runs 3584 bytes past the
             // end, so checking the start alone would let it through.
             return Message(
                 {.packet = 20, .diskOffset = kDisk - 512, .data = good, .dataTotalSize = 4096});
         },
         "lies beyond the replica image"},
        {"zero write past the end of the disk", [&] { return Transaction(20, kDisk, {}, 512); },
         "lies beyond the replica image"},
        {"copied write longer than its body",
         [&] {
             Bytes m = Transaction(20, 0, good);
             m.pop_back();
             // With one byte removed, the header's size is set again to 37 + 4095 = 4132. The
             // framing is then consistent, and the record's own length of 4096 is the sole
             // contradiction.
             Put<std::uint64_t>(m, 8, m.size() - kHeaderSize);
             return m;
         },
         "too short for a transaction"},
        {"hash blocks of no size", [&] { return StartCalc(1, 0); }, "asks for blocks of 0 bytes"},
        {"hash blocks over 1 MiB", [&] { return StartCalc(1, 2 * kMiB); },
         "asks for blocks of 2097152 bytes"},
        {"more offsets counted than carried",
         [&] {
             // Three offsets need a body of 8 + 24 = 32 bytes; this one has 24.
             return Calc({0, kMiB}, 3);
         },
         "too short for TARGET_CALC_HASHES"},
        {"hash block past the end of the disk",
         [&] { return joined(StartCalc(1, kMiB), Calc({kDisk - 4096})); },
         "Block at 8384512 lies beyond the replica image"},
        {"short interval end", [&] { return Control(kTargetEndShortTermInterval, Bytes(31, 0)); },
         "at least 32"},
        {"restore point id past its body", [&] { return RestorePoint(20, 1, 0, "abc", 4); },
         "too short for TARGET_CREATE_RESTORE_POINT"},
    };
    Start(Options());
    {
        ReplicaClient c(node->Port());
        ASSERT_TRUE(Handshake(c));
        // A sound packet is applied and confirmed first, so the node already holds packet 10 when
        // the malformed messages, most of them numbered 20, arrive.
        c.Send(
            Message({.packet = 10, .diskOffset = 4 * kMiB, .data = good, .dataTotalSize = 4096}));
        ASSERT_EQ(Confirmation(c), 10u);
    }
    ExpectEachRefused(cases);
    // The short interval end and the overlong restore point id must not leave a half-read record
    // behind.
    EXPECT_TRUE(node->Stats().records.empty());
}

// The map of a 5.5 MiB image: a bit per MiB, the last one for the half block at its end.
TEST(ReplicaImageTest, AllocatedBlocksFollowTheImagesDataAndHoles) {
    struct Case {
        const char* name;
        std::function<void(ReplicaImage&)> write;
        std::uint8_t map;
    };
    // Bit n of the expected byte is block n. The 512 bytes from 1 MiB - 256 put 256 bytes into
    // each of blocks 0 and 1, giving 0x03; a write in the final half block sets bit 5, 0x20;
    // blocks 1 and 3 without block 2 give 0x0A.
    const std::vector<Case> cases = {
        {"never written", [](ReplicaImage&) {}, 0x00},
        {"across the end of block 0", [](ReplicaImage& i) { i.Write(kMiB - 256, Pattern(512, 1)); },
         0x03},
        {"the half block at the end",
         [](ReplicaImage& i) { i.Write(5 * kMiB + 4096, Pattern(4096, 2)); }, 0x20},
        {"written, then zeroed",
         [](ReplicaImage& i) {
             i.Write(2 * kMiB, Pattern(kMiB, 3));
             i.WriteZeros(2 * kMiB, kMiB);
         },
         0x00},
        {"three blocks, the middle one zeroed again",
         [](ReplicaImage& i) {
             i.Write(kMiB, Pattern(3 * kMiB, 4));
             i.WriteZeros(2 * kMiB, kMiB);
         },
         0x0A},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets a fresh directory, so no data or holes carry over. The image is declared
        // after it and is therefore destroyed before the directory is.
        platform::TempDir dir;
        ReplicaImage image((dir.Path() / "image").string(), 5 * kMiB + kMiB / 2);
        test.write(image);
        // Comparing with a one-element vector checks the map's length too: six blocks must fit in
        // a single byte.
        EXPECT_EQ(image.AllocatedBlocks(kMiB), Bytes{test.map});
    }
}

}  // namespace
}  // namespace vyr::peer
