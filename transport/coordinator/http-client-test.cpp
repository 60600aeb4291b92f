#include "transport/coordinator/http-client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/ssl-signature.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-context.h"
#include "crypto/tls/tls-verifier.h"
#include "events/test-support.h"
#include "tests/coordinator/test-coordinator.h"
#include "threading/test-log-capture.h"
#include "transport/coordinator/coordinator-request.h"
#include "transport/coordinator/event-sender.h"
#include "transport/socket-test-support.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using coordinator_test::Reply;
using coordinator_test::Request;
using coordinator_test::TestCoordinator;
using VYR::CoordinatorContracts::RequireTargetQuotaRequest;

constexpr auto kLimit = 10s;

class Settings final : public IHttpClientCfg {
public:
    std::pair<std::string, std::string> GetEndpoint() override {
        std::lock_guard lock(mutex);
        return {host, port};
    }
    std::uint32_t GetReconnectTimeoutInMs() override { return reconnectMs.load(); }
    std::uint32_t GetKeepConnectionTimeoutInMs() override { return keepMs.load(); }
    std::uint32_t GetTcpKeepAliveTimeInSecs() override { return 60; }
    std::uint32_t GetTcpKeepAliveIntervalInSecs() override { return 5; }

    std::mutex mutex;
    std::string host = "127.0.0.1";
    std::string port;
    // Also the connect time-out: room for a TLS handshake on a loaded machine.
    std::atomic<std::uint32_t> reconnectMs{3000};
    std::atomic<std::uint32_t> keepMs{60000};
};

// The agent's identity: a certificate under the test chain's intermediate, its key signing bodies
// under the base64 SHA-1 thumbprint; the coordinator is trusted by its own certificate.
struct Agent {
    testing::PkiCert cert =
        testing::MakeCert({.commonName = "agent.test", .serial = 40}, testing::PkiKey::Rsa(),
                          &testing::Chain().intermediate);
    std::string thumbprint = [this] {
        const auto der = cert.Der();
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(der.data(), der.size(), digest);
        unsigned char text[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
        const int size = EVP_EncodeBlock(text, digest, SHA_DIGEST_LENGTH);
        return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
    }();
    std::shared_ptr<ITls> Components(bool canSign) const {
        auto certificate = std::make_shared<Certificate>(cert.Pem());
        auto key =
            std::make_shared<SslPrivateKey>(cert.key.Pem(), certificate->SignatureAlgorithm());
        auto verifier = std::make_shared<TlsVerifier>(Certificate(testing::Chain().leaf.Pem()));
        auto signature =
            canSign ? std::make_shared<SslSignature>(key, nullptr, thumbprint) : nullptr;
        return std::make_shared<TlsComponents>(verifier, signature, nullptr, certificate, key);
    }
    std::string Fingerprint() const {
        const auto der = cert.Der();
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(der.data(), der.size(), digest);
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string text;
        for (unsigned char byte : digest) {
            text += kHex[byte >> 4];
            text += kHex[byte & 15];
        }
        return text;
    }
};

const Agent& TheAgent() {
    static const Agent agent;
    return agent;
}

std::string QuotaBody(int n) {
    return R"({"args":{"daemon-id":"d-)" + std::to_string(n) +
           R"(","quota-id":"q","quota-size":7},"method":"require-target-quota"})";
}

class HttpClientTest : public testing::ServiceFixture {
protected:
    HttpClientTest() { testing::ClearLog(); }

    ~HttpClientTest() override {
        if (sender) {
            auto stopped = std::make_shared<testing::Eventually<bool>>();
            sender->Client()->Stop([stopped] { stopped->Set(true); });
            stopped->Get("client stop");
        }
    }

    // A coordinator presenting the test chain's leaf (which the agent trusts), or `presented`.
    std::unique_ptr<TestCoordinator> Coordinator(coordinator_test::Script script = {},
                                                 const testing::PkiCert* presented = nullptr) {
        coordinator_test::Options options;
        options.certificatePem = presented != nullptr ? presented->Pem()
                                                      : testing::Chain().leaf.Pem() +
                                                            testing::Chain().intermediate.Pem();
        options.keyPem =
            presented != nullptr ? presented->key.Pem() : testing::Chain().leaf.key.Pem();
        options.trustedPems = {testing::Chain().root.Pem(), testing::Chain().intermediate.Pem()};
        options.script = std::move(script);
        auto coordinator = std::make_unique<TestCoordinator>(std::move(options));
        settings->port = std::to_string(coordinator->Port());
        return coordinator;
    }

    void AddQuota(int n) {
        storage->Add(RequireTargetQuotaRequest{"d-" + std::to_string(n), "q", 7}, false,
                     clock.Now());
    }

    // Starts delivery through an event sender with the given polling interval.
    void StartSender(std::uint64_t pollMs = 50, bool canSign = true) {
        HttpClientFactory factory(
            service, TheAgent().Components(canSign),
            std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, std::nullopt}), settings,
            storage, pollMs);
        sender = MakeHttpEventSender(factory);
        sender->Client()->Start();
    }

    events::testing::FakeClock clock;
    std::shared_ptr<events::EventStorage> storage = events::EventStorage::Create(
        std::make_shared<events::testing::TestStorageConfig>(),
        std::make_shared<events::testing::FakeTimerFactory>(clock), clock.Function());
    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
    std::shared_ptr<HttpEventSender> sender;
};

TEST_F(HttpClientTest, ExactRequestSignedByTheAgent) {
    auto coordinator = Coordinator();
    AddQuota(1);
    StartSender();
    const auto requests = coordinator->WaitForRequests(1, kLimit);
    ASSERT_EQ(requests.size(), 1u);
    const Request& got = requests[0];
    const std::string body = QuotaBody(1);
    EXPECT_EQ(got.body, body);
    const std::string digest = got.fields.size() == 5 ? got.fields[4].second : "";
    EXPECT_EQ(got.head,
              "POST /capi HTTP/1.1\r\nContent-Type: \"application/json\"\r\nHost: \r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\nCert-Thumbprint: " + TheAgent().thumbprint +
                  "\r\nDigest: " + digest + "\r\n\r\n");
    const auto signature = Base64Decode(digest);
    EXPECT_TRUE(
        testing::OpensslVerifies(TheAgent().cert, got.body, signature.data(), signature.size()))
        << digest;
    EXPECT_EQ(got.clientFingerprint, TheAgent().Fingerprint());
    EXPECT_EQ(coordinator->FailedHandshakes(), 0u);
    EXPECT_FALSE(
        testing::LogLines(kLogInfo, "[HttpClient] Request has been sent: " + body).empty());
}

// A server whose certificate the agent does not trust gets no event: the handshake fails, the
// failure is logged, and the client keeps trying without ever writing a request.
TEST_F(HttpClientTest, UntrustedCoordinatorGetsNoRequest) {
    const testing::PkiCert stranger =
        testing::MakeCert({.commonName = "coordinator.test", .serial = 50}, testing::PkiKey::Rsa());
    // The trusted leaf's subject and issuer names over another key, signed by itself.
    const testing::PkiCert lookalike = testing::MakeCert(
        {.commonName = "vyr-node.test", .issuerName = "Vyr Test Intermediate", .serial = 3},
        testing::PkiKey::Rsa());
    for (const testing::PkiCert* presented : {&stranger, &lookalike}) {
        SCOPED_TRACE(presented == &stranger ? "stranger" : "lookalike");
        testing::ClearLog();
        storage = events::EventStorage::Create(
            std::make_shared<events::testing::TestStorageConfig>(),
            std::make_shared<events::testing::FakeTimerFactory>(clock), clock.Function());
        settings->reconnectMs = 200;
        auto coordinator = Coordinator({}, presented);
        AddQuota(1);
        StartSender(20);
        const std::string failure = "[HttpClient] Failed to connect to coordinator";
        for (int i = 0; i < 1000 && testing::LogLines(kLogError, failure).size() < 2; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_GE(testing::LogLines(kLogError, failure).size(), 2u) << "no failed connect logged";
        EXPECT_GE(coordinator->Connections(), 2u);
        EXPECT_TRUE(coordinator->Requests().empty());
        EXPECT_TRUE(testing::LogLines(kLogInfo, "[HttpClient] Request has been sent").empty());
        auto stopped = std::make_shared<testing::Eventually<bool>>();
        sender->Client()->Stop([stopped] { stopped->Set(true); });
        stopped->Get("client stop");
        sender.reset();
        EXPECT_TRUE(coordinator->Requests().empty());
    }
}

TEST_F(HttpClientTest, UnsignedHeadHasFourLines) {
    auto coordinator = Coordinator();
    AddQuota(2);
    StartSender(50, false);
    const auto requests = coordinator->WaitForRequests(1, kLimit);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head,
              "POST /capi HTTP/1.1\r\nContent-Type: \"application/json\"\r\nHost: \r\n"
              "Content-Length: " +
                  std::to_string(QuotaBody(2).size()) + "\r\n\r\n");
}

TEST_F(HttpClientTest, EventsGoInIdOrderOverOneConnection) {
    auto coordinator = Coordinator();
    AddQuota(1);
    AddQuota(2);
    AddQuota(3);
    StartSender();
    const auto requests = coordinator->WaitForRequests(3, kLimit);
    ASSERT_EQ(requests.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].body, QuotaBody(i + 1));
        EXPECT_EQ(requests[i].connection, requests[0].connection);
    }
    // An event stored later goes on the same connection at a later poll.
    AddQuota(4);
    const auto more = coordinator->WaitForRequests(4, kLimit);
    ASSERT_EQ(more.size(), 4u);
    EXPECT_EQ(more[3].body, QuotaBody(4));
    EXPECT_EQ(more[3].connection, requests[0].connection);
    EXPECT_EQ(coordinator->Connections(), requests[0].connection);
}

TEST_F(HttpClientTest, RejectedEventComesAgainOnANewConnectionAfterTheReconnectTime) {
    settings->reconnectMs = 300;
    auto coordinator = Coordinator([](const Request&, std::size_t index) {
        return index == 0 ? Reply{500, "{}"} : Reply{};
    });
    AddQuota(1);
    AddQuota(2);
    StartSender();
    const auto requests = coordinator->WaitForRequests(3, kLimit);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, QuotaBody(1));
    EXPECT_EQ(requests[1].body, QuotaBody(1));
    EXPECT_EQ(requests[2].body, QuotaBody(2));
    // (A connection whose handshake outlives the connect time-out is dropped for the next one.)
    EXPECT_GT(requests[1].connection, requests[0].connection);
    EXPECT_EQ(requests[2].connection, requests[1].connection);
    EXPECT_GE(requests[1].received - requests[0].replied, 300ms);
    EXPECT_TRUE(coordinator->WaitForClose(requests[0].connection, kLimit).has_value());
    EXPECT_GE(testing::LogLines(kLogInfo, "[HttpClient] Reconnecting after 0 seconds").size(), 1u);
    EXPECT_EQ(
        testing::LogLines(kLogWarning, "[HttpClient] Failed to read response from coordinator")
            .size(),
        1u);
}

TEST_F(HttpClientTest, IdleConnectionClosesAtThePollAfterTheKeepTime) {
    settings->keepMs = 400;
    auto coordinator = Coordinator();
    AddQuota(1);
    StartSender(50);
    const auto requests = coordinator->WaitForRequests(1, kLimit);
    ASSERT_EQ(requests.size(), 1u);
    const auto closed = coordinator->WaitForClose(requests[0].connection, kLimit);
    ASSERT_TRUE(closed.has_value()) << "the idle connection stays open";
    // The client times idleness on the system clock, the coordinator stamps on the steady clock:
    // a virtual machine's system clock can be stepped by a millisecond or so between the two.
    EXPECT_GE(*closed - requests[0].replied, 400ms - 5ms);
    EXPECT_EQ(
        testing::LogLines(kLogInfo, "[HttpClient] No activity for 0 seconds, disconnecting").size(),
        1u);
    // Polling goes on without a connection; the next event opens a new one.
    AddQuota(2);
    const auto more = coordinator->WaitForRequests(2, kLimit);
    ASSERT_EQ(more.size(), 2u);
    EXPECT_GT(more[1].connection, requests[0].connection);
}

// Stop while waiting to reconnect (the reply was refused) and while connected and idle (polling
// with the connection open): the stop callable runs once, the open connection is closed, and no
// request or connection follows, not even for an event stored afterwards or after a new Start.
TEST_F(HttpClientTest, StopLeavesNoFurtherTraffic) {
    struct Case {
        const char* state;
        unsigned status;
    };
    const Case cases[] = {{"waiting to reconnect", 503}, {"connected and idle", 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        storage = events::EventStorage::Create(
            std::make_shared<events::testing::TestStorageConfig>(),
            std::make_shared<events::testing::FakeTimerFactory>(clock), clock.Function());
        settings->reconnectMs = 2000;
        auto coordinator = Coordinator([status = c.status](const Request&, std::size_t) {
            return Reply{status, "{}"};
        });
        AddQuota(1);
        StartSender(20);
        const auto first = coordinator->WaitForRequests(1, kLimit);
        ASSERT_EQ(first.size(), 1u);
        auto stopped = std::make_shared<testing::Eventually<int>>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        sender->Client()->Stop([stopped, calls] { stopped->Set(++*calls); });
        EXPECT_EQ(stopped->Get("stop callable"), 1);
        EXPECT_TRUE(coordinator->WaitForClose(first[0].connection, kLimit).has_value());
        const std::size_t connections = coordinator->Connections();
        AddQuota(2);
        EXPECT_EQ(coordinator->WaitForRequests(2, 500ms).size(), 1u);
        sender->Client()->Start();
        EXPECT_EQ(coordinator->WaitForRequests(2, 300ms).size(), 1u);
        EXPECT_EQ(coordinator->Connections(), connections);
        EXPECT_EQ(calls->load(), 1);
        sender.reset();
    }
}

// The client is released while its request waits for the reply: the reply finds it gone, nothing
// more is sent, and the read that outlived the client releases the connection.
TEST_F(HttpClientTest, ReleasedWhileAwaitingAReply) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    auto coordinator = Coordinator([&](const Request&, std::size_t) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, kLimit, [&] { return release; });
        return Reply{};
    });
    AddQuota(1);
    AddQuota(2);
    StartSender();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kLimit, [&] { return entered; }))
            << "no request reached the coordinator";
    }
    // The coordinator holds the request before the client's write completion has run, and only
    // that step starts the read of the reply: the client is released once it awaits the reply.
    const std::string written = "[HttpClient] Request has been sent: " + QuotaBody(1);
    for (int i = 0; i < 1000 && testing::LogLines(kLogInfo, written).empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(testing::LogLines(kLogInfo, written).size(), 1u)
        << "the client did not finish writing its request";
    std::weak_ptr<IHttpClient> client = sender->Client();
    sender.reset();
    // (A step running on the strand at this moment holds the client until it ends.)
    for (int i = 0; i < 1000 && !client.expired(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(client.expired()) << "the client outlives its sender";
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    const auto requests = coordinator->WaitForRequests(1, kLimit);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(coordinator->WaitForClose(requests[0].connection, kLimit).has_value())
        << "the connection outlives the read that held it";
    EXPECT_EQ(testing::LogLines(kLogInfo, "[HttpClient] Object was already destroyed").size(), 1u);
    EXPECT_EQ(coordinator->WaitForRequests(2, 500ms).size(), 1u);
    EXPECT_EQ(coordinator->Connections(), requests[0].connection);
}

TEST_F(HttpClientTest, SettingsThatHaltDeliveryAreWarnings) {
    struct Case {
        const char* name;
        std::string host;
        std::uint32_t reconnectMs;
        const char* warning;
        std::size_t requests;  // what reaches the coordinator before delivery halts
    };
    const Case cases[] = {
        {"empty coordinator name", "", 100, "[HttpClient] Coordinator name is not set", 0},
        // (A reconnect interval of 0 is also no connect time-out: the one connection cannot fail.)
        {"reconnect interval 0", "127.0.0.1", 0,
         "[HttpClient] Reconnect interval is not set, no retry attempts will be made", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ClearLog();
        auto coordinator = Coordinator([](const Request&, std::size_t) {
            return Reply{500, "{}"};
        });
        {
            std::lock_guard lock(settings->mutex);
            settings->host = c.host;
        }
        settings->reconnectMs = c.reconnectMs;
        AddQuota(1);
        StartSender(20);
        for (int i = 0; i < 500 && testing::LogLines(kLogWarning, c.warning).empty(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(testing::LogLines(kLogWarning, c.warning).empty())
            << "no warning \"" << c.warning << "\"";
        // The coordinator records a request once its reply is written, which may come after the
        // client has read that reply and halted.
        EXPECT_EQ(coordinator->WaitForRequests(c.requests, kLimit).size(), c.requests);
        EXPECT_EQ(coordinator->WaitForRequests(c.requests + 1, 300ms).size(), c.requests);
        if (c.host.empty()) {
            EXPECT_EQ(coordinator->Connections(), 0u);
            EXPECT_TRUE(
                testing::LogLines(kLogInfo, "[HttpClient] Connecting to coordinator").empty());
        }
        auto stopped = std::make_shared<testing::Eventually<bool>>();
        sender->Client()->Stop([stopped] { stopped->Set(true); });
        stopped->Get("client stop");
        sender.reset();
    }
}

// Many events through a coordinator that rejects every third reply in one of several ways, with a
// stop from another thread while traffic flows: the events go in id order, each accepted one once,
// a rejected one always again as the next request, and nothing follows the stop.
TEST_F(HttpClientTest, DeliveryUnderRejectionsStaysInOrder) {
    constexpr int kEvents = 24;
    // Also the connect time-out, which must leave room for a TLS handshake on a loaded machine.
    settings->reconnectMs = 250;
    const Reply rejections[] = {
        {500, "{}"},
        {200, R"({"error":{"category":"zqk","code":1,"msg":["busy"]}})"},
        {200, "[]"},
    };
    auto coordinator = Coordinator([&](const Request&, std::size_t index) {
        return index % 3 == 1 ? rejections[(index / 3) % 3] : Reply{};
    });
    for (int i = 1; i <= kEvents; ++i) {
        AddQuota(i);
    }
    StartSender(10);
    // Stopped part-way: 20 requests carry 14 accepted events.
    const std::size_t expected = 20;
    const auto requests = coordinator->WaitForRequests(expected, 4 * kLimit);
    ASSERT_GE(requests.size(), expected);
    std::thread stopper([&] {
        auto stopped = std::make_shared<testing::Eventually<bool>>();
        sender->Client()->Stop([stopped] { stopped->Set(true); });
        EXPECT_TRUE(stopped->Get("stop from another thread"));
    });
    stopper.join();
    const std::size_t sent = coordinator->Requests().size();
    EXPECT_EQ(coordinator->WaitForRequests(sent + 1, 200ms).size(), sent);
    const auto all = coordinator->Requests();
    int next = 1;
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i].body, QuotaBody(next)) << "request " << i;
        const bool rejected = i % 3 == 1;
        if (!rejected) {
            ++next;
        }
    }
    EXPECT_GE(next, 14);
}

}  // namespace
}  // namespace vyr
