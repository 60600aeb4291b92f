/*
 * Checks CreateResponse and CompressBody byte for byte where the output is fixed, and by verifying
 * or unpacking it where it is not. The unsigned golden test swaps in an empty process container,
 * while the signed tests run on SignerFixture, which registers an RSA identity before each test
 * and puts the old container back afterwards. Since that container is process-wide, a test that
 * replaces it must restore it, or later tests would sign with the wrong identity or with none.
 */
#include "transport/http/protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/exception.h"
#include "common/ioc-container.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/ssl-signature.h"
#include "crypto/tls/tls-components.h"
#include "platform/temp-dir-test-util.h"

namespace vyr::http {
namespace {

std::string Text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A JSON-like body of `size` bytes that compresses well but not trivially.
std::string Body(std::size_t size) {
    std::string body;
    // The first elements are {"key0":0}, {"key1":7919} and {"key2":5831}, the last because 15838 %
    // 10007 is 5831.
    for (std::size_t i = 0; body.size() < size; ++i) {
        body += "{\"key" + std::to_string(i % 97) + "\":" + std::to_string(i * 7919 % 10007) + "},";
    }
    // The loop can overshoot, so the last element is cut. Callers get the exact size, which the
    // 999 and 1000 byte cases depend on, but the text need not be valid JSON.
    body.resize(size);
    return body;
}

// Installs a process-wide container holding an identity for the test's lifetime.
class SignerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        mSaved = GetGlobalIocContainer();
        mCert = testing::MakeCert(testing::PkiSpec{"agent"}, testing::PkiKey::Rsa());
        auto key = std::make_shared<SslPrivateKey>(mCert.key.Pem(), "sha256WithRSAEncryption");
        mSignature = std::make_shared<SslSignature>(key, nullptr, "VGh1bWJwcmludA==");
        auto container = std::make_shared<IocContainer>();
        container->RegisterInstance<ITls>(
            std::make_shared<TlsComponents>(nullptr, mSignature, nullptr, nullptr, key));
        // From here until TearDown, a CreateResponse call without a signer in its options finds
        // this identity through IocResolve.
        GetGlobalIocContainer() = container;
    }
    void TearDown() override { GetGlobalIocContainer() = mSaved; }

    // Signs again with the fixture's key. The golden test can compare the texts because an RSA
    // signature with this algorithm is deterministic: the same body gives the same digest.
    std::string DigestOf(const std::string& body) {
        return mSignature->Sign(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())
            .first;
    }

    std::shared_ptr<IocContainer> mSaved;
    testing::PkiCert mCert;
    std::shared_ptr<SslSignature> mSignature;
};

// Splits a response into its header block (with the empty line) and body.
std::pair<std::string, std::string> Split(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos) << response;
    // Adding 4 keeps the empty line with the head, so the two parts joined give the whole response
    // again.
    return {response.substr(0, end + 4), response.substr(end + 4)};
}

TEST(HttpResponseTest, WithoutIdentityGoldenBytes) {
    struct Case {
        StatusCode status;
        std::string_view server;
        std::string expected;
    };
    // Seven bytes long, which is the Content-Length written into each expected text.
    const std::string body = R"({"a":1})";
    const Case cases[] = {
        {StatusCode::Success, "",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
         "close\r\nContent-Length: 7\r\n\r\n" +
             body},
        {StatusCode::PartialContent, "Agent/2",
         "HTTP/1.1 206 Partial Content\r\nServer: Agent/2\r\nContent-Type: "
         "application/json\r\nConnection: "
         "close\r\nContent-Length: 7\r\n\r\n" +
             body},
        {StatusCode::Forbidden, "",
         "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nConnection: "
         "close\r\nContent-Length: "
         "7\r\n\r\n" +
             body},
    };
    auto saved = GetGlobalIocContainer();
    GetGlobalIocContainer() = std::make_shared<IocContainer>();  // no identity registered
    for (const auto& c : cases) {
        // Gzip is accepted here, yet the 7-byte body is below the 1000-byte minimum and goes out
        // plain.
        EXPECT_EQ(Text(CreateResponse(c.status, body, {1, c.server})), c.expected);
    }
    GetGlobalIocContainer() = saved;
}

TEST(HttpResponseTest, UnknownStatusThrowsBeforeAnyByte) {
    try {
        // The enum ends at 2, so 3 is the first value outside it; the fixed underlying type makes
        // the cast well defined.
        CreateResponse(static_cast<StatusCode>(3), "{}", {});
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Unsupported HTTP status code: 3");
    }
}

TEST_F(SignerFixture, SignedGoldenBytesInFieldOrder) {
    const std::string body = R"({"state":"ok"})";
    const std::string digest = DigestOf(body);
    // Otherwise an empty signature would match an empty Digest field below and the test would
    // pass.
    ASSERT_FALSE(digest.empty());
    for (const std::string_view server : {std::string_view(""), std::string_view("Agent")}) {
        const std::string serverLine =
            server.empty() ? "" : "Server: " + std::string(server) + "\r\n";
        EXPECT_EQ(Text(CreateResponse(StatusCode::Success, body, {0, server})),
                  "HTTP/1.1 200 OK\r\n" + serverLine +
                      "Content-Type: application/json\r\nConnection: close\r\n"
                      "Cert-Thumbprint: VGh1bWJwcmludA==\r\nDigest: " +
                      digest + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body);
    }
}

TEST_F(SignerFixture, AGivenSignerWinsOverTheRegisteredOne) {
    const auto cert = testing::MakeCert(testing::PkiSpec{"own"}, testing::PkiKey::P256());
    auto key = std::make_shared<SslPrivateKey>(cert.key.Pem(), Certificate(cert.Pem()).SignatureAlgorithm());
    auto own = std::make_shared<SslSignature>(key, nullptr, "T3du");
    const TlsComponents signer(nullptr, own, nullptr, nullptr, key);
    const std::string body = R"({"result":{}})";
    ResponseOptions options{0, "Agent"};
    // The container still holds the fixture's RSA identity, so the thumbprint and the signature
    // show which of the two signers was used.
    options.signer = &signer;
    const std::string response = Text(CreateResponse(StatusCode::Success, body, options));
    EXPECT_NE(response.find("Cert-Thumbprint: T3du\r\n"), std::string::npos) << response;
    // "Digest: " is 8 characters long; the value runs from there to the end of its line.
    const auto digestAt = response.find("Digest: ") + 8;
    const std::string digest = response.substr(digestAt, response.find("\r\n", digestAt) - digestAt);
    // ECDSA signatures normally differ from run to run, so the digest is verified with the given
    // signer's certificate instead of being compared with a fixed text.
    EXPECT_TRUE(SslSignature(std::vector<std::shared_ptr<Certificate>>{
                                 std::make_shared<Certificate>(cert.Pem())})
                    .VerifyText(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                                digest)
                    .has_value());
}

// 999 bytes stay plain even when gzip is accepted, 1000 are compressed; the compressed body is
// unpacked by the gzip tool and its Digest checked by openssl against the unpacked bytes.
TEST_F(SignerFixture, CompressionThresholdAndDigestCheckedByTools) {
    struct Case {
        std::size_t size;
        std::uint32_t acceptsGzip;
        bool compressed;
    };
    // The last row shows that size alone is not enough: 100000 bytes stay plain when gzip is not
    // accepted.
    const Case cases[] = {{999, 1, false}, {1000, 1, true}, {100000, 1, true}, {100000, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string body = Body(c.size);
        const auto [head, sent] =
            Split(Text(CreateResponse(StatusCode::Success, body, {c.acceptsGzip, ""})));
        EXPECT_NE(head.find("Content-Length: " + std::to_string(sent.size()) + "\r\n"),
                  std::string::npos)
            << head;
        // True only if Content-Encoding directly follows Content-Length and closes the head, so
        // this checks the field order too.
        const bool gzipped = head.find("Content-Length: " + std::to_string(sent.size()) +
                                       "\r\nContent-Encoding: gzip\r\n\r\n") != std::string::npos;
        EXPECT_EQ(gzipped, c.compressed) << head;
        std::string plain = sent;
        if (c.compressed) {
            EXPECT_LT(sent.size(), body.size());
            platform::TempDir dir;
            testing::WriteFile(dir.Path() / "body.gz", sent.data(), sent.size());
            const std::string command = "gzip -d -c '" + (dir.Path() / "body.gz").string() +
                                        "' > '" + (dir.Path() / "body").string() + "'";
            // A nonzero status means that the tool could not run or refused the data, which leaves
            // nothing to compare.
            ASSERT_EQ(std::system(command.c_str()), 0);
            std::ifstream in(dir.Path() / "body", std::ios::binary);
            plain.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_EQ(plain, body);
        const auto digestAt = head.find("Digest: ");
        ASSERT_NE(digestAt, std::string::npos);
        const std::string digest =
            head.substr(digestAt + 8, head.find("\r\n", digestAt) - digestAt - 8);
        // The field carries the signature as text, while the openssl check takes raw bytes.
        const Blob raw = SslSignature::Decode(digest);
        EXPECT_TRUE(testing::OpensslVerifies(mCert, plain, raw.data(), raw.size()));
    }
}

TEST(HttpResponseTest, ParallelCompressionsGiveEqualBytes) {
    const std::string body = Body(200000);
    const auto reference = CompressBody(body, {1, ""});
    ASSERT_TRUE(reference.has_value());
    // One slot per thread, allocated up front: the threads write to different elements and the
    // vector does not grow meanwhile, so no lock is needed.
    std::vector<std::optional<std::vector<std::uint8_t>>> results(8);
    {
        // The inner scope destroys the jthreads, and so joins them, before the results are read.
        std::vector<std::jthread> threads;
        for (auto& result : results) {
            threads.emplace_back([&] {
                // Eight threads with five rounds each make 40 compressions; a slot keeps the
                // result of its last round.
                for (int i = 0; i < 5; ++i) {
                    result = CompressBody(body, {1, ""});
                }
            });
        }
    }
    for (const auto& result : results) {
        EXPECT_EQ(result, reference);
    }
}

}  // namespace
}  // namespace vyr::http
