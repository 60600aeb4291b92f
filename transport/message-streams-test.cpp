#include "transport/message-streams.h"

#include <gtest/gtest.h>

#include "buffers/allocator.h"
#include "buffers/default-buffers.h"
#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "tests/peer/wire.h"
#include "transport/socket-test-support.h"
#include "transport/tcp-socket.h"

namespace vyr {
namespace {

using testing::Eventually;
using testing::PlainSocket;
using testing::VectorBuffer;

// Holds the three handler arguments together so that one wait can deliver them.
struct Result {
    Message message;
    std::shared_ptr<IAsyncSocket> socket;
    std::shared_ptr<IMessageStream> stream;
};

// Puts everything in a single view starting at offset 0. The test for plain connections looks only
// at the first view, so the magic must be complete there.
Message FromBytes(const peer::Bytes& bytes) {
    auto buffer = std::make_shared<VectorBuffer>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer->Bytes().begin());
    return Message::FromBufferViews({{buffer, 0, bytes.size()}});
}

// Reads the whole message as one run starting at the header, so it must only be given messages
// whose bytes are contiguous. An unreadable body becomes the code -1 with the text "unreadable",
// which then shows up as an ordinary mismatch in the caller.
peer::ErrorCode CarriedError(const Message& message) {
    const peer::Bytes bytes(message.Header(), message.Header() + message.TotalSize());
    EXPECT_EQ(peer::ParseHeader(bytes)->type, 0);
    return peer::ParseErrorCode(std::span(bytes).subspan(peer::kHeaderSize))
        .value_or(peer::ErrorCode{-1, 0, "unreadable", ""});
}

// A stand-in for the encrypted path: records that it was asked and makes no stream.
class RecordingFactory final : public IMessageStreams {
public:
    void Create(Message, std::shared_ptr<IAsyncSocket> socket, CreateHandler handler) override {
        ++calls;
        // Reports success and returns the socket but no stream. The returned socket matters: it is
        // what makes the calling factory report to the metrics.
        handler(Message::FromErrorCode(std::error_code(0, std::system_category()), 0),
                std::move(socket), nullptr);
    }
    int calls = 0;
};

// Keeps the state objects themselves, so a test can check by pointer that they belong to the
// returned socket.
class RecordingMetrics final : public IMessageStreamsMetrics {
public:
    void AddSocket(std::shared_ptr<IAsyncSocketState> read,
                   std::shared_ptr<IAsyncSocketState> write) override {
        added.emplace_back(std::move(read), std::move(write));
    }
    std::vector<std::pair<std::shared_ptr<IAsyncSocketState>, std::shared_ptr<IAsyncSocketState>>>
        added;
};

class MessageStreamsTest : public testing::ServiceFixture {
protected:
    // Starts the connect, accepts on the peer side and only then waits for the connect result.
    // Each call replaces the fixture's listener and peer, so only the latest connection has a live
    // peer end.
    std::shared_ptr<IAsyncSocket> ConnectedSocket() {
        listener = PlainSocket::Listen();
        std::shared_ptr<IAsyncSocket> socket =
            TcpSockets(AsyncSocketConfig::WithDefaults(*service, nullptr, nullptr)).Create();
        auto connected = std::make_shared<Eventually<std::error_code>>();
        socket->Connect("127.0.0.1", listener.Port(), testing::Into(connected));
        peer = listener.Accept();
        EXPECT_FALSE(connected->Get("connect"));
        return socket;
    }

    // Turns the asynchronous call into a blocking one. The handler shares ownership of the result
    // slot, so a handler that runs after the wait has given up still writes to a live object.
    static Result Run(IMessageStreams& factory, Message first,
                      std::shared_ptr<IAsyncSocket> socket) {
        auto result = std::make_shared<Eventually<Result>>();
        factory.Create(
            std::move(first), std::move(socket),
            IMessageStreams::CreateHandler([result](Message m, std::shared_ptr<IAsyncSocket> s,
                                                    std::shared_ptr<IMessageStream> stream) {
                result->Set({std::move(m), std::move(s), std::move(stream)});
            }));
        return result->Get("factory result");
    }

    std::shared_ptr<VyrStreamProtocol> protocols = VyrStreamProtocol::WithDefaultSizeLimit(
        std::make_shared<DefaultAllocator>(GetDefaultBuffers()));
    // Accepts 0x0D00 and nothing else, which is what makes the version 12 hellos below fail.
    std::shared_ptr<protocol::IVersionSelector> current =
        protocol::VersionSelector::FromVersion(std::make_shared<protocol::ExactVersion>(0x0D00));
    PlainSocket listener;
    PlainSocket peer;
};

TEST_F(MessageStreamsTest, PlainIncomingStreamReadsFromTheConnectionsCurrentPosition) {
    auto metrics = std::make_shared<RecordingMetrics>();
    IncomingMessageStreams factory(*service, current, protocols, metrics);
    peer::Writer hello;
    hello.Text("replication-1").Text("connection-1");
    const peer::Bytes bytes = peer::Frame(2, hello.Get());
    std::shared_ptr<IAsyncSocket> socket = ConnectedSocket();
    // The same bytes go over the connection and to the factory, as if someone had looked at the
    // start of the connection without consuming it.
    peer.SendAll(bytes);

    const Result r = Run(factory, FromBytes(bytes), std::move(socket));
    ASSERT_TRUE(r.stream);
    ASSERT_TRUE(r.socket);
    // Success also arrives as an ERROR_CODE message, one whose value is zero. The message type
    // alone therefore does not tell success from failure.
    EXPECT_FALSE(static_cast<std::error_code>(r.message));
    EXPECT_EQ(MessageHeader::Type(r.message), protocol::ERROR_CODE);
    ASSERT_EQ(metrics->added.size(), 1u);
    EXPECT_EQ(metrics->added[0].first, r.socket->ReadState());
    EXPECT_EQ(metrics->added[0].second, r.socket->WriteState());

    // The first bytes were only looked at: the stream reads the whole hello itself.
    auto read = std::make_shared<Eventually<Message>>();
    r.stream->Read(IMessageStream::ReadHandler([read](Message m) { read->Set(m); }));
    const Message got = read->Get("hello");
    // The length is checked with ASSERT first, because the comparison below reads that many bytes
    // from the received message.
    ASSERT_EQ(got.TotalSize(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.Header()));
}

// Covers the combinations of first bytes and configuration that must fail, then shows on the same
// factories that the matching combinations succeed.
TEST_F(MessageStreamsTest, EncryptionMismatchesAndUnknownVersionsFail) {
    const peer::Bytes hello13 = peer::Frame(2, peer::Bytes(8, 0));
    const peer::Bytes hello12 = peer::Frame(2, peer::Bytes(8, 0), peer::kVersion12, false);
    // These ten bytes are longer than the 8-byte magic, so they are classed as not plain by
    // comparison and not for being too short. The empty message in the cases below covers the
    // other route.
    const peer::Bytes clientHello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03};
    auto tls = std::make_shared<RecordingFactory>();
    auto metrics = std::make_shared<RecordingMetrics>();
    // The two incoming factories differ only in the last argument. Without it a connection must
    // begin with the magic; with it, it must not.
    IncomingMessageStreams plainOnly(*service, current, protocols, metrics);
    IncomingMessageStreams encrypted(*service, current, protocols, metrics, tls);
    OutgoingMessageStreams outgoing(*service, current, protocols, metrics);

    struct Case {
        const char* name;
        IMessageStreams* factory;
        Message first;
        std::error_code error;
        const char* text;
    };
    const std::error_code notEnabled = errc::EncryptionErrc::NotEnabledOnCurrentNode;
    const std::error_code notRequested = errc::EncryptionErrc::NotRequestedByAnotherNode;
    const std::error_code protocolError = make_error_code(GenericErrc::ProtocolError);
    // The encryption failures also check the text and category carried on the wire. The version
    // failures leave the text null and check only the code.
    const Case cases[] = {
        {"TLS bytes, no TLS here", &plainOnly, FromBytes(clientHello), notEnabled,
         "Another node has requested an encryption, but it is not enabled on current node"},
        {"no first bytes, no TLS here", &plainOnly, Message(), notEnabled,
         "Another node has requested an encryption, but it is not enabled on current node"},
        {"plain bytes, TLS here", &encrypted, FromBytes(hello13), notRequested,
         "Current node has an encryption enabled, but another node does not request it"},
        {"version 12 against 13 only", &plainOnly, FromBytes(hello12), protocolError, nullptr},
        {"outgoing hello of version 12", &outgoing, FromBytes(hello12), protocolError, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new connection, since a failing factory gives up the socket it was
        // handed.
        const Result r = Run(*c.factory, c.first, ConnectedSocket());
        EXPECT_EQ(static_cast<std::error_code>(r.message), c.error);
        EXPECT_FALSE(r.socket);
        EXPECT_FALSE(r.stream);
        if (c.text != nullptr) {
            const peer::ErrorCode carried = CarriedError(r.message);
            EXPECT_EQ(carried.text, c.text);
            EXPECT_EQ(carried.category, "encryption");
        }
    }
    // All five failures were decided without asking the encrypted factory, and a failed connection
    // is never reported to the metrics.
    EXPECT_EQ(tls->calls, 0);
    EXPECT_TRUE(metrics->added.empty());

    // The encrypted path takes what does not start with the magic; an outgoing hello of the
    // selector's version gets a stream.
    EXPECT_FALSE(static_cast<std::error_code>(
        Run(encrypted, FromBytes(clientHello), ConnectedSocket()).message));
    EXPECT_EQ(tls->calls, 1);
    const Result out = Run(outgoing, FromBytes(hello13), ConnectedSocket());
    EXPECT_FALSE(static_cast<std::error_code>(out.message));
    EXPECT_TRUE(out.stream);
    EXPECT_EQ(metrics->added.size(), 2u);
}

}  // namespace
}  // namespace vyr
