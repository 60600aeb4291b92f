/*
 * Checks which peer chains a set of trusted fingerprints accepts, by running OpenSSL's real chain
 * verification without a socket. VerifyChain plays the handshake: the first certificate is the one
 * to verify, the rest are helpers for building the chain, and OpenSSL's complaints go through
 * VerifyWithFallback to the verifier under test. The later tests read the captured log and the
 * fingerprint set, so they clear the log just before the step whose lines they count.
 */
#include "crypto/tls/tls-verifier.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

using testing::Chain;
using testing::MakeCert;
using testing::PkiCert;
using testing::PkiKey;

// Runs OpenSSL's chain verification the way a TLS handshake does: an empty trust store (no default
// paths), the peer's certificates as untrusted input, and the socket's callback rule.
bool VerifyChain(const TlsVerifier& verifier, const std::vector<const PkiCert*>& sent) {
    // With nothing in the store, OpenSSL cannot accept a chain by itself, so a pass has to come
    // from the verifier's override.
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // Starts at 1 because sent[0] is the certificate to verify, so `sent` must not be empty.
    // Pushing takes no reference: the PkiCert objects stay the owners.
    for (std::size_t i = 1; i < sent.size(); ++i) {
        sk_X509_push(untrusted, sent[i]->x509.get());
    }
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, sent[0]->x509.get(), untrusted);
    // OpenSSL takes a plain function pointer, so the lambda cannot capture. It reaches the
    // verifier through this static, which is separate for each thread.
    static thread_local const TlsVerifier* current = nullptr;
    current = &verifier;
    X509_STORE_CTX_set_verify_cb(context, [](int ok, X509_STORE_CTX* ctx) {
        return VerifyWithFallback(ok, ctx, *current, 3);
    });
    // Compared with 1 because the call can also return a negative value when it fails internally.
    const bool accepted = X509_verify_cert(context) == 1;
    X509_STORE_CTX_free(context);
    // Frees the stack alone. The certificates in it still belong to the callers' PkiCert objects.
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    return accepted;
}

std::shared_ptr<Certificate> Cert(const PkiCert& made) {
    return std::make_shared<Certificate>(made.Pem());
}

TEST(TlsVerifierTest, TrustsOnlyChainsThatEndInATrustedFingerprintWithCheckedSignatures) {
    const auto& chain = Chain();
    const PkiCert selfSignedLeaf = MakeCert({.commonName = "pinned.test"}, PkiKey::P256());
    // Its dates give OpenSSL a second complaint besides the missing root, and both must be
    // overridden for the pinned leaf to pass.
    const PkiCert expiredLeaf = MakeCert(
        {.commonName = "old.test", .notBefore = "20100101000000Z", .notAfter = "20110101000000Z"},
        PkiKey::P256());
    // An attacker's leaf whose issuer name is the trusted intermediate's, signed with the
    // attacker's own key, sent with the real intermediate behind it.
    const PkiCert attackerCa =
        MakeCert({.commonName = "Vyr Test Intermediate", .ca = true}, PkiKey::Rsa());
    const PkiCert spoofed =
        MakeCert({.commonName = "vyr-node.test", .serial = 9}, PkiKey::Rsa(), &attackerCa);
    const PkiCert unrelated = MakeCert({.commonName = "someone.test"}, PkiKey::P256());

    // A case passes when a trusted certificate is in the chain that OpenSSL builds, not merely in
    // `sent`. In "nothing trusted" the root is trusted but not sent, so the chain stops at the
    // intermediate and no fingerprint matches.
    const struct {
        const char* name;
        std::vector<const PkiCert*> trusted;
        std::vector<const PkiCert*> sent;
        bool accepted;
    } cases[] = {
        {"pinned self-signed leaf", {&selfSignedLeaf}, {&selfSignedLeaf}, true},
        {"pinned expired leaf", {&expiredLeaf}, {&expiredLeaf}, true},
        {"pinned leaf of a chain", {&chain.leaf}, {&chain.leaf, &chain.intermediate}, true},
        {"trusted intermediate", {&chain.intermediate}, {&chain.leaf, &chain.intermediate}, true},
        {"trusted root", {&chain.root}, {&chain.leaf, &chain.intermediate, &chain.root}, true},
        {"nothing trusted", {&chain.root}, {&chain.leaf, &chain.intermediate}, false},
        {"spoofed issuer", {&chain.intermediate}, {&spoofed, &chain.intermediate}, false},
        {"spoofed issuer, root trusted",
         {&chain.root},
         {&spoofed, &chain.intermediate, &chain.root},
         false},
        {"trusted certificate only sent beside", {&chain.root}, {&unrelated, &chain.root}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<Certificate>> trusted;
        for (const auto* made : c.trusted) {
            trusted.push_back(Cert(*made));
        }
        TlsVerifier verifier(trusted);
        EXPECT_EQ(VerifyChain(verifier, c.sent), c.accepted) << c.name;
    }
}

TEST(TlsVerifierTest, LogsTheChainUpToTheTrustedCertificate) {
    // The intermediate is second in the chain, so the search logs the leaf, then the intermediate,
    // and stops: two thumbprint lines and one verdict. A single size line shows that the verifier
    // was consulted once.
    TlsVerifier verifier(std::vector{Cert(Chain().intermediate)});
    ::vyr::testing::ClearLog();
    EXPECT_TRUE(VerifyChain(verifier, {&Chain().leaf, &Chain().intermediate}));
    EXPECT_EQ(::vyr::testing::LogLines(3, "[TlsVerifier::Verify] Remote certificate chain size: 2")
                  .size(),
              1u);
    EXPECT_EQ(
        ::vyr::testing::LogLines(3, "[TlsVerifier::Verify] Remote certificate: thumbprint: [SHA1: ")
            .size(),
        2u);
    EXPECT_EQ(::vyr::testing::LogLines(3, "[TlsVerifier::Verify] Certificate is valid").size(), 1u);
}

TEST(TlsVerifierTest, AnEmptyChainIsRefused) {
    TlsVerifier verifier(*Cert(Chain().root));
    // A context that was never initialised has no chain and no error. The error check therefore
    // lets it through, and the refusal comes from the search finding nothing to match.
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    ::vyr::testing::ClearLog();
    EXPECT_FALSE(verifier.Verify(3, context));
    X509_STORE_CTX_free(context);
    EXPECT_EQ(::vyr::testing::LogLines(3, "[TlsVerifier::Verify] Remote certificate chain size: 0")
                  .size(),
              1u);
    EXPECT_EQ(::vyr::testing::LogLines(
                  3, "[TlsVerifier::Verify] Failed to verify remote certificate chain")
                  .size(),
              1u);
}

TEST(TlsVerifierTest, ARepeatedCertificateIsKeptOnce) {
    ::vyr::testing::ClearLog();
    // The heading counts the three certificates given, while the set and the thumbprint lines
    // count the two distinct ones.
    TlsVerifier verifier(std::vector{Cert(Chain().root), Cert(Chain().root), Cert(Chain().leaf)});
    EXPECT_EQ(verifier.Fingerprints().size(), 2u);
    EXPECT_EQ(
        ::vyr::testing::LogLines(3, "[TlsVerifier::TlsVerifier] Using certificates [3]:").size(),
        1u);
    EXPECT_EQ(
        ::vyr::testing::LogLines(3, "[TlsVerifier::TlsVerifier] > thumbprint: [SHA1: ").size(), 2u);
    EXPECT_EQ(verifier.Fingerprints().count(Cert(Chain().leaf)->Fingerprint(Certificate::Sha256)),
              1u);
}

}  // namespace
}  // namespace vyr
