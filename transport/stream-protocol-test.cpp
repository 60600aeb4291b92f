/*
 * Runs both framings of VyrStreamProtocol without a socket: the tests lay wire bytes in memory,
 * play the stream's part and compare views, error codes and log lines. Framing supplies a factory
 * and a protocol made from it; HeaderView and Receive serve the default framing, while
 * Microsnapshot, Join and ReceiveAll build and read longer runs of bytes for the hint-optimised
 * one. The calls follow a stream's order: header buffer, header reads until 0 is returned,
 * CreateMessage, body into the last view, Validate. Log assertions count or search captured lines,
 * so the log is cleared before the step under test.
 */
#include "transport/stream-protocol.h"

#include <gtest/gtest.h>

#include <cstring>

#include "buffers/default-buffers.h"
#include "common/exception.h"
#include "tests/peer/wire.h"
#include "threading/test-log-capture.h"
#include "transport/message-builders.h"
#include "transport/microsnapshot-limits.h"
#include "transport/test-bytes.h"

namespace vyr {
namespace {

// Members are initialised in declaration order, and the order matters: factory takes an allocator
// over dataBuffers, and protocol is made by factory. That protocol accepts
// PROTOCOL_VERSION_CURRENT alone and uses the default framing.
struct Framing {
    Framing()
        : dataBuffers(std::make_shared<DefaultBuffers>(nullptr, nullptr)),
          factory(VyrStreamProtocol::WithDefaultSizeLimit(
              std::make_shared<DefaultAllocator>(dataBuffers))),
          protocol(
              factory->Create(std::make_shared<protocol::ExactVersion>(PROTOCOL_VERSION_CURRENT))) {
    }

    std::shared_ptr<DefaultBuffers> dataBuffers;
    std::shared_ptr<VyrStreamProtocol> factory;
    std::shared_ptr<IStreamProtocol> protocol;
};

// A view over 36 header bytes with no body behind them, enough for the default framing's
// CreateMessage, which decides from the header. The checksum fields stay 0 because they are not
// looked at until Validate.
IBuffer::Type HeaderView(std::uint16_t type, std::uint64_t bodySize,
                         std::uint16_t version = PROTOCOL_VERSION_CURRENT) {
    testing::Bytes bytes(36);
    StreamMessageHeader header;
    header.type = type;
    header.bodySize = bodySize;
    header.version = version;
    header.Write(bytes.data());
    return testing::View(bytes);
}

// Receives `message` the way a stream does: header first, then the body into the last view.
Message Receive(IStreamProtocol& protocol, const Message& sent) {
    // The wire knows no view borders: a message sent in several views arrives as one run of bytes,
    // so the views are joined first.
    std::vector<std::uint8_t> wire;
    for (const auto& view : sent.GetViews()) {
        wire.insert(wire.end(), view.Data(), view.Data() + view.length);
    }
    auto [error, header] = protocol.GetHeaderBuffer();
    EXPECT_FALSE(error);
    const std::uint64_t first = protocol.GetHeaderBytesToRead(header, 0);
    EXPECT_EQ(first, 36u);
    std::memcpy(header.Data(), wire.data(), first);
    EXPECT_EQ(protocol.GetHeaderBytesToRead(header, first), 0u);
    Message message = protocol.CreateMessage(header);
    // CreateMessage has already copied the 36 header bytes into the message, so the last view
    // covers exactly the part still to be read.
    const IBuffer::Type& last = message.GetViews().back();
    std::memcpy(last.Data(), wire.data() + 36, last.length);
    return message;
}

// Each refused header must log one line, for the first check it fails, and an accepted one must
// log none. Sizes come in pairs around a bound: for type 4, 33554432 (0x2000000) passes and one
// more is refused; for type 3 the pair is 1048576 and 1048577.
TEST(StreamProtocolTest, HeaderChecksInOrderWithTheirLines) {
    VyrMessageSizeLimit limits;
    protocol::ExactVersion current(PROTOCOL_VERSION_CURRENT);
    struct Case {
        testing::Bytes header;
        std::uint64_t available;
        bool valid;
        const char* line;
    };
    auto header = [](std::uint16_t type, std::uint64_t size,
                     std::uint16_t version = PROTOCOL_VERSION_CURRENT) {
        testing::Bytes bytes(36);
        StreamMessageHeader h;
        h.type = type;
        h.bodySize = size;
        h.version = version;
        h.Write(bytes.data());
        return bytes;
    };
    testing::Bytes badMagic = header(3, 10);
    // The magic is stored little-endian, so byte 7 is its last character in memory: 'K' (4B)
    // becomes 'X' (58), the 58 that ends the expected hex.
    badMagic[7] = 'X';
    // The expected text is searched for within the logged line, so a case may give just a part of
    // it. The first header has valid fields and is refused for its length of 35 alone; version
    // 0x0C00 prints as 3072.
    const Case cases[] = {
        {header(3, 10), 35, false,
         "[VyrStreamProtocol::ValidateHeader] Invalid header size: 35, header: 46525F4F564C454B"},
        {badMagic, 36, false,
         "[VyrStreamProtocol::ValidateHeader] Invalid magic, header: 46525F4F564C4558"},
        {header(3, 10, PROTOCOL_VERSION_V12), 36, false,
         "[VyrStreamProtocol::ValidateHeader] Invalid protocol version 3072, header: "},
        {header(4, 0x2000000), 36, true, nullptr},
        {header(4, 0x2000001), 36, false,
         "[VyrStreamProtocol::ValidateHeader] Invalid message size 33554433, header: "},
        {header(6, 0x2000001), 36, false, "Invalid message size 33554433"},
        {header(27, 0x2000001), 36, false, "Invalid message size 33554433"},
        {header(26, 0x2000001), 36, true, nullptr},
        // A microsnapshot message is no larger than its builder cuts it.
        {header(26, kMicrosnapshotMostBodySize), 36, true, nullptr},
        {header(26, kMicrosnapshotMostBodySize + 1), 36, false, "Invalid message size 69730349"},
        {header(26, 0xFFFFFFFF), 36, false, "Invalid message size 4294967295"},
        {header(26, 0x100000000), 36, false, "Invalid message size 4294967296"},
        // Types outside the table are bounded like control messages.
        {header(9, 1 << 20), 36, true, nullptr},
        {header(9, (1 << 20) + 1), 36, false, "Invalid message size 1048577"},
        {header(0xFFFF, (1 << 20) + 1), 36, false, "Invalid message size 1048577"},
        // Control messages are tiny: the header alone may not make the receiver allocate much.
        {header(3, 1 << 20), 36, true, nullptr},
        {header(3, (1 << 20) + 1), 36, false, "Invalid message size 1048577"},
        {header(0, 1ull << 40), 36, false, "Invalid message size 1099511627776"},
        {header(106, 0x2000000), 36, true, nullptr},
        {header(106, 0x2000001), 36, false, "Invalid message size 33554433"},
    };
    for (const Case& c : cases) {
        testing::ClearLog();
        EXPECT_EQ(VyrStreamProtocol::ValidateHeader(c.header.data(), c.available, current, limits),
                  c.valid)
            << (c.line ? c.line : "valid");
        const auto lines = testing::LogLines(kLogError, "[VyrStreamProtocol::ValidateHeader]");
        // An ASSERT, because lines[0] is read below and would be out of range if nothing had been
        // logged.
        ASSERT_EQ(lines.size(), c.valid ? 0u : 1u);
        if (!c.valid) {
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        }
    }
}

// Uses a message from the real builder, so the checksum it stored is verified against the bytes as
// received. The second half flips one bit of the body: sizes and header stay right, which leaves
// the checksum to refuse the message.
TEST(StreamProtocolTest, DefaultFramingReadsHeaderThenBodyAndValidates) {
    Framing f;
    const Message sent = BuildFilterSetConfig(*GetDefaultBuffers(), {60, 1, 0, "props"});
    const Message received = Receive(*f.protocol, sent);
    ASSERT_EQ(received.GetViews().size(), 2u);
    EXPECT_EQ(received.TotalSize(), sent.TotalSize());
    EXPECT_TRUE(f.protocol->Validate(received));

    // A flipped body byte: the checksum line.
    Message corrupted = Receive(*f.protocol, sent);
    corrupted.GetViews()[1].Data()[3] ^= 1;
    testing::ClearLog();
    EXPECT_FALSE(f.protocol->Validate(corrupted));
    EXPECT_EQ(
        testing::LogLines(
            kLogError, "[VyrStreamProtocol::Validate] Checksum mismatch, header: 46525F4F564C454B")
            .size(),
        1u);
}

// Covers both forms of CreateMessage, which report the same refusal differently: one throws it,
// the other passes it to the handler with an empty message.
TEST(StreamProtocolTest, RefusedHeaderAllocatesNothing) {
    Framing f;
    testing::ClearLog();
    // A body of 2^62 bytes would fail with not_enough_memory if the framing tried to allocate it.
    try {
        f.protocol->CreateMessage(HeaderView(protocol::TARGET_BYE, 1ull << 62));
        FAIL() << "expected a SystemException";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::protocol_error);
    }
    EXPECT_EQ(testing::LogLines(kLogError, "Invalid message size 4611686018427387904").size(), 1u);

    // Checked right after the call: a refusal reaches the handler before CreateMessage returns.
    bool called = false;
    f.protocol->CreateMessage(
        HeaderView(protocol::TARGET_HELLO, 1ull << 62),
        IStreamProtocol::CreateHandler([&](std::error_code error, Message message) {
            called = true;
            EXPECT_EQ(error, std::errc::protocol_error);
            EXPECT_TRUE(message.Empty());
        }));
    EXPECT_TRUE(called);
}

// The data side is limited to 4096 bytes, so its usage counter shows which allocator a message
// came from. `small` has to stay alive to the end: its 1036 bytes are what make the last request
// fail, as 3536 would fit the limit alone but 4572 does not.
TEST(StreamProtocolTest, DataMessagesComeFromTheDataAllocatorAndItsLimit) {
    auto limit = std::make_shared<BufferLimit>(0, 4096, 4096, nullptr, "Data", false);
    auto data = std::make_shared<DefaultBuffers>(limit, nullptr);
    auto factory =
        VyrStreamProtocol::WithDefaultSizeLimit(std::make_shared<DefaultAllocator>(data));
    auto protocol = factory->Create(std::make_shared<protocol::AnyVersion>());
    Message small = protocol->CreateMessage(HeaderView(protocol::TARGET_TAKE_TRANSACTION, 1000));
    EXPECT_EQ(limit->Usage(), 1036u);
    Message control = protocol->CreateMessage(HeaderView(protocol::TARGET_BYE, 1000));
    EXPECT_EQ(limit->Usage(), 1036u) << "control messages use the framing's own buffers";
    // A body of 4097 needs 4133 bytes with its header, more than the whole limit, so the answer is
    // invalid_argument and not the not_enough_memory of a request that is merely too large at the
    // moment.
    try {
        protocol->CreateMessage(HeaderView(protocol::TARGET_TAKE_MICROSNAPSHOT, 4097));
        FAIL() << "expected the data allocator's refusal";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
    }
    // Read straight after the call, so the test depends on this limit answering at once instead of
    // holding the request until memory is released.
    std::error_code asyncError;
    protocol->CreateMessage(HeaderView(protocol::TARGET_DISK_BLOCK, 3500),
                            IStreamProtocol::CreateHandler(
                                [&](std::error_code error, Message) { asyncError = error; }));
    EXPECT_EQ(asyncError, std::errc::not_enough_memory) << "1036 + 3536 passes the data limit";
}

TEST(StreamProtocolTest, MessageChecksSizesAndSkipsTheChecksumOfVersion12) {
    Framing f;
    const Message bye = BuildTargetByePadded(1, 0, 0);
    // A view list that does not add up to the header's size.
    const Message shortened =
        Message::FromBufferViews({bye.GetViews()[0], {bye.GetViews()[1].buffer, 36, 15}});
    testing::ClearLog();
    EXPECT_FALSE(f.protocol->Validate(shortened));
    EXPECT_EQ(
        testing::LogLines(
            kLogError,
            "[VyrStreamProtocol::Validate] Message body buffer size '15' doesn't match the size in "
            "the message header '16'")
            .size(),
        1u);
    // Version 12 carries no checksum: a wrong value passes the message check.
    auto v12 = GetDefaultBuffers()->Create(36 + 12);
    StreamMessageHeader h;
    h.version = PROTOCOL_VERSION_V12;
    h.type = protocol::TARGET_BYE;
    h.bodySize = 12;
    h.checksumKind = 1;
    h.checksum = 0xDEADBEEF;
    h.Write(v12->Data());
    std::memset(v12->Data() + 36, 0, 12);
    const Message old = Message::FromBuffer(v12);
    // The static Validate looks at size and checksum; the protocol's own Validate, called next,
    // adds the record check for the message type.
    EXPECT_TRUE(VyrStreamProtocol::Validate(old.Header(), old));
    auto any = f.factory->Create(std::make_shared<protocol::AnyVersion>());
    EXPECT_TRUE(any->Validate(old)) << "the version-12 table checks a 12-byte bye";
    // A body that fails its type's record check.
    const Message confirm = [] {
        auto buffer = GetDefaultBuffers()->Create(36 + 5);
        StreamMessageHeader header;
        header.type = protocol::FILTER_DELIVERY_CONFIRM;
        header.bodySize = 5;
        header.Write(buffer->Data());
        std::memset(buffer->Data() + 36, 0, 5);
        // 41 is the whole message, 36 + 5. With a matching checksum stored, the refusal must come
        // from the record check: the body has 5 bytes, where the valid confirm messages below have
        // 8.
        StoreMessageChecksum(buffer->Data(), 41);
        return Message::FromBuffer(buffer);
    }();
    EXPECT_FALSE(f.protocol->Validate(confirm));
}

// A TARGET_TAKE_MICROSNAPSHOT as the peer frames it: `hint` announces the next part's header,
// prefix and entries; `entries` regions of `data / entries` bytes each (whole sectors), their data
// back to back; `sectors0` gives the first entry no sectors (bad metadata).
peer::Bytes Microsnapshot(std::uint32_t hint, std::uint32_t data, std::uint32_t entries,
                          bool sectors0 = false, std::uint32_t extraData = 0) {
    // The prefix is 56 bytes: 41 up to and including U8(0), then 15 from the entry count to the
    // U16. With the header that makes 92, and an entry adds 20 (8 + 8 + 4), so a message with one
    // entry has 112 bytes before its data, the number the tests pass as `hint`.
    peer::Writer body;
    body.U32(hint).U32(data).U64(data).U64(0).U64(1).U64(2).U8(0);
    body.U32(entries).U64(1700000000).U8(1).U16(5);
    // An even share for each entry, guarded against division by zero. Three entries over 1572864
    // bytes get 524288 each, which is 1024 sectors of 512.
    const std::uint32_t each = entries != 0 ? data / entries : 0;
    for (std::uint32_t i = 0; i < entries; ++i) {
        // The first number leaves a gap of one region's length between neighbours, while the
        // second runs without gaps, matching the data laid back to back below.
        body.U64(std::uint64_t{each} * i * 2).U64(std::uint64_t{each} * i);
        body.U32(sectors0 && i == 0 ? 0 : each / 512);
    }
    for (std::uint32_t k = 0; k < data + extraData; ++k) {
        // k * 13 alone repeats every 256 bytes, which would make all 4096-byte blocks equal;
        // adding k / 4096 lets the comparison notice a block copied to its neighbour's place.
        body.U8(static_cast<std::uint8_t>(k * 13 + k / 4096));
    }
    return peer::Frame(peer::kTargetTakeMicrosnapshot, body.Get());
}

// What a stream made of one message.
struct Received {
    std::error_code error;
    std::vector<std::uint64_t> reads;  // header-phase reads
    std::vector<std::uint64_t> views;  // view lengths
    bool valid = false;
    peer::Bytes bytes;  // the message's bytes, views joined
};

// Reads messages from `wire` the way the message stream does: every header-phase read goes into
// the header view (and must fit the buffer behind it), then the rest of the last view.
std::vector<Received> ReceiveAll(IStreamProtocol& protocol, const peer::Bytes& wire,
                                 std::size_t count) {
    std::vector<Received> out;
    // One header buffer serves all the messages. The framing may resize it between reads, so its
    // data pointer and size are asked for anew each time.
    auto [error, header] = protocol.GetHeaderBuffer();
    EXPECT_FALSE(error);
    std::size_t at = 0;
    for (std::size_t m = 0; m < count; ++m) {
        Received r;
        std::uint64_t n = 0;
        for (std::uint64_t more = 0; (more = protocol.GetHeaderBytesToRead(header, n)) != 0;) {
            EXPECT_LE(n + more, header.buffer->Size());
            EXPECT_LE(at + more, wire.size());
            if (n + more > header.buffer->Size() || at + more > wire.size()) {
                return out;
            }
            std::memcpy(header.Data() + n, wire.data() + at, more);
            r.reads.push_back(more);
            n += more;
            at += more;
        }
        try {
            // The length passed on is n, the bytes really read, not the size of the header buffer;
            // the hint framing compares it with the size of the message.
            Message message = protocol.CreateMessage({header.buffer, header.offset, n});
            const IBuffer::Type last = message.GetViews().back();
            // Skips what the framing has already put into the last view. For `large` below, 524440
            // bytes were read in the header phase and 152 lie in the first two views, so 524288
            // data bytes are there and 1048576 remain.
            const std::uint64_t before = message.TotalSize() - last.length;
            const std::uint64_t copied = n > before ? n - before : 0;
            std::memcpy(last.Data() + copied, wire.data() + at, last.length - copied);
            at += last.length - copied;
            for (const IBuffer::Type& view : message.GetViews()) {
                r.views.push_back(view.length);
                r.bytes.insert(r.bytes.end(), view.Data(), view.Data() + view.length);
            }
            r.valid = protocol.Validate(message);
        } catch (const std::system_error& e) {
            // Reading ends at a refusal, since the start of the next message is then unknown. The
            // refused message is still added, so its error is in the last element.
            r.error = e.code();
            out.push_back(std::move(r));
            return out;
        }
        out.push_back(std::move(r));
    }
    return out;
}

peer::Bytes Join(std::initializer_list<const peer::Bytes*> parts) {
    peer::Bytes all;
    for (const peer::Bytes* part : parts) {
        all.insert(all.end(), part->begin(), part->end());
    }
    return all;
}

// The mode counts at the moment of Create, so it is switched for one call and set back; the
// returned protocol keeps its framing.
std::shared_ptr<IStreamProtocol> HintFraming(const Framing& framing) {
    framing.factory->SetMode(VyrStreamProtocol::Mode::kHintOptimized);
    auto protocol =
        framing.factory->Create(std::make_shared<protocol::ExactVersion>(PROTOCOL_VERSION_CURRENT));
    framing.factory->SetMode(VyrStreamProtocol::Mode::kDefault);
    return protocol;
}

// The hint-optimised framing: a microsnapshot of one chunk of data is read as header, then prefix
// with entries, its data landing in a buffer of its own; the part it announces is read in one go;
// more data is split where the entries end, smaller microsnapshots and other types are read as
// by the default framing, as are microsnapshots whose data exceeds the hint buffer by more than a
// chunk. Every message arrives with its bytes unchanged and passes its checks.
TEST(StreamProtocolTest, HintFramingSplitsMicrosnapshotsAndReadsAnnouncedParts) {
    constexpr std::uint32_t kChunk = 1 << 20;
    const peer::Bytes first = Microsnapshot(112, kChunk, 1);
    const peer::Bytes second = Microsnapshot(0, kChunk, 1);
    const peer::Bytes large = Microsnapshot(0, 3 * kChunk / 2, 3);
    const peer::Bytes huge = Microsnapshot(0, 3 * kChunk, 3);
    const peer::Bytes small = Microsnapshot(0, 4096, 2);
    peer::Writer confirm;
    confirm.U64(9);
    const peer::Bytes control = peer::Frame(peer::kFilterDeliveryConfirm, confirm.Get());
    // The order matters: `first` announces 112 bytes, which are exactly the header, prefix and
    // entry of `second`. The others announce nothing, so the message after each of them starts
    // with a 36-byte read.
    const peer::Bytes wire = Join({&first, &second, &large, &huge, &small, &control});

    Framing framing;
    auto protocol = HintFraming(framing);
    ASSERT_TRUE(protocol);
    const std::vector<Received> got = ReceiveAll(*protocol, wire, 6);
    ASSERT_EQ(got.size(), 6u);
    struct Expected {
        const peer::Bytes* bytes;
        std::vector<std::uint64_t> reads;
        std::vector<std::uint64_t> views;
    };
    // The second read of `large` is its body less one chunk: 116 + 1572864 - 1048576 = 524404.
    // `huge` would need 2097304 bytes in the hint buffer, above its maximum of 1089612, and is
    // built whole.
    const Expected expected[] = {
        {&first, {36, 76}, {36, 76, kChunk}},
        {&second, {112}, {36, 76, kChunk}},
        {&large, {36, 116 + kChunk / 2}, {36, 116, 3 * kChunk / 2}},
        {&huge, {36}, {36, huge.size() - 36}},
        {&small, {36}, {36, small.size() - 36}},
        {&control, {36}, {36, 8}},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(got[i].error);
        EXPECT_EQ(got[i].reads, expected[i].reads);
        EXPECT_EQ(got[i].views, expected[i].views);
        EXPECT_TRUE(got[i].valid);
        EXPECT_TRUE(got[i].bytes == *expected[i].bytes);
    }
}

// Bad input on the hint-optimised framing is refused before anything is copied past a buffer: an
// announced read longer than the message found, an announced read that finds no header, and
// metadata that fails its check.
TEST(StreamProtocolTest, HintFramingRefusesWhatDoesNotFit) {
    constexpr std::uint32_t kChunk = 1 << 20;
    peer::Writer confirm;
    confirm.U64(9);
    const peer::Bytes control = peer::Frame(peer::kFilterDeliveryConfirm, confirm.Get());
    const peer::Bytes announcing = Microsnapshot(112, kChunk, 1);
    const peer::Bytes garbage(200, 0x5A);
    const peer::Bytes badMeta = Microsnapshot(0, kChunk, 2, true);
    struct Case {
        const char* name;
        peer::Bytes wire;
        std::size_t count;
        const char* line;
    };
    // Three control messages of 44 bytes make 132, so the wire can supply the announced 112 and
    // the refusal comes from the framing, not from a wire that ran out; the 200 bytes of garbage
    // serve the same end.
    const Case cases[] = {
        {"announced read longer than the next message",
         Join({&announcing, &control, &control, &control}), 2,
         "112 bytes read for a message of 44"},
        {"announced read without a header", Join({&announcing, &garbage}), 2, "Invalid magic"},
        {"metadata without sectors", badMeta, 1, "Validation flags remain unset: 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ClearLog();
        Framing framing;
        auto protocol = HintFraming(framing);
        const std::vector<Received> got = ReceiveAll(*protocol, c.wire, c.count);
        ASSERT_EQ(got.size(), c.count);
        // The messages before the last must arrive intact, which shows that the refusal belongs to
        // the last one.
        for (std::size_t i = 0; i + 1 < c.count; ++i) {
            EXPECT_TRUE(got[i].valid);
        }
        EXPECT_EQ(got.back().error, std::errc::protocol_error);
        EXPECT_FALSE(testing::LogLines(kLogError, c.line).empty());
    }
}

}  // namespace
}  // namespace vyr
