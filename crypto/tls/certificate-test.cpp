/*
 * Checks the certificate, PKCS#12 and private key wrappers against material made with OpenSSL
 * during the run, so digests and encodings are compared with OpenSSL's own results and not with
 * stored samples. Most tests use the shared RSA chain; the one on dates makes its own P-256
 * certificate. Tables of cases feed one loop each, and failures are turned into text by
 * test::FailureText. Error messages are compared literally, so rewording one in the wrappers means
 * changing it here too.
 */
#include "crypto/tls/certificate.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/exception.h"
#include "common/text.h"
#include "common/windows/win-test-support.h"
#include "crypto/test-pki.h"
#include "crypto/tls/p12.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/public-key.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

using testing::Chain;
using testing::MakeCert;
using testing::PkiKey;

// The reference value: it hashes the X509 directly with OpenSSL and bypasses
// Certificate::Fingerprint, which is what the tests compare with it. SHA-256 fills the 32 bytes
// exactly.
std::string Sha256Hex(const testing::PkiCert& cert) {
    unsigned char digest[32];
    unsigned int length = 0;
    X509_digest(cert.x509.get(), EVP_sha256(), digest, &length);
    return ToHexString(digest, length);
}

std::string Hex(const Blob& blob) {
    return ToHexString(blob.data(), blob.size());
}

TEST(CertificateTest, EveryTextFormGivesTheSameCertificate) {
    const auto& leaf = Chain().leaf;
    // The digest covers the whole DER encoding, so equal digests mean the same certificate. In the
    // case with two PEM blocks this shows that the first one is taken.
    const std::string expected = Sha256Hex(leaf);
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"pem", leaf.Pem()},
        {"pem after comments and blank lines", "# issued for tests\n\n  \n" + leaf.Pem()},
        {"pem with a second certificate behind", leaf.Pem() + Chain().root.Pem()},
        {"hex upper", leaf.HexDer()},
        {"hex lower", leaf.HexDer(true)},
    };
    for (const auto& c : cases) {
        Certificate certificate(c.text);
        EXPECT_EQ(Hex(certificate.Fingerprint(Certificate::Sha256)), expected) << c.name;
    }
}

// The rows follow the order of the checks. "ABC" fails on its length before a digit is looked at;
// "30G2" has an even length and fails at offset 2; "00112233" decodes to four bytes that are no
// certificate. That last row expects the PEM message although the input is hexadecimal, because
// both readers report through the same null check in the constructor.
TEST(CertificateTest, BadTextsFailWithTheirMessages) {
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        // 26 characters: read as hexadecimal even though it starts like a PEM block.
        {"short pem-like", "-----BEGIN CERTIFICATE----",
         "[Certificate::Certificate] encoded binary string holds a character that is not a "
         "hexadecimal digit at offset 0"},
        // Letters beyond f and other characters are refused, never decoded into other bytes.
        {"letter beyond f", "30G2", "[Certificate::Certificate] encoded binary string holds a "
                                    "character that is not a hexadecimal digit at offset 2"},
        {"lower-case letter beyond f", "308g", "[Certificate::Certificate] encoded binary string "
                                                "holds a character that is not a hexadecimal "
                                                "digit at offset 3"},
        {"blank inside", "3082 1", "[Certificate::Certificate] encoded binary string holds a "
                                   "character that is not a hexadecimal digit at offset 4"},
        {"non-ascii", "30\xC3\xA9", "[Certificate::Certificate] encoded binary string holds a "
                                   "character that is not a hexadecimal digit at offset 2"},
        {"odd hex", "ABC", "[Certificate::Certificate] encoded binary string length is not even"},
        {"hex of no certificate", "00112233", "[Certificate::Certificate] ::PEM_read_bio_X509"},
        {"pem header only", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         "[Certificate::Certificate] ::PEM_read_bio_X509"},
    };
    for (const auto& c : cases) {
        const std::string text = test::FailureText([&] { Certificate certificate(c.text); });
        // Only the first characters, as many as the expected message has, are compared, so details
        // after it may vary.
        EXPECT_EQ(text.substr(0, std::string(c.message).size()), c.message) << c.name;
    }
}

TEST(CertificateTest, TextFormsCarryThumbprintsDatesAndSubject) {
    // July, the 4th, 09:05 are chosen so that a missing leading zero or a month counted from 0
    // shows in the text. With no issuer given, the certificate is signed by its own P-256 key.
    const auto made = MakeCert(
        {.commonName = "dates.test", .notBefore = "20300101000000Z", .notAfter = "20310704090500Z"},
        PkiKey::P256());
    Certificate certificate(made.Pem());
    const std::string sha1 = Hex(certificate.Fingerprint(Certificate::Sha1));
    // SHA-1 gives 20 bytes, so 40 digits. ASSERT ends the test here, since the texts below are
    // built from this value.
    ASSERT_EQ(sha1.size(), 40u);
    EXPECT_EQ(certificate.ToString(),
              "thumbprint: " + sha1 +
                  ", NotBefore: 2030-01-01T00:00:00.000Z, NotAfter: 2031-07-04T09:05:00.000Z, "
                  "/O=Vyr Test/CN=dates.test");
    // The stream form carries both digests, whereas ToString gives the SHA-1 one alone.
    std::ostringstream stream;
    stream << certificate;
    EXPECT_EQ(stream.str(),
              "thumbprint: [SHA1: " + sha1 + "] - [SHA256: " + Sha256Hex(made) +
                  "], NotBefore: 2030-01-01T00:00:00.000Z, NotAfter: 2031-07-04T09:05:00.000Z, "
                  "/O=Vyr Test/CN=dates.test");
    // The name depends on the key that signed: P-256 here, RSA for the leaf of the chain.
    EXPECT_EQ(certificate.SignatureAlgorithm(), "ecdsa-with-SHA256");
    EXPECT_EQ(Certificate(Chain().leaf.Pem()).SignatureAlgorithm(), "sha256WithRSAEncryption");
    // 2031-07-04 is day 22464 after 1970-01-01: 22464 * 86400 + 32700 seconds for 09:05 =
    // 1940922300. A conversion in local time would miss this value on a machine that is not on
    // UTC.
    EXPECT_EQ(certificate.NotAfterSeconds(), 1940922300);
}

TEST(CertificateTest, PemRoundTripsAndBadAlgoIsRefused) {
    // Going in as hexadecimal DER and out as PEM shows that the output is encoded anew and not
    // kept from the input.
    Certificate certificate(Chain().intermediate.HexDer());
    const Blob pem = certificate.PEM();
    const std::string text(reinterpret_cast<const char*>(pem.data()), pem.size());
    EXPECT_EQ(text, Chain().intermediate.Pem());
    EXPECT_NE(test::FailureText([&] {
                  certificate.Fingerprint(2);
              }).find("[Certificate::Fingerprint] invalid algo"),
              std::string::npos);
}

TEST(P12Test, ReadsCertificateAndKeyOfAPasswordLessContainer) {
    const auto& leaf = Chain().leaf;
    // The intermediate is packed as an extra certificate, so the fingerprint check also shows that
    // the leaf is the one picked as the container's own.
    const auto bytes = leaf.P12(true, {Chain().intermediate});
    Blob blob(MallocAllocator::Instance(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), blob.data());
    P12 p12(blob);
    EXPECT_EQ(Hex(p12.certificate->Fingerprint(Certificate::Sha256)), Sha256Hex(leaf));
    const std::string body = "body to sign";
    const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
    // Signing with the container's key and verifying with its certificate's public key proves that
    // the two belong together.
    const Blob signature = p12.key->Sign(data, body.size());
    EXPECT_TRUE(p12.certificate->PublicKey()->Verify(data, body.size(), signature));
}

TEST(P12Test, ContainerFailuresNameTheirStep) {
    auto toBlob = [](const std::vector<unsigned char>& bytes) {
        Blob blob(MallocAllocator::Instance(), bytes.size());
        std::copy(bytes.begin(), bytes.end(), blob.data());
        return blob;
    };
    // Built by hand because PkiCert::P12 uses an empty password throughout. The bytes are a
    // well-formed container, so decoding succeeds and the failure comes at the parse step.
    std::vector<unsigned char> withPassword;
    {
        const auto& leaf = Chain().leaf;
        PKCS12* p12 = PKCS12_create("secret", nullptr, leaf.key.key.get(), leaf.x509.get(), nullptr,
                                    NID_aes_256_cbc, NID_aes_256_cbc, 2048, 1, 0);
        const int size = i2d_PKCS12(p12, nullptr);
        withPassword.resize(static_cast<std::size_t>(size));
        unsigned char* cursor = withPassword.data();
        i2d_PKCS12(p12, &cursor);
        PKCS12_free(p12);
    }
    // Each row stops at a different stage: the four garbage bytes at decoding, the password at
    // parsing, and the missing key at the check after a successful parse.
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        const char* message;
    } cases[] = {
        {"no key", Chain().leaf.P12(false), "[PKCS12::PKCS12] Got empty private key"},
        {"password", withPassword, "[PKCS12::PKCS12] ::PKCS12_parse"},
        {"garbage", {1, 2, 3, 4}, "[PKCS12::PKCS12] ::d2i_PKCS12_bio"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::FailureText([&] { P12 p12(toBlob(c.bytes)); }), c.message) << c.name;
    }
}

TEST(PrivateKeyTest, PemWithTheCertificateFirstIsReadAndExportsAgain) {
    const auto& leaf = Chain().leaf;
    // The certificate block stands before the key, so the reader has to skip a PEM block of
    // another type to find it.
    SslPrivateKey key(leaf.Pem() + leaf.key.Pem(), "sha256WithRSAEncryption");
    Blob pem = key.PEM();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pem.data()), pem.size()), leaf.key.Pem());
    // The text was compared beforehand because this wipes it. The count below expects every byte
    // to be zero with the size unchanged.
    CleanseBlob(pem);
    EXPECT_EQ(std::count(pem.data(), pem.data() + pem.size(), 0), static_cast<long>(pem.size()));
    // A PEM text with a certificate and no key block must fail instead of giving an empty key.
    EXPECT_EQ(test::FailureText([] { SslPrivateKey none(Chain().leaf.Pem(), ""); }),
              "[EvpKey::EvpKey] ::PEM_read_PrivateKey");
}

}  // namespace
}  // namespace vyr
