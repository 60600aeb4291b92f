/*
 * Runs a real ManagementServer on a loopback port and talks to it with curl and raw sockets,
 * checking replies, signatures, configuration changes and shutdown. The fixture's StartServer must
 * run before a request is posted, since it sets the configuration, creates the server and fixes
 * the URL scheme. Two extra methods are added to a copy of the production table: one keeps its
 * error callback, the other waits on a timer, so tests can hold a request open and watch how
 * deadlines and Stop treat it. The last test calls the asynchronous handler directly, without a
 * server.
 */
#include "win-guest/management/management-server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "async/async-timers.h"
#include "common/management-error-category.h"
#include "contracts/json-rules.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/ssl-signature.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-verifier.h"
#include "platform/temp-dir-test-util.h"
#include "service/config-impl.h"
#include "service/config-test-support.h"
#include "threading/asio-thread-pool.h"
#include "threading/test-log-capture.h"
#include "threading/thread-pool-executor.h"
#include "transport/management/management-test-support.h"
#include "transport/socket-test-support.h"
#include "win-guest/management/async-management-handler.h"
#include "win-guest/management/generic-methods.h"

namespace vyr::win_guest {
namespace {

using service::config::ServiceConfig;
using vyr::testing::Curl;
using vyr::testing::HttpReply;
using vyr::testing::PlainSocket;
using Json = nlohmann::json;
using metrics::testing::RunShell;

// Certificates made by `openssl req` for the agent (RSA-2048, for 127.0.0.1) and for a client
// (P-256), and a client certificate the agent does not trust.
struct Pki {
    // Holds the key and certificate files that curl and openssl are given by path, so it has to
    // exist for as long as requests are made.
    platform::TempDir dir;

    Pki() {
        Make("agent", "-newkey rsa:2048", "-addext subjectAltName=IP:127.0.0.1");
        Make("client", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "");
        Make("stranger", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "");
    }
    // With -x509 the certificate signs itself, and -nodes leaves the key unencrypted so it loads
    // without a passphrase. Standard error is merged into the output so that a failing openssl
    // explains itself in the test log.
    void Make(const std::string& name, const std::string& key, const std::string& extra) {
        const auto result = RunShell("openssl req -x509 " + key + " -nodes -sha256 -days 2 -subj /CN=" +
                                     name + " " + extra + " -keyout '" + Path(name + ".key") +
                                     "' -out '" + Path(name + ".pem") + "' 2>&1");
        EXPECT_EQ(result.status, 0) << result.output;
    }
    std::string Path(const std::string& name) const { return (dir.Path() / name).string(); }
    std::string Text(const std::string& name) const {
        return vyr::testing::ReadWholeFile(dir.Path() / name);
    }

    // The agent's identity: its certificate and key, the client's certificate as the only trusted
    // one, and the body signature under the certificate's SHA-1 thumbprint.
    std::shared_ptr<ITls> AgentTls() const {
        // The certificate is loaded first because the key needs its signature algorithm and the
        // signature needs its fingerprint.
        auto certificate = std::make_shared<Certificate>(Text("agent.pem"));
        auto key = std::make_shared<SslPrivateKey>(Text("agent.key"), certificate->SignatureAlgorithm());
        auto signature = std::make_shared<SslSignature>(
            key, nullptr, SslSignature::Encode(certificate->Fingerprint(Certificate::Sha1)));
        auto verifier = std::make_shared<TlsVerifier>(Certificate(Text("client.pem")));
        return std::make_shared<TlsComponents>(verifier, signature, nullptr, certificate, key);
    }
    // The agent's certificate is self-signed, so it serves as its own authority for --cacert.
    // Passing "stranger" presents a well-formed certificate the agent was not told to trust.
    std::string ClientOptions(const std::string& client = "client") const {
        return "--cacert '" + Path("agent.pem") + "' --cert '" + Path(client + ".pem") +
               "' --key '" + Path(client + ".key") + "'";
    }
};

// Whether `text` has the shape of `pattern`: 'd' a digit, '+' a sign, any other character itself.
bool MatchesShape(const std::string& text, const std::string& pattern) {
    // The lengths must agree before the loop, which indexes both strings with the same i.
    if (text.size() != pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char p = pattern[i];
        const char c = text[i];
        // For example, the pattern "+dd:dd" accepts "-05:30" and "+02:00" but refuses "Z05:30",
        // since '+' stands for either sign and ':' only for itself.
        const bool ok = p == 'd' ? (c >= '0' && c <= '9') : p == '+' ? (c == '+' || c == '-') : c == p;
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Built on first use and then shared by the tests, so the openssl commands run once per process.
const Pki& ThePki() {
    static const Pki pki;
    return pki;
}

// A method that never answers: its reply callback is kept until the test lets it go.
struct HangProbe {
    // Guards held, which is filled on the server's side and cleared by the test thread. The
    // counter is atomic so that tests can poll it without the lock.
    std::mutex mutex;
    std::vector<std::function<void(std::exception_ptr)>> held;
    std::atomic<int> entered{0};
};
HangProbe& TheHang() {
    static HangProbe probe;
    return probe;
}

// Storing the error callback also keeps the session behind it alive. Tests rely on this to have a
// session that outlasts Stop, and must clear held to release it.
struct Hang {
    static constexpr std::string_view kMethod = "Test.Hang";
    using Request = VyrGuestContracts::GetTimeRequest;
    using Response = VyrGuestContracts::SetConfigResponse;
    static void Invoke(Request&&, const OnResult<Response>&, const OnError& onError) {
        std::lock_guard lock(TheHang().mutex);
        TheHang().held.push_back(onError);
        // Counted after the callback is stored, so a test that sees the new value and then takes
        // the lock finds the callback in held.
        ++TheHang().entered;
    }
};

// An asynchronous method that waits on an interruptible timer for "timeout" seconds × 1000 ms
// (0: answers at once).
struct Sleepy {
    static constexpr std::string_view kMethod = "Test.Sleepy";
    using Request = VyrGuestContracts::GetTimeRequest;
    using Response = VyrGuestContracts::SetConfigResponse;
    static AsyncTask<Response> Execute(const ManagementSessionComponents& components,
                                       Request request) {
        // A missing timeout counts as zero and skips the wait, so such a request never touches
        // mTimers and can run with a null timer factory.
        if (request.timeout.value_or(0) != 0) {
            // Raised just before the wait begins: a test that sees the change knows the task has
            // passed the check above, not that the timer is already running.
            ++waiting;
            auto timer = components.mTimers->Create();
            // Widened to 64 bits before multiplying, so a large number of seconds cannot wrap in
            // 32 bits. A timeout of 600 becomes a wait of 600000 ms.
            co_await timer->Wait(std::uint64_t{request.timeout.value_or(0)} * 1000);
        }
        co_return Response{};
    }
    // Tasks that have begun to wait.
    static inline std::atomic<int> waiting{0};
};

// Works on a copy of the shared table, so the test methods never enter the one that
// GetManagementMethods hands out.
std::shared_ptr<const ManagementMethodTable> TestMethods() {
    auto table = std::make_shared<ManagementMethodTable>(*GetManagementMethods());
    table->emplace(Hang::kMethod, MethodWrapper{false, &InvokeInline<Hang>});
    table->emplace(Sleepy::kMethod, MethodWrapper{false, &InvokeTask<Sleepy>});
    return table;
}

// Keeps the service configuration as it was before each test and puts it back afterwards, because
// ServiceConfig is one instance shared by the whole process.
class ManagementServerTest : public vyr::testing::ServiceFixture {
protected:
    ManagementServerTest() : mSaved(ServiceConfig::Instance()->Get()) {}

    // The server goes first, while the pool its connections run on still works. The storage is
    // replaced with null before the saved values are set, so restoring them does not go through a
    // storage that a test told to fail.
    void TearDown() override {
        server.reset();
        pool.Stop();
        ServiceConfig::Instance()->Load(nullptr);
        ServiceConfig::Instance()->Set(mSaved);
    }

    // Sets the protocol choice in the shared configuration before the server is created, then
    // starts it. A test that wants its own session timers must assign sessionTimers before calling
    // this.
    void StartServer(bool tls) {
        VyrGuestContracts::Config changes;
        changes.UseTlsManagementProtocol = tls;
        ServiceConfig::Instance()->Set(changes);
        components = std::make_shared<ManagementSessionComponents>(
            std::make_shared<AsyncAsioTimers>(service->io_context()), executors.Handle(), nullptr,
            std::weak_ptr<events::EventStorage>(), nullptr, nullptr);
        ManagementServerOptions options;
        options.methods = TestMethods();
        // Bounds how long destroying the server may wait for sessions that do not finish. The
        // destructor test depends on this value being far below its own 20 s limit.
        options.destructorWaitMs = 1000;
        if (sessionTimers) {
            options.session.timers = sessionTimers;
        }
        // Port 0 lets the system pick a free port, so runs do not collide. Url reads the actual
        // number back from the server.
        server = std::make_unique<ManagementServer>(service, 0, components, ThePki().AgentTls(),
                                                    options);
        server->Start();
        scheme = tls ? "https" : "http";
    }

    // Presents the trusted client's certificate when the server was started with TLS. Tests that
    // need another identity or none call Curl directly.
    HttpReply Post(const std::string& body, const std::string& options = "") {
        const std::string tlsOptions = scheme == "https" ? ThePki().ClientOptions() : "";
        return Curl(Url(), body, tlsOptions + " " + options);
    }
    std::string Url() const {
        return scheme + "://127.0.0.1:" + std::to_string(server->Port()) + "/";
    }

    // Declared before server, so even without TearDown it would be destroyed after the server that
    // uses its handle.
    ThreadPoolExecutor executors{2};
    std::shared_ptr<const ManagementSessionComponents> components;
    std::unique_ptr<ManagementServer> server;
    std::string scheme;
    std::shared_ptr<ITimerFactory> sessionTimers;  // the sessions' deadline timers, when set

private:
    VyrGuestContracts::Config mSaved;
};

TEST_F(ManagementServerTest, GetTimeOverTlsIsSignedWithTheAgentsCertificate) {
    StartServer(true);
    // Taken on both sides of the request, so the server's timestamp can be checked against a range
    // instead of an exact value.
    const std::string before = contracts::LocalTimestamp(Datetime::Now());
    const HttpReply reply = Post(R"({"method":"Generic.GetTime","args":{}})");
    const std::string after = contracts::LocalTimestamp(Datetime::Now());
    ASSERT_EQ(reply.curlStatus, 0);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    // Comparing vectors checks the order of the header fields as well as their presence.
    EXPECT_EQ(reply.FieldNames(),
              (std::vector<std::string>{"Server", "Content-Type", "Connection", "Cert-Thumbprint",
                                        "Digest", "Content-Length"}));
    EXPECT_EQ(reply.Field("Server"), "Kelvo VYR Agent Service/13.0.1105 (Windows)");
    EXPECT_EQ(reply.Field("Content-Type"), "application/json");
    EXPECT_EQ(reply.Field("Connection"), "close");
    EXPECT_EQ(reply.Field("Content-Length"), std::to_string(reply.body.size()));
    const std::string prefix = R"({"result":{"timestamp":")";
    const std::string suffix = R"("}})";
    // Must be an assertion that ends the test: with a shorter body the unsigned length computed
    // for substr below would wrap around.
    ASSERT_TRUE(reply.body.starts_with(prefix) && reply.body.ends_with(suffix)) << reply.body;
    const std::string stamp =
        reply.body.substr(prefix.size(), reply.body.size() - prefix.size() - suffix.size());
    EXPECT_TRUE(MatchesShape(stamp, "dddd-dd-ddTdd:dd:dd+dd:dd")) << stamp;
    // Comparing as strings works because the fields have a fixed width and run from year to
    // second. It assumes the local UTC offset does not change during the request.
    EXPECT_LE(before, stamp);
    EXPECT_GE(after, stamp);

    // The thumbprint is the base64 SHA-1 of the certificate's DER, and openssl accepts the digest
    // as the agent key's SHA-256 signature of the body.
    const Pki& pki = ThePki();
    // The -w0 option keeps base64 from adding line breaks, so the output can be compared with the
    // header as it is.
    const auto thumbprint =
        RunShell("openssl x509 -in '" + pki.Path("agent.pem") +
                 "' -outform DER | openssl dgst -sha1 -binary | base64 -w0");
    EXPECT_EQ(reply.Field("Cert-Thumbprint"), thumbprint.output);
    platform::TempDir dir;
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // openssl reads them. Binary mode keeps the body exactly as it was signed.
    std::ofstream(dir.Path() / "body", std::ios::binary) << reply.body;
    std::ofstream(dir.Path() / "digest") << reply.Field("Digest");
    const std::string d = dir.Path().string();
    // Decodes the digest into a raw signature, extracts the public key from the agent's
    // certificate and verifies the body with it. The steps are joined by &&, so a failure in an
    // early one shows up in the status.
    const auto verified = RunShell(
        "base64 -d '" + d + "/digest' > '" + d + "/sig' && openssl x509 -in '" +
        pki.Path("agent.pem") + "' -pubkey -noout > '" + d + "/pub.pem' && openssl dgst -sha256 -verify '" +
        d + "/pub.pem' -signature '" + d + "/sig' '" + d + "/body' 2>&1");
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(verified.output, "Verified OK\n");
}

TEST_F(ManagementServerTest, ClientsWithoutATrustedCertificateAreRefused) {
    StartServer(true);
    const std::string request = R"({"method":"Generic.GetTime","args":{}})";
    // Trusts the agent but presents no client certificate. The empty status line shows that the
    // connection ended before any HTTP reply was sent.
    const HttpReply none = Curl(Url(), request, "--cacert '" + ThePki().Path("agent.pem") + "'");
    EXPECT_NE(none.curlStatus, 0);
    EXPECT_TRUE(none.statusLine.empty());
    const HttpReply stranger = Curl(Url(), request, ThePki().ClientOptions("stranger"));
    EXPECT_NE(stranger.curlStatus, 0);
    EXPECT_TRUE(stranger.statusLine.empty());
}

TEST_F(ManagementServerTest, BadRequestsGetTheirErrorsOverTls) {
    StartServer(true);
    struct Case {
        std::string body;
        std::string msg;
    };
    // The cases fail at different stages: looking up the method, indexing a document that is not
    // an object, parsing the text, and converting an argument to its type.
    const Case cases[] = {
        {R"({"method":"Generic.Nope","args":{}})", "Unknown method Generic.Nope"},
        {"[1]", "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
        {"not json", "[json.exception.parse_error.101]"},
        {R"({"method":"Generic.GetConfig","args":{"timeout":"5"}})",
         "[json.exception.type_error.302] type must be number, but is string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = Post(c.body);
        // Method and parsing errors are reported with status 206 and a JSON error body, and they
        // carry a signature like successful replies.
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 206 Partial Content");
        EXPECT_TRUE(reply.Has("Digest"));
        const Json body = Json::parse(reply.body);
        ASSERT_EQ(body["error"]["msg"].size(), 1u);
        // Using rfind with position 0 tests for a prefix, so the expected text can stop before
        // details such as the parser's position in the input.
        EXPECT_EQ(body["error"]["msg"][0].get<std::string>().rfind(c.msg, 0), 0u) << reply.body;
        EXPECT_EQ(body["error"]["category"], "");
        EXPECT_EQ(body["error"]["code"], 0);
    }
}

TEST_F(ManagementServerTest, GetConfigIsCompressedWhenAskedAndSetConfigChangesOneField) {
    StartServer(true);
    // The --compressed option makes curl both ask for compression and unpack the reply, so the
    // body can be parsed directly while the header still shows gzip.
    const HttpReply config = Post(R"({"method":"Generic.GetConfig","args":{"timeout":null}})",
                                  "--compressed");
    EXPECT_EQ(config.Field("Content-Encoding"), "gzip");
    const Json before = Json::parse(config.body)["result"]["config"];
    EXPECT_EQ(before["ManagementPort"], 33050);

    const HttpReply set = Post(
        R"({"method":"Generic.SetConfig","args":{"config":{"EventStorageCount":77,"LogDirectory":"D:\\Logs"}}})");
    EXPECT_EQ(set.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(set.body, R"({"result":{}})");
    // Two fields change, but the warning is expected once, for the directory.
    EXPECT_EQ(vyr::testing::LogLines(kLogWarning, "Security setting LogDirectory changed").size(), 1u);

    // Comparing the whole configuration with the earlier one plus two edits also catches a change
    // to a field the request did not name.
    Json expected = before;
    expected["EventStorageCount"] = 77;
    expected["LogDirectory"] = "D:\\Logs";
    const HttpReply after = Post(R"({"method":"Generic.GetConfig","args":{}})");
    EXPECT_EQ(Json::parse(after.body)["result"]["config"], expected);
}

TEST_F(ManagementServerTest, RefusedOrUnstoredConfigurationChangesAreErrors) {
    StartServer(false);
    const auto unchanged = ServiceConfig::Instance()->Get();
    struct Case {
        std::string config;
        std::string msg;
    };
    // The case with EventStorageCount 5 pairs a valid field with an invalid one. Since the
    // configuration must stay equal to the snapshot, it shows that a request is applied as a whole
    // or not at all.
    const Case cases[] = {
        {R"({"TlsCipherList":"eNULL"})", "Invalid value of TlsCipherList"},
        {R"({"TlsCipherList":"NOTHING-AT-ALL"})", "Invalid value of TlsCipherList"},
        {R"({"EventStorageCount":5,"LogDirectory":"C:\\a\\..\\..\\etc"})",
         "Invalid value of LogDirectory: 'C:\\a\\..\\..\\etc' is not an absolute path under the service's root"},
        {R"({"MetricsOutputDirectory":"relative\\dir"})", "Invalid value of MetricsOutputDirectory"},
        {R"({"GuestCertificatePath":"\\\\server\\share\\cert.pem"})", "Invalid value of GuestCertificatePath"},
        {R"({"FilenamePrefix":"..\\..\\..\\tmp\\agent"})",
         "Invalid value of FilenamePrefix: '..\\..\\..\\tmp\\agent' is not a file name"},
        {R"({"FilenamePrefix":"../agent"})", "Invalid value of FilenamePrefix"},
        {R"({"FilenamePrefix":"C:agent"})", "Invalid value of FilenamePrefix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const HttpReply reply =
            Post(R"({"method":"Generic.SetConfig","args":{"config":)" + c.config + "}}");
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 206 Partial Content");
        const Json body = Json::parse(reply.body);
        EXPECT_EQ(body["error"]["msg"][0].get<std::string>().rfind(c.msg, 0), 0u) << reply.body;
        EXPECT_EQ(ServiceConfig::Instance()->Get(), unchanged);
    }
    // Refused values must leave no trace in the log as if they had been changed.
    EXPECT_TRUE(vyr::testing::LogLines(kLogWarning, "Security setting").empty());

    auto storage = std::make_shared<service::config::test::MemoryConfigStorage>();
    storage->failSaves = true;
    // Loaded only after StartServer, which itself changes the configuration: an earlier load would
    // expose that change to the failing storage and upset the count of saves below.
    ServiceConfig::Instance()->Load(storage);
    const HttpReply unstored =
        Post(R"({"method":"Generic.SetConfig","args":{"config":{"EventStorageCount":9}}})");
    EXPECT_EQ(unstored.statusLine, "HTTP/1.1 206 Partial Content");
    EXPECT_NE(unstored.body.find("Failed to store the changed configuration"), std::string::npos)
        << unstored.body;
    // The save was attempted exactly once, so the error comes from the storage and not from
    // validation.
    EXPECT_EQ(storage->saves.size(), 1u);
}

TEST_F(ManagementServerTest, PlainTcpListensOnTheLoopbackOnly) {
    StartServer(false);
    EXPECT_EQ(vyr::testing::LogLines(kLogInfo, "[ManagementServer] Initializing TCP transport layer")
                  .size(),
              1u);
    EXPECT_EQ(vyr::testing::LogLines(kLogWarning, "listening on the loopback addresses only").size(),
              1u);
    const HttpReply reply = Post(R"({"method":"Generic.GetTime"})");
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(reply.Has("Digest"));  // signed also without TLS
    // Another address of this machine, when it has one, does not reach the port.
    const auto addresses = RunShell("hostname -I 2>/dev/null").output;
    const auto first = addresses.substr(0, addresses.find_first_of(" \n"));
    // Skips the check when hostname printed nothing, when the address is IPv6, which a URL would
    // need in brackets, and when it is itself a loopback address.
    if (!first.empty() && first.find(':') == std::string::npos && first.rfind("127.", 0) != 0) {
        // The limit of 5 s keeps the test from hanging where packets are dropped instead of
        // refused.
        const auto outside = RunShell("curl -s -m 5 -o /dev/null http://" + first + ":" +
                                      std::to_string(server->Port()) + "/ -d '{}'");
        EXPECT_NE(outside.status, 0);
    }
}

TEST_F(ManagementServerTest, StopClosesIdleConnectionsAndReturnsAtItsDeadlineDespiteAHungMethod) {
    StartServer(false);
    // This connection never sends a byte, yet it counts as a live session that Stop has to close.
    PlainSocket idle = PlainSocket::Connect(server->Port());
    PlainSocket hung = PlainSocket::Connect(server->Port());
    const std::string body = R"({"method":"Test.Hang"})";
    const std::string request = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    // The counter is shared by the tests of this process, so progress is judged against its value
    // before the request and not against zero.
    const int entered = TheHang().entered;
    hung.SendAll(request.data(), request.size());
    // Polls for up to about 5 s until the method has been entered and both connections are
    // registered. Stopping earlier could miss one of them.
    for (int i = 0; i < 5000 && (TheHang().entered == entered || server->LiveSessions() < 2); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(server->LiveSessions(), 2u);

    const auto start = std::chrono::steady_clock::now();
    server->Stop(200);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Far more than the 200 ms given to Stop, to tolerate a slow machine, but short enough to show
    // that Stop does not wait for the hung method.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_TRUE(idle.SeesEnd());
    EXPECT_TRUE(hung.SeesEnd());
    EXPECT_EQ(server->LiveSessions(), 1u);  // the hung method still holds its session
    {
        std::lock_guard lock(TheHang().mutex);
        // Dropping the stored callback releases the last hold on the session, which is why the
        // count reaches zero right after.
        TheHang().held.clear();
    }
    EXPECT_EQ(server->LiveSessions(), 0u);
}

TEST_F(ManagementServerTest, DestructorWaitsABoundedTimeForAHungMethodAndClosesItsConnection) {
    StartServer(false);
    PlainSocket hung = PlainSocket::Connect(server->Port());
    const std::string body = R"({"method":"Test.Hang"})";
    const std::string request = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    const int entered = TheHang().entered;
    hung.SendAll(request.data(), request.size());
    for (int i = 0; i < 5000 && TheHang().entered == entered; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(TheHang().entered, entered);

    // The fixture's server waits 1000 ms for its sessions when destroyed.
    auto destroyed = std::async(std::launch::async, [this] { server.reset(); });
    // The status is recorded before the callbacks are released, so "ready" proves that the
    // destructor returned while the method was still hanging.
    const auto status = destroyed.wait_for(std::chrono::seconds(20));
    {
        std::lock_guard lock(TheHang().mutex);
        TheHang().held.clear();  // lets a destructor that waits for ever go on
    }
    // The reset must be complete before the test ends, because TearDown resets the same pointer.
    destroyed.wait();
    EXPECT_EQ(status, std::future_status::ready);
    EXPECT_TRUE(hung.SeesEnd());
}

TEST_F(ManagementServerTest, AnInlineMethodThatNeverAnswersIsAnsweredAtTheHandlerDeadline) {
    auto timers = std::make_shared<vyr::testing::HandFiredTimers>();
    // Timers that expire only when the test fires them let a deadline of two minutes be tested
    // without waiting for it.
    sessionTimers = timers;
    StartServer(false);
    HttpReply reply;
    // Post blocks until the reply arrives, and the reply depends on the timer fired below, so it
    // needs its own thread.
    std::thread client([&] { reply = Post(R"({"method":"Test.Hang"})"); });
    for (int i = 0; i < 5000 && timers->Waits().size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto waits = timers->Waits();
    EXPECT_EQ(waits, (std::vector<std::int64_t>{30000, 120000}));
    // An assertion here would leave the function with the client thread still joinable, and
    // destroying such a thread terminates the process. The check is therefore a plain condition,
    // and index 1 is the wait of 120000 ms.
    if (waits.size() >= 2) {
        EXPECT_TRUE(timers->Fire(1));
    }
    client.join();  // without a deadline, curl gives up after 20 s
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(reply.body,
              R"({"error":{"category":"zqk","code":4026531847,"msg":["Test.Hang: Timeout exceeded"]}})");
    std::lock_guard lock(TheHang().mutex);
    // Keeps this test's callback, and the session it holds, from lasting into the server's
    // teardown and the tests that follow.
    TheHang().held.clear();
}

TEST_F(ManagementServerTest, StopInterruptsAWaitingTaskAndLaterRequestsFindNoComponents) {
    StartServer(false);
    // A first request that answers at once shows that the task method works, so the later errors
    // come from the withdrawal and the stop.
    EXPECT_EQ(Post(R"({"method":"Test.Sleepy","args":{"timeout":0}})").body, R"({"result":{}})");

    HttpReply interrupted;
    const int waiting = Sleepy::waiting;
    std::thread client([&] { interrupted = Post(R"({"method":"Test.Sleepy","args":{"timeout":600}})"); });
    for (int i = 0; i < 5000 && Sleepy::waiting == waiting; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Withdrawing the components, as Stop does first, turns a new task request into an error.
    ManagementSessionComponents::Set(nullptr);
    // The timeout of 0 would succeed with components in place, as it did above, so the error can
    // only come from their absence.
    const HttpReply withdrawn = Post(R"({"method":"Test.Sleepy","args":{"timeout":0}})");
    EXPECT_EQ(withdrawn.body,
              R"({"error":{"category":"","code":0,"msg":["Management interface has not been initialized."]}})");
    // The waiting task would need 600 s by itself. Ending with no live sessions within the 10 s
    // allowed means that its timer was interrupted.
    server->Stop(10000);
    // The client thread writes the reply, so it must be joined before the reply is read.
    client.join();
    EXPECT_EQ(interrupted.statusLine, "HTTP/1.1 206 Partial Content");
    EXPECT_NE(interrupted.body.find("interrupt"), std::string::npos) << interrupted.body;
    EXPECT_EQ(server->LiveSessions(), 0u);
}

TEST(AsyncManagementHandler, RequestsThatWaitedLongerThanTheirTimeOutAreNotRun) {
    struct Case {
        std::int64_t waitedMs;
        std::optional<std::uint32_t> timeout;
        bool runs;
    };
    // The pairs bracket a limit one second above the timeout, with the limit itself already too
    // late: 0 gives 1000 ms, so 900 runs and 1000 does not, and 60 gives 61000 ms. Without a
    // timeout the limit is 16000 ms.
    const Case cases[] = {
        {15900, std::nullopt, true}, {16000, std::nullopt, false}, {900, 0u, true},
        {1000, 0u, false},           {60000, 60u, true},           {61000, 60u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waitedMs);
        // The function takes nanoseconds, so the milliseconds of the table are multiplied by a
        // million.
        EXPECT_EQ(!StartDeadlinePassed(c.waitedMs * 1'000'000, c.timeout), c.runs);
    }

    ThreadPoolExecutor pool(1);
    // The timer factory may be null because the request below has no timeout, and the method then
    // replies without creating a timer.
    auto components = std::make_shared<const ManagementSessionComponents>(
        nullptr, pool.Handle(), nullptr, std::weak_ptr<events::EventStorage>(), nullptr, nullptr);
    std::exception_ptr error;
    int results = 0;
    VyrGuestContracts::GetTimeRequest request;
    RunTaskAndWait(MakeTaskContext(pool.Handle(), "Test.Sleepy"), [&] {
        // Pretends the request arrived 16.5 s ago, past the 16 s allowed without a timeout, so the
        // handler has to report the error instead of running the method.
        return AsyncManagementHandler<Sleepy>::AsyncHandle(
            components, Stopwatch::StartedAt(Stopwatch::Now() - 16'500'000'000), request,
            [&](const Sleepy::Response&) { ++results; },
            [&](std::exception_ptr e) { error = e; });
    });
    EXPECT_EQ(results, 0);
    const ExceptionInfo info = ExceptionInfo::FromException(error);
    EXPECT_EQ(info.category, "zqk");
    EXPECT_EQ(info.code, 4026531847u);
    EXPECT_EQ(info.msg, (std::vector<std::string>{"Test.Sleepy: Timeout exceeded"}));

    RunTaskAndWait(MakeTaskContext(pool.Handle(), "Test.Sleepy"), [&] {
        // At 15.9 s the same request is just inside the limit. Starting the task must take less
        // than the remaining 100 ms for it to run.
        return AsyncManagementHandler<Sleepy>::AsyncHandle(
            components, Stopwatch::StartedAt(Stopwatch::Now() - 15'900'000'000), request,
            [&](const Sleepy::Response&) { ++results; },
            [&](std::exception_ptr) { ADD_FAILURE() << "no error expected"; });
    });
    EXPECT_EQ(results, 1);
}

}  // namespace
}  // namespace vyr::win_guest
