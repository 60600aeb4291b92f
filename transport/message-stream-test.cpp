/*
 * Checks how a pair of streams routes messages, using two in-memory streams that record the type
 * of each write and answer each read with a message naming the stream. Both complete their
 * handlers inside the call, so the assertions can follow at once without waiting. The shared
 * completion counter shows that the pair passes each write handler on exactly once.
 */
#include "transport/message-stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/message-builders.h"

namespace vyr {
namespace {

// Records what is written and answers reads with a fixed message.
class RecordingStream final : public IMessageStream {
public:
    explicit RecordingStream(Message answer) : answer(std::move(answer)) {}
    void Read(ReadHandler handler) override { handler(answer); }
    void Write(Message message, WriteHandler handler) override {
        written.push_back(MessageHeader::Type(message));
        handler({});
    }
    Message answer;
    std::vector<std::uint16_t> written;
};

TEST(MessageStreamPairTest, ErrorsGoToTheFirstEverythingElseToTheSecond) {
    auto first = std::make_shared<RecordingStream>(BuildTargetHello("from", "first"));
    auto second = std::make_shared<RecordingStream>(BuildTargetHello("from", "second"));
    MessageStreamPair pair(first, second);
    int completed = 0;
    auto done = [&](std::error_code error) {
        EXPECT_FALSE(error);
        ++completed;
    };
    pair.Write(Message::FromErrorCode(std::make_error_code(std::errc::invalid_argument), 0),
               IMessageStream::WriteHandler(done));
    // A heartbeat is a bare 36-byte header with no body, enough for routing, which looks only at
    // the type.
    const Message heartbeat = [] {
        auto buffer = GetDefaultBuffers()->Create(36);
        StreamMessageHeader header;
        header.type = protocol::HEARTBEAT;
        header.Write(buffer->Data());
        return Message::FromBuffer(buffer);
    }();
    pair.Write(heartbeat, IMessageStream::WriteHandler(done));
    // A message without a header reports INVALID_MESSAGE_ID, which is not ERROR_CODE, so it goes
    // to the second stream.
    pair.Write(Message(), IMessageStream::WriteHandler(done));
    EXPECT_EQ(completed, 3);
    EXPECT_EQ(first->written, std::vector<std::uint16_t>{protocol::ERROR_CODE});
    EXPECT_EQ(second->written,
              (std::vector<std::uint16_t>{protocol::HEARTBEAT, protocol::INVALID_MESSAGE_ID}));

    std::string connection;
    pair.Read(IMessageStream::ReadHandler([&](Message message) {
        connection = std::string(ReadBody<ProtocolTargetHello>(message).connectionId.Text());
    }));
    EXPECT_EQ(connection, "first");

    // The arguments are swapped, so the heartbeat now lands in the stream called first and raises
    // its count from 1 to 2.
    MessageStreamPair borrowed(*second, *first);
    borrowed.Write(heartbeat, IMessageStream::WriteHandler(done));
    EXPECT_EQ(first->written.size(), 2u);
}

}  // namespace
}  // namespace vyr
