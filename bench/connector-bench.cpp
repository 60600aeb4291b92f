// Setting up a replication connection on the loopback: the time from a transmitter connector's
// Connect to the FILTER_START_SENDING it hands on (resolve, TCP connect, protocol check, TLS
// handshake, hello, start-sending), against the test peer, plain and TLS. Beside it, in the same
// run: a bare TLS handshake of an Asio client against the same peer (what the TLS part cannot
// go below), and the cost of building one TLS context for the node's identity, which the sockets
// pay once per identity rather than once per connection.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <set>
#include <string>

#include "bench/bench-loopback.h"
#include "buffers/allocator.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-context.h"
#include "crypto/tls/tls-verifier.h"
#include "replication/replicator-config.h"
#include "tests/peer/test-peer.h"
#include "transport/connectors/transmitter-connectors.h"
#include "transport/message-streams.h"
#include "transport/ssl/tls-streams.h"
#include "transport/stream-protocol.h"

namespace vyr {
namespace {

using bench::Signal;

const std::string kId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0_11223344-5566-7788-99aa-bbccddeeff00";

struct Identities {
    testing::PkiCert peer =
        testing::MakeCert({.commonName = "next-node.bench", .serial = 21}, testing::PkiKey::P256());
    testing::PkiCert node =
        testing::MakeCert({.commonName = "this-node.bench", .serial = 22}, testing::PkiKey::P256());
};
const Identities& Pki() {
    static const Identities identities;
    return identities;
}

std::shared_ptr<ITls> NodeIdentity() {
    auto own = std::make_shared<Certificate>(Pki().node.Pem());
    auto key = std::make_shared<SslPrivateKey>(Pki().node.key.Pem(), own->SignatureAlgorithm());
    auto trusted = std::make_shared<Certificate>(Pki().peer.Pem());
    return std::make_shared<TlsComponents>(std::make_shared<TlsVerifier>(*trusted), nullptr,
                                           nullptr, own, key);
}

peer::Script NextNode(bool tls) {
    peer::Script script = {peer::Send(peer::Introduction(4, {0x0C00, 0x0D00}, "13.0.1105"))};
    if (tls) {
        script.push_back(peer::StartTls());
    }
    script.push_back(peer::ReceiveMessage());
    script.push_back(peer::Send(peer::FilterStartSending(1, 0, {{0x0D00, 8, 1}})));
    return script;
}

// A replicator's transmitting side dialling the test peer: one connector per connection.
// The process log, quiet, before anything of the product runs.
struct Quiet {
    Quiet() { bench::QuietLog(); }
};

struct Rig {
    explicit Rig(bool tls)
        : next({NextNode(tls)}, peer::TlsIdentity{Pki().peer.Pem(), Pki().peer.key.Pem()}) {
        auto logger = GetGlobalLoggerFrontend();
        config = std::make_shared<ReplicatorConfig>(
            kId, logger, [] { return std::set<std::string>{"127.0.0.1"}; });
        auto daemon = std::make_shared<SourceDaemonConfig>();
        daemon->name = "bench";
        daemon->enabled = true;
        daemon->node = {"conn-1", {next.Address4()}, "", 5000, 0};
        config->SourceDaemon(daemon);
        auto protocols = VyrStreamProtocol::WithDefaultSizeLimit(
            std::make_shared<DefaultAllocator>(GetDefaultBuffers()));
        auto selector = protocol::VersionSelector::WithSupportedVersions();
        std::shared_ptr<IMessageStreams> encrypted;
        if (tls) {
            encrypted = MakeOutgoingTlsStreams(
                *service, selector, protocols, NodeIdentity(),
                std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, {}}), kId);
        }
        auto streams = std::make_shared<OutgoingMessageStreams>(*service, selector, protocols,
                                                                nullptr, encrypted);
        auto sockets = std::make_shared<TcpSockets>(
            AsyncSocketConfig::WithDefaults(*service, nullptr, nullptr));
        connectors = std::make_shared<TransmitterConnectors>(
            std::shared_ptr<IAsioService>(service), config, nullptr, sockets, streams);
    }
    ~Rig() { pool.Stop(); }

    // One connection up to FILTER_START_SENDING; false when it failed.
    bool ConnectOnce() {
        auto connector = connectors->Create();
        Signal done;
        bool ok = false;
        std::shared_ptr<IAsyncSocket> socket;
        connector->Connect(ConnectHandler(
            [&](Message message, std::shared_ptr<IAsyncSocket> s, std::shared_ptr<IMessageStream>) {
                ok = !static_cast<std::error_code>(message) &&
                     MessageHeader::Type(message) == protocol::FILTER_START_SENDING;
                socket = std::move(s);
                done.Raise();
            }));
        done.Wait();
        if (socket) {
            socket->Close();
        }
        return ok;
    }

    Quiet quiet;
    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    AsioThreadPool pool{service, 2};
    peer::TestPeer next;
    std::shared_ptr<ReplicatorConfig> config;
    std::shared_ptr<TransmitterConnectors> connectors;
};

void BM_ConnectToStartSending(benchmark::State& state) {
    Rig rig(state.range(0) != 0);
    for (auto _ : state) {
        if (!rig.ConnectOnce()) {
            state.SkipWithError("connection failed");
            break;
        }
    }
    state.SetLabel(state.range(0) != 0 ? "TLS" : "plain");
}
BENCHMARK(BM_ConnectToStartSending)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor of the TLS part: an Asio client's handshake against the same peer, with a context
// made once.
void BM_BareTlsHandshake(benchmark::State& state) {
    peer::TestPeer next({peer::Script{peer::StartTls()}},
                        peer::TlsIdentity{Pki().peer.Pem(), Pki().peer.key.Pem()});
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    const std::string certificate = Pki().node.Pem();
    const std::string key = Pki().node.key.Pem();
    context.use_certificate_chain(asio::buffer(certificate));
    context.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    const std::string address = next.Address4();
    const auto port = static_cast<unsigned short>(std::stoi(address.substr(address.find(':') + 1)));
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    for (auto _ : state) {
        asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
        stream.next_layer().connect(endpoint);
        SSL_set_tlsext_host_name(stream.native_handle(), kId.c_str());
        boost::system::error_code error;
        stream.handshake(asio::ssl::stream_base::client, error);
        if (error) {
            state.SkipWithError("handshake failed");
            break;
        }
        stream.next_layer().close();
    }
}
BENCHMARK(BM_BareTlsHandshake)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a connection would pay again if each one built its own context.
void BM_TlsContextCreate(benchmark::State& state) {
    const auto identity = NodeIdentity();
    const auto ciphers = std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, {}});
    for (auto _ : state) {
        benchmark::DoNotOptimize(TlsContext::Create(identity, ciphers));
    }
}
BENCHMARK(BM_TlsContextCreate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vyr

BENCHMARK_MAIN();
