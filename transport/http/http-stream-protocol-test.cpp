/*
 * Checks how HttpStreamProtocol frames HTTP messages, from the bare parsing rules up to a real
 * exchange with curl. The table test calls the static GetBodySize through BodySizeOf, which turns
 * a throw into a value, so accepted and refused blocks share one loop. The next tests drive a
 * protocol object by hand in the order a stream would: get a header buffer, put bytes in it, ask
 * how many more to read, then create the message. The last test puts the protocol under a
 * SimpleMessageStream on a loopback TCP socket, reads curl's request through it and writes the
 * response straight to the socket.
 */
#include "transport/http/http-stream-protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "buffers/default-buffers.h"
#include "common/exception.h"
#include "common/generic-errc.h"
#include "platform/temp-dir-test-util.h"
#include "transport/http/protocol.h"
#include "transport/http/request-header.h"
#include "transport/simple-message-stream.h"
#include "transport/socket-test-support.h"
#include "transport/tcp-server.h"
#include "transport/tcp-socket.h"

namespace vyr::http {
namespace {

using testing::Eventually;

// Result of one GetBodySize call as plain data. The size stays 0 after a refusal, so a test can
// compare it whether or not the block was accepted.
struct Outcome {
    bool ok;
    std::uint64_t size;   // when ok
    std::string message;  // a prefix of what() otherwise
};

// Catching std::exception covers both kinds of refusal, the RuntimeException for an unknown start
// line and the SystemException for the other rules. The two are not told apart here; the text
// shows which rule refused the block.
Outcome BodySizeOf(const std::string& block) {
    try {
        return {true, HttpStreamProtocol::GetBodySize(block), ""};
    } catch (const std::exception& e) {
        return {false, 0, e.what()};
    }
}

TEST(HttpStreamProtocolTest, BodySizeTable) {
    struct Case {
        std::string block;
        Outcome expected;
    };
    // Stops before the empty line, so a row can add its own fields first. The row that never adds
    // the empty line is refused for that, although its Content-Length is good.
    const std::string post = "POST /api HTTP/1.1\r\nHost: a\r\n";
    // The limit is inclusive: 33554432 passes and 33554433 does not. The 23-digit length would not
    // fit 64 bits, yet it must be reported as too large with its digits quoted, not as corrupted
    // and not as some wrapped small number. A GET that announces 5 still yields 0, because the
    // length of a GET is parsed but not used.
    const Case cases[] = {
        {post + "Content-Length: 12\r\n\r\n", {true, 12, ""}},
        {post + "CONTENT-LENGTH:   12\t\r\n\r\n", {true, 12, ""}},
        {post + "Content-Length: 0\r\n\r\n", {true, 0, ""}},
        {post + "Content-Length: 33554432\r\n\r\n", {true, 33554432, ""}},
        {post + "Content-Length: 33554433\r\n\r\n",
         {false, 0, "Body size (33554433) exceeds maximum (33554432): "}},
        {post + "Content-Length: 99999999999999999999999\r\n\r\n",
         {false, 0, "Body size (99999999999999999999999) exceeds maximum (33554432): "}},
        {post + "Content-Length: 12abc\r\n\r\n",
         {false, 0, "Header 'Content-Length' is corrupted: "}},
        {post + "Content-Length: -1\r\n\r\n", {false, 0, "Header 'Content-Length' is corrupted: "}},
        {post + "Content-Length: +12\r\n\r\n",
         {false, 0, "Header 'Content-Length' is corrupted: "}},
        {post + "Content-Length: 1 2\r\n\r\n",
         {false, 0, "Header 'Content-Length' is corrupted: "}},
        {post + "Content-Length:\r\n\r\n", {false, 0, "Header 'Content-Length' is corrupted: "}},
        {post + " Content-Length: 12\r\n\r\n",
         {false, 0, "Header 'Content-Length' is not found: "}},
        {post + "Content-Length: 12\r\nContent-Length: 12\r\n\r\n",
         {false, 0, "Header 'Content-Length' is repeated: "}},
        {post + "Content-Length: 12\r\nTransfer-Encoding: chunked\r\n\r\n",
         {false, 0, "Header 'Transfer-Encoding' is not supported: "}},
        {post + "\r\n", {false, 0, "Header 'Content-Length' is not found: "}},
        // The name only counts as a field, never inside the target or another field's value.
        {"POST /x?content-length:5 HTTP/1.1\r\nX-A: content-length: 7\r\n\r\n",
         {false, 0, "Header 'Content-Length' is not found: "}},
        {post + "Content-Length: 12\r\n", {false, 0, "HTTP header block does not end within "}},
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", {true, 0, ""}},
        {"GET \r\n\r\n", {true, 0, ""}},
        {"HTTP/1.1 200 OK\r\ncontent-length: 77\r\n\r\n", {true, 77, ""}},
        {"HTTP/1.0 403 Forbidden\r\n\r\n", {true, 0, ""}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         {false, 0, "Header 'Transfer-Encoding' is not supported: "}},
        {"get / HTTP/1.1\r\n\r\n",
         {false, 0, "Unsupported message:get / HTTP/1.1\\x0D\\x0A\\x0D\\x0A"}},
        {"GET ", {false, 0, "Unsupported message:GET "}},
    };
    for (const auto& c : cases) {
        const Outcome got = BodySizeOf(c.block);
        EXPECT_EQ(got.ok, c.expected.ok) << c.block << got.message;
        EXPECT_EQ(got.size, c.expected.size) << c.block;
        // A prefix is compared because the text of a SystemException goes on after the expected
        // part. For accepted rows both strings are empty and the check holds trivially.
        EXPECT_TRUE(got.message.starts_with(c.expected.message))
            << c.block << " -> " << got.message;
    }
}

// Covers the log form of a refused start line: control bytes become visible escapes, and a long
// block is cut so that a peer cannot fill the log.
TEST(HttpStreamProtocolTest, RefusedStartLineIsEscapedAndCut) {
    const std::string block = "BREW /\r\nX: " + std::string(1000, 'z') + "\r\n\r\n";
    const Outcome got = BodySizeOf(block);
    ASSERT_FALSE(got.ok);
    // The cut counts input bytes, not output characters. "BREW /", CR LF and "X: " take 11 of the
    // 256 bytes, which leaves 245 of the 1000 'z'; the two escapes make the output longer without
    // using up more of the limit.
    EXPECT_EQ(got.message,
              "Unsupported message:BREW /\\x0D\\x0AX: " + std::string(256 - 11, 'z') + "...");
}

TEST(HttpStreamProtocolTest, HeaderStepsNeverPassTheEmptyLine) {
    struct Case {
        std::string received;
        std::uint64_t needed;
    };
    // Each row asks for the fewest bytes that could complete CR LF CR LF. After "abc\r\n" two are
    // missing, so 2; after "\r\r\n\r" the last three bytes already match, so 1; after "\n\n"
    // nothing matches and a full 4 may be read. A larger answer could pull body bytes into the
    // header buffer.
    const Case cases[] = {
        {"", 4},         {"GET ", 4},    {"a\r\n\r\n", 0}, {"\r\n\r\n", 0},
        {"ab\r\n\r", 1}, {"abc\r\n", 2}, {"abcd\r", 3},    {"\r", 3},
        {"\r\n", 2},     {"\n\r\n", 2},  {"\r\r\n\r", 1},  {"\n\n", 4},
    };
    auto buffers = std::make_shared<DefaultBuffers>(nullptr, nullptr);
    // A buffer of 16 bytes is small enough to reach its end with a short literal further down.
    HttpStreamProtocol protocol(std::make_shared<DefaultAllocator>(buffers), 16);
    auto [error, header] = protocol.GetHeaderBuffer();
    ASSERT_FALSE(error);
    // The end-of-buffer checks below count on the view having exactly the requested length.
    ASSERT_EQ(header.length, 16u);
    for (const auto& c : cases) {
        // Rows overwrite the same buffer, so a short row leaves bytes of earlier rows behind it:
        // "\r" after "abcd\r" leaves "bcd\r" in place. The answer must depend on the received
        // count alone.
        std::memcpy(header.Data(), c.received.data(), c.received.size());
        EXPECT_EQ(protocol.GetHeaderBytesToRead(header, c.received.size()), c.needed)
            << c.received.size();
    }
    // A step that would pass the buffer's end ends the header there.
    std::memcpy(header.Data(), "0123456789abcdef", 16);
    // With 12 bytes read, a step of 4 ends exactly at 16 and is allowed. With 13 it would end at
    // 17, so the answer is 0, which tells the reader to stop although no empty line was seen.
    EXPECT_EQ(protocol.GetHeaderBytesToRead(header, 12), 4u);
    EXPECT_EQ(protocol.GetHeaderBytesToRead(header, 13), 0u);
}

// Covers both CreateMessage overloads with one good and one oversized header, since they share the
// checks but report failures differently.
TEST(HttpStreamProtocolTest, MessageHoldsHeaderAndRoomForBody) {
    auto buffers = std::make_shared<DefaultBuffers>(nullptr, nullptr);
    HttpStreamProtocol protocol(std::make_shared<DefaultAllocator>(buffers), 8192);
    const std::string block = "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    auto [error, header] = protocol.GetHeaderBuffer();
    ASSERT_FALSE(error);
    std::memcpy(header.Data(), block.data(), block.size());
    // The view is narrowed to the bytes of the block. The whole buffer is 8192 bytes and would not
    // end with the empty line, so passing it unchanged would be refused.
    const IBuffer::Type received{header.buffer, header.offset, block.size()};

    const Message message = protocol.CreateMessage(received);
    ASSERT_EQ(message.GetViews().size(), 2u);
    const auto& views = message.GetViews();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(views[0].Data()), views[0].length), block);
    EXPECT_EQ(views[1].length, 5u);
    // Header and body share one allocation. The block is 39 bytes, so view 0 covers 39 bytes, view
    // 1 starts 39 bytes later and is 5 long, and the total is 44.
    EXPECT_EQ(views[0].buffer, views[1].buffer);
    EXPECT_EQ(views[1].offset, views[0].offset + block.size());

    // The result holder is shared with the handler, so it outlives whichever of the two finishes
    // first.
    auto asyncResult = std::make_shared<Eventually<std::pair<std::error_code, Message>>>();
    protocol.CreateMessage(
        received, IStreamProtocol::CreateHandler([asyncResult](std::error_code e, Message m) {
            asyncResult->Set({e, m});
        }));
    // Waiting here matters for the next step as well: the asynchronous overload copies the header
    // bytes when its allocation completes, and the test overwrites those bytes below.
    const auto [asyncError, asyncMessage] = asyncResult->Get("create");
    EXPECT_FALSE(asyncError);
    EXPECT_EQ(asyncMessage.TotalSize(), block.size() + 5);

    const std::string bad = "POST /a HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n";
    // Reusing the header buffer does not disturb the messages made above, because they hold their
    // own copy of the header.
    std::memcpy(header.Data(), bad.data(), bad.size());
    const IBuffer::Type badView{header.buffer, header.offset, bad.size()};
    auto refused = std::make_shared<Eventually<std::pair<std::error_code, Message>>>();
    protocol.CreateMessage(badView,
                           IStreamProtocol::CreateHandler([refused](std::error_code e, Message m) {
                               refused->Set({e, m});
                           }));
    const auto [refusedError, refusedMessage] = refused->Get("refused");
    // The handler gets the general ProtocolError whatever rule was broken; the exact reason goes
    // to the log. The synchronous overload throws the original exception instead.
    EXPECT_EQ(refusedError, make_error_code(GenericErrc::ProtocolError));
    EXPECT_TRUE(refusedMessage.Empty());
    EXPECT_THROW(protocol.CreateMessage(badView), SystemException);
}

// A protocol with a smaller body limit takes a body of exactly that size and refuses one byte more,
// before allocating anything for it, with the sizes in the text.
TEST(HttpStreamProtocolTest, AnInstanceLimitRefusesLargerBodies) {
    auto buffers = std::make_shared<DefaultBuffers>(nullptr, nullptr);
    // The third argument is the limit of this instance, 4194304, well below the class maximum of
    // 33554432.
    HttpStreamProtocol protocol(std::make_shared<DefaultAllocator>(buffers), 8192, 4194304);
    auto [error, header] = protocol.GetHeaderBuffer();
    ASSERT_FALSE(error);
    // Writes a fresh header for the given length into the same buffer and creates the message from
    // it. The previous header is lost, which is fine because a created message no longer refers to
    // it.
    const auto create = [&](std::uint64_t length) {
        const std::string block =
            "POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
        std::memcpy(header.Data(), block.data(), block.size());
        return protocol.CreateMessage(IBuffer::Type{header.buffer, header.offset, block.size()});
    };
    EXPECT_EQ(create(4194304).GetViews().at(1).length, 4194304u);
    try {
        // 4194305 is within the class maximum, so GetBodySize accepts it and the refusal comes
        // from the check against the instance limit. The text must therefore name 4194304.
        create(4194305);
        FAIL() << "a body above the limit is refused";
    } catch (const SystemException& e) {
        EXPECT_NE(std::string(e.what()).find("Body size (4194305) exceeds maximum (4194304)"),
                  std::string::npos)
            << e.what();
    }
}

// Binary mode keeps CR LF as received, which the checks on the response head rely on. A file that
// cannot be opened reads as an empty string, so a failed curl shows up as a mismatch.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// curl posts a request to a message stream with this framing and gets a gzip response back.
class HttpStreamWithCurlTest : public testing::ServiceFixture {
protected:
    // gtest calls TearDown before the fixture's members are destroyed, so the pool is stopped
    // while the sockets and buffers still exist.
    void TearDown() override { pool.Stop(); }

    std::shared_ptr<TcpSockets> sockets =
        std::make_shared<TcpSockets>(AsyncSocketConfig::WithDefaults(*service, nullptr, nullptr));
    std::shared_ptr<IBuffers> buffers = std::make_shared<DefaultBuffers>(nullptr, nullptr);
};

TEST_F(HttpStreamWithCurlTest, RequestInResponseOut) {
    struct Case {
        std::string extraCurlArgs;
        std::size_t requestSize;
        bool accepted;
    };
    // The size counts only the 'q' characters; the JSON around them adds 8 bytes. The row with 0
    // therefore still posts 8 bytes, and the row with 20000 posts 20008, more than the 8192-byte
    // header buffer.
    const Case cases[] = {
        {"", 20000, true},  // body far larger than the header buffer
        {"", 0, true},
        {"-H 'Transfer-Encoding: chunked'", 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extraCurlArgs + std::to_string(c.requestSize));
        // Port 0 lets the system pick a free port; the real one is read back for the curl command.
        TcpServer server(*service, "Management server", std::vector<TcpEndpoint>{{"127.0.0.1", 0}});
        auto accepted = std::make_shared<Eventually<std::shared_ptr<IAsyncSocket>>>();
        server.Acceptors()[0]->StartAccept(
            sockets.get(), [accepted](std::unique_ptr<IAsyncSocket> socket) {
                // Made shared because the stream and the test both use the socket: the stream
                // reads the request, the test writes the response and closes.
                accepted->Set(std::shared_ptr<IAsyncSocket>(std::move(socket)));
            });
        platform::TempDir dir;
        std::string request = "{\"x\":\"";
        request += std::string(c.requestSize, 'q') + "\"}";
        std::ofstream(dir.Path() / "request", std::ios::binary) << request;
        // The empty 'Expect:' keeps curl from waiting for a 100 Continue that nobody sends here.
        // --compressed makes it ask for gzip and unpack the answer, --data-binary sends the file
        // unchanged, and -m 10 ends curl after ten seconds if no response arrives.
        const std::string command =
            "curl -s -m 10 --compressed -H 'Expect:' " + c.extraCurlArgs + " --data-binary @'" +
            (dir.Path() / "request").string() + "' -D '" + (dir.Path() / "head").string() +
            "' -o '" + (dir.Path() / "out").string() +
            "' http://127.0.0.1:" + std::to_string(server.Acceptors()[0]->Port()) + "/api/state";
        int curlResult = -1;
        // std::system blocks until curl exits, and curl waits for the response written further
        // down, so running it on this thread would deadlock.
        std::thread curl([&] { curlResult = std::system(command.c_str()); });

        auto socket = accepted->Get("accept");
        auto stream = std::make_shared<SimpleMessageStream>(
            *service, socket,
            std::make_shared<HttpStreamProtocol>(std::make_shared<DefaultAllocator>(buffers),
                                                 8192));
        auto read = std::make_shared<Eventually<Message>>();
        stream->Read(IMessageStream::ReadHandler([read](Message m) { read->Set(m); }));
        const Message message = read->Get("read");
        if (!c.accepted) {
            EXPECT_EQ(static_cast<std::error_code>(message),
                      make_error_code(GenericErrc::ProtocolError));
            // Without a response curl would wait for its timeout. Closing the socket ends it, so
            // the join returns soon; its exit code is not checked for this row.
            socket->Close();
            curl.join();
            continue;
        }
        ASSERT_EQ(message.GetViews().size(), 2u);
        const auto& views = message.GetViews();
        const auto header =
            RequestHeader::Parse({reinterpret_cast<const char*>(views[0].Data()), views[0].length});
        EXPECT_EQ(header.Method(), "POST");
        EXPECT_EQ(header.Target(), "/api/state");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(views[1].Data()), views[1].length),
                  request);

        const std::string reply = "{\"state\":\"" + std::string(5000, 'r') + "\"}";
        // Compression follows what the parsed request accepts, so this also checks that the header
        // view could be parsed as curl sent it.
        const auto bytes = CreateResponse(StatusCode::PartialContent, reply,
                                          {header.AcceptsGzip() ? 1u : 0u, "Agent"});
        auto buffer = std::make_shared<testing::VectorBuffer>(bytes.size());
        std::memcpy(buffer->Data(), bytes.data(), bytes.size());
        auto written = std::make_shared<Eventually<testing::IoResult>>();
        socket->Write(buffer, 0, bytes.size(), testing::Into(written));
        // The write must complete before the socket is closed, or curl could receive a truncated
        // response.
        EXPECT_FALSE(written->Get("write").error);
        socket->Close();
        // Joining first makes curl's exit code and its output files complete before they are
        // examined.
        curl.join();
        EXPECT_EQ(curlResult, 0);
        EXPECT_EQ(ReadFile(dir.Path() / "out"), reply);
        const std::string head = ReadFile(dir.Path() / "head");
        EXPECT_NE(head.find("HTTP/1.1 206 Partial Content\r\n"), std::string::npos) << head;
        // Needed beside the body check: curl writes the unpacked body, so an uncompressed response
        // would match the reply just as well.
        EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
    }
}

}  // namespace
}  // namespace vyr::http
