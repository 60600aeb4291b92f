/*
 * Exercises signing, verification and the base64 and hexadecimal text forms against certificates
 * generated for the tests. Signatures are checked by the openssl tool as well as by the project's
 * own code, so a mistake shared by Sign and Verify would still show. The failure cases compare
 * exact message texts, and one test counts captured log lines to see how many certificates were
 * tried.
 */
#include "crypto/tls/ssl-signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "common/windows/win-test-support.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/public-key.h"
#include "platform/temp-dir-test-util.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

using testing::Chain;

Blob BlobOf(std::initializer_list<std::uint8_t> bytes) {
    Blob blob(MallocAllocator::Instance(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), blob.data());
    return blob;
}

TEST(SslSignatureTest, SignaturesVerifyWithTheOpensslTool) {
    // An elliptic-curve key next to the chain's leaf key covers signatures of another form, whose
    // length can vary.
    const testing::PkiCert ec =
        testing::MakeCert({.commonName = "ec.test"}, testing::PkiKey::P256());
    for (const auto* cert : {&Chain().leaf, &ec}) {
        Certificate certificate(cert->Pem());
        auto key =
            std::make_shared<SslPrivateKey>(cert->key.Pem(), certificate.SignatureAlgorithm());
        // The given "OWN" must come back unchanged beside the signature, which shows that it is
        // not computed from the certificate.
        SslSignature signature(key, nullptr, "OWN");
        const std::string body = "{\"result\":{}}";
        const auto [text, thumbprint] =
            signature.Sign(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        EXPECT_EQ(thumbprint, "OWN");
        const Blob raw = SslSignature::Decode(text);
        EXPECT_TRUE(testing::OpensslVerifies(*cert, body, raw.data(), raw.size()))
            << certificate.SignatureAlgorithm();
        // One added space must make the tool refuse, which proves that the acceptance above
        // depends on the body.
        EXPECT_FALSE(testing::OpensslVerifies(*cert, body + " ", raw.data(), raw.size()));
    }
}

TEST(SslSignatureTest, VerifyFindsTheSigningCertificateOrNone) {
    const auto& first = Chain().root;
    const auto& second = Chain().leaf;
    auto secondCertificate = std::make_shared<Certificate>(second.Pem());
    // The signer is second in the list, so the search has to go on after the first certificate
    // fails to match.
    SslSignature trusted({std::make_shared<Certificate>(first.Pem()), secondCertificate});
    SslPrivateKey key(second.key.Pem(), "sha256WithRSAEncryption");
    const std::string body = "body";
    const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
    Blob signature = key.Sign(data, body.size());

    EXPECT_EQ(trusted.VerifyBlob(data, body.size(), signature), secondCertificate->Thumbprint());
    EXPECT_EQ(trusted.VerifyText(data, body.size(), SslSignature::Encode(signature)),
              secondCertificate->Thumbprint());

    ::vyr::testing::ClearLog();
    // Flips a single bit, keeping the length, so the signature fails by content and not by size.
    signature.data()[10] ^= 0x40;
    EXPECT_EQ(trusted.VerifyBlob(data, body.size(), signature), std::nullopt);
    // Two lines for two certificates: a mismatch does not end the search early.
    EXPECT_EQ(::vyr::testing::LogLines(4, "[SslPublicKey::Verify] signature is not valid").size(),
              2u);
    // An object built from certificates alone can verify but has no key to sign with.
    EXPECT_EQ(test::FailureText(
                  [&] { SslSignature(std::vector<std::shared_ptr<Certificate>>{}).Sign(data, 1); }),
              "[Signature::Sign] No private key");
}

TEST(SslSignatureTest, Base64FormsAndTheirFailures) {
    const struct {
        Blob blob;
        const char* text;
    } cases[] = {
        {BlobOf({'h', 'e', 'l', 'l', 'o'}), "aGVsbG8="},
        {BlobOf({0xFF}), "/w=="},
        {BlobOf({0xFB, 0xEF, 0xBE}), "++++"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SslSignature::Encode(c.blob), c.text);
        const Blob decoded = SslSignature::Decode(c.text);
        EXPECT_TRUE(std::equal(decoded.data(), decoded.data() + decoded.size(), c.blob.data(),
                               c.blob.data() + c.blob.size()))
            << c.text;
    }
    // Longer than one line of 64 characters: still one line.
    Blob large(MallocAllocator::Instance(), 300);
    // 300 bytes are 100 groups of three and so 400 characters without padding, enough for several
    // lines if the encoder broke them.
    std::fill_n(large.data(), 300, std::uint8_t{7});
    EXPECT_EQ(SslSignature::Encode(large).find('\n'), std::string::npos);
    EXPECT_EQ(SslSignature::Decode(SslSignature::Encode(large)).size(), 300u);
    // Empty input is an error in both directions, not an empty result.
    EXPECT_EQ(test::FailureText([] { SslSignature::Encode(Blob()); }),
              "[Signature::Encode] ::BIO_write");
    EXPECT_EQ(test::FailureText([] { SslSignature::Decode(""); }),
              "[Signature::Decode] ::BIO_read");
}

TEST(SslSignatureTest, JoinBlobsHexInSetOrder) {
    BlobSet blobs{BlobOf({0xFF}), BlobOf({0x01, 0xAB})};
    // FF was inserted first, so this order comes from the set, which compares bytes: 01 is below
    // FF.
    EXPECT_EQ(JoinBlobsHex(blobs), "01AB, FF");
    EXPECT_EQ(JoinBlobsHex({}), "");
    // A proper prefix orders first.
    BlobSet prefix{BlobOf({0x01, 0x00}), BlobOf({0x01})};
    EXPECT_EQ(JoinBlobsHex(prefix), "01, 0100");
}

}  // namespace
}  // namespace vyr
