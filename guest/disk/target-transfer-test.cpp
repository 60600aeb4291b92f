// The bytes of the messages a disk replicator sends its target, read back field by field: the
// in-place microsnapshot built over the ring packet's header buffer (and when it cannot be built),
// the copying transaction form, and the small messages.
#include "guest/disk/target-transfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "guest/volume/multiplexer-test-support.h"
#include "platform/little-endian.h"
#include "transport/message-bodies.h"
#include "transport/stream-message-header.h"

namespace vyr::guest {
namespace target_transfer_test {
namespace {

using platform::LoadLe16;
using platform::LoadLe32;
using platform::LoadLe64;

// 16,000,000,000,000,000 ticks: 1,600,000,000 seconds.
constexpr std::int64_t kTicks = 16'000'000'000'000'000;
// kTicks divided by 10,000,000 ticks per second; the messages carry whole seconds.
constexpr std::uint64_t kSeconds = 1'600'000'000;

// The fill value lets a test tell bytes that were never written from bytes written as zero.
std::shared_ptr<Buffer> NewBuffer(std::uint64_t size, std::uint8_t fill) {
    auto buffer = trace::MakeBuffer(size);
    std::memset(buffer->Data(), fill, size);
    return buffer;
}

IBuffer::Type Payload(std::uint64_t length) {
    // A slice that does not start at the buffer's first byte.
    auto buffer = NewBuffer(length + 16, 0);
    // Byte i of the payload holds (i + 1) mod 256, so byte 0 is 1 and byte 255 is 0. The 16 bytes
    // before it stay 0, so code that ignored the slice's offset would read zeros first.
    std::iota(buffer->Data() + 16, buffer->Data() + 16 + length, std::uint8_t{1});
    return {buffer, 16, length};
}

// `headerSize` is the size of the whole buffer, not of the view: 112 gives a view of 104 bytes at
// offset 8. The other fields have fixed values that the tests look for in the built messages.
transfer::TakeTransaction Transaction(std::uint64_t headerSize, TransactionData data) {
    transfer::TakeTransaction t;
    t.packetNumber = 77;
    t.ticks = kTicks;
    t.traffic = 1;
    t.rpo = 300;
    t.diskOffset = 1048576 + 4096;
    // The reference points past the buffer's start, as a ring packet's header view may.
    t.header = {NewBuffer(headerSize, 0xEE), 8, headerSize > 8 ? headerSize - 8 : 0};
    t.data = std::move(data);
    return t;
}

// `h` points at the 36-byte stream header, and `bodySize` counts only the bytes after it. Version,
// checksum and reserved fields are expected to be the same for all message types, with no checksum
// filled in.
void ExpectHeader(const std::uint8_t* h, std::uint16_t type, std::uint64_t bodySize) {
    const StreamMessageHeader header = StreamMessageHeader::Read(h);
    EXPECT_EQ(header.magic, MESSAGE_MAGIC);
    EXPECT_EQ(header.bodySize, bodySize);
    EXPECT_EQ(header.version, 0x0D00);
    EXPECT_EQ(header.type, type);
    EXPECT_EQ(header.checksumKind, 0);
    EXPECT_EQ(header.checksum, 0U);
    EXPECT_EQ(header.reserved1, 0U);
    EXPECT_EQ(header.reserved2, 0);
}

// Builds `transfer` in its own buffer as the write loop does.
std::vector<std::uint8_t> Built(const TargetTransfer& transfer) {
    // The buffer has exactly the size TargetMessageBodySize asks for, so the size checks in the
    // tests also check that function. The 0xCD fill makes a field that WriteTargetMessage skipped
    // fail even where the expected value is 0.
    std::vector<std::uint8_t> bytes(StreamMessageHeader::kSize + TargetMessageBodySize(transfer), 0xCD);
    WriteTargetMessage(transfer, bytes.data());
    return bytes;
}

// The message must be the 36-byte header and the 76-byte block, both in the ring packet's buffer,
// followed by the payload's own buffer. 36 + 76 = 112 is the smallest header buffer that works,
// and the 256-byte round shows what happens to the space behind it.
TEST(TargetTransferInPlace, AWrittenRangeBecomesAMicrosnapshotOfThreeViewsWithoutACopy) {
    for (const std::uint64_t headerSize : {112, 256}) {
        SCOPED_TRACE(headerSize);
        transfer::TakeTransaction t = Transaction(headerSize, Payload(4096));
        // Taken before the conversion, which moves the header reference and the payload out of
        // `t`.
        const std::shared_ptr<IBuffer> headerBuffer = t.header.buffer;
        const std::uint8_t* payload = std::get<IBuffer::Type>(t.data).Data();

        std::optional<Message> message = ConvertTransactionInPlace(t);
        ASSERT_TRUE(message);
        const Message::Views& views = message->GetViews();
        ASSERT_EQ(views.size(), 3U);
        EXPECT_EQ(views[0].buffer, headerBuffer);
        // The message starts at the buffer's first byte, although the transaction's header view
        // starts at offset 8.
        EXPECT_EQ(views[0].offset, 0U);
        EXPECT_EQ(views[0].length, 36U);
        EXPECT_EQ(views[1].buffer, headerBuffer);
        EXPECT_EQ(views[1].offset, 36U);
        EXPECT_EQ(views[1].length, 76U);
        EXPECT_EQ(views[2].Data(), payload);  // the payload's own bytes
        EXPECT_EQ(views[2].length, 4096U);
        EXPECT_FALSE(t.header.buffer);  // moved into the message

        const std::uint8_t* h = headerBuffer->Data();
        // The body size covers the block and the payload: 76 + 4096 = 4172.
        ExpectHeader(h, protocol::TARGET_TAKE_MICROSNAPSHOT, 4172);
        const std::uint8_t* b = h + 36;
        EXPECT_EQ(LoadLe32(b), 0U);          // hint
        EXPECT_EQ(LoadLe32(b + 4), 4096U);   // dataSize
        EXPECT_EQ(LoadLe64(b + 8), 4096U);   // dataTotalSize
        EXPECT_EQ(LoadLe64(b + 16), 0U);     // reversedIndex
        // One transaction makes a range of one packet, so first and last are equal.
        EXPECT_EQ(LoadLe64(b + 24), 77U);    // first packet
        EXPECT_EQ(LoadLe64(b + 32), 77U);    // last packet
        EXPECT_EQ(b[40], 0x80);              // flags
        EXPECT_EQ(LoadLe32(b + 41), 1U);     // metaCount
        EXPECT_EQ(LoadLe64(b + 45), kSeconds);
        EXPECT_EQ(b[53], 1);                 // traffic
        EXPECT_EQ(LoadLe16(b + 54), 300);    // rpo
        EXPECT_EQ(LoadLe64(b + 56), 1048576U + 4096U);
        EXPECT_EQ(LoadLe64(b + 64), 0U);     // dataOffset
        // The range's bytes start at the beginning of the data that follows the block.
        EXPECT_EQ(LoadLe32(b + 72), 8U);     // sectors
        // 4096 / 512 = 8. The field ends at body offset 76, where the payload view takes over.
        if (headerSize > 112) {
            // The first byte after the 112 used ones still has the fill from Transaction.
            EXPECT_EQ(h[112], 0xEE);  // nothing written past the block
        }
        // The replicator's own reader accepts the prefix.
        const auto prefix = ReadBody<ProtocolTargetTakeMicrosnapshot>(views[1]);
        EXPECT_EQ(prefix.dataSize, 4096U);
        EXPECT_EQ(prefix.meta.count, 1U);
    }
}

// A zero write carries no bytes, so it declares none: the body is the 76-byte block alone.
TEST(TargetTransferInPlace, AZeroWriteDeclaresOnlyTheBytesItCarries) {
    transfer::TakeTransaction t = Transaction(112, ZeroWrite{8192});
    const std::shared_ptr<IBuffer> headerBuffer = t.header.buffer;
    std::optional<Message> message = ConvertTransactionInPlace(t);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->GetViews().size(), 2U);
    EXPECT_EQ(message->TotalSize(), 112U);
    const std::uint8_t* h = headerBuffer->Data();
    ExpectHeader(h, protocol::TARGET_TAKE_MICROSNAPSHOT, 76);
    const std::uint8_t* b = h + 36;
    EXPECT_EQ(LoadLe32(b + 4), 0U);   // dataSize
    EXPECT_EQ(LoadLe64(b + 8), 0U);   // dataTotalSize
    // All ones instead of a position, as the body has no data for this range to point to.
    EXPECT_EQ(LoadLe64(b + 64), 0xFFFFFFFFFFFFFFFFULL);
    // 8192 / 512 = 16; the sector count is the one field here that still tells how long the zeroed
    // range is.
    EXPECT_EQ(LoadLe32(b + 72), 16U);
}

// Lengths travel as a count of 512-byte sectors, which cannot express 4095 (7 sectors and 511
// bytes) or 1000. A buffer of 100 bytes cannot hold the 112 bytes of header and block.
TEST(TargetTransferInPlace, RefusedWhenTheLengthOrTheHeaderBufferDoesNotAllowIt) {
    struct Case {
        const char* name;
        std::uint64_t headerSize;
        TransactionData data;
        bool noBuffer;
    };
    Case cases[] = {
        {"length not a multiple of 512", 112, Payload(4095), false},
        {"zero write not a multiple of 512", 112, ZeroWrite{1000}, false},
        {"header buffer under 112 bytes", 100, Payload(4096), false},
        {"no header buffer", 112, Payload(4096), true},
    };
    // By non-const reference, because the payload is moved out of the case.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        transfer::TakeTransaction t = Transaction(c.headerSize, std::move(c.data));
        if (c.noBuffer) {
            t.header = {};
        }
        // A copy of the whole buffer from its first byte, not just of the view, because the
        // conversion writes from the start of the buffer.
        const std::vector<std::uint8_t> before =
            t.header.buffer ? std::vector<std::uint8_t>(t.header.buffer->Data(),
                                                        t.header.buffer->Data() + c.headerSize)
                            : std::vector<std::uint8_t>{};
        const std::uint64_t length = DataSize(t.data);
        EXPECT_FALSE(ConvertTransactionInPlace(t));
        // Left whole for the copying form.
        EXPECT_EQ(DataSize(t.data), length);
        if (t.header.buffer) {
            // A refusal must be decided before the first byte is written, since the header would
            // otherwise be half overwritten.
            EXPECT_EQ(std::vector<std::uint8_t>(t.header.buffer->Data(),
                                                t.header.buffer->Data() + c.headerSize),
                      before);
        }
    }
}

// Uses a length and a header buffer that the in-place form refuses. The body is a 37-byte prefix
// followed by the payload.
TEST(TargetTransferCopy, ATransactionCopiesItsBytesAndAZeroWriteCarriesNone) {
    {
        const TargetTransfer transfer = Transaction(100, Payload(4095));
        const std::vector<std::uint8_t> m = Built(transfer);
        ASSERT_EQ(m.size(), 36U + 37 + 4095);
        ExpectHeader(m.data(), protocol::TARGET_TAKE_TRANSACTION, 37 + 4095);
        const std::uint8_t* b = m.data() + 36;
        EXPECT_EQ(LoadLe64(b), 77U);
        EXPECT_EQ(LoadLe64(b + 8), kSeconds);
        EXPECT_EQ(LoadLe32(b + 16), 300U);
        EXPECT_EQ(LoadLe32(b + 20), 1U);
        EXPECT_EQ(LoadLe64(b + 24), 1048576U + 4096U);
        // The length is in bytes here, not in sectors, so 4095 fits.
        EXPECT_EQ(LoadLe32(b + 32), 4095U);
        // 0 says that the payload follows; the zero write below has 1 in this place.
        EXPECT_EQ(b[36], 0);
        for (std::uint64_t i = 0; i < 4095; ++i) {
            // The cast wraps at 256 just as the payload's fill does.
            ASSERT_EQ(b[37 + i], static_cast<std::uint8_t>(i + 1)) << i;
        }
    }
    {
        const TargetTransfer transfer = Transaction(100, ZeroWrite{8192});
        const std::vector<std::uint8_t> m = Built(transfer);
        ASSERT_EQ(m.size(), 36U + 37);
        ExpectHeader(m.data(), protocol::TARGET_TAKE_TRANSACTION, 37);
        // The zeroed length is declared although no bytes follow, whereas the in-place form sets
        // its data size to 0.
        EXPECT_EQ(LoadLe32(m.data() + 36 + 32), 8192U);
        EXPECT_EQ(m[36 + 36], 1);
    }
}

TEST(TargetTransferCopy, SmallMessagesCarryTheirFieldsAtTheirPlaces) {
    {
        // Eight different bytes, so a wrong byte order or a shortened field shows.
        const std::vector<std::uint8_t> m = Built(transfer::StartCalcHashes{0x1122334455667788});
        ExpectHeader(m.data(), protocol::TARGET_START_CALC_HASHES, 20);
        EXPECT_EQ(LoadLe64(m.data() + 36), 0x1122334455667788U);
        EXPECT_EQ(LoadLe64(m.data() + 44), 1048576U);
        EXPECT_EQ(LoadLe32(m.data() + 52), 3U);
    }
    {
        const std::vector<std::uint8_t> m = Built(transfer::CalcHashes{{5 << 20, 9 << 20}});
        // A prefix of 8 bytes and two offsets of 8 bytes each make 24.
        ExpectHeader(m.data(), protocol::TARGET_CALC_HASHES, 24);
        EXPECT_EQ(LoadLe32(m.data() + 36), 3U);
        EXPECT_EQ(LoadLe32(m.data() + 40), 2U);
        EXPECT_EQ(LoadLe64(m.data() + 44), 5U << 20);
        EXPECT_EQ(LoadLe64(m.data() + 52), 9U << 20);
        // An empty list is still a valid message: the prefix alone, with a count of 0.
        const std::vector<std::uint8_t> empty = Built(transfer::CalcHashes{});
        ExpectHeader(empty.data(), protocol::TARGET_CALC_HASHES, 8);
        EXPECT_EQ(LoadLe32(empty.data() + 40), 0U);
    }
    {
        const std::vector<std::uint8_t> m = Built(transfer::StopCalcHashes{});
        // This message has no body, so only the stream header is built.
        ASSERT_EQ(m.size(), 36U);
        ExpectHeader(m.data(), protocol::TARGET_STOP_CALC_HASHES, 0);
    }
    {
        const std::vector<std::uint8_t> m =
            Built(transfer::EndShortTermInterval{90, kTicks - 300'000'000, kTicks, 1, 120});
        ExpectHeader(m.data(), protocol::TARGET_END_SHORT_TERM_INTERVAL, 32);
        const std::uint8_t* b = m.data() + 36;
        EXPECT_EQ(LoadLe64(b), 90U);
        EXPECT_EQ(LoadLe32(b + 8), 120U);
        EXPECT_EQ(LoadLe64(b + 12), kSeconds - 30);
        EXPECT_EQ(LoadLe64(b + 20), kSeconds);
        EXPECT_EQ(LoadLe32(b + 28), 1U);
    }
    {
        const std::vector<std::uint8_t> m =
            Built(transfer::CreateLongTermRestorePoint{91, kTicks, 1, "point-7", 2});
        // 40 fixed bytes and the 7 characters of the name, with no terminator: 47.
        ExpectHeader(m.data(), protocol::TARGET_CREATE_RESTORE_POINT, 47);
        const std::uint8_t* b = m.data() + 36;
        EXPECT_EQ(LoadLe64(b), kSeconds);
        // These 16 bytes must be written as zeros, since the buffer comes filled with 0xCD.
        EXPECT_EQ(std::vector<std::uint8_t>(b + 8, b + 24), std::vector<std::uint8_t>(16, 0));
        EXPECT_EQ(LoadLe64(b + 24), 91U);
        EXPECT_EQ(LoadLe32(b + 32), 2U);
        EXPECT_EQ(LoadLe32(b + 36), 7U);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 40), 7), "point-7");
    }
    {
        // 65535 is the largest 16-bit value and must arrive unchanged in a 32-bit field.
        const std::vector<std::uint8_t> m = Built(transfer::SetMarker{92, kTicks, 0, 65535});
        ExpectHeader(m.data(), protocol::TARGET_SET_MARKER, 24);
        const std::uint8_t* b = m.data() + 36;
        EXPECT_EQ(LoadLe32(b), 0U);
        EXPECT_EQ(LoadLe64(b + 4), kSeconds);
        EXPECT_EQ(LoadLe32(b + 12), 65535U);
        // The packet number comes last in this body, unlike in the transaction and interval
        // messages, which start with it.
        EXPECT_EQ(LoadLe64(b + 16), 92U);
    }
}

}  // namespace
}  // namespace target_transfer_test
}  // namespace vyr::guest
