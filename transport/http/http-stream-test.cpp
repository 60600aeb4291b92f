/*
 * Runs HttpStream over real TLS connections on the loopback interface, against a peer whose
 * behaviour each test scripts in a lambda. A test starts the peer, connects to its port, wraps the
 * socket in an HttpStream and blocks on ReadOne or Write, which turn the asynchronous calls into
 * plain return values. It then closes the socket and asks for peer.Outcome(), the string the
 * lambda returned. That order matters where the lambda drains the connection, since such a lambda
 * returns only once the client has closed.
 */
#include "transport/http/http-stream.h"

#include <gtest/gtest.h>

#include "buffers/default-buffers.h"
#include "common/generic-errc.h"
#include "common/malloc-allocator.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-context.h"
#include "crypto/tls/tls-verifier.h"
#include "transport/async-socket-config.h"
#include "transport/socket-test-support.h"
#include "transport/ssl/tls-socket-config.h"
#include "transport/ssl/tls-socket.h"
#include "transport/ssl/tls-test-peer.h"

namespace vyr::http {
namespace {

using testing::AsioTlsPeer;
using testing::Chain;
using testing::Eventually;
using testing::PeerStream;

// What a read handler received. The head can be present beside an error, when the failure came
// after the head was complete.
struct Response {
    std::error_code error;
    IBuffer::Type head;
    IBuffer::Type body;
};

// An empty view gives an empty string without a call to Data(), so failed reads can be compared
// like any other result.
std::string Text(const IBuffer::Type& view) {
    return view.Empty() ? std::string()
                        : std::string(reinterpret_cast<const char*>(view.Data()), view.length);
}

// The peer's side of a test: bytes read up to the client's close, as text.
std::string DrainUntilClosed(PeerStream& stream) {
    std::string received;
    char chunk[4096];
    boost::system::error_code error;
    for (;;) {
        const std::size_t n = stream.read_some(boost::asio::buffer(chunk), error);
        // The close arrives as an error, so any error ends the loop and the bytes collected so far
        // are the result.
        if (error) {
            return received;
        }
        received.append(chunk, n);
    }
}

// A head of exactly `size` bytes (at least 40) announcing `length`, padded by a field.
std::string HeadOfSize(std::size_t size, std::uint64_t length) {
    const std::string start =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    // The padding makes up the difference. For length 0 the start is 43 bytes and the end 4, so a
    // size of 8191 gives 8144 'p'. The subtraction is unsigned, so the size must cover both parts.
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

class HttpStreamTest : public testing::ServiceFixture {
protected:
    // Shared by the tests of this fixture except the one that replaces it with a source that
    // throws.
    std::shared_ptr<IBuffers> buffers = DefaultBuffers::CreateUnlimited(nullptr);

    // A TLS client connected to `port` (the peer presents the test leaf, which it trusts).
    std::shared_ptr<IAsyncSocket> Connect(std::uint16_t port) {
        TlsSocketConfig::Options options;
        // The client presents no certificate of its own but does verify the peer's.
        options.useLocalCertificate = false;
        options.useVerifier = true;
        options.ciphers =
            std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, std::nullopt});
        // The leaf itself is what the verifier is given to trust, so it must be the same one the
        // peers below are started with.
        auto verifier = std::make_shared<TlsVerifier>(Certificate(Chain().leaf.Pem()));
        auto tls = std::make_shared<TlsComponents>(verifier, nullptr, nullptr, nullptr, nullptr);
        auto config = std::make_shared<TlsSocketConfig>(
            AsyncSocketConfig::WithDefaults(*service, nullptr, nullptr), tls, options);
        std::shared_ptr<IAsyncSocket> socket = TlsSockets(config).Create();
        auto connected = std::make_shared<Eventually<std::error_code>>();
        socket->Connect("127.0.0.1", port, testing::Into(connected));
        const std::error_code error = connected->Get("tls connect");
        // A failed connect is recorded but does not stop the test; the socket is returned either
        // way, and the checks that follow fail with it.
        EXPECT_FALSE(error) << error.message();
        return socket;
    }

    static Response ReadOne(HttpStream& stream) {
        // Shared with the handler, so a completion that comes after the wait has ended still finds
        // a live object.
        auto result = std::make_shared<Eventually<Response>>();
        stream.Read(v1::IMessageStream::ReadHandler(
            [result](std::error_code error, IBuffer::Type head, IBuffer::Type body) {
                // The views are moved out of the handler and keep their buffers alive, so the test
                // can inspect them after the socket is closed.
                result->Set({error, std::move(head), std::move(body)});
            }));
        return result->Get("response");
    }

    static std::error_code Write(HttpStream& stream, const std::string& head,
                                 const std::string& body) {
        auto result = std::make_shared<Eventually<std::error_code>>();
        // Copies the text into a buffer of its own. The write is asynchronous, so the views must
        // own their bytes instead of pointing into the caller's strings.
        const auto view = [](const std::string& text) {
            Blob blob(MallocAllocator::Instance(), text.size());
            std::memcpy(blob.data(), text.data(), text.size());
            return IBuffer::Type{std::make_shared<Buffer>(std::move(blob)), 0, text.size()};
        };
        stream.WriteRequest(view(head), view(body),
                            v1::IMessageStream::WriteHandler(
                                [result](std::error_code error) { result->Set(error); }));
        return result->Get("request written");
    }
};

// The rows lie around two limits, the size of the head buffer and the largest body, and also cover
// the ways in which a length can be refused.
TEST_F(HttpStreamTest, ResponsesFromPeer) {
    const std::string small = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    const std::string big(20000, 'b');
    struct Case {
        const char* name;
        std::string sent;
        std::error_code error;
        bool headArrives;
        std::string body;  // expected body when no error
        // Whether the body is expected as a view into the head's own buffer instead of a separate
        // one.
        bool bodyInHeadBuffer;
    };
    // Refused fields end with this code and still deliver the head, since it was read completely
    // before its fields were judged.
    const auto bad = make_error_code(GenericErrc::BadMessage);
    // A head that does not fit its buffer ends with this code and delivers no head.
    const auto memory = make_error_code(GenericErrc::NotEnoughMemory);
    const auto head = [](const std::string& fields) {
        return "HTTP/1.1 200 OK\r\n" + fields + "\r\n";
    };
    // The edge is at 8191 bytes. A head of that size is read, one of 8192 is not. In the same way
    // a head of 8000 with a body of 191 stays in one buffer, while a body of 192 gets its own and
    // still succeeds. For the length the edge is 33554432, tried with a body of that full size;
    // the row one above it sends no body, because the head alone must be enough for the refusal.
    const Case cases[] = {
        {"small body", small + "{}", {}, true, "{}", true},
        {"body beyond the head buffer",
         head("Content-Length: 20000\r\n") + big,
         {},
         true,
         big,
         false},
        {"empty body", head("Content-Length: 0\r\n"), {}, true, "", true},
        {"head of 8191 bytes", HeadOfSize(8191, 0), {}, true, "", true},
        {"head of 8192 bytes", HeadOfSize(8192, 0), memory, false, "", false},
        {"head of 9000 bytes", HeadOfSize(9000, 0), memory, false, "", false},
        {"head and body fill 8191 bytes",
         HeadOfSize(8000, 191) + std::string(191, 'x'),
         {},
         true,
         std::string(191, 'x'),
         true},
        {"head and body fill 8192 bytes",
         HeadOfSize(8000, 192) + std::string(192, 'y'),
         {},
         true,
         std::string(192, 'y'),
         false},
        {"no content length", head("Server: s\r\n") + "{}", bad, true, "", false},
        {"length above the cap", head("Content-Length: 33554433\r\n"), bad, true, "", false},
        {"largest length",
         head("Content-Length: 33554432\r\n") + std::string(33554432, 'L'),
         {},
         true,
         std::string(33554432, 'L'),
         false},
        {"length with letters", head("Content-Length: 12abc\r\n") + std::string(12, 'z'), bad, true,
         "", false},
        {"negative length", head("Content-Length: -1\r\n"), bad, true, "", false},
        {"repeated length", head("Content-Length: 2\r\nContent-Length: 2\r\n") + "{}", bad, true,
         "", false},
        {"chunked", head("Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\n\r\n", bad, true, "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf},
                         [&](PeerStream& stream) {
                             // The whole response is sent at once, so head and body can reach the
                             // client in one piece and the stream has to separate them.
                             boost::asio::write(stream, boost::asio::buffer(c.sent));
                             return DrainUntilClosed(stream);
                         });
        auto socket = Connect(peer.Port());
        HttpStream stream(socket, buffers);
        const Response got = ReadOne(stream);
        socket->Close();
        // The client only reads in this test, so the peer must have received no application data
        // before the close.
        EXPECT_EQ(peer.Outcome(), "");
        EXPECT_EQ(got.error, c.error) << got.error.message();
        if (c.headArrives) {
            // The head view ends right after the empty line; the 4 takes in CR LF CR LF, and no
            // body byte may follow.
            EXPECT_EQ(Text(got.head), c.sent.substr(0, c.sent.find("\r\n\r\n") + 4));
        } else {
            EXPECT_TRUE(got.head.Empty());
        }
        if (c.error) {
            // No part of a body is handed over with an error, even where body bytes had already
            // been sent.
            EXPECT_TRUE(got.body.Empty());
            continue;
        }
        EXPECT_EQ(Text(got.body), c.body);
        // Comparing the buffers, not the text, tells whether the body stayed where it was received
        // or went into a second buffer.
        EXPECT_EQ(got.body.buffer == got.head.buffer, c.bodyInHeadBuffer);
    }
}

// A buffer source that throws for every buffer above `largest` bytes, as a failed allocation does.
class ThrowingBuffers final : public IBuffers {
public:
    explicit ThrowingBuffers(std::uint64_t largest) : mLargest(largest) {}
    std::shared_ptr<IBuffer> Create(const Blob& blob) override { return mInner->Create(blob); }
    // The limit is inclusive, and it applies to requests by size alone; buffers made from a Blob
    // pass through whatever their size.
    std::shared_ptr<IBuffer> Create(std::uint64_t size) override {
        if (size > mLargest) {
            throw std::bad_alloc();
        }
        return mInner->Create(size);
    }
    void Subscribe(std::weak_ptr<IBufferNotifications> listener) override {
        mInner->Subscribe(std::move(listener));
    }

private:
    std::uint64_t mLargest;
    // Does the real work, so buffers within the limit behave as in the other tests.
    std::shared_ptr<IBuffers> mInner = DefaultBuffers::CreateUnlimited(nullptr);
};

// No buffer for the head, or none for a body beyond it: the read ends with not_enough_memory (with
// the head when it was read) instead of an exception out of the socket's completion.
TEST_F(HttpStreamTest, NoBufferEndsTheReadWithNotEnoughMemory) {
    const std::string sent =
        "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'b');
    struct Case {
        const char* name;
        std::uint64_t largest;
        bool headArrives;
    };
    // A limit of 100 already fails the head buffer. A limit of 8192 lets the head be read and then
    // fails the 20000 bytes for the body, so the head is delivered with the error.
    const Case cases[] = {{"no head buffer", 100, false}, {"no body buffer", 8192, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf},
                         [&](PeerStream& stream) {
                             boost::system::error_code ignored;
                             // The client may give up and close while the peer is still sending,
                             // so a failed write is expected here and must not throw.
                             boost::asio::write(stream, boost::asio::buffer(sent), ignored);
                             return DrainUntilClosed(stream);
                         });
        auto socket = Connect(peer.Port());
        // Only the stream gets the throwing source; the socket was set up without it, so the TLS
        // connection itself works normally.
        HttpStream stream(socket, std::make_shared<ThrowingBuffers>(c.largest));
        const Response got = ReadOne(stream);
        socket->Close();
        EXPECT_EQ(got.error, make_error_code(GenericErrc::NotEnoughMemory)) << got.error.message();
        EXPECT_EQ(Text(got.head), c.headArrives ? sent.substr(0, sent.find("\r\n\r\n") + 4) : "");
        EXPECT_TRUE(got.body.Empty());
        // Waits for the peer to finish. The result is not compared, because how far the peer got
        // depends on when the client closed.
        peer.Outcome();
    }
}

// Covers a connection that ends inside the head and one that ends inside the body.
TEST_F(HttpStreamTest, PeerClosingEarlyEndsTheReadWithAnError) {
    struct Case {
        const char* name;
        std::string sent;
        bool headArrives;
    };
    const Case cases[] = {
        {"inside the head", "HTTP/1.1 200 OK\r\nContent-Len", false},
        {"inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf},
                         [&](PeerStream& stream) {
                             boost::asio::write(stream, boost::asio::buffer(c.sent));
                             boost::system::error_code ignored;
                             // Ends the TLS session in an orderly way, so the client sees an end
                             // of data after the bytes sent. The result does not matter, as the
                             // client may be closing too.
                             stream.shutdown(ignored);
                             return std::string("closed");
                         });
        auto socket = Connect(peer.Port());
        HttpStream stream(socket, buffers);
        const Response got = ReadOne(stream);
        socket->Close();
        EXPECT_EQ(peer.Outcome(), "closed");
        // Any error will do; the test does not fix which code a premature end produces.
        EXPECT_TRUE(got.error);
        EXPECT_EQ(got.head.Empty(), !c.headArrives);
        // The five body bytes that did arrive are not passed on, so a caller cannot mistake them
        // for a whole body.
        EXPECT_TRUE(got.body.Empty());
    }
}

// Two requests on one connection; the peer answers both at once, so the first read must leave
// every byte of the second response in the socket.
TEST_F(HttpStreamTest, RequestsAndBackToBackResponsesOnOneConnection) {
    const std::string head1 = "POST /capi HTTP/1.1\r\nHost: \r\nContent-Length: 3\r\n\r\n";
    const std::string head2 = "POST /capi HTTP/1.1\r\nHost: \r\nContent-Length: 5\r\n\r\n";
    // The literals join into one string, so "first" is followed directly by the status line of the
    // second response. One byte too many taken by the first read would damage the second head.
    const std::string responses =
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 6\r\n\r\nsecond";
    AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf}, [&](PeerStream& stream) {
        // Sized for exactly the first head and its 3-byte body. The read returns only when all of
        // it has arrived, so the responses are not sent before the first request is complete.
        std::string first(head1.size() + 3, '\0');
        boost::asio::read(stream, boost::asio::buffer(first));
        boost::asio::write(stream, boost::asio::buffer(responses));
        // The second request is collected after both responses have gone out; the bar marks where
        // the first one ended.
        return first + "|" + DrainUntilClosed(stream);
    });
    auto socket = Connect(peer.Port());
    HttpStream stream(socket, buffers);
    EXPECT_FALSE(Write(stream, head1, "abc"));
    const Response one = ReadOne(stream);
    EXPECT_FALSE(one.error);
    EXPECT_EQ(Text(one.body), "first");
    // By now the second response may already be waiting in the socket; writing a request must not
    // disturb it.
    EXPECT_FALSE(Write(stream, head2, "defgh"));
    const Response two = ReadOne(stream);
    EXPECT_FALSE(two.error);
    EXPECT_EQ(Text(two.head), "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 6\r\n\r\n");
    EXPECT_EQ(Text(two.body), "second");
    socket->Close();
    // Shows that head and body of each request reached the peer whole, in order and with nothing
    // between them.
    EXPECT_EQ(peer.Outcome(), head1 + "abc|" + head2 + "defgh");
}

TEST_F(HttpStreamTest, WriteOnAClosedSocketFailsOnce) {
    AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf},
                     [&](PeerStream& stream) { return DrainUntilClosed(stream); });
    auto socket = Connect(peer.Port());
    // Closed before the stream is created, so the stream's first write meets a socket that is
    // already closed.
    socket->Close();
    HttpStream stream(socket, buffers);
    // The failure has to arrive through the write handler; if the handler were never called, the
    // wait inside Write would not get its result.
    EXPECT_TRUE(Write(stream, "POST / HTTP/1.1\r\n\r\n", "body"));
    // The peer drained the connection up to the close, so an empty result means that no byte of
    // the request was sent.
    EXPECT_EQ(peer.Outcome(), "");
}

}  // namespace
}  // namespace vyr::http
