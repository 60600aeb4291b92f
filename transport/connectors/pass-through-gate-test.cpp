/*
 * Checks the framing of gate responses and the byte layout of gate requests without a socket, a
 * stream or a strand. A helper drives the protocol object in the order it needs: take a header
 * buffer, ask for header bytes until it wants no more, then create the message. The responses come
 * from peer helpers, and a buffer source that adds up requested sizes shows what was allocated
 * before a refusal.
 */
#include "transport/connectors/pass-through-gate.h"

#include <gtest/gtest.h>

#include <atomic>

#include "buffers/default-buffers.h"
#include "common/generic-errc.h"
#include "tests/peer/test-peer.h"

namespace vyr {
namespace {

// A heap source that counts the bytes it was asked for.
class CountingBuffers final : public IBuffers {
public:
    std::shared_ptr<IBuffer> Create(const Blob& blob) override { return mInner.Create(blob); }
    std::shared_ptr<IBuffer> Create(std::uint64_t size) override {
        requested += size;
        return mInner.Create(size);
    }
    void Subscribe(std::weak_ptr<IBufferNotifications>) override {}

    std::atomic<std::uint64_t> requested{0};

private:
    DefaultBuffers mInner{nullptr, nullptr};
};

// Feeds `response` through the framing the way a message stream does.
std::pair<std::error_code, Message> Frame(GateStreamProtocol& protocol,
                                          const peer::Bytes& response) {
    auto [error, header] = protocol.GetHeaderBuffer();
    EXPECT_FALSE(error);
    std::uint64_t read = 0;
    // The running total goes back in on each pass: 0 asks for 32 bytes, 32 asks for 4 more when
    // the text flag is set, and 36 ends the loop.
    while (const std::uint64_t n = protocol.GetHeaderBytesToRead(header, read)) {
        std::copy(response.begin() + static_cast<std::ptrdiff_t>(read),
                  response.begin() + static_cast<std::ptrdiff_t>(read + n),
                  header.buffer->Data() + header.offset + read);
        read += n;
    }
    std::pair<std::error_code, Message> result;
    // The length passed on is the count of bytes read, not the buffer's size. The text bytes are
    // not fed, so callers can check the body's length but not its content.
    protocol.CreateMessage({header.buffer, header.offset, read},
                           IStreamProtocol::CreateHandler([&](std::error_code e, Message m) {
                               result = {e, std::move(m)};
                           }));
    return result;
}

TEST(GateStreamProtocolTest, ResponseShapes) {
    struct Case {
        const char* name;
        peer::Bytes response;
        std::uint64_t headSize;
        std::uint64_t textSize;
    };
    const Case cases[] = {
        {"pass", peer::GatePass(), 32, 0},
        {"text", peer::GateReject("Gate closed"), 36, 11},
        {"empty text", peer::GateReject(""), 36, 0},
        {"largest text", peer::GateReject(std::string(GateStreamProtocol::kMaxTextSize, 'x')), 36,
         GateStreamProtocol::kMaxTextSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GateStreamProtocol protocol;
        auto [error, message] = Frame(protocol, c.response);
        ASSERT_FALSE(error);
        // A response without text still has a second view, of length 0.
        ASSERT_EQ(message.GetViews().size(), 2u);
        EXPECT_EQ(message.GetViews()[0].length, c.headSize);
        EXPECT_EQ(message.GetViews()[1].length, c.textSize);
        EXPECT_TRUE(
            std::equal(message.Header(), message.Header() + c.headSize, c.response.begin()));
        EXPECT_TRUE(protocol.Validate(message));
    }
}

TEST(GateStreamProtocolTest, OversizeTextIsRefusedBeforeAllocating) {
    // Adding the 36 header bytes in 32 bits would wrap the first value to 35 and the second to 0,
    // which would look like tiny allocations. The third is one byte over the cap.
    for (const std::uint32_t declared :
         {0xFFFFFFFFu, 0xFFFFFFDCu,
          static_cast<std::uint32_t>(GateStreamProtocol::kMaxTextSize + 1)}) {
        SCOPED_TRACE(declared);
        auto buffers = std::make_shared<CountingBuffers>();
        GateStreamProtocol protocol(buffers);
        auto [error, message] = Frame(protocol, peer::GateRejectDeclaring(declared, ""));
        EXPECT_EQ(error, make_error_code(GenericErrc::ProtocolError));
        EXPECT_TRUE(message.Empty());
        EXPECT_EQ(buffers->requested.load(), 36u) << "only the header buffer";
    }
}

TEST(GateRequestTest, LengthsAndBytes) {
    // The first word counts what follows it: 8 bytes for the next two words plus 3 for the id, so
    // 11 or 0x0B.
    EXPECT_EQ(BuildGateRequest("abc"),
              (std::vector<std::uint8_t>{0x0B, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
    const std::string longId(40, 'q');
    const std::vector<std::uint8_t> request = BuildGateRequest(longId);
    // 12 bytes of words plus 40 of id; the first word is 52 - 4 = 48.
    ASSERT_EQ(request.size(), 52u);
    EXPECT_EQ(peer::ReadU32(request.data()), 48u);
    EXPECT_EQ(peer::ReadU32(request.data() + 8), 40u);
    EXPECT_EQ(std::string(request.begin() + 12, request.end()), longId);
}

}  // namespace
}  // namespace vyr
