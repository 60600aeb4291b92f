/*
 * Drives the TLS stream factories over loopback TCP connections against a peer whose behaviour
 * each test scripts, then checks what the completion got and what the peer saw. ClientHello makes
 * genuine first-flight bytes in memory and FirstRead packs them as a message, so reading the
 * server name is tested without a network. The fixture's Run connects a plain socket, hands it to
 * a factory and reduces the completion to an error and two flags. The accepting test does these
 * steps by hand, because it must make the first read itself and look at the returned message.
 * Completions are waited for through Eventually objects shared with the handlers.
 */
#include "transport/ssl/tls-streams.h"

#include <gtest/gtest.h>

#include "buffers/allocator.h"
#include "buffers/default-buffers.h"
#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-context.h"
#include "crypto/tls/tls-verifier.h"
#include "tests/peer/wire.h"
#include "transport/socket-test-support.h"
#include "transport/ssl/tls-test-peer.h"
#include "transport/tcp-server.h"
#include "transport/tcp-socket.h"

namespace vyr {
namespace {

using testing::AsioTlsPeer;
using testing::Chain;
using testing::Eventually;
using testing::PeerStream;

// The first flight of a real OpenSSL client, with or without a server name.
std::vector<std::uint8_t> ClientHello(const char* serverName) {
    auto context = TlsContext::Create(nullptr, nullptr);
    SSL* ssl = SSL_new(context.get());
    BIO* internal = nullptr;
    BIO* network = nullptr;
    // The pair takes the place of the network: what the engine writes to `internal` comes out of
    // `network`. Size 0 selects OpenSSL's default buffer, which has room for a full TLS record, so
    // the hello fits before anyone reads.
    BIO_new_bio_pair(&internal, 0, &network, 0);
    // One BIO serves for reading and writing, and the SSL object takes it over. SSL_free therefore
    // releases `internal`, while the network half has to be freed separately.
    SSL_set_bio(ssl, internal, internal);
    if (serverName) {
        SSL_set_tlsext_host_name(ssl, serverName);
    }
    // No server answers, so this cannot finish: it writes the ClientHello and returns wanting to
    // read. The result is not checked for that reason.
    SSL_connect(ssl);
    std::vector<std::uint8_t> bytes(BIO_ctrl_pending(network));
    BIO_read(network, bytes.data(), static_cast<int>(bytes.size()));
    BIO_free(network);
    SSL_free(ssl);
    return bytes;
}

// A message whose first view holds `bytes` at the start of a larger, zero-filled buffer.
Message FirstRead(const std::vector<std::uint8_t>& bytes) {
    auto buffer = std::make_shared<testing::VectorBuffer>(65536);
    std::copy(bytes.begin(), bytes.end(), buffer->Bytes().begin());
    // Only the view's length separates the received bytes from the zeros behind them.
    return Message::FromBufferViews({IBuffer::Type{buffer, 0, bytes.size()}});
}

// A hello without a name and bytes that are no TLS both give an empty string, not an exception.
// The kept view has the received length in each case, 10 bytes for the HTTP text.
TEST(TlsExtensionsTest, ReadsTheServerNameOfTheClientHello) {
    const auto hello = ClientHello("node-7.replica.test");
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string serverName;
    } cases[] = {
        {"with name", hello, "node-7.replica.test"},
        {"without name", ClientHello(nullptr), ""},
        {"not tls", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, ""},
    };
    for (const auto& c : cases) {
        TlsExtensions extensions(FirstRead(c.bytes));
        EXPECT_EQ(extensions.ServerName(), c.serverName) << c.name;
        EXPECT_EQ(extensions.Data().length, c.bytes.size()) << c.name;
    }
    // An empty view list makes the constructor's at(0) throw, so there is no extensions object
    // without a kept view.
    EXPECT_THROW(TlsExtensions(Message::FromBufferViews({})), std::out_of_range);
}

// Holds the protocol and version selector the factories share, and the steps to run one factory
// over a real TCP connection.
class TlsStreamsTest : public testing::ServiceFixture {
protected:
    // What a completion delivered, reduced to plain values. The flags say only whether a socket
    // and a stream came, so a Result keeps no connection open.
    struct Result {
        std::error_code error;
        bool socket = false;
        bool stream = false;
    };

    // The verifier is built from the same leaf certificate that the components carry, and the TLS
    // peers of these tests use that leaf too, so one certificate serves both ends.
    std::shared_ptr<ITls> Identity() {
        auto certificate = std::make_shared<Certificate>(Chain().leaf.Pem());
        auto key = std::make_shared<SslPrivateKey>(Chain().leaf.key.Pem(),
                                                   certificate->SignatureAlgorithm());
        return std::make_shared<TlsComponents>(std::make_shared<TlsVerifier>(*certificate), nullptr,
                                               nullptr, certificate, key);
    }

    // Connects to `port` and gives the factory the socket, with `first` as the message already
    // read. It serves server-role factories as well: the TLS role comes from the factory, not from
    // which side opened the TCP connection.
    Result Run(IMessageStreams& factory, Message first, std::uint16_t port) {
        std::shared_ptr<IAsyncSocket> tcp =
            TcpSockets(AsyncSocketConfig::WithDefaults(*service, nullptr, nullptr)).Create();
        auto connected = std::make_shared<Eventually<std::error_code>>();
        tcp->Connect("127.0.0.1", port, testing::Into(connected));
        EXPECT_FALSE(connected->Get("connect"));
        // The handler holds its own reference, so the result object is valid however late the
        // completion runs.
        auto result = std::make_shared<Eventually<Result>>();
        factory.Create(
            std::move(first), tcp,
            IMessageStreams::CreateHandler([result](Message m, std::shared_ptr<IAsyncSocket> s,
                                                    std::shared_ptr<IMessageStream> stream) {
                result->Set({static_cast<std::error_code>(m), s != nullptr, stream != nullptr});
            }));
        return result->Get("factory");
    }

    std::shared_ptr<IMessageStreams> Outgoing(const std::string& name) {
        return MakeOutgoingTlsStreams(
            *service, selector, protocols, Identity(),
            std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, {}}), name);
    }

    std::shared_ptr<VyrStreamProtocol> protocols = VyrStreamProtocol::WithDefaultSizeLimit(
        std::make_shared<DefaultAllocator>(GetDefaultBuffers()));
    std::shared_ptr<protocol::IVersionSelector> selector =
        protocol::VersionSelector::FromVersion(std::make_shared<protocol::ExactVersion>(0x0D00));
};

// The accepting side of a replication connection: the first read, into a larger buffer that still
// holds older bytes behind what arrived, took the client's first TLS bytes before anyone knew the
// connection was TLS. Exactly those bytes go to the engine: the handshake goes on from them, the
// client's hello sent inside TLS comes back from the factory, and the server name the client put
// in its ClientHello is read from the same bytes.
TEST_F(TlsStreamsTest, AnAcceptedConnectionGoesOnFromTheBytesOfItsFirstRead) {
    // The peer writes these bytes inside TLS. They are compared below with the message the factory
    // returns, the first kHeaderSize bytes with its header and the rest with its body.
    const peer::Bytes hello = peer::Frame(2, peer::Bytes(8, 0));
    // Port 0 lets the system pick a free port, which the peer then learns from the acceptor.
    TcpServer server(*service, "TLS streams test", {{"127.0.0.1", 0}});
    ASSERT_EQ(server.Acceptors().size(), 1u);
    // The read below must complete with what has arrived. The client sends its ClientHello and
    // then waits for an answer, so a read that had to fill the 64 KiB area would not end.
    auto readSome = std::make_shared<AsyncSocketConfig>(*service, nullptr, nullptr, 0, 0, 0, 3,
                                                        false, false, false);
    std::shared_ptr<IAsyncSocket> socket = TcpSockets(readSome).Create();
    auto accepted = std::make_shared<Eventually<std::error_code>>();
    socket->Accept(*server.Acceptors()[0], testing::Into(accepted));
    // The script uses `hello` by reference, so `hello` is declared before the peer and outlives
    // it.
    AsioTlsPeer peer({.tlsServer = false,
                      .certificate = &Chain().leaf,
                      .connectTo = server.Acceptors()[0]->Port(),
                      .serverName = "node-3.replica.test"},
                     [&](PeerStream& stream) {
                         boost::asio::write(stream, boost::asio::buffer(hello));
                         // Until the server side closes.
                         char byte = 0;
                         boost::system::error_code ignored;
                         // This read ends with an error when the connection closes. Passing
                         // `ignored` keeps it from throwing, so the outcome is still "hello sent".
                         stream.read_some(boost::asio::buffer(&byte, 1), ignored);
                         return std::string("hello sent");
                     });
    ASSERT_FALSE(accepted->Get("accept"));

    auto area = std::make_shared<testing::VectorBuffer>(65536);
    // 0xEE is no TLS content type. If bytes behind the received ones reached the engine, the
    // handshake would break instead of the mistake going unnoticed.
    std::fill(area->Bytes().begin(), area->Bytes().end(), 0xEE);
    auto read = std::make_shared<Eventually<testing::IoResult>>();
    socket->Read(area, 0, area->Size(), testing::Into(read));
    const auto first = read->Get("first read");
    ASSERT_FALSE(first.error) << first.error.message();
    // One whole TLS record: the ClientHello.
    ASSERT_GE(first.bytes, 5u);
    // Content type 0x16 marks a handshake record.
    ASSERT_EQ(area->Bytes()[0], 0x16);
    // A record header is five bytes, the last two being the payload length with the high byte
    // first. With 0x02 and 0x00 there, the record is 5 + 512 = 517 bytes.
    ASSERT_EQ(first.bytes, 5u + (area->Bytes()[3] << 8 | area->Bytes()[4]));
    const Message firstMessage = Message::FromBufferViews({IBuffer::Type{area, 0, first.bytes}});
    // The name stands unencrypted in the ClientHello, so it can be read before any handshake has
    // run.
    EXPECT_EQ(TlsExtensions(firstMessage).ServerName(), "node-3.replica.test");

    auto incoming = MakeIncomingTlsStreams(
        *service, selector, protocols, Identity(),
        std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, {}}), "in");
    // Keeps the socket and stream beyond the completion, since the connection has to stay open
    // while the test examines the result.
    struct Made {
        Message message;
        std::shared_ptr<IAsyncSocket> socket;
        std::shared_ptr<IMessageStream> stream;
    };
    auto made = std::make_shared<Eventually<std::shared_ptr<Made>>>();
    incoming->Create(
        firstMessage, socket,
        IMessageStreams::CreateHandler([made](Message m, std::shared_ptr<IAsyncSocket> s,
                                              std::shared_ptr<IMessageStream> stream) {
            made->Set(std::make_shared<Made>(Made{std::move(m), std::move(s), std::move(stream)}));
        }));
    const auto result = made->Get("incoming TLS stream");
    ASSERT_TRUE(result);
    ASSERT_FALSE(static_cast<std::error_code>(result->message))
        << static_cast<std::error_code>(result->message).message();
    EXPECT_TRUE(result->socket && result->stream);
    // The factory had to read the hello off the TLS stream for the version check, and must still
    // hand it back whole.
    ASSERT_EQ(result->message.TotalSize(), hello.size());
    EXPECT_TRUE(
        std::equal(hello.begin(), hello.begin() + peer::kHeaderSize, result->message.Header()));
    EXPECT_TRUE(
        std::equal(hello.begin() + peer::kHeaderSize, hello.end(), result->message.Body().Data()));
    // Exactly one session line is expected: the connection negotiates once, and reading the server
    // name, which also starts an engine, adds none.
    EXPECT_EQ(testing::LogLines(3, ", version: TLSv1.3, cipher: ").size(), 1u);
    // The peer's script returns only after its last read ends, so the references that hold the
    // connection open are dropped before its outcome is asked for.
    result->stream.reset();
    result->socket.reset();
    socket.reset();
    EXPECT_EQ(peer.Outcome(), "hello sent");
}

TEST_F(TlsStreamsTest, ThePeersServerNameIsTheConnectionsName) {
    AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf, .askForCertificate = true},
                     [](PeerStream& stream) {
                         // On the server side this is the name the client sent. It is null when
                         // none came, and a std::string must not be built from null.
                         const char* name =
                             SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
                         return std::string(name ? name : "(none)");
                     });
    // The assertion is on what the server saw, so Run's own result is left aside.
    Run(*Outgoing("node-7.replica.test"), Message::FromErrorCode({}, 0), peer.Port());
    EXPECT_EQ(peer.Outcome(), "node-7.replica.test");
}

TEST_F(TlsStreamsTest, FailedHandshakesReportWhatThePeerDid) {
    const auto refusal = Message::FromErrorCode(make_error_code(errc::ReplicatorErrc(6)), 0);
    std::vector<std::uint8_t> refusalBytes;
    // A message may be spread over several views, while the peer needs one run of bytes to write.
    for (const auto& view : refusal.GetViews()) {
        refusalBytes.insert(refusalBytes.end(), view.Data(), view.Data() + view.length);
    }
    const struct {
        const char* name;
        std::vector<std::uint8_t> answer;  // empty: close without a word
        std::error_code expected;
    } cases[] = {
        {"plain error message", refusalBytes, make_error_code(errc::ReplicatorErrc(6))},
        {"silent close", {}, make_error_code(GenericErrc::ConnectionAborted)},
    };
    for (const auto& c : cases) {
        AsioTlsPeer peer({.plain = true}, [&](PeerStream& stream) {
            std::array<char, 64> hello{};
            // Waits until the client has sent something, so the answer meets a handshake that is
            // under way.
            stream.next_layer().read_some(boost::asio::buffer(hello));
            if (!c.answer.empty()) {
                boost::asio::write(stream.next_layer(), boost::asio::buffer(c.answer));
            }
            stream.next_layer().close();
            return std::string("done");
        });
        const auto result = Run(*Outgoing("node"), Message::FromErrorCode({}, 0), peer.Port());
        // In the first case the engine fails on bytes that are no TLS record, yet the error
        // carried in those bytes has to be reported instead of the engine's.
        EXPECT_EQ(result.error, c.expected) << c.name << ": " << result.error.message();
        EXPECT_FALSE(result.socket || result.stream) << c.name;
        EXPECT_EQ(peer.Outcome(), "done");
    }
}

// An accepted connection whose first bytes are a TLS record the engine refuses at once: the
// handshake fails on those bytes alone, before anything more is read. They are not all zero, so
// the handshake's own error reaches the completion, not "connection aborted".
TEST_F(TlsStreamsTest, AHandshakeFailingOnTheFirstReadAloneReportsItsOwnError) {
    auto hello = ClientHello("node.test");
    // Offset 5 is the first byte after the record header and holds the handshake type: 1 is a
    // ClientHello, 2 a ServerHello, which a server does not accept. The record framing itself
    // stays valid.
    hello[5] = 2;  // the handshake message is no ClientHello
    // The peer sends nothing itself, so an alert it receives can only answer the bytes handed over
    // as `first`.
    AsioTlsPeer peer({.plain = true}, [](PeerStream& stream) {
        std::array<char, 64> alert{};
        boost::system::error_code error;
        const auto n = stream.next_layer().read_some(boost::asio::buffer(alert), error);
        stream.next_layer().close();
        // A TLS alert record: content type 21.
        return n > 0 && alert[0] == 21 ? std::string("alert") : std::string("no alert");
    });
    auto area = std::make_shared<testing::VectorBuffer>(hello.size());
    std::copy(hello.begin(), hello.end(), area->Bytes().begin());
    const Message first = Message::FromBufferViews({IBuffer::Type{area, 0, area->Size()}});
    // The inner factory may be null here because it is used only after a successful handshake.
    auto incoming = std::make_shared<TlsStreams>(
        *service, nullptr, Identity(), std::make_shared<TlsExtensions>(first), nullptr, "in", true);
    const auto result = Run(*incoming, first, peer.Port());
    EXPECT_TRUE(result.error);
    // Which error the engine gives is left open. It only has to differ from the one reported for a
    // silent peer.
    EXPECT_NE(result.error, make_error_code(GenericErrc::ConnectionAborted))
        << result.error.message();
    EXPECT_FALSE(result.socket || result.stream);
    EXPECT_EQ(peer.Outcome(), "alert");
}

TEST_F(TlsStreamsTest, APlainMessageAtATlsEndpointIsRefusedWithoutTlsTraffic) {
    AsioTlsPeer peer({.plain = true}, [](PeerStream& stream) {
        std::array<char, 1> byte{};
        boost::system::error_code error;
        // A count of 0 means the connection ended before a byte came, so nothing, not even an
        // alert, was written to it.
        const auto n = stream.next_layer().read_some(boost::asio::buffer(byte), error);
        return n == 0 ? std::string("nothing sent") : std::string("bytes sent");
    });
    const auto plain = Message::FromErrorCode({}, 0);
    // One view is enough, since the check for a plain message looks only at the leading magic.
    auto first = Message::FromBufferViews({plain.GetViews().front()});
    auto incoming = std::make_shared<TlsStreams>(
        *service, nullptr, Identity(), std::make_shared<TlsExtensions>(first), nullptr, "in", true);
    const auto result = Run(*incoming, first, peer.Port());
    EXPECT_EQ(result.error, make_error_code(errc::EncryptionErrc::NotRequestedByAnotherNode));
    EXPECT_EQ(peer.Outcome(), "nothing sent");
}

// Preparing the TLS socket fails after the completion was handed on: a cipher list the engine
// does not know, or a first read longer than the engine takes before its own first read. The
// completion still runs, once, with the "encryption" error, and nothing goes on the wire.
TEST_F(TlsStreamsTest, APreparationThatFailsCompletesWithTheEncryptionError) {
    const auto hello = ClientHello("node.test");
    // 256 * 1024 + 1 is 262145 bytes, one more than the engine takes before its first read. The
    // area starts with a real ClientHello, so its length is what gets refused, not its leading
    // bytes.
    auto area = std::make_shared<testing::VectorBuffer>(256 * 1024 + 1);
    std::copy(hello.begin(), hello.end(), area->Bytes().begin());
    const Message longFirstRead = Message::FromBufferViews({IBuffer::Type{area, 0, area->Size()}});
    const auto defaults = std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, {}});
    const struct {
        const char* name;
        std::shared_ptr<TlsCiphers> ciphers;
        Message first;
        bool server;
    } cases[] = {
        {"unknown cipher list", std::make_shared<TlsCiphers>(TlsCiphers{"NO-SUCH-CIPHER", {}}),
         Message::FromErrorCode({}, 0), false},
        {"first read longer than a transfer area", defaults, longFirstRead, true},
    };
    for (const auto& c : cases) {
        AsioTlsPeer peer({.plain = true}, [](PeerStream& stream) {
            std::array<char, 1> byte{};
            boost::system::error_code error;
            const auto n = stream.next_layer().read_some(boost::asio::buffer(byte), error);
            return n == 0 ? std::string("nothing sent") : std::string("bytes sent");
        });
        // Only the accepting side has a first read to keep; the client role runs without
        // extensions, as in MakeOutgoingTlsStreams.
        auto extensions = c.server ? std::make_shared<TlsExtensions>(c.first) : nullptr;
        auto streams = std::make_shared<TlsStreams>(*service, nullptr, Identity(), extensions,
                                                    c.ciphers, "node.test", c.server);
        const auto result = Run(*streams, c.first, peer.Port());
        // Both cases throw inside TlsStreams::Create, which turns each std::exception into this
        // one code.
        EXPECT_EQ(result.error, make_error_code(errc::EncryptionErrc::NotRequestedByAnotherNode))
            << c.name << ": " << result.error.message();
        EXPECT_FALSE(result.socket || result.stream) << c.name;
        EXPECT_EQ(peer.Outcome(), "nothing sent") << c.name;
    }
}

}  // namespace
}  // namespace vyr
