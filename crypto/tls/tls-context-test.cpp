/*
 * Checks the OpenSSL contexts made from TLS material: which identity and options they carry, when
 * callers share one, and which cipher settings and keys are refused. The tests read the settings
 * back through OpenSSL's own getters and make no connection. Certificates and keys come from a
 * shared test chain, and errors are compared by the exact text that names the failing call.
 */
#include "crypto/tls/tls-context.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/windows/win-test-support.h"
#include "common/exception.h"
#include "crypto/test-pki.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/tls-components.h"

namespace vyr {
namespace {

using testing::Chain;

// The lower-case row shows that the lookup is case-sensitive. A TLS 1.3 suite and an empty name
// give no size instead of an error.
TEST(TlsCipherRecordSizeTest, ListsTheTls12CiphersOnly) {
    const struct {
        const char* name;
        std::optional<std::uint64_t> size;
    } cases[] = {
        {"DES-CBC3-SHA", 16421},
        {"AES128-GCM-SHA256", 16413},
        {"ECDHE-RSA-AES256-SHA384", 16469},
        {"ECDHE-RSA-AES128-SHA", 16437},
        {"TLS_AES_256_GCM_SHA384", std::nullopt},
        {"aes128-gcm-sha256", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TlsCipherRecordSize(c.name), c.size) << c.name;
    }
}

// Half an identity is not an error at this level: the context is still made, just without
// certificate and key. Refusing partial material is the job of CombineTlsComponents.
TEST(TlsContextTest, IdentityIsSetOnlyWhenCertificateAndKeyAreBoth) {
    const auto& leaf = Chain().leaf;
    auto certificate = std::make_shared<Certificate>(leaf.Pem());
    auto key = std::make_shared<SslPrivateKey>(leaf.key.Pem(), certificate->SignatureAlgorithm());
    const struct {
        const char* name;
        std::shared_ptr<ITls> tls;
        bool identity;
    } cases[] = {
        {"both", std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, certificate, key),
         true},
        {"certificate only",
         std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, certificate, nullptr), false},
        {"key only", std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, nullptr, key),
         false},
        {"no material", nullptr, false},
    };
    for (const auto& c : cases) {
        const auto context = TlsContext::Create(c.tls, nullptr);
        const auto options = SSL_CTX_get_options(context.get());
        // Masked to the two bits, because the context carries other options too. The old versions
        // must be off with and without an identity.
        EXPECT_EQ(options & (SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1),
                  SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1)
            << c.name;
        // SSL_OP_ALL is set only after the check for certificate and key, so it tells whether that
        // check was passed. All its bits are compared, as some of them alone would prove nothing.
        EXPECT_EQ((options & SSL_OP_ALL) == SSL_OP_ALL, c.identity) << c.name;
        // The get0 calls lend their pointer without a new reference, so nothing is freed here.
        EXPECT_EQ(SSL_CTX_get0_certificate(context.get()) != nullptr, c.identity) << c.name;
        EXPECT_EQ(SSL_CTX_get0_privatekey(context.get()) != nullptr, c.identity) << c.name;
        // No trust anchors of the system's.
        EXPECT_EQ(
            sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.get()))), 0)
            << c.name;
    }
}

TEST(TlsContextTest, OneSharedContextPerIdentityWhileItIsHeld) {
    const auto& leaf = Chain().leaf;
    auto certificate = std::make_shared<Certificate>(leaf.Pem());
    auto key = std::make_shared<SslPrivateKey>(leaf.key.Pem(), certificate->SignatureAlgorithm());
    // Makes a new object on each call around the same certificate and key, which separates equal
    // content from the same object.
    auto identity = [&] {
        return std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, certificate, key);
    };
    std::shared_ptr<ITls> first = identity();
    std::shared_ptr<ITls> second = identity();  // the same material, another identity
    auto ciphers = std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, {}});
    // Equal in content to `ciphers` but a different object, which must be enough to get a
    // different context.
    auto otherCiphers = std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, {}});

    // Kept for the rest of the test. The cache holds weak references, so without this variable the
    // comparisons below would have no living entry to find.
    const auto shared = TlsContext::Shared(first, ciphers);
    EXPECT_EQ(TlsContext::Shared(first, ciphers), shared);
    EXPECT_NE(TlsContext::Shared(second, ciphers), shared);
    EXPECT_NE(TlsContext::Shared(first, otherCiphers), shared);
    EXPECT_NE(TlsContext::Shared(nullptr, ciphers), shared);
    // Two null arguments form a key of their own, so repeated calls share one context as long as
    // it is held.
    const auto bare = TlsContext::Shared(nullptr, nullptr);
    EXPECT_EQ(TlsContext::Shared(nullptr, nullptr), bare);
    EXPECT_NE(SSL_CTX_get0_certificate(shared.get()), nullptr);
    // No resumption across connections, as with a context of their own.
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(shared.get()), SSL_SESS_CACHE_OFF);
    EXPECT_EQ(SSL_CTX_get_num_tickets(shared.get()), 0u);

    // A context nobody holds is gone; an identity that replaces a dropped one (perhaps at the same
    // address) gets a context of its own while the old one is still held.
    const std::weak_ptr<ssl_ctx_st> unheld = TlsContext::Shared(nullptr, otherCiphers);
    // The returned pointer was a temporary and the last owner, so the context was freed at the end
    // of that statement.
    EXPECT_TRUE(unheld.expired()) << "the cache holds no context itself";
    const auto held = TlsContext::Shared(second, ciphers);
    second.reset();
    std::shared_ptr<ITls> third = identity();
    // The old entry is still alive through `held`, but it refers to the dropped identity, so it
    // must not be handed out for the new one.
    EXPECT_NE(TlsContext::Shared(third, ciphers), held);
    // The first result lives until the whole comparison ends, so the second call finds it in the
    // cache although no variable holds it.
    EXPECT_EQ(TlsContext::Shared(third, ciphers), TlsContext::Shared(third, ciphers));
}

TEST(TlsContextTest, CipherSettingsAreAppliedOrReported) {
    auto ciphers = std::make_shared<TlsCiphers>();
    ciphers->cipherList = kDefaultTlsCipherList;
    const auto context = TlsContext::Create(nullptr, ciphers);
    // The supported list is asked of a connection object, which takes its settings from the
    // context.
    SSL* ssl = SSL_new(context.get());
    STACK_OF(SSL_CIPHER)* list = SSL_get1_supported_ciphers(ssl);
    bool any3des = false;
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        // OpenSSL's names for triple DES suites contain "CBC3", as in DES-CBC3-SHA.
        any3des |= std::string(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i))).find("CBC3") !=
                   std::string::npos;
    }
    // The get1 call gives the caller the list, but its ciphers belong to OpenSSL, so just the
    // stack is freed. This happens before the check, so nothing is left over if it fails.
    sk_SSL_CIPHER_free(list);
    SSL_free(ssl);
    EXPECT_FALSE(any3des);

    ciphers->cipherList = "NO-SUCH-CIPHER";
    EXPECT_EQ(test::FailureText([&] { TlsContext::Create(nullptr, ciphers); }),
              "[TlsContext::Create] ::SSL_CTX_set_cipher_list");
    // Cleared because the cipher list is applied first; left in place, it would throw before the
    // suites were tried.
    ciphers->cipherList.reset();
    ciphers->tls13Suites = "TLS_NO_SUCH_SUITE";
    EXPECT_EQ(test::FailureText([&] { TlsContext::Create(nullptr, ciphers); }),
              "[TlsContext::Create] ::SSL_CTX_set_ciphersuite");
}

TEST(TlsContextTest, CipherListsWithoutEncryptionOrAuthenticationAreRefused) {
    struct Case {
        std::string list;
        bool accepted;
    };
    // Refused rows mix lists that select nothing with lists that let in a cipher without
    // encryption or authentication. The loop checks the exception type alone, so the rows need not
    // say which reason applies.
    const Case cases[] = {
        {"DEFAULT:!3DES", true}, {"HIGH:!aNULL", true},     {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"eNULL", false},        {"ALL:eNULL:@SECLEVEL=0", false}, {"aNULL:@SECLEVEL=0", false},
        {"NO-SUCH-CIPHER", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        if (c.accepted) {
            EXPECT_NO_THROW(CheckTlsCipherList(c.list));
        } else {
            EXPECT_THROW(CheckTlsCipherList(c.list), RuntimeException);
        }
    }
}

TEST(TlsContextTest, AKeyThatDoesNotMatchTheCertificateIsRefused) {
    auto certificate = std::make_shared<Certificate>(Chain().leaf.Pem());
    // The chain's root key is paired with the leaf certificate, so each part is valid by itself
    // and only the pairing is wrong.
    auto other = std::make_shared<SslPrivateKey>(Chain().root.key.Pem(), "");
    auto tls = std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, certificate, other);
    // OpenSSL compares a key with the certificate already in the context, so the mismatch shows up
    // when the key is set.
    EXPECT_EQ(test::FailureText([&] { TlsContext::Create(tls, nullptr); }),
              "[TlsContext::Create] ::SSL_CTX_use_PrivateKey");
}

}  // namespace
}  // namespace vyr
