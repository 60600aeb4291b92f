#include "transport/ssl/tls-socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "common/error-category.h"
#include "common/exception.h"
#include "common/generic-errc.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-context.h"
#include "crypto/tls/tls-verifier.h"
#include "platform/temp-dir-test-util.h"
#include "transport/socket-test-support.h"
#include "transport/ssl/tls-socket-config.h"
#include "transport/ssl/tls-test-peer.h"
#include "transport/tcp-server.h"
#include "transport/tcp-socket.h"

namespace vyr {
namespace {

using testing::AsioTlsPeer;
using testing::Chain;
using testing::Eventually;
using testing::IoResult;
using testing::PeerOptions;
using testing::PeerStream;
using testing::PkiCert;

// Bytes of each of the TLS socket's transfer areas, and the most one of its inner writes moves.
constexpr std::size_t kTransferArea = 256 * 1024;
constexpr std::size_t kMaxInnerWrite = 65536;

struct Identity {
    const PkiCert* own = nullptr;      // certificate and key presented
    const PkiCert* trusted = nullptr;  // verifier's one trusted certificate
};

std::shared_ptr<ITls> Components(const Identity& identity) {
    std::shared_ptr<Certificate> certificate;
    std::shared_ptr<IPrivateKey> key;
    if (identity.own) {
        certificate = std::make_shared<Certificate>(identity.own->Pem());
        key = std::make_shared<SslPrivateKey>(identity.own->key.Pem(),
                                              certificate->SignatureAlgorithm());
    }
    std::shared_ptr<ITlsVerifier> verifier;
    if (identity.trusted) {
        verifier = std::make_shared<TlsVerifier>(Certificate(identity.trusted->Pem()));
    }
    return std::make_shared<TlsComponents>(verifier, nullptr, nullptr, certificate, key);
}

struct Wrapped {
    std::error_code error;
    std::shared_ptr<IAsyncSocket> socket;
    IBuffer::Type received;
};

class TlsSocketTest : public testing::ServiceFixture {
protected:
    std::shared_ptr<IAsyncSocketConfig> base =
        AsyncSocketConfig::WithDefaults(*service, nullptr, nullptr);

    std::shared_ptr<TlsSocketConfig> Config(const Identity& identity,
                                            std::uint32_t handshakeTimeoutMs = 30000) {
        TlsSocketConfig::Options options;
        options.useLocalCertificate = identity.own != nullptr;
        options.useVerifier = identity.trusted != nullptr;
        options.ciphers =
            std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, std::nullopt});
        options.serverHandshakeTimeoutMs = handshakeTimeoutMs;
        return std::make_shared<TlsSocketConfig>(base, Components(identity), options);
    }

    // A TLS client socket connected to `port` with its handshake done (or failed).
    std::pair<std::unique_ptr<IAsyncSocket>, std::error_code> Client(std::uint16_t port,
                                                                     const Identity& identity) {
        auto socket = TlsSockets(Config(identity)).Create();
        auto result = std::make_shared<Eventually<std::error_code>>();
        socket->Connect("127.0.0.1", port, testing::Into(result));
        const auto error = result->Get("client handshake");
        return {std::move(socket), error};
    }

    // A TCP connection to `port` wrapped in TLS in the role given; `around`, when given, puts its
    // own socket between the two.
    Wrapped Wrap(
        std::uint16_t port, bool server, std::shared_ptr<TlsSocketConfig> config,
        std::function<std::shared_ptr<IAsyncSocket>(std::shared_ptr<IAsyncSocket>)> around = {}) {
        std::shared_ptr<IAsyncSocket> tcp = TcpSockets(base).Create();
        auto connected = std::make_shared<Eventually<std::error_code>>();
        tcp->Connect("127.0.0.1", port, testing::Into(connected));
        EXPECT_FALSE(connected->Get("tcp connect"));
        if (around) {
            tcp = around(std::move(tcp));
        }
        auto result = std::make_shared<Eventually<std::shared_ptr<Wrapped>>>();
        TlsSockets(config).Create(
            server, tcp,
            TlsWrapHandler([result](std::error_code error, std::shared_ptr<IAsyncSocket> socket,
                                    IBuffer::Type bytes) {
                result->Set(
                    std::make_shared<Wrapped>(Wrapped{error, std::move(socket), std::move(bytes)}));
            }));
        auto wrapped = result->Get("tls wrap");
        return wrapped ? *wrapped : Wrapped{};
    }

    IoResult Io(IAsyncSocket& socket, bool read, std::shared_ptr<IBuffer> buffer,
                std::uint64_t size) {
        auto result = std::make_shared<Eventually<IoResult>>();
        if (read) {
            socket.Read(std::move(buffer), 0, size, testing::Into(result));
        } else {
            socket.Write(std::move(buffer), 0, size, testing::Into(result));
        }
        return result->Get(read ? "read" : "write");
    }
};

std::string ReadAll(PeerStream& stream, std::size_t size) {
    std::string bytes(size, '\0');
    boost::asio::read(stream, boost::asio::buffer(bytes));
    return bytes;
}

// A peer script that sends back every byte it reads, `total` in all, read in pieces of at most
// `chunk`; it returns the count.
AsioTlsPeer::Script Echo(std::size_t total, std::size_t chunk) {
    return [total, chunk](PeerStream& stream) {
        std::vector<char> piece(chunk);
        std::size_t echoed = 0;
        while (echoed < total) {
            const std::size_t n = stream.read_some(boost::asio::buffer(piece));
            boost::asio::write(stream, boost::asio::buffer(piece.data(), n));
            echoed += n;
        }
        return std::to_string(echoed);
    };
}

std::string PatternText(std::size_t size) {
    const auto pattern = testing::Pattern(size);
    return std::string(pattern->Bytes().begin(), pattern->Bytes().end());
}

TEST_F(TlsSocketTest, Tls13SessionWritesOneMebibyteAndEndsWithCloseNotify) {
    constexpr std::size_t kSize = 1 << 20;
    AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf}, [&](PeerStream& stream) {
        const bool same = ReadAll(stream, kSize) == PatternText(kSize);
        boost::system::error_code ignored;
        stream.shutdown(ignored);  // close-notify, then the other side's
        return same ? std::string("received") : std::string("corrupted");
    });
    auto [socket, error] = Client(peer.Port(), {.trusted = &Chain().leaf});
    ASSERT_FALSE(error) << error.message();
    const auto completed = testing::LogLines(3, "[TlsSocket::Handshake] Handshake completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_NE(completed[0].find(", version: TLSv1.3, cipher: TLS_AES_256_GCM_SHA384"),
              std::string::npos)
        << completed[0];
    EXPECT_EQ(TlsStagingSize(*socket), kTlsInitialStagingSize);

    auto calls = std::make_shared<std::atomic<int>>(0);
    auto written = std::make_shared<Eventually<IoResult>>();
    socket->Write(testing::Pattern(kSize), 0, kSize,
                  AsyncStreamCompletionHandler::Make(
                      [calls, written](std::error_code error, std::uint64_t bytes) {
                          calls->fetch_add(1);
                          written->Set({error, bytes, {}});
                      }));
    const auto write = written->Get("1 MiB write");
    EXPECT_FALSE(write.error);
    EXPECT_EQ(write.bytes, kSize);

    const auto read = Io(*socket, true, std::make_shared<testing::VectorBuffer>(16), 16);
    EXPECT_EQ(read.error, EndOfStreamErrorCode()) << read.error.message();
    socket->Close();
    EXPECT_EQ(peer.Outcome(), "received");
    EXPECT_EQ(calls->load(), 1);
}

TEST_F(TlsSocketTest, Tls12CipherResizesTheStagingAreasAndCarriesDataBothWays) {
    constexpr std::size_t kSize = 300000;
    AsioTlsPeer peer({.tlsServer = true,
                      .maxVersion = TLS1_2_VERSION,
                      .cipherList = "AES128-GCM-SHA256",
                      .certificate = &Chain().leaf},
                     [&](PeerStream& stream) {
                         const auto text = PatternText(kSize);
                         boost::asio::write(stream, boost::asio::buffer(text));
                         return ReadAll(stream, kSize) == text ? std::string("echoed")
                                                               : std::string("corrupted");
                     });
    auto [socket, error] = Client(peer.Port(), {.trusted = &Chain().leaf});
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(testing::LogLines(3, ", version: TLSv1.2, cipher: AES128-GCM-SHA256").size(), 1u);
    EXPECT_EQ(TlsStagingSize(*socket), 4u * 16413u);

    auto buffer = std::make_shared<testing::VectorBuffer>(kSize);
    const auto read = Io(*socket, true, buffer, kSize);
    ASSERT_FALSE(read.error) << read.error.message();
    EXPECT_EQ(read.bytes, kSize);
    EXPECT_EQ(buffer->Bytes(), testing::Pattern(kSize)->Bytes());
    EXPECT_FALSE(Io(*socket, false, buffer, kSize).error);
    EXPECT_EQ(peer.Outcome(), "echoed");
    // Established and busy: the transfer areas grew to what throughput needs.
    EXPECT_GE(TlsTransferAreaBytes(*socket), 2u * 256u * 1024u);
}

// Before its handshake a TLS socket holds one record's worth of transfer area per direction: a
// peer that never authenticates costs no more than that.
TEST_F(TlsSocketTest, AnUnauthenticatedSocketHoldsOneRecordPerDirection) {
    auto socket = TlsSockets(Config({.own = &Chain().leaf})).Create();
    EXPECT_EQ(TlsTransferAreaBytes(*socket), 2 * kTlsInitialStagingSize);
    // A server that a silent client never handshakes with keeps that size.
    AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf}, [](PeerStream&) {
        return std::string("done");
    });
    auto [client, error] = Client(peer.Port(), {.trusted = &Chain().leaf});
    ASSERT_FALSE(error) << error.message();
    EXPECT_LE(TlsTransferAreaBytes(*client), 2 * kTlsInitialStagingSize)
        << "nothing moved yet after the handshake: no area grew";
}

TEST_F(TlsSocketTest, ServerSideTrustsOnlyAClientWithATrustedCertificate) {
    const PkiCert stranger =
        testing::MakeCert({.commonName = "stranger.test"}, testing::PkiKey::P256());
    const struct {
        const char* name;
        const PkiCert* clientCertificate;
        bool accepted;
    } cases[] = {
        {"no client certificate", nullptr, false},
        {"untrusted certificate", &stranger, false},
        {"trusted certificate", &Chain().intermediate, true},
    };
    for (const auto& c : cases) {
        testing::ClearLog();
        AsioTlsPeer peer(
            {.tlsServer = false, .certificate = c.clientCertificate}, [](PeerStream& stream) {
                // A TLS 1.3 client learns about a refusal with its first read.
                std::string byte(1, '\0');
                boost::system::error_code error;
                boost::asio::write(stream, boost::asio::buffer(std::string("x")), error);
                boost::asio::read(stream, boost::asio::buffer(byte), error);
                return error ? std::string("refused") : std::string("accepted");
            });
        auto wrapped = Wrap(peer.Port(), true,
                            Config({.own = &Chain().leaf, .trusted = &Chain().intermediate}));
        EXPECT_EQ(!wrapped.error, c.accepted) << c.name << ": " << wrapped.error.message();
        if (!wrapped.error) {
            EXPECT_EQ(
                Io(*wrapped.socket, true, std::make_shared<testing::VectorBuffer>(1), 1).bytes, 1u);
            EXPECT_FALSE(Io(*wrapped.socket, false, testing::Pattern(1), 1).error);
        } else {
            EXPECT_EQ(std::string(wrapped.error.category().name()), "boost.asio.ssl") << c.name;
            EXPECT_EQ(testing::LogLines(3, "[TlsSocket::Handshake] local: 127.0.0.1:").size(), 1u)
                << c.name;
        }
        wrapped.socket.reset();
        EXPECT_EQ(peer.Outcome(), c.accepted ? "accepted" : "refused") << c.name;
    }
}

TEST_F(TlsSocketTest, APeerLimitedToTls11IsRefused) {
    AsioTlsPeer peer({.tlsServer = true,
                      .minVersion = TLS1_1_VERSION,
                      .maxVersion = TLS1_1_VERSION,
                      .certificate = &Chain().leaf},
                     [](PeerStream&) { return std::string("connected"); });
    auto [socket, error] = Client(peer.Port(), {.trusted = &Chain().leaf});
    EXPECT_TRUE(error);
    EXPECT_EQ(std::string(error.category().name()), "boost.asio.ssl");
    socket.reset();
    EXPECT_NE(peer.Outcome().find("peer failed"), std::string::npos);
}

TEST_F(TlsSocketTest, APlainAnswerToTheClientHelloComesBackWithTheFailure) {
    const std::string answer = "PLAIN-ANSWER-0123456789";
    AsioTlsPeer peer({.plain = true}, [&](PeerStream& stream) {
        std::array<char, 64> hello{};
        stream.next_layer().read_some(boost::asio::buffer(hello));
        boost::asio::write(stream.next_layer(), boost::asio::buffer(answer));
        stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
        return std::string("answered");
    });
    auto wrapped = Wrap(peer.Port(), false, Config({}));
    EXPECT_TRUE(wrapped.error);
    ASSERT_FALSE(wrapped.received.Empty());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wrapped.received.Data()),
                          wrapped.received.length),
              answer);
    EXPECT_EQ(peer.Outcome(), "answered");
}

TEST_F(TlsSocketTest, AServerHandshakeThatNeverCompletesEndsAtItsDeadline) {
    AsioTlsPeer peer({.plain = true}, [](PeerStream& stream) {
        std::array<char, 16> byte{};
        boost::system::error_code error;
        stream.next_layer().read_some(boost::asio::buffer(byte), error);
        return std::string("closed");
    });
    auto wrapped = Wrap(peer.Port(), true, Config({.own = &Chain().leaf}, 200));
    EXPECT_EQ(wrapped.error, make_error_code(GenericErrc::TimedOut));
    EXPECT_TRUE(wrapped.received.Empty() || wrapped.received.length == 0);
    wrapped.socket.reset();
    EXPECT_EQ(peer.Outcome(), "closed");
}

// A TLS 1.2 peer renegotiates while the socket has a read waiting for data: the client's engine
// answers the peer's hello request inside that read, and a write issued meanwhile needs the
// peer's handshake messages too. Both wait for the one inner read; neither fails.
TEST_F(TlsSocketTest, AWriteDuringARenegotiationStartedByThePeerSharesTheInnerRead) {
    constexpr std::size_t kSize = 100000;
    constexpr std::size_t kReply = 1000;
    std::promise<void> helloSeen;
    std::promise<void> writeIssued;
    auto issued = writeIssued.get_future();
    AsioTlsPeer peer(
        {.tlsServer = true, .maxVersion = TLS1_2_VERSION, .certificate = &Chain().leaf},
        [&](PeerStream& stream) {
            SSL* ssl = stream.native_handle();
            // The stream's handshake step sends the hello request through the stream's own
            // buffers.
            if (SSL_renegotiate(ssl) != 1) {
                return std::string("renegotiation refused");
            }
            stream.handshake(boost::asio::ssl::stream_base::server);
            // The client's new hello arrives: its read is now inside the renegotiation.
            char byte = 0;
            if (::recv(stream.next_layer().native_handle(), &byte, 1, MSG_PEEK) != 1) {
                return std::string("no client hello");
            }
            helloSeen.set_value();
            if (issued.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                return std::string("no write issued");
            }
            const bool same = ReadAll(stream, kSize) == PatternText(kSize);
            boost::asio::write(stream, boost::asio::buffer(PatternText(kReply)));
            const long renegotiations = SSL_num_renegotiations(ssl);
            return std::string(same ? "received" : "corrupted") +
                   " after renegotiations: " + std::to_string(renegotiations);
        });
    auto [socket, error] = Client(peer.Port(), {.trusted = &Chain().leaf});
    ASSERT_FALSE(error) << error.message();
    auto input = std::make_shared<testing::VectorBuffer>(kReply);
    auto read = std::make_shared<Eventually<IoResult>>();
    socket->Read(input, 0, kReply, testing::Into(read));
    ASSERT_EQ(helloSeen.get_future().wait_for(testing::kWaitLimit), std::future_status::ready)
        << peer.Outcome();
    auto written = std::make_shared<Eventually<IoResult>>();
    socket->Write(testing::Pattern(kSize), 0, kSize, testing::Into(written));
    writeIssued.set_value();
    const auto write = written->Get("write during the renegotiation");
    EXPECT_FALSE(write.error) << write.error.message();
    EXPECT_EQ(write.bytes, kSize);
    const auto reply = read->Get("read during the renegotiation");
    EXPECT_FALSE(reply.error) << reply.error.message();
    EXPECT_EQ(input->Bytes(), testing::Pattern(kReply)->Bytes());
    EXPECT_EQ(peer.Outcome(), "received after renegotiations: 1");
}

// The owner drops a TLS socket whose Accept is still waiting. The connection that arrives later
// finds no socket to run a handshake for: it is closed, and the callback hears that the operation
// was cancelled.
TEST_F(TlsSocketTest, ASocketDroppedWithItsAcceptPendingClosesTheLateConnection) {
    TcpServer server(*service, "TLS test", {{"127.0.0.1", 0}});
    ASSERT_EQ(server.Acceptors().size(), 1u);
    auto socket = TlsSockets(Config({.own = &Chain().leaf})).Create();
    auto accepted = std::make_shared<Eventually<std::error_code>>();
    socket->Accept(*server.Acceptors()[0], testing::Into(accepted));
    socket.reset();
    AsioTlsPeer peer({.tlsServer = false, .connectTo = server.Acceptors()[0]->Port()},
                     [](PeerStream&) { return std::string("handshake completed"); });
    EXPECT_EQ(accepted->Get("accept callback"), make_error_code(GenericErrc::OperationCanceled));
    EXPECT_NE(peer.Outcome().find("peer failed"), std::string::npos);
    EXPECT_TRUE(testing::LogLines(3, "[TlsSocket::Handshake] Starting handshake").empty());
}

// Metrics states for every socket, so that what each layer counts can be read back.
class PairMetrics final : public IAsyncSocketMetrics {
public:
    std::shared_ptr<SocketStatePair> CreateState(bool, const std::string&, const std::string&,
                                                 std::int32_t, std::int32_t) override {
        auto pair = std::make_shared<SocketStatePair>();
        (*pair)[0] = std::make_shared<AsyncSocketState>();
        (*pair)[1] = std::make_shared<AsyncSocketState>();
        return pair;
    }
};

std::uint64_t CountedBytes(const std::shared_ptr<SocketStates>& record) {
    std::lock_guard lock(record->lock);
    return record->window.size;  // nothing has sampled the window yet
}

// Each direction of a TLS socket has two records: the TLS layer counts the caller's bytes, the
// TCP socket under it the bytes on the wire (records, headers and tags besides).
TEST_F(TlsSocketTest, TheTlsLayerCountsTheCallersBytesAndTheInnerSocketTheBytesOnTheWire) {
    constexpr std::size_t kSize = 200000;
    constexpr std::size_t kReply = 3000;
    AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf}, [&](PeerStream& stream) {
        const bool same = ReadAll(stream, kSize) == PatternText(kSize);
        boost::asio::write(stream, boost::asio::buffer(PatternText(kReply)));
        return same ? std::string("received") : std::string("corrupted");
    });
    base = AsyncSocketConfig::WithDefaults(*service, std::make_shared<PairMetrics>(), nullptr);
    auto [socket, error] = Client(peer.Port(), {.trusted = &Chain().leaf});
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(Io(*socket, false, testing::Pattern(kSize), kSize).bytes, kSize);
    EXPECT_EQ(Io(*socket, true, std::make_shared<testing::VectorBuffer>(kReply), kReply).bytes,
              kReply);
    EXPECT_EQ(peer.Outcome(), "received");
    ASSERT_TRUE(socket->WriteState() && socket->ReadState());
    const auto written = socket->WriteState()->Records();
    const auto read = socket->ReadState()->Records();
    ASSERT_EQ(written.size(), 2u);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(CountedBytes(written[0]), kSize);
    EXPECT_GT(CountedBytes(written[1]), kSize);
    EXPECT_EQ(CountedBytes(read[0]), kReply);
    EXPECT_GT(CountedBytes(read[1]), kReply);
}

// The openssl command-line server as the peer, echoing each line reversed.
TEST_F(TlsSocketTest, OpensslServerEchoesWhatTheClientWrites) {
    platform::TempDir dir;
    std::ofstream(dir.Path() / "cert.pem") << Chain().leaf.Pem();
    std::ofstream(dir.Path() / "key.pem") << Chain().leaf.key.Pem();
    const std::uint16_t port = testing::ClosedPort();
    const std::string command =
        "timeout 20 openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
        " -naccept 1 -rev -tls1_3 -cert " + (dir.Path() / "cert.pem").string() + " -key " +
        (dir.Path() / "key.pem").string() + " 2>&1 < /dev/null";
    FILE* server = ::popen(command.c_str(), "r");
    ASSERT_NE(server, nullptr);
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof line, server) != nullptr) {
        output += line;
        if (output.find("ACCEPT") != std::string::npos) {
            break;
        }
    }
    auto [socket, error] = Client(port, {.trusted = &Chain().leaf});
    if (error) {
        socket.reset();
        while (std::fgets(line, sizeof line, server) != nullptr) {
            output += line;
        }
        ::pclose(server);
        FAIL() << error.message() << "\n" << output;
    }
    const std::string text = "hello from the tls socket\n";
    auto buffer = std::make_shared<testing::VectorBuffer>(text.size());
    std::copy(text.begin(), text.end(), buffer->Bytes().begin());
    EXPECT_FALSE(Io(*socket, false, buffer, text.size()).error);
    const auto echoed = Io(*socket, true, buffer, text.size());
    EXPECT_FALSE(echoed.error) << echoed.error.message();
    EXPECT_EQ(std::string(buffer->Bytes().begin(), buffer->Bytes().end()),
              "tekcos slt eht morf olleh\n");
    socket->Close();
    while (std::fgets(line, sizeof line, server) != nullptr) {
        output += line;
    }
    ::pclose(server);
}

}  // namespace
}  // namespace vyr

namespace vyr {
namespace {

// Stress for the strand and the shared send path: several sockets each read and write at the same
// time against echoing peers; every byte comes back in order.
TEST_F(TlsSocketTest, ConcurrentReadsAndWritesOnSeveralSocketsKeepEveryByte) {
    constexpr std::size_t kSize = 256 * 1024;
    constexpr int kSockets = 4;
    std::vector<std::unique_ptr<AsioTlsPeer>> peers;
    for (int i = 0; i < kSockets; ++i) {
        peers.push_back(std::make_unique<AsioTlsPeer>(
            PeerOptions{.tlsServer = true, .certificate = &Chain().leaf}, Echo(kSize, 16384)));
    }
    std::vector<std::unique_ptr<IAsyncSocket>> sockets;
    for (auto& peer : peers) {
        auto [socket, error] = Client(peer->Port(), {.trusted = &Chain().leaf});
        ASSERT_FALSE(error) << error.message();
        sockets.push_back(std::move(socket));
    }
    std::vector<std::shared_ptr<testing::VectorBuffer>> inputs;
    std::vector<std::shared_ptr<Eventually<IoResult>>> reads;
    std::vector<std::shared_ptr<Eventually<IoResult>>> writes;
    for (auto& socket : sockets) {
        inputs.push_back(std::make_shared<testing::VectorBuffer>(kSize));
        reads.push_back(std::make_shared<Eventually<IoResult>>());
        writes.push_back(std::make_shared<Eventually<IoResult>>());
        socket->Read(inputs.back(), 0, kSize, testing::Into(reads.back()));
        socket->Write(testing::Pattern(kSize), 0, kSize, testing::Into(writes.back()));
    }
    for (int i = 0; i < kSockets; ++i) {
        EXPECT_EQ(writes[i]->Get("write").bytes, kSize);
        EXPECT_EQ(reads[i]->Get("read").bytes, kSize);
        EXPECT_EQ(inputs[i]->Bytes(), testing::Pattern(kSize)->Bytes());
        EXPECT_EQ(peers[i]->Outcome(), std::to_string(kSize));
    }
}

// A chain of reads or writes of `sizes` (taken in turn) over `total` bytes of `buffer`: each
// completion checks its result and starts the next operation.
struct Sequence {
    IAsyncSocket* socket = nullptr;
    bool read = false;
    std::shared_ptr<IBuffer> buffer;
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    std::size_t next = 0;
    std::uint64_t offset = 0;
    std::atomic<int> calls{0};
    std::shared_ptr<Eventually<IoResult>> done = std::make_shared<Eventually<IoResult>>();

    void Start() {
        const std::uint64_t size =
            std::min<std::uint64_t>(sizes[next % sizes.size()], total - offset);
        ++next;
        auto handler = AsyncStreamCompletionHandler::Make([this, size](std::error_code error,
                                                                       std::uint64_t bytes) {
            calls.fetch_add(1);
            if (error || bytes != size) {
                done->Set({error ? error : make_error_code(GenericErrc::BadAddress), offset, {}});
                return;
            }
            offset += size;
            if (offset == total) {
                done->Set({{}, offset, {}});
                return;
            }
            Start();
        });
        if (read) {
            socket->Read(buffer, offset, size, std::move(handler));
        } else {
            socket->Write(buffer, offset, size, std::move(handler));
        }
    }
};

// Operations started from inside the completion of the previous one, as a message stream does:
// writes of sizes around the record and transfer-area bounds, each sent as the previous one
// completes, and reads of other sizes, so that records are taken in part and a read ends inside a
// record. The echoing peer gives every byte back in order; every handler runs once.
TEST_F(TlsSocketTest, OperationsChainedFromCompletionHandlersKeepEveryByteInOrder) {
    const std::vector<std::size_t> writes = {1,     16383, 16384,   16385, 256 * 1024 + 7,
                                             70000, 1,     1 << 20, 4096,  3};
    const std::vector<std::size_t> reads = {7, 1, 16384, 100000, 262144, 5, 1 << 20};
    std::size_t total = 0;
    for (const std::size_t size : writes) {
        total += size;
    }
    AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf}, Echo(total, 64 * 1024));
    auto [socket, error] = Client(peer.Port(), {.trusted = &Chain().leaf});
    ASSERT_FALSE(error) << error.message();
    const auto sent = testing::Pattern(total);
    auto received = std::make_shared<testing::VectorBuffer>(total);

    Sequence writer{
        .socket = socket.get(), .read = false, .buffer = sent, .sizes = writes, .total = total};
    Sequence reader{
        .socket = socket.get(), .read = true, .buffer = received, .sizes = reads, .total = total};
    reader.Start();
    writer.Start();
    const auto wrote = writer.done->Get("chained writes");
    const auto read = reader.done->Get("chained reads");
    EXPECT_FALSE(wrote.error) << wrote.error.message();
    EXPECT_FALSE(read.error) << read.error.message();
    EXPECT_EQ(wrote.bytes, total);
    EXPECT_EQ(read.bytes, total);
    EXPECT_EQ(writer.calls.load(), static_cast<int>(writer.next));
    EXPECT_EQ(reader.calls.load(), static_cast<int>(reader.next));
    EXPECT_TRUE(received->Bytes() == sent->Bytes()) << "the bytes came back changed or reordered";
    EXPECT_EQ(peer.Outcome(), std::to_string(total));
}

// Reads each satisfied from bytes the engine already holds (no inner read), started from the
// test's thread and from the completion of the previous read: every completion runs after the
// Read call that started it has returned, never inside it, and every byte comes in order.
TEST_F(TlsSocketTest, AReadTheEngineCanAnswerAtOnceNeverCompletesInsideItsCall) {
    const std::string message = "read one byte at a time";
    AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf}, [&](PeerStream& stream) {
        boost::asio::write(stream, boost::asio::buffer(message));
        return ReadAll(stream, 1);
    });
    auto [socket, error] = Client(peer.Port(), {.trusted = &Chain().leaf});
    ASSERT_FALSE(error) << error.message();
    auto buffer = std::make_shared<testing::VectorBuffer>(message.size());
    static thread_local int insideRead = 0;
    std::atomic<int> nested{0};
    std::size_t next = 0;
    // The first byte brings the whole record into the engine.
    auto first = std::make_shared<Eventually<IoResult>>();
    socket->Read(buffer, next++, 1, testing::Into(first));
    ASSERT_FALSE(first->Get("first read").error);
    const auto readOne = [&](AsyncStreamCompletionHandler handler) {
        ++insideRead;
        socket->Read(buffer, next, 1, std::move(handler));
        --insideRead;
    };
    // From this thread, one read at a time.
    for (int i = 0; i < 3; ++i) {
        auto done = std::make_shared<Eventually<IoResult>>();
        readOne(AsyncStreamCompletionHandler::Make([&, done](std::error_code e, std::uint64_t n) {
            nested.fetch_add(insideRead > 0 ? 1 : 0);
            done->Set({e, n, {}});
        }));
        ASSERT_FALSE(done->Get("read from the test thread").error);
        ++next;
    }
    // Then each from the completion of the one before.
    auto done = std::make_shared<Eventually<IoResult>>();
    std::function<void()> start = [&] {
        readOne(AsyncStreamCompletionHandler::Make([&](std::error_code e, std::uint64_t) {
            nested.fetch_add(insideRead > 0 ? 1 : 0);
            if (e || ++next == message.size()) {
                done->Set({e, next, {}});
                return;
            }
            start();
        }));
    };
    start();
    const auto result = done->Get("chained reads");
    ASSERT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(nested.load(), 0);
    EXPECT_EQ(std::string(buffer->Bytes().begin(), buffer->Bytes().end()), message);
    const auto one = std::make_shared<testing::VectorBuffer>(1);
    EXPECT_FALSE(Io(*socket, false, one, 1).error);
    EXPECT_EQ(peer.Outcome().size(), 1u);
}

// The socket under a TLS socket, recording the size of every write that reaches it.
class WriteRecordingSocket final : public testing::ForwardingSocket {
public:
    using ForwardingSocket::ForwardingSocket;

    void Write(std::shared_ptr<IBuffer> b, std::uint64_t o, std::uint64_t n,
               AsyncStreamCompletionHandler h) override {
        {
            std::lock_guard lock(mMutex);
            mSizes.push_back(n);
        }
        ForwardingSocket::Write(std::move(b), o, n, std::move(h));
    }
    std::vector<std::uint64_t> Sizes() {
        std::lock_guard lock(mMutex);
        return mSizes;
    }

private:
    std::mutex mMutex;
    std::vector<std::uint64_t> mSizes;
};

// For Wrap: a recording socket put between the connection and the TLS socket, kept in `recording`.
std::function<std::shared_ptr<IAsyncSocket>(std::shared_ptr<IAsyncSocket>)> Recorded(
    std::shared_ptr<WriteRecordingSocket>& recording) {
    return [&recording](std::shared_ptr<IAsyncSocket> tcp) -> std::shared_ptr<IAsyncSocket> {
        recording = std::make_shared<WriteRecordingSocket>(std::move(tcp));
        return recording;
    };
}

// A 1 MiB write fills whole transfer areas; each goes to the inner socket in writes of at most
// 64 KiB, in order, and the peer gets every byte.
TEST_F(TlsSocketTest, InnerWritesMoveAtMostSixtyFourKibibytesEach) {
    constexpr std::size_t kSize = 1 << 20;
    AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf}, [&](PeerStream& stream) {
        const bool same = ReadAll(stream, kSize) == PatternText(kSize);
        return same ? std::string("received") : std::string("corrupted");
    });
    std::shared_ptr<WriteRecordingSocket> recording;
    auto wrapped =
        Wrap(peer.Port(), false, Config({.trusted = &Chain().leaf}), Recorded(recording));
    ASSERT_FALSE(wrapped.error) << wrapped.error.message();
    const std::size_t handshakeWrites = recording->Sizes().size();
    const auto write = Io(*wrapped.socket, false, testing::Pattern(kSize), kSize);
    ASSERT_FALSE(write.error) << write.error.message();
    EXPECT_EQ(write.bytes, kSize);
    EXPECT_EQ(peer.Outcome(), "received");

    const auto sizes = recording->Sizes();
    ASSERT_GT(sizes.size(), handshakeWrites);
    std::uint64_t wire = 0;
    std::size_t full = 0;
    for (std::size_t i = handshakeWrites; i < sizes.size(); ++i) {
        EXPECT_LE(sizes[i], kMaxInnerWrite) << "inner write " << i;
        EXPECT_GT(sizes[i], 0u) << "inner write " << i;
        wire += sizes[i];
        full += sizes[i] == kMaxInnerWrite ? 1 : 0;
    }
    // Every byte plus at most 64 records' overhead went out, most of it in whole pieces.
    EXPECT_GE(wire, kSize);
    EXPECT_LE(wire, kSize + 64 * 64);
    EXPECT_GE(full, kSize / kMaxInnerWrite - 2);
    wrapped.socket.reset();
}

// A socket under the TLS socket whose writes complete late, from a thread of its own: each
// completion waits `pause` after the connection took the bytes. It records the size of every
// write and whether one started while another was still pending.
class LateWriteSocket final : public testing::ForwardingSocket {
public:
    LateWriteSocket(std::shared_ptr<IAsyncSocket> inner, std::chrono::microseconds pause)
        : ForwardingSocket(std::move(inner)), mPause(pause), mWorker([this] { Deliver(); }) {}
    ~LateWriteSocket() override {
        {
            std::lock_guard lock(mMutex);
            mStopping = true;
        }
        mChanged.notify_all();
        mWorker.join();
    }

    void Write(std::shared_ptr<IBuffer> b, std::uint64_t o, std::uint64_t n,
               AsyncStreamCompletionHandler h) override {
        {
            std::lock_guard lock(mMutex);
            mSizes.push_back(n);
            mOverlapped = mOverlapped || mPending;
            mPending = true;
        }
        auto late = AsyncStreamCompletionHandler::Make(
            [this, h = std::move(h)](std::error_code error, std::uint64_t bytes) mutable {
                std::lock_guard lock(mMutex);
                mDue.push_back({std::move(h), error, bytes});
                mChanged.notify_all();
            });
        ForwardingSocket::Write(std::move(b), o, n, std::move(late));
    }
    std::vector<std::uint64_t> Sizes() {
        std::lock_guard lock(mMutex);
        return mSizes;
    }
    bool Overlapped() {
        std::lock_guard lock(mMutex);
        return mOverlapped;
    }
    // Bytes of the writes whose completion has been delivered, and whether one is pending.
    std::uint64_t Completed() {
        std::lock_guard lock(mMutex);
        return mCompleted;
    }
    bool Pending() {
        std::lock_guard lock(mMutex);
        return mPending;
    }

private:
    struct Due {
        AsyncStreamCompletionHandler handler;
        std::error_code error;
        std::uint64_t bytes;
    };

    void Deliver() {
        std::unique_lock lock(mMutex);
        for (;;) {
            mChanged.wait(lock, [&] { return mStopping || !mDue.empty(); });
            if (mDue.empty()) {
                return;
            }
            Due due = std::move(mDue.front());
            mDue.erase(mDue.begin());
            lock.unlock();
            std::this_thread::sleep_for(mPause);
            lock.lock();
            mPending = false;
            mCompleted += due.error ? 0 : due.bytes;
            lock.unlock();
            due.handler.Complete(due.error, due.bytes);
            lock.lock();
        }
    }

    std::chrono::microseconds mPause;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Due> mDue;
    std::vector<std::uint64_t> mSizes;
    bool mPending = false;
    bool mOverlapped = false;
    bool mStopping = false;
    std::uint64_t mCompleted = 0;
    std::thread mWorker;
};

// For Wrap: a socket whose writes complete 300 us late put between the connection and the TLS
// socket, kept in `late`.
std::function<std::shared_ptr<IAsyncSocket>(std::shared_ptr<IAsyncSocket>)> Late(
    std::shared_ptr<LateWriteSocket>& late) {
    return [&late](std::shared_ptr<IAsyncSocket> tcp) -> std::shared_ptr<IAsyncSocket> {
        late = std::make_shared<LateWriteSocket>(std::move(tcp), std::chrono::microseconds(300));
        return late;
    };
}

// A peer script that reads `total` bytes and tells whether they are the test pattern.
AsioTlsPeer::Script ExpectPattern(std::size_t total) {
    return [total](PeerStream& stream) {
        const bool same = ReadAll(stream, total) == PatternText(total);
        return same ? std::string("received") : std::string("corrupted");
    };
}

// Writes chained from their completions while the inner writes complete late, from another
// thread: the engine runs ahead of the inner socket, so output is handed over while the engine
// is still writing into the area that goes out next. The peer gets every byte in order, each
// write completes once with its size, and the inner writes go one at a time, at most 64 KiB each.
TEST_F(TlsSocketTest, WritesOutrunningLateInnerWritesKeepEveryByteInOrder) {
    const std::vector<std::size_t> writes = {1, 300 * 1024 + 7, 1 << 20, 70000, (2 << 20) + 3, 5};
    const std::size_t total = std::accumulate(writes.begin(), writes.end(), std::size_t{0});
    AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf}, ExpectPattern(total));
    std::shared_ptr<LateWriteSocket> late;
    auto wrapped = Wrap(peer.Port(), false, Config({.trusted = &Chain().leaf}), Late(late));
    ASSERT_FALSE(wrapped.error) << wrapped.error.message();
    const std::size_t handshakeWrites = late->Sizes().size();
    const auto sent = testing::Pattern(total);

    Sequence writer{.socket = wrapped.socket.get(),
                    .read = false,
                    .buffer = sent,
                    .sizes = writes,
                    .total = total};
    writer.Start();
    const auto result = writer.done->Get("chained writes");
    ASSERT_FALSE(result.error) << result.error.message() << " after " << result.bytes;
    EXPECT_EQ(result.bytes, total);
    EXPECT_EQ(writer.calls.load(), static_cast<int>(writes.size()));
    EXPECT_EQ(peer.Outcome(), "received");

    EXPECT_FALSE(late->Overlapped());
    const auto sizes = late->Sizes();
    std::uint64_t wire = 0;
    for (std::size_t i = handshakeWrites; i < sizes.size(); ++i) {
        EXPECT_LE(sizes[i], kMaxInnerWrite) << "inner write " << i;
        EXPECT_GT(sizes[i], 0u) << "inner write " << i;
        wire += sizes[i];
    }
    EXPECT_GE(wire, total);
    EXPECT_LE(wire, total + (total / 16384 + writes.size()) * 64);
    // The socket under it goes last, here, once the TLS socket has let go of it.
    wrapped.socket.reset();
    for (int i = 0; i < 200 && late.use_count() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(late.use_count(), 1);
}

// Writes of sizes below, at and across the piece and transfer-area bounds, one after the other,
// over an inner socket whose writes complete late: each write completes only once the inner
// socket has delivered the completion of every piece holding its bytes, so the inner socket has
// completed at least as many bytes as were written so far and has no write left pending.
TEST_F(TlsSocketTest, AWriteCompletesOnlyAfterTheInnerSocketCompletedItsLastPiece) {
    const std::vector<std::size_t> writes = {1,          65536 - 40, 65536 + 3, 70000,
                                             300 * 1024, 5,          1 << 20,   (1 << 20) + 9};
    const std::size_t total = std::accumulate(writes.begin(), writes.end(), std::size_t{0});
    AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf}, ExpectPattern(total));
    std::shared_ptr<LateWriteSocket> late;
    auto wrapped = Wrap(peer.Port(), false, Config({.trusted = &Chain().leaf}), Late(late));
    ASSERT_FALSE(wrapped.error) << wrapped.error.message();
    const std::uint64_t handshake = late->Completed();
    const auto sent = testing::Pattern(total);
    std::uint64_t offset = 0;
    for (const std::size_t size : writes) {
        auto result = std::make_shared<Eventually<IoResult>>();
        wrapped.socket->Write(sent, offset, size, testing::Into(result));
        const auto write = result->Get("write");
        ASSERT_FALSE(write.error) << write.error.message() << " size " << size;
        EXPECT_EQ(write.bytes, size);
        offset += size;
        EXPECT_GE(late->Completed() - handshake, offset) << "after the write of " << size;
        EXPECT_FALSE(late->Pending()) << "after the write of " << size;
    }
    EXPECT_EQ(peer.Outcome(), "received");
    wrapped.socket.reset();
    for (int i = 0; i < 200 && late.use_count() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A completion that counts its calls and hands on its result.
AsyncStreamCompletionHandler Counted(std::shared_ptr<std::atomic<int>> calls,
                                     std::shared_ptr<Eventually<IoResult>> result) {
    return AsyncStreamCompletionHandler::Make(
        [calls, result](std::error_code error, std::uint64_t bytes) {
            calls->fetch_add(1);
            result->Set({error, bytes, std::this_thread::get_id()});
        });
}

// A socket under the TLS socket that, once told to, holds back the completion of every write
// that does not end inside its Write call, until the test lets them run on a service thread. A
// write the connection refuses at once completes inside the call, as it does on the connection.
class HeldWriteSocket final : public testing::ForwardingSocket {
public:
    HeldWriteSocket(std::shared_ptr<IAsyncSocket> inner, boost::asio::io_context& io)
        : ForwardingSocket(std::move(inner)), mIo(io) {}

    void Write(std::shared_ptr<IBuffer> b, std::uint64_t o, std::uint64_t n,
               AsyncStreamCompletionHandler h) override {
        if (!mHolding.load()) {
            ForwardingSocket::Write(std::move(b), o, n, std::move(h));
            return;
        }
        auto inside = std::make_shared<std::atomic<bool>>(true);
        auto held = AsyncStreamCompletionHandler::Make(
            [this, inside, h = std::move(h)](std::error_code error, std::uint64_t bytes) mutable {
                if (inside->load()) {
                    h.Complete(error, bytes);
                    return;
                }
                std::lock_guard lock(mMutex);
                mHeld.push_back({std::move(h), error, bytes});
            });
        ForwardingSocket::Write(std::move(b), o, n, std::move(held));
        inside->store(false);
    }
    void Hold() { mHolding.store(true); }
    std::size_t Held() {
        std::lock_guard lock(mMutex);
        return mHeld.size();
    }
    // The held completions run, in order, on a service thread.
    void Release() {
        std::vector<Due> due;
        {
            std::lock_guard lock(mMutex);
            due.swap(mHeld);
        }
        for (auto& one : due) {
            boost::asio::post(mIo, [one = std::move(one)]() mutable {
                one.handler.Complete(one.error, one.bytes);
            });
        }
    }

private:
    struct Due {
        AsyncStreamCompletionHandler handler;
        std::error_code error;
        std::uint64_t bytes;
    };
    boost::asio::io_context& mIo;
    std::atomic<bool> mHolding{false};
    std::mutex mMutex;
    std::vector<Due> mHeld;
};

// The socket is dropped while the engine has filled the next output area and the inner socket
// still owes the completion of the area before: when that completion comes, the send chain goes
// on to the next area, the connection refuses the write at once, and the engine is let go. It
// must stay alive until that completion is over, the write completes once, and the socket under
// it is released.
TEST_F(TlsSocketTest, ADroppedSocketWhoseSendChainGoesOnIntoARefusedWriteEndsCleanly) {
    constexpr std::size_t kSize = 4 << 20;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    AsioTlsPeer peer({.tlsServer = true, .certificate = &Chain().leaf},
                     [released](PeerStream& stream) {
                         released.wait_for(std::chrono::seconds(20));
                         std::vector<char> piece(1 << 16);
                         boost::system::error_code error;
                         while (!error) {
                             stream.read_some(boost::asio::buffer(piece), error);
                         }
                         return std::string("ended");
                     });
    std::shared_ptr<HeldWriteSocket> held;
    auto wrapped =
        Wrap(peer.Port(), false, Config({.trusted = &Chain().leaf}),
             [&](std::shared_ptr<IAsyncSocket> tcp) -> std::shared_ptr<IAsyncSocket> {
                 held = std::make_shared<HeldWriteSocket>(std::move(tcp), service->io_context());
                 return held;
             });
    ASSERT_FALSE(wrapped.error) << wrapped.error.message();
    held->Hold();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto result = std::make_shared<Eventually<IoResult>>();
    wrapped.socket->Write(testing::Pattern(kSize), 0, kSize, Counted(calls, result));
    // The first area's completion is held; the engine fills the next one meanwhile.
    for (int i = 0; i < 200 && held->Held() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(held->Held(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_FALSE(result->Ready());
    wrapped.socket.reset();
    const auto write = result->Get("dropped write");
    EXPECT_TRUE(write.error);
    held->Release();
    std::weak_ptr<HeldWriteSocket> under = held;
    held.reset();
    for (int i = 0; i < 200 && !under.expired(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(under.expired());
    EXPECT_EQ(calls->load(), 1);
    release.set_value();
    EXPECT_EQ(peer.Outcome(), "ended");
}

// A write larger than the connection buffers, stopped while its inner writes are under way: by
// Cancel, by Close, or by dropping the socket. The write completes once, with an error; no inner
// write starts after that, and the one waiting for the peer ends, so the socket under it is let go
// of before the peer reads again.
TEST_F(TlsSocketTest, AWriteStoppedWhileItsInnerWritesAreUnderWayCompletesOnceAndStopsSending) {
    constexpr std::size_t kSize = 64 << 20;
    enum class Stop { kCancel, kClose, kDrop };
    for (const Stop stop : {Stop::kCancel, Stop::kClose, Stop::kDrop}) {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        AsioTlsPeer peer(
            {.tlsServer = true, .certificate = &Chain().leaf}, [released](PeerStream& stream) {
                released.wait_for(std::chrono::seconds(20));
                std::vector<char> piece(1 << 16);
                boost::system::error_code error;
                std::size_t total = 0;
                while (!error) {
                    total += stream.read_some(boost::asio::buffer(piece), error);
                }
                return total < kSize ? std::string("cut short") : std::string("everything");
            });
        std::shared_ptr<WriteRecordingSocket> recording;
        auto wrapped =
            Wrap(peer.Port(), false, Config({.trusted = &Chain().leaf}), Recorded(recording));
        ASSERT_FALSE(wrapped.error) << wrapped.error.message();
        std::weak_ptr<WriteRecordingSocket> under = recording;
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto result = std::make_shared<Eventually<IoResult>>();
        wrapped.socket->Write(testing::Pattern(kSize), 0, kSize, Counted(calls, result));
        // Wait until the inner writes stall on the full connection.
        std::size_t seen = 0;
        for (int quiet = 0; quiet < 6;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::size_t now = recording->Sizes().size();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
        ASSERT_FALSE(result->Ready());
        switch (stop) {
            case Stop::kCancel:
                wrapped.socket->Cancel();
                break;
            case Stop::kClose:
                wrapped.socket->Close();
                break;
            case Stop::kDrop:
                wrapped.socket.reset();
                break;
        }
        const auto write = result->Get("stopped write");
        EXPECT_TRUE(write.error) << static_cast<int>(stop);
        EXPECT_EQ(write.bytes, 0u);
        const std::size_t atEnd = recording->Sizes().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(recording->Sizes().size(), atEnd) << static_cast<int>(stop);
        // Nothing holds the socket under it any more while the peer still reads nothing: no
        // inner write is left waiting for the peer.
        recording.reset();
        wrapped.socket.reset();
        for (int i = 0; i < 100 && !under.expired(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(under.expired()) << static_cast<int>(stop);
        release.set_value();
        EXPECT_EQ(peer.Outcome(), "cut short") << static_cast<int>(stop);
        EXPECT_EQ(calls->load(), 1) << static_cast<int>(stop);
    }
}

// Bytes handed over as already received fill one transfer area at most: a longer prefix is
// refused when the socket is made, instead of losing its tail; a full area is taken and the
// handshake runs on it (and fails on these bytes, which are no ClientHello).
TEST_F(TlsSocketTest, InitialDataLongerThanATransferAreaIsRefused) {
    const struct {
        std::size_t size;
        bool taken;
    } cases[] = {{kTransferArea, true}, {kTransferArea + 1, false}};
    for (const auto& c : cases) {
        AsioTlsPeer peer({.plain = true}, [](PeerStream& stream) {
            std::array<char, 16> byte{};
            boost::system::error_code error;
            stream.next_layer().read_some(boost::asio::buffer(byte), error);
            return std::string("closed");
        });
        TlsSocketConfig::Options options;
        options.useLocalCertificate = true;
        options.initialData = testing::Pattern(c.size);
        auto config =
            std::make_shared<TlsSocketConfig>(base, Components({.own = &Chain().leaf}), options);
        std::shared_ptr<IAsyncSocket> tcp = TcpSockets(base).Create();
        auto connected = std::make_shared<Eventually<std::error_code>>();
        tcp->Connect("127.0.0.1", peer.Port(), testing::Into(connected));
        ASSERT_FALSE(connected->Get("tcp connect"));
        auto result = std::make_shared<Eventually<std::error_code>>();
        auto handler = TlsWrapHandler(
            [result](std::error_code error, std::shared_ptr<IAsyncSocket> socket, IBuffer::Type) {
                socket.reset();
                result->Set(error);
            });
        if (c.taken) {
            TlsSockets(config).Create(true, tcp, std::move(handler));
            EXPECT_TRUE(result->Get("handshake on the initial data")) << c.size;
        } else {
            try {
                TlsSockets(config).Create(true, tcp, std::move(handler));
                ADD_FAILURE() << c.size << " bytes of initial data were taken";
            } catch (const RuntimeException& error) {
                EXPECT_NE(std::string(error.what()).find(std::to_string(c.size) + " bytes"),
                          std::string::npos)
                    << error.what();
            }
            tcp->Close();
        }
        tcp.reset();
        EXPECT_EQ(peer.Outcome(), "closed") << c.size;
    }
}

// The socket under a TLS socket, passing everything through until armed. Once armed, the first
// read completes only when its whole size has come in (so that it fills a transfer area), and the
// second is held, never reaching the connection, until FailHeldRead ends it with a reset.
class ResettingSocket final : public testing::ForwardingSocket {
public:
    explicit ResettingSocket(std::shared_ptr<IAsyncSocket> inner)
        : ForwardingSocket(std::move(inner)) {}

    void Arm() { mArmed = true; }
    std::future<void> Held() { return mHeld.get_future(); }
    // A reset as the TCP socket reports it.
    static std::error_code Reset() {
        return ConvertBoostErrorCode(boost::asio::error::connection_reset);
    }
    void FailHeldRead() {
        std::optional<AsyncStreamCompletionHandler> held;
        {
            std::lock_guard lock(mMutex);
            held.swap(mHeldRead);
        }
        if (held) {
            held->Complete(Reset(), 0);
        }
    }

    void Read(std::shared_ptr<IBuffer> b, std::uint64_t o, std::uint64_t n,
              AsyncStreamCompletionHandler h) override {
        const int count = mArmed ? ++mArmedReads : 0;
        if (count == 1) {
            ReadWhole(std::move(b), o, n, 0, std::move(h));
        } else if (count == 2) {
            {
                std::lock_guard lock(mMutex);
                mHeldRead.emplace(std::move(h));
            }
            mHeld.set_value();
        } else {
            mInner->Read(std::move(b), o, n, std::move(h));
        }
    }

private:
    void ReadWhole(std::shared_ptr<IBuffer> b, std::uint64_t o, std::uint64_t n, std::uint64_t done,
                   AsyncStreamCompletionHandler h) {
        auto inner = mInner;
        inner->Read(
            b, o + done, n - done,
            AsyncStreamCompletionHandler::Make(
                [this, b, o, n, done, h](std::error_code error, std::uint64_t bytes) mutable {
                    if (error || bytes == 0 || done + bytes == n) {
                        h.Complete(error, done + bytes);
                        return;
                    }
                    ReadWhole(b, o, n, done + bytes, std::move(h));
                }));
    }

    std::atomic<bool> mArmed{false};
    std::atomic<int> mArmedReads{0};
    std::mutex mMutex;
    std::optional<AsyncStreamCompletionHandler> mHeldRead;
    std::promise<void> mHeld;
};

// A read ahead of the inner socket fails while no read waits: the reads that follow get every
// byte of the records that came in whole before it, then the inner socket's error, once, and none
// of them waits for input that will never come.
TEST_F(TlsSocketTest, AReadAheadFailingWhileNoReadWaitsEndsTheNextReadThatNeedsInput) {
    // The peer sends 16 KiB records (TLS 1.3: a 5-byte header, the content type and a 16-byte tag
    // besides); the first inner read fills a 256 KiB transfer area with 15 whole records and the
    // start of the 16th.
    constexpr std::size_t kRecord = 16384;
    constexpr std::size_t kRecordOnWire = 5 + kRecord + 1 + 16;
    constexpr std::size_t kWhole = kTransferArea / kRecordOnWire * kRecord;
    constexpr std::size_t kTotal = 20 * kRecord;
    static_assert(kTotal / kRecord * kRecordOnWire > kTransferArea);
    AsioTlsPeer peer({.tlsServer = false, .maxVersion = TLS1_3_VERSION}, [&](PeerStream& stream) {
        ReadAll(stream, 1);  // the socket under test is ready
        const std::string text = PatternText(kTotal);
        boost::system::error_code error;
        for (std::size_t at = 0; at < kTotal && !error; at += kRecord) {
            boost::asio::write(stream, boost::asio::buffer(text.data() + at, kRecord), error);
        }
        return std::string("sent");
    });
    std::shared_ptr<ResettingSocket> resetting;
    auto wrapped = Wrap(peer.Port(), true, Config({.own = &Chain().leaf}),
                        [&](std::shared_ptr<IAsyncSocket> tcp) -> std::shared_ptr<IAsyncSocket> {
                            resetting = std::make_shared<ResettingSocket>(std::move(tcp));
                            return resetting;
                        });
    ASSERT_FALSE(wrapped.error) << wrapped.error.message();
    ASSERT_TRUE(wrapped.socket && resetting);
    auto held = resetting->Held();
    resetting->Arm();
    ASSERT_FALSE(Io(*wrapped.socket, false, testing::Pattern(1), 1).error);

    auto received = std::make_shared<testing::VectorBuffer>(kTotal);
    auto readRecord = [&](std::size_t index) {
        auto result = std::make_shared<Eventually<IoResult>>();
        wrapped.socket->Read(received, index * kRecord, kRecord, testing::Into(result));
        return result->Get("read");
    };
    // The first read fills the area and starts the read ahead, which the inner socket holds.
    const auto first = readRecord(0);
    ASSERT_FALSE(first.error) << first.error.message();
    ASSERT_EQ(first.bytes, kRecord);
    ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "no read ahead after a full transfer area";
    // No read is active: the TLS socket has to keep the failure for a later read.
    resetting->FailHeldRead();
    for (std::size_t i = 1; i < kWhole / kRecord; ++i) {
        const auto result = readRecord(i);
        ASSERT_FALSE(result.error) << "record " << i << ": " << result.error.message();
        ASSERT_EQ(result.bytes, kRecord) << "record " << i;
    }
    const auto sent = testing::Pattern(kTotal);
    EXPECT_TRUE(std::equal(sent->Bytes().begin(), sent->Bytes().begin() + kWhole,
                           received->Bytes().begin()))
        << "the records before the failure came back changed";

    // The next read needs the rest of a record that never comes: it ends with the reset.
    auto failed = std::make_shared<Eventually<IoResult>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    wrapped.socket->Read(received, kWhole, kRecord,
                         AsyncStreamCompletionHandler::Make(
                             [failed, calls](std::error_code error, std::uint64_t bytes) {
                                 calls->fetch_add(1);
                                 failed->Set({error, bytes, std::this_thread::get_id()});
                             }));
    const auto failure = failed->Get("the read after the failed read ahead");
    EXPECT_EQ(failure.error, ResettingSocket::Reset()) << failure.error.message();
    EXPECT_EQ(failure.bytes, 0u);
    // A later read does not wait either, and the failed read's handler has run once.
    const auto later = Io(*wrapped.socket, true, received, 1);
    EXPECT_TRUE(later.error);
    EXPECT_EQ(calls->load(), 1);
    wrapped.socket.reset();
    EXPECT_EQ(peer.Outcome(), "sent");
}

}  // namespace
}  // namespace vyr
