/*
 * Checks how certificate, key and trust material is built from configuration texts and joined.
 * Certificates come from a shared test chain, are turned into the accepted text forms and go
 * through the builders; the loaded parts are then compared by SHA-256 fingerprint or by pointer.
 * Failures are compared by their exact message, so a change of wording in the builders has to be
 * made here too.
 */
#include "crypto/tls/tls-components.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "common/windows/win-test-support.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/ssl-signature.h"
#include "crypto/tls/tls-verifier.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

using testing::Chain;

// Goes through SslSignature::Encode, so `bytes` must not be empty: encoding an empty blob throws.
std::string Base64(std::string_view bytes) {
    Blob blob(MallocAllocator::Instance(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), blob.data());
    return SslSignature::Encode(blob);
}

// Gives the digest as hexadecimal text, so that a failed comparison prints something readable.
std::string Sha256(const Certificate& certificate) {
    const Blob digest = certificate.Fingerprint(Certificate::Sha256);
    return ToHexString(digest.data(), digest.size());
}

// Parses the PEM text again and hashes the result, so expected and actual values come from the
// same fingerprint code.
std::string Sha256(const testing::PkiCert& made) {
    return Sha256(Certificate(made.Pem()));
}

bool AllEmpty(const ITls& tls) {
    return !tls.Verifier() && !tls.Signature() && !tls.RemoteSignature() && !tls.Certificate() &&
           !tls.PrivateKey();
}

TEST(NodeTlsComponentsTest, ReadsPemInEitherOrderAndPkcs12) {
    const auto& leaf = Chain().leaf;
    const auto p12 = leaf.P12();
    // The two PEM cases show that block order does not matter; the third does not begin with a PEM
    // header and takes the PKCS#12 branch.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"certificate then key", Base64(leaf.Pem() + leaf.key.Pem())},
        {"key then certificate", Base64(leaf.key.Pem() + leaf.Pem())},
        {"pkcs12", Base64(std::string(p12.begin(), p12.end()))},
    };
    for (const auto& c : cases) {
        const auto tls = CreateNodeTlsComponents("node", c.text)->Load();
        // A fatal check, because the next line dereferences the certificate.
        ASSERT_TRUE(tls->Certificate()) << c.name;
        EXPECT_EQ(Sha256(*tls->Certificate()), Sha256(leaf)) << c.name;
        EXPECT_TRUE(tls->PrivateKey() && tls->PrivateKey()->NativeKey()) << c.name;
        // The node builder fills in the certificate and key alone; trust is added later by
        // combining.
        EXPECT_FALSE(tls->Verifier() || tls->Signature() || tls->RemoteSignature()) << c.name;
    }
    // Absent and empty text both load a real object whose parts are empty, not a null pointer, so
    // the result can be dereferenced.
    EXPECT_TRUE(AllEmpty(*CreateNodeTlsComponents("node", std::nullopt)->Load()));
    EXPECT_TRUE(AllEmpty(*CreateNodeTlsComponents("node", "")->Load()));
    // The text is decoded while the back end is being built, so the failure comes without a call
    // to Load.
    EXPECT_EQ(test::FailureText([] { CreateNodeTlsComponents("node", "not*base64"); }),
              "attempt to decode a value not in base64 char set");
}

TEST(VerifierTlsComponentsTest, AcceptsPlainPemWithCrLfAndBase64Forms) {
    const auto& root = Chain().root;
    std::string crlf;
    for (char ch : root.Pem()) {
        // Puts a CR before each LF, so "A\nB" becomes "A\r\nB", as in a text saved with Windows
        // line ends.
        if (ch == '\n') {
            crlf += '\r';
        }
        crlf += ch;
    }
    // The first text starts with the certificate header and is used directly. The other two are
    // base64 decoded first, and the last then reaches the certificate parser as hexadecimal
    // digits.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"plain pem with CR LF", crlf},
        {"base64 of pem", Base64(root.Pem())},
        {"base64 of hex der", Base64(root.HexDer())},
    };
    for (const auto& c : cases) {
        ::vyr::testing::ClearLog();
        const auto tls = CreateVerifierTlsComponents("node", c.text)->Load();
        ASSERT_TRUE(tls->Verifier()) << c.name;
        EXPECT_FALSE(tls->Certificate() || tls->PrivateKey()) << c.name;
        const auto& trusted = tls->Verifier()->Fingerprints();
        // Stops the test on an empty set, since begin() is dereferenced next.
        ASSERT_EQ(trusted.size(), 1u);
        EXPECT_EQ(ToHexString(trusted.begin()->data(), trusted.begin()->size()), Sha256(root))
            << c.name;
        // The log is cleared at the start of each round, so the count of one belongs to this case
        // alone.
        EXPECT_EQ(::vyr::testing::LogLines(
                      3, "[GuestReplicator] [node] Server verification certificate: ")
                      .size(),
                  1u);
    }
}

TEST(CombineTlsComponentsTest, CompleteMaterialJoinsAndPartialMaterialIsAnError) {
    const auto& leaf = Chain().leaf;
    const auto node = CreateNodeTlsComponents("n", Base64(leaf.Pem() + leaf.key.Pem()))->Load();
    const auto verifier = CreateVerifierTlsComponents("n", Chain().root.Pem())->Load();
    // An object with all parts empty; combining treats it like a null pointer, as the two null
    // results below show.
    const auto none = std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, nullptr, nullptr);
    const auto certificateOnly =
        std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, node->Certificate(), nullptr);

    const auto joined = CombineTlsComponents(node, verifier)->Load();
    ASSERT_TRUE(joined);
    // Pointer equality shows that joining shares the parts and does not copy them.
    EXPECT_EQ(joined->Verifier(), verifier->Verifier());
    EXPECT_EQ(joined->Certificate(), node->Certificate());
    EXPECT_EQ(joined->PrivateKey(), node->PrivateKey());
    EXPECT_EQ(CombineTlsComponents(none, none)->Load(), nullptr);
    EXPECT_EQ(CombineTlsComponents(nullptr, nullptr)->Load(), nullptr);

    // Each row stops at a different check. The exception comes from CombineTlsComponents itself,
    // so a partial configuration is reported before anything is loaded.
    const struct {
        const char* name;
        std::shared_ptr<ITls> node;
        std::shared_ptr<ITls> verifier;
        const char* message;
    } cases[] = {
        {"certificate without key", certificateOnly, verifier,
         "Incomplete TLS configuration: the node's certificate is set but not its private key"},
        {"identity without trusted peer", node, none,
         "Incomplete TLS configuration: the node's certificate and key are set but no trusted peer "
         "certificate"},
        {"trusted peer without identity", none, verifier,
         "Incomplete TLS configuration: a trusted peer certificate is set but no node certificate "
         "and key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::FailureText([&] { CombineTlsComponents(c.node, c.verifier); }), c.message)
            << c.name;
    }
    // Takes the combined route: the verifier is built from text and the node's back end is loaded
    // inside the function.
    EXPECT_NE(CreateTlsComponentsWithVerifier(
                  "n", CreateNodeTlsComponents("n", Base64(leaf.Pem() + leaf.key.Pem())),
                  Chain().root.Pem())
                  ->Load(),
              nullptr);
}

}  // namespace
}  // namespace vyr
