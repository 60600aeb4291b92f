/*
 * Checks how a TLS socket configuration is put together and what it hands to each of its two
 * layers. CountingConfig serves as the base, with recognisable settings and a count of the state
 * pairs it made, and Material builds TLS components with chosen parts left out. The first test
 * gives the factory incomplete material and compares the failure text; the second follows
 * settings, states and records through one transport and layer pair.
 */
#include "transport/ssl/tls-socket-config.h"

#include <gtest/gtest.h>

#include "common/windows/win-test-support.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-verifier.h"
#include "threading/asio-service.h"

namespace vyr {
namespace {

// A base configuration whose states are counted, so the layers' sharing can be seen.
class CountingConfig final : public IAsyncSocketConfig {
public:
    explicit CountingConfig(IAsioService& service) : mService(service) {}
    IAsioService& Service() override { return mService; }
    std::shared_ptr<IKeepAlive> KeepAlive() override { return keepAlive; }
    std::shared_ptr<SocketStatePair> CreateState(bool, const std::string&, const std::string&,
                                                 std::int32_t, std::int32_t) override {
        // Counts the calls, so a layer that was given wrappers instead of asking the base leaves
        // the number unchanged.
        ++created;
        auto pair = std::make_shared<SocketStatePair>();
        (*pair)[0] = std::make_shared<AsyncSocketState>();
        (*pair)[1] = std::make_shared<AsyncSocketState>();
        return pair;
    }
    std::int32_t LogLevel() override { return 4; }
    // True here while the transport configuration must report false, so a value copied from the
    // base would be noticed.
    bool ReadAll() override { return true; }
    bool NonBlocking() override { return false; }
    bool NoDelay() override { return true; }
    std::uint32_t MaxChunk() override { return 4096; }
    std::int32_t SendBufferSize() override { return 1000; }
    std::int32_t ReceiveBufferSize() override { return 2000; }

    std::shared_ptr<IKeepAlive> keepAlive = std::make_shared<vyr::KeepAlive>(60, 5);
    int created = 0;

private:
    // Held by reference, so the service must outlive the configuration; each test declares it
    // first, and it is destroyed last.
    IAsioService& mService;
};

std::shared_ptr<ITls> Material(bool certificate, bool key, bool verifier) {
    const auto& leaf = testing::Chain().leaf;
    // Built even when no certificate is asked for, because the verifier is made from it too.
    auto cert = std::make_shared<Certificate>(leaf.Pem());
    return std::make_shared<TlsComponents>(
        verifier ? std::make_shared<TlsVerifier>(*cert) : nullptr, nullptr, nullptr,
        certificate ? cert : nullptr,
        key ? std::make_shared<SslPrivateKey>(leaf.key.Pem(), "") : nullptr);
}

TEST(TlsSocketConfigTest, MissingPartsAreRefusedVerifierFirst) {
    AsioService service;
    auto base = std::make_shared<CountingConfig>(service);
    const struct {
        const char* name;
        std::shared_ptr<ITls> tls;
        const char* message;
    } cases[] = {
        {"certificate without key", Material(true, false, true),
         "[TlsSocketConfig::TlsSocketConfig] Using of local certificate and private key is "
         "requested but some of them "
         "is empty"},
        {"no verifier and no key", Material(true, false, false),
         "[TlsSocketConfig::TlsSocketConfig] Using of verifier is requested but verifier is empty"},
        {"no material", nullptr,
         "[TlsSocketConfig::TlsSocketConfig] Using of verifier is requested but verifier is empty"},
        {"complete", Material(true, true, true), "(no failure)"},
    };
    for (const auto& c : cases) {
        // The complete case goes through the same check: the text is "(no failure)" when nothing
        // is thrown.
        EXPECT_EQ(test::FailureText([&] { MakeTlsSocketConfig(base, c.tls, nullptr, nullptr); }),
                  c.message)
            << c.name;
    }
    // Only the parts asked for are kept.
    TlsSocketConfig verifierOnly(base, Material(true, true, true), {.useVerifier = true});
    EXPECT_TRUE(verifierOnly.Tls()->Verifier());
    // Material supplied both, but useLocalCertificate stayed false, so the constructor left them
    // out.
    EXPECT_FALSE(verifierOnly.Tls()->Certificate() || verifierOnly.Tls()->PrivateKey());
}

TEST(TlsSocketConfigTest, LayersGetTheirOwnSettingsAndShareOneMetricsPerSocket) {
    AsioService service;
    auto base = std::make_shared<CountingConfig>(service);
    auto config = MakeTlsSocketConfig(base, Material(true, true, true), nullptr, nullptr);
    // The server side of a handshake ends after 30 s unless the owner sets another bound.
    EXPECT_EQ(config->ServerHandshakeTimeoutMs(), 30000u);
    auto [transport, layer] = config->SocketConfigs();
    EXPECT_FALSE(transport->ReadAll());
    EXPECT_EQ(transport->KeepAlive(), base->keepAlive);
    EXPECT_EQ(transport->MaxChunk(), 4096u);
    EXPECT_EQ(transport->SendBufferSize(), 1000);
    EXPECT_TRUE(transport->NoDelay());
    EXPECT_TRUE(layer->ReadAll());
    EXPECT_EQ(layer->KeepAlive(), nullptr);
    EXPECT_EQ(layer->MaxChunk(), 0u);
    EXPECT_EQ(layer->LogLevel(), 4);
    EXPECT_FALSE(layer->NoDelay());

    // The order matters: the first call on the shared metrics takes the base's pair, and the
    // second gets wrappers over it. Swapped, the layer would hold the plain states and the cast
    // below would fail.
    const auto inner = transport->CreateState(false, "a", "b", 0, 0);
    const auto outer = layer->CreateState(false, "a", "b", 0, 0);
    EXPECT_EQ(base->created, 1);
    ASSERT_TRUE(dynamic_cast<TlsSocketState*>((*outer)[0].get()));
    (*outer)[0]->Begin(10);
    (*outer)[0]->End(10);
    // One record of the layer's own plus one of the transport's; Begin and End above reached only
    // the former.
    EXPECT_EQ((*outer)[0]->Records().size(), 2u);
    EXPECT_EQ((*outer)[0]->Records()[1], (*inner)[0]->Records()[0]);

    // A second socket's configurations count into a metrics object of their own.
    auto [transport2, layer2] = config->SocketConfigs();
    // A fresh metrics object has nothing cached, so this call reaches the base and the count goes
    // from 1 to 2.
    transport2->CreateState(true, "c", "d", 0, 0);
    EXPECT_EQ(base->created, 2);
}

}  // namespace
}  // namespace vyr
