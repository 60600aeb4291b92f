#include "transport/stream-protocol.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/exception.h"
#include "replication/default-buffers.h"
#include "threading/test-log-capture.h"
#include "transport/message-builders.h"
#include "transport/microsnapshot-limits.h"
#include "transport/test-bytes.h"

namespace vyr {
namespace {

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
    const IBuffer::Type& last = message.GetViews().back();
    std::memcpy(last.Data(), wire.data() + 36, last.length);
    return message;
}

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
    badMagic[7] = 'X';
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
        {header(26, kMicrosnapshotMostBodySize + 1), 36, false,
         "Invalid message size 69730349"},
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
        ASSERT_EQ(lines.size(), c.valid ? 0u : 1u);
        if (!c.valid) {
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        }
    }
}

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
    try {
        protocol->CreateMessage(HeaderView(protocol::TARGET_TAKE_MICROSNAPSHOT, 4097));
        FAIL() << "expected the data allocator's refusal";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
    }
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
        StoreMessageChecksum(buffer->Data(), 41);
        return Message::FromBuffer(buffer);
    }();
    EXPECT_FALSE(f.protocol->Validate(confirm));
}

}  // namespace
}  // namespace vyr
