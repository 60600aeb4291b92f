/*
 * Runs real ManagementSession objects behind a TCP server on the loopback and checks what a client
 * sees: status line, fields, body, log lines and the end of the connection. The fixture's accept
 * loop copies the shared settings under a lock and builds one session per connection with a table
 * of small probe methods, which answer through the session's callbacks. Timers are replaced by
 * ones that a test fires by hand, so a deadline test first waits until the timer is armed. The
 * masking tests at the end need no server and call the session's static text functions directly.
 */
#include "transport/management/management-session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/management-error-category.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/ssl-signature.h"
#include "crypto/tls/tls-components.h"
#include "threading/test-log-capture.h"
#include "transport/management/management-test-support.h"
#include "transport/socket-test-support.h"
#include "transport/tcp-server.h"
#include "transport/tcp-socket.h"

namespace vyr {
namespace {

using testing::Curl;
using testing::HandFiredTimers;
using testing::HttpReply;
using testing::PlainSocket;
using Json = nlohmann::json;

// Methods of the test table. Each answers through the session's own callbacks.
struct Probe {
    // The callbacks of "Test.Hang", kept so that the method never answers and never lets go.
    std::mutex mutex;
    std::vector<std::function<void(std::exception_ptr)>> hung;
    // What WatchHandler returned to "Test.Hang", so that a test can see whether the deadline
    // interrupted it.
    InterruptionContextRef hangContext;
};

// The test methods are plain functions without state of their own, so they share one process-wide
// probe. What a test leaves in it is still there for the next one.
Probe& TheProbe() {
    static Probe probe;
    return probe;
}

// Hands "args" back unchanged: a request with "args":7 is answered with {"result":7}. Of the two
// callbacks, the first takes a result and the second an exception.
void Echo(ManagementSession& session, Json&& envelope) {
    auto args = ManagementSession::DecodeArgs<Json>(envelope);
    session.Callbacks<Json>().first(args);
}

// The text is long enough for the reply to be gzipped, and as it repeats one letter the compressed
// form is sure to be shorter.
void Big(ManagementSession& session, Json&&) {
    session.Callbacks<Json>().first(Json{{"text", std::string(5000, 'b')}});
}

// Throws and catches on the spot to get an exception_ptr that holds both the code and the text. It
// goes through the error callback; an exception that left the method would instead reach the
// client through the catch block of Dispatch.
void FailWithCode(ManagementSession& session, Json&&) {
    try {
        VYR_THROW_SYSTEM(MakeErrorCode(0xF0000008), "filter broke");
    } catch (...) {
        session.Callbacks<Json>().second(std::current_exception());
    }
}

// Arms the handler deadline as a real method would, then returns without an answer. The only thing
// left that can answer the client is the deadline. The lock is needed because this runs on a pool
// thread while the test reads the probe on its own.
void Hang(ManagementSession& session, Json&&) {
    auto context = session.WatchHandler(nullptr, "Test.Hang");
    std::lock_guard lock(TheProbe().mutex);
    TheProbe().hangContext = context;
    TheProbe().hung.push_back(session.Callbacks<Json>().second);
}

// Answers with a result and then with an error. The first answer claims the session, so the error
// must be dropped without a trace on the connection.
void Twice(ManagementSession& session, Json&&) {
    auto [onResult, onError] = session.Callbacks<Json>();
    onResult(Json{{"first", true}});
    onError(std::make_exception_ptr(std::runtime_error("second answer")));
}

// The flag of each entry says whether the request log hides the whole body. "Test.Secret" is
// "Test.Echo" with that flag set, so the two differ only in what is logged.
std::shared_ptr<const ManagementMethodTable> TestMethods() {
    auto table = std::make_shared<ManagementMethodTable>();
    table->emplace("Test.Echo", MethodWrapper{false, &Echo});
    table->emplace("Test.Secret", MethodWrapper{true, &Echo});
    table->emplace("Test.Big", MethodWrapper{false, &Big});
    table->emplace("Test.Fail", MethodWrapper{false, &FailWithCode});
    table->emplace("Test.Hang", MethodWrapper{false, &Hang});
    table->emplace("Test.Twice", MethodWrapper{false, &Twice});
    return table;
}

// A signing identity made at test time.
std::shared_ptr<ITls> TestSigner(const testing::PkiCert& cert) {
    // The certificate is parsed first because the key needs its signature algorithm. The encoded
    // SHA-1 fingerprint handed to the signature is the same text the signing test expects in
    // "Cert-Thumbprint".
    auto certificate = std::make_shared<Certificate>(cert.Pem());
    auto key = std::make_shared<SslPrivateKey>(cert.key.Pem(), certificate->SignatureAlgorithm());
    auto signature = std::make_shared<SslSignature>(
        key, nullptr, SslSignature::Encode(certificate->Fingerprint(Certificate::Sha1)));
    return std::make_shared<TlsComponents>(nullptr, signature, nullptr, certificate, key);
}

// Sessions over plain TCP on the loopback, with hand-fired deadlines.
class ManagementSessionTest : public testing::ServiceFixture {
protected:
    ManagementSessionTest() {
        // Set before StartAccept: from that call on, a pool thread may copy the settings, and a
        // session without timers could not arm its read deadline.
        settings.timers = timers;
        server->Acceptors()[0]->StartAccept(
            sockets.get(), [this](std::unique_ptr<IAsyncSocket> socket) {
                // A session gets a snapshot of the settings. A signer changed later applies to the
                // connections accepted after the change, not to the ones already running.
                ManagementSessionSettings current;
                {
                    std::lock_guard lock(settingsMutex);
                    current = settings;
                }
                // Held by a shared_ptr because the session hands out strong and weak references to
                // itself. After this handler returns, the pending read keeps it alive. Its ticket
                // lets a test see through the latch when the session is gone.
                auto session = std::make_shared<ManagementSession>(
                    *service, std::shared_ptr<IAsyncSocket>(std::move(socket)), TestMethods(),
                    current, std::make_unique<SessionTicket>(latch));
                session->Start();
            });
    }
    void TearDown() override {
        server.reset();  // ends the accept loop, so the threads can stop
        pool.Stop();
    }

    // The accept loop runs on the pool; a test that changes the signer between requests does it
    // under the lock the loop copies the settings under.
    void SetSigner(std::shared_ptr<ITls> signer) {
        std::lock_guard lock(settingsMutex);
        settings.signer = std::move(signer);
    }

    std::uint16_t Port() const { return server->Acceptors()[0]->Port(); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/"; }

    // Waits until `count` timer waits have started.
    void AwaitWaits(std::size_t count) {
        // Polls for at least two seconds, since the session arms its timers on a pool thread.
        // Waits are counted over the whole fixture: for a single connection the first is the read
        // deadline and the second the handler deadline.
        for (int i = 0; i < 2000 && timers->Waits().size() < count; ++i) {
            std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(timers->Waits().size(), count);
    }

    std::shared_ptr<HandFiredTimers> timers = std::make_shared<HandFiredTimers>();
    std::shared_ptr<CountDownLatch> latch = std::make_shared<CountDownLatch>();
    std::mutex settingsMutex;
    ManagementSessionSettings settings;
    std::shared_ptr<TcpSockets> sockets =
        std::make_shared<TcpSockets>(AsyncSocketConfig::WithDefaults(*service, nullptr, nullptr));
    // Port 0 lets the system choose a free port, which Port() then reads back, so test runs side
    // by side do not collide.
    std::unique_ptr<TcpServer> server = std::make_unique<TcpServer>(
        *service, "Management server", std::vector<TcpEndpoint>{{"127.0.0.1", 0}});
};

TEST_F(ManagementSessionTest, AnswersEachRequestWithOneReply) {
    struct Case {
        std::string body;
        std::string status;
        std::string reply;
        bool serverField;
    };
    // The unknown key "extra" is ignored. The three bodies without a usable method name show the
    // JSON library's own type errors: 305 for indexing an array by name, 302 for a number or a
    // missing value where a string is expected. For "Test.Fail" the code is 0xF0000008 in decimal,
    // 4026531848, and the text is the thrown message followed by the category's text for that
    // code.
    const Case cases[] = {
        {R"({"method":"Test.Echo","args":{"x":[1,"y"]},"extra":0})", "HTTP/1.1 200 OK",
         R"({"result":{"x":[1,"y"]}})", true},
        {R"({"method":"Nope","args":{}})", "HTTP/1.1 206 Partial Content",
         R"({"error":{"category":"","code":0,"msg":["Unknown method Nope"]}})", true},
        {"[1]", "HTTP/1.1 206 Partial Content",
         R"({"error":{"category":"","code":0,"msg":["[json.exception.type_error.305] cannot use operator[] with a string argument with array"]}})",
         true},
        {R"({"method":5})", "HTTP/1.1 206 Partial Content",
         R"({"error":{"category":"","code":0,"msg":["[json.exception.type_error.302] type must be string, but is number"]}})",
         true},
        {R"({"args":{}})", "HTTP/1.1 206 Partial Content",
         R"({"error":{"category":"","code":0,"msg":["[json.exception.type_error.302] type must be string, but is null"]}})",
         true},
        {R"({"method":"Test.Fail"})", "HTTP/1.1 206 Partial Content",
         R"({"error":{"category":"zqk","code":4026531848,"msg":["filter broke: I/O filter failed"]}})", true},
        {R"({"method":"Test.Twice"})", "HTTP/1.1 200 OK", R"({"result":{"first":true}})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = Curl(Url(), c.body);
        EXPECT_EQ(reply.curlStatus, 0);
        EXPECT_EQ(reply.statusLine, c.status);
        EXPECT_EQ(reply.body, c.reply);
        // True in every row here, even for "[1]": that body is valid JSON, and the server name is
        // set as soon as the parse succeeds. The reply without the field has its own test below.
        EXPECT_EQ(reply.Has("Server"), c.serverField);
        EXPECT_EQ(reply.Field("Connection"), "close");
    }
    EXPECT_EQ(testing::LogLines(kLogError, "Dispatch management request 'Nope':").size(), 1u);
    EXPECT_EQ(testing::LogLines(kLogError, "Dispatch management request '<none>':").size(), 3u);
}

TEST_F(ManagementSessionTest, BodiesNestedDeeperThanTheLimitAreRefusedBeforeTheyAreBuilt) {
    // Builds a request exactly `levels` deep. With 64 the envelope is one level and 63 arrays
    // follow, the outermost of them being "args" itself.
    const auto nested = [](int levels) {
        // The envelope and "args" are two of the levels.
        return R"({"method":"Test.Echo","args":)" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    const HttpReply deepest = Curl(Url(), nested(kManagementMaxRequestDepth));
    EXPECT_EQ(deepest.statusLine, "HTTP/1.1 200 OK");
    // Only the start is compared: the result holds the same 63 nested arrays, without the
    // envelope's level.
    EXPECT_TRUE(deepest.body.starts_with(R"({"result":[[)")) << deepest.body;

    const HttpReply tooDeep = Curl(Url(), nested(kManagementMaxRequestDepth + 1));
    EXPECT_EQ(tooDeep.statusLine, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(tooDeep.body,
              R"({"error":{"category":"","code":0,"msg":["Management request nests deeper than 64 levels"]}})");

    // The largest body the session takes: refused at once, not parsed into gigabytes.
    const std::string brackets(kManagementMaxBodySize / 2, '[');
    const HttpReply huge = Curl(Url(), brackets + std::string(kManagementMaxBodySize / 2, ']'));
    EXPECT_EQ(huge.statusLine, "HTTP/1.1 206 Partial Content");
    EXPECT_NE(huge.body.find("nests deeper than 64 levels"), std::string::npos) << huge.body;
}

// One byte above the body limit: refused at the header, before the body is read; the log says why
// and no method runs.
TEST_F(ManagementSessionTest, ABodyAboveTheLimitIsRefusedWithoutAReply) {
    testing::ClearLog();
    const std::string prefix = R"({"method":"Test.Echo","args":")";
    // The 2 stands for the closing quote and brace. The prefix has 30 bytes, so 4194305 - 30 - 2 =
    // 4194273 letters bring the body to one byte above the limit.
    const std::string body =
        prefix + std::string(kManagementMaxBodySize + 1 - prefix.size() - 2, 'a') + "\"}";
    ASSERT_EQ(body.size(), kManagementMaxBodySize + 1);
    const HttpReply reply = Curl(Url(), body);
    // The connection ends without a single reply byte, which curl reports as a failure of its own,
    // so there is no status line either.
    EXPECT_NE(reply.curlStatus, 0);
    EXPECT_EQ(reply.statusLine, "");
    const auto lines = testing::LogLines(kLogError, "exceeds maximum");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Body size (4194305) exceeds maximum (4194304)"), std::string::npos) << lines[0];
    // The request line is logged in Dispatch, so its absence shows that the body got no further
    // than the framing.
    EXPECT_TRUE(testing::LogLines(kLogVerbose, "Request: ").empty());
}

// A body that breaks off inside a string: the parser's text quotes what it read, which may be a
// key; the reply and the log show it hidden.
TEST_F(ManagementSessionTest, AParseErrorInsideAStringDoesNotQuoteIt) {
    testing::ClearLog();
    const std::string secret = "RUbPLlKWKtiRZJGSRJdINS8nLL1jOh5NZRV2E9zIBSAUMhYzz9Nv";
    const HttpReply reply =
        Curl(Url(), R"({"method":"Test.Echo","args":{"thisNodeCertificateWithKey":")" + secret + "\x01\"}}");
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 206 Partial Content");
    // The first 12 characters are enough to search for: a reply that quoted even the beginning of
    // the value would fail.
    EXPECT_EQ(reply.body.find(secret.substr(0, 12)), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(R"(last read: '\"<hidden>')"), std::string::npos) << reply.body;
    const auto lines = testing::LogLines(kLogError, "Dispatch management request '<none>'");
    ASSERT_FALSE(lines.empty());
    // An empty pattern selects every error line, so the check covers whatever else logged the same
    // exception, not just the dispatch line.
    for (const auto& line : testing::LogLines(kLogError, "")) {
        EXPECT_EQ(line.find(secret.substr(0, 12)), std::string::npos) << line;
    }
}

// The session sets the server name only after the body has parsed, so this error reply goes out
// without it. The excerpt of such text is no string and stays readable in the message.
TEST_F(ManagementSessionTest, TextThatIsNotJsonGetsTheParserTextWithoutServerField) {
    const HttpReply reply = Curl(Url(), "not json");
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 206 Partial Content");
    EXPECT_FALSE(reply.Has("Server"));
    const Json body = Json::parse(reply.body);
    EXPECT_EQ(body["error"]["category"], "");
    ASSERT_EQ(body["error"]["msg"].size(), 1u);
    EXPECT_NE(body["error"]["msg"][0].get<std::string>().find("[json.exception.parse_error.101]"),
              std::string::npos);
}

TEST_F(ManagementSessionTest, FieldsComeInTheirOrderAndTheBodyIsSignedWhenASignerIsGiven) {
    const auto cert = testing::MakeCert({.commonName = "signer"}, testing::PkiKey::P256());
    SetSigner(TestSigner(cert));
    const HttpReply signedReply = Curl(Url(), R"({"method":"Test.Echo","args":1})");
    // The names are compared as an ordered list, so a reply with the right fields in another order
    // fails. The two signing fields sit between "Connection" and "Content-Length".
    EXPECT_EQ(signedReply.FieldNames(),
              (std::vector<std::string>{"Server", "Content-Type", "Connection", "Cert-Thumbprint",
                                        "Digest", "Content-Length"}));
    EXPECT_EQ(signedReply.Field("Server"), "Kelvo VYR Agent Service/13.0.1105 (Windows)");
    EXPECT_EQ(signedReply.Field("Content-Type"), "application/json");
    EXPECT_EQ(signedReply.Field("Cert-Thumbprint"),
              SslSignature::Encode(Certificate(cert.Pem()).Fingerprint(Certificate::Sha1)));
    // Checks the digest as a client would, with nothing but the certificate and the body bytes
    // received. The verifier is given no private key.
    EXPECT_TRUE(SslSignature(std::vector<std::shared_ptr<Certificate>>{
                                 std::make_shared<Certificate>(cert.Pem())})
                    .VerifyText(reinterpret_cast<const std::uint8_t*>(signedReply.body.data()),
                                signedReply.body.size(), signedReply.Field("Digest"))
                    .has_value());

    // Without a signer the reply must lose both signing fields and keep the order of the rest. The
    // change reaches the next request because that one opens a new connection and so a new
    // session.
    SetSigner(nullptr);
    const HttpReply plain = Curl(Url(), R"({"method":"Test.Echo","args":1})");
    EXPECT_EQ(plain.FieldNames(), (std::vector<std::string>{"Server", "Content-Type", "Connection",
                                                            "Content-Length"}));
}

TEST_F(ManagementSessionTest, LargeRepliesAreCompressedOnlyWhenTheClientAcceptsGzip) {
    // The plain body is 19 bytes of envelope, 5000 letters and 3 closing characters, 5022 in all.
    const std::string expected = Json{{"result", {{"text", std::string(5000, 'b')}}}}.dump();
    // The option makes curl send "Accept-Encoding" and unpack the reply. So "Content-Length" tells
    // the compressed size while the body can be compared with the plain text.
    const HttpReply compressed = Curl(Url(), R"({"method":"Test.Big"})", "--compressed");
    EXPECT_EQ(compressed.Field("Content-Encoding"), "gzip");
    EXPECT_LT(std::stoul(compressed.Field("Content-Length")), expected.size());
    EXPECT_EQ(compressed.body, expected);
    const HttpReply plain = Curl(Url(), R"({"method":"Test.Big"})");
    EXPECT_FALSE(plain.Has("Content-Encoding"));
    EXPECT_EQ(plain.body, expected);
}

TEST_F(ManagementSessionTest, OneRequestPerConnection) {
    PlainSocket client = PlainSocket::Connect(Port());
    const std::string body = R"({"method":"Test.Echo","args":7})";
    // The client asks for keep-alive on purpose: the session must close after one reply all the
    // same. The request is written by hand because two of them have to arrive back to back on one
    // connection.
    std::string request = "POST / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    request += request;  // a second request right behind the first is never read
    client.SendAll(request.data(), request.size());
    std::string received;
    // Reads byte by byte until the server closes; an empty result marks the end. If the session
    // left the connection open, the loop would wait for more.
    for (;;) {
        const auto bytes = client.ReceiveExactly(1);
        if (bytes.empty()) {
            break;
        }
        received.push_back(static_cast<char>(bytes[0]));
    }
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
    // The search starts at index 1 to step over the status line already checked at index 0, so any
    // hit would be a second reply.
    EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << received;
    EXPECT_TRUE(received.ends_with(R"({"result":7})")) << received;
}

TEST_F(ManagementSessionTest, AMethodThatAnswersTwiceSendsOnlyItsFirstAnswer) {
    testing::ClearLog();
    // Uses a raw socket instead of curl: curl would show the first reply and might not reveal
    // further bytes behind it.
    PlainSocket client = PlainSocket::Connect(Port());
    const std::string body = R"({"method":"Test.Twice"})";
    const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    client.SendAll(request.data(), request.size());
    std::string received;
    for (;;) {
        const auto bytes = client.ReceiveExactly(1);
        if (bytes.empty()) {
            break;
        }
        received.push_back(static_cast<char>(bytes[0]));
    }
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
    EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << received;
    EXPECT_TRUE(received.ends_with(R"({"result":{"first":true}})")) << received;
    // The second answer is not even built.
    EXPECT_EQ(testing::LogLines(kLogVerbose, "] Sending response").size(), 1u);
    EXPECT_TRUE(testing::LogLines(kLogVerbose, "Sending error response").empty());
}

TEST_F(ManagementSessionTest, ConnectionThatNeverSpeaksIsClosedAtTheReadDeadline) {
    PlainSocket client = PlainSocket::Connect(Port());
    AwaitWaits(1);
    EXPECT_EQ(timers->Waits()[0], settings.readDeadlineMs);
    // The session exists and holds its ticket. That is certain here because the ticket is taken
    // before Start arms the timer.
    EXPECT_EQ(latch->Count(), 1u);
    // Runs the deadline's callback, which closes the socket. The pending read then ends with an
    // error and lets go of the session, whose destruction brings the latch to zero. That happens
    // on a pool thread, hence the polling below.
    ASSERT_TRUE(timers->Fire(0));
    EXPECT_TRUE(client.SeesEnd());
    for (int i = 0; i < 2000 && latch->Count() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(latch->Count(), 0u);
    EXPECT_EQ(testing::LogLines(kLogWarning, "No complete request within 30000 ms").size(), 1u);
}

TEST_F(ManagementSessionTest, RequestThatArrivedIsNotCutByTheReadDeadline) {
    const HttpReply reply = Curl(Url(), R"({"method":"Test.Echo","args":1})");
    EXPECT_EQ(reply.body, R"({"result":1})");
    EXPECT_FALSE(timers->Fire(0));  // cancelled when the request arrived
}

TEST_F(ManagementSessionTest, MethodThatDoesNotAnswerIsInterruptedAtTheHandlerDeadline) {
    HttpReply reply;
    // Curl blocks until the reply comes, and the reply comes only once the test fires the
    // deadline, so the request needs a thread of its own.
    std::thread client([&] { reply = Curl(Url(), R"({"method":"Test.Hang"})"); });
    AwaitWaits(2);
    EXPECT_EQ(timers->Waits()[1], settings.handlerDeadlineMs);
    // Wait 0 is the read deadline, cancelled when the request arrived; wait 1 is the one that
    // WatchHandler armed.
    ASSERT_TRUE(timers->Fire(1));
    // Joined before `reply` is read, as the other thread writes it.
    client.join();
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(reply.body, R"({"error":{"category":"zqk","code":4026531847,"msg":["Test.Hang: Timeout exceeded"]}})");
    std::lock_guard lock(TheProbe().mutex);
    ASSERT_TRUE(TheProbe().hangContext);
    EXPECT_TRUE(TheProbe().hangContext->IsInterrupted());
    // The late answer of the interrupted method goes nowhere.
    TheProbe().hung.back()(std::make_exception_ptr(std::runtime_error("late")));
    // The probe outlives this test, so the kept callback is dropped here.
    TheProbe().hung.clear();
}

TEST_F(ManagementSessionTest, RequestLogShowsSecretsHiddenAndNothingBelowVerbose) {
    // This value sits under a key that is not secret. It is masked for its content, and the
    // expected log line keeps its first eight characters.
    const std::string pemBase64 = "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0t";
    const std::string body = R"({"method":"Test.Echo","args":{"thisNodeCertificateWithKey":"3082abcd","other":")" +
                             pemBase64 + R"("}})";
    Curl(Url(), body);
    const auto lines = testing::LogLines(kLogVerbose, "Request: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("thisNodeCertificateWithKey":"<hidden>")"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(R"("other":"LS0tLS1C<hidden>")"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("3082abcd"), std::string::npos);

    Curl(Url(), R"({"method":"Test.Secret","args":{"a":1}})");
    // For a hidden method not even a masked body is logged, only its name.
    EXPECT_EQ(testing::LogLines(kLogVerbose, "Request: <hidden Test.Secret>").size(), 1u);

    testing::ClearLog();
    // The level belongs to the global logger, so it is put back before the check; otherwise later
    // tests would miss the verbose lines they look for.
    GetGlobalLoggerFrontend()->GetConfig()->level.store(kLogInfo);
    Curl(Url(), body);
    GetGlobalLoggerFrontend()->GetConfig()->level.store(kLogTrivia);
    EXPECT_TRUE(testing::LogLines(kLogVerbose, "Request").empty());
}

TEST(ManagementRequestMasking, SecretsAreHiddenByKeyWhateverTheirEncoding) {
    struct Case {
        std::string body;
        std::string masked;
    };
    // A secret key hides its value of any kind, null and whole objects included; the "]" inside a
    // string must not end the skipped value early. A key spelled with an escape still matches and
    // keeps its spelling. "nextNodeCertificate" as a value is no key and hides nothing. An
    // unterminated secret is hidden to the end of the text, and text that is not JSON passes
    // through unchanged.
    const Case cases[] = {
        {R"({"nextNodeCertificate":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"})",
         R"({"nextNodeCertificate":"<hidden>"})"},
        {R"({"a":{"thisNodeCertificateWithKey" : "00ff3082", "b":2}})",
         R"({"a":{"thisNodeCertificateWithKey" : "<hidden>", "b":2}})"},
        {R"({"\u0074hisNodeCertificateWithKey":"c2VjcmV0"})",
         R"({"\u0074hisNodeCertificateWithKey":"<hidden>"})"},
        {R"({"nextNodeCertificate":{"pem":"x","der":[1,2,{"k":"]"}]},"after":1})",
         R"({"nextNodeCertificate":"<hidden>","after":1})"},
        {R"({"nextNodeCertificate":null})", R"({"nextNodeCertificate":"<hidden>"})"},
        {R"({"note":"nextNodeCertificate","x":"RUdJTiBQUklWQVRF+/=", "y":"\"RUdJ"})",
         R"({"note":"nextNodeCertificate","x":"<hidden>", "y":"\"<hidden>"})"},
        {R"({"nextNodeCertificate":"unterminated)", R"({"nextNodeCertificate":"<hidden>")"},
        {"not json at all", "not json at all"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(ManagementSession::MaskSecrets(c.body), c.masked);
    }
}

TEST(ManagementRequestMasking, ParseErrorsHideOnlyExcerptsOfStrings) {
    struct Case {
        std::string text;
        std::string masked;
    };
    // An excerpt is hidden only if it starts with a double quote, so 'no' stays. The excerpt may
    // itself contain a quote, as in c2Vj'x, or even the words "'; expected", as in the third row.
    // The mask therefore runs up to the last "'; expected" and keeps just that ending.
    const Case cases[] = {
        {"[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
         "value - invalid literal; last read: 'no'",
         "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
         "value - invalid literal; last read: 'no'"},
        {"[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing "
         "value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last "
         "read: '\"c2Vj'x'; expected '}'",
         "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing "
         "value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last "
         "read: '\"<hidden>'; expected '}'"},
        {"parse error: last read: '\"abc'; expected 'x'; expected '}'", "parse error: last read: '\"<hidden>'; expected '}'"},
        {"no excerpt here", "no excerpt here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ManagementSession::MaskParseError(c.text), c.masked);
    }
}

TEST(ManagementRequestMasking, HugeDeepBodyIsMaskedWithoutRecursion) {
    // 4194304 brackets on each side: a masker that called itself once per level would exhaust the
    // stack here.
    constexpr std::size_t kDepth = 4 << 20;
    std::string body(kDepth, '[');
    body += R"({"nextNodeCertificate":")" + std::string(24 << 20, 'Q') + "\"}";
    body += std::string(kDepth, ']');
    const std::string masked = ManagementSession::MaskSecrets(body);
    // Only the 25165824 letters shrink, to the marker; the brackets stay. That gives 2 * 4194304 +
    // 34 = 8388642 bytes.
    EXPECT_EQ(masked.size(), 2 * kDepth + std::string(R"({"nextNodeCertificate":"<hidden>"})").size());
    EXPECT_NE(masked.find(R"({"nextNodeCertificate":"<hidden>"})"), std::string::npos);
}

}  // namespace
}  // namespace vyr
