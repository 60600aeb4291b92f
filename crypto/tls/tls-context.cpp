/*
 * Builds OpenSSL contexts limited to TLS 1.2 and later from optional identity and cipher settings,
 * and lets callers with the same objects share one. Sharing goes through a list guarded by a mutex
 * that holds weak references, so a context lives as long as some caller keeps it. Cipher lists can
 * also be tried on a throwaway context, which refuses those that allow no encryption or no
 * authentication. A fixed table gives record sizes by cipher name.
 */
#include "crypto/tls/tls-context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <vector>

#include "common/exception.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/evp-key.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/ssl-error.h"
#include "crypto/tls/tls-components.h"

namespace vyr {

namespace {

// With the certificate or the key absent it returns without touching the context and without an
// error.
void UseIdentity(SSL_CTX* context, const ITls& tls) {
    const auto certificate = tls.Certificate();
    const auto key = tls.PrivateKey();
    if (!certificate || !key) {
        return;
    }
    SSL_CTX_set_options(context, SSL_OP_ALL);
    // The certificate goes in before the key, so that SSL_CTX_use_PrivateKey can compare the key
    // with it and fail on a mismatch. The context takes its own reference.
    if (SSL_CTX_use_certificate(context, certificate->Native()) != 1) {
        VYR_THROW_SSL("[TlsContext::Create] ::SSL_CTX_use_certificate");
    }
    EVP_PKEY* native = key->NativeKey();
    // Declared outside the block because `native` may point into it until the context has taken
    // its reference.
    EvpKey parsed;
    if (native == nullptr) {
        // A key that keeps no OpenSSL object of its own goes through its PEM text, wiped after use.
        Blob pem = key->PEM();
        try {
            parsed =
                EvpKey(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
        } catch (...) {
            // The PEM text holds the private key, so it is wiped on the failing path too before
            // the exception goes on.
            CleanseBlob(pem);
            throw;
        }
        CleanseBlob(pem);
        native = parsed.get();
    }
    if (SSL_CTX_use_PrivateKey(context, native) != 1) {
        VYR_THROW_SSL("[TlsContext::Create] ::SSL_CTX_use_PrivateKey");
    }
}

}  // namespace

std::shared_ptr<ssl_ctx_st> TlsContext::Create(const std::shared_ptr<ITls>& tls,
                                               const std::shared_ptr<TlsCiphers>& ciphers) {
    // The deleter is attached at once, so each throw below frees the context.
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    if (!context) {
        VYR_THROW_SSL("[TlsContext::Create] ::SSL_CTX_new");
    }
    SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    // TLS_method negotiates a version, and this sets its lower bound; no upper bound is set here.
    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        VYR_THROW_SSL("[TlsContext::Create] ::SSL_CTX_set_min_proto_version");
    }
    if (tls) {
        UseIdentity(context.get(), *tls);
    }
    if (ciphers) {
        // An unset list leaves OpenSSL's default. This call governs TLS 1.2 and older, while TLS
        // 1.3 suites have a separate setting below, so one does not restrict the other.
        if (ciphers->cipherList &&
            SSL_CTX_set_cipher_list(context.get(), ciphers->cipherList->c_str()) == 0) {
            VYR_THROW_SSL("[TlsContext::Create] ::SSL_CTX_set_cipher_list");
        }
        if (ciphers->tls13Suites &&
            SSL_CTX_set_ciphersuites(context.get(), ciphers->tls13Suites->c_str()) == 0) {
            VYR_THROW_SSL("[TlsContext::Create] ::SSL_CTX_set_ciphersuite");
        }
    }
    return context;
}

namespace {

// Whether `weak` was taken from the object `strong` points to (both empty counts as the same).
template <class T>
bool SameObject(const std::weak_ptr<T>& weak, const std::shared_ptr<T>& strong) {
    // owner_before compares control blocks, not addresses, and also works after the object has
    // expired. Two empty pointers share no block and so neither comes first.
    return !weak.owner_before(strong) && !strong.owner_before(weak);
}

// One entry per context that was handed out, keyed by the pair of objects it was made from.
struct SharedContext {
    // The weak references keep their control blocks, so a new object at a freed address never
    // matches an old entry.
    std::weak_ptr<ITls> tls;
    std::weak_ptr<TlsCiphers> ciphers;
    // Weak, so the list never keeps a context alive. Once it has expired, the next call to Shared
    // removes the entry.
    std::weak_ptr<SSL_CTX> context;
};

}  // namespace

std::shared_ptr<ssl_ctx_st> TlsContext::Shared(const std::shared_ptr<ITls>& tls,
                                               const std::shared_ptr<TlsCiphers>& ciphers) {
    static std::mutex mutex;
    static std::vector<SharedContext> contexts;
    // Held through the creation below as well, so two threads asking for the same pair cannot each
    // build a context.
    std::lock_guard lock(mutex);
    std::erase_if(contexts, [](const SharedContext& entry) { return entry.context.expired(); });
    for (const SharedContext& entry : contexts) {
        if (SameObject(entry.tls, tls) && SameObject(entry.ciphers, ciphers)) {
            // The last holder may let go in another thread after the clean-up above, since that
            // needs no mutex. The lock then gives null and a new context is made.
            if (auto context = entry.context.lock()) {
                return context;
            }
        }
    }
    // If this throws, nothing has been added to the list and the next call tries again.
    std::shared_ptr<SSL_CTX> context = Create(tls, ciphers);
    // Session caching and TLS 1.3 tickets are turned off before the context is handed out, so its
    // users do not resume each other's sessions.
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context.get(), 0);
    contexts.push_back({tls, ciphers, context});
    return context;
}

// Returns normally for an acceptable list and throws otherwise; the context used for the trial is
// dropped either way.
void CheckTlsCipherList(const std::string& cipherList) {
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_method()),
                                                                    SSL_CTX_free);
    if (!context) {
        VYR_THROW_SSL("[TlsContext::CheckTlsCipherList] ::SSL_CTX_new");
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    if (cipherList.empty() || SSL_CTX_set_cipher_list(context.get(), cipherList.c_str()) == 0) {
        // The failed call leaves entries in this thread's OpenSSL error queue, which a later,
        // unrelated call could otherwise report as its own.
        ERR_clear_error();
        VYR_THROW("The cipher list '" + cipherList + "' selects no cipher");
    }
    // The list belongs to the context and is not freed here. It can include TLS 1.3 suites, which
    // pass both tests because OpenSSL does not mark their authentication as null.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        // OpenSSL reports NID_undef as the cipher when a suite does not encrypt.
        if (SSL_CIPHER_get_cipher_nid(cipher) == NID_undef) {
            VYR_THROW("The cipher list '" + cipherList + "' allows the unencrypted cipher " +
                      SSL_CIPHER_get_name(cipher));
        }
        if (SSL_CIPHER_get_auth_nid(cipher) == NID_auth_null) {
            VYR_THROW("The cipher list '" + cipherList + "' allows the unauthenticated cipher " +
                      SSL_CIPHER_get_name(cipher));
        }
    }
}

std::optional<std::uint64_t> TlsCipherRecordSize(std::string_view cipherName) {
    // std::less<> lets find take the string_view without building a std::string. Names must match
    // exactly, including case, so "aes128-gcm-sha256" finds nothing while "AES128-GCM-SHA256"
    // gives 16413.
    static const std::map<std::string, std::uint64_t, std::less<>> sizes = {
        {"AES128-GCM-SHA256", 16413},
        {"AES128-SHA", 16437},
        {"AES128-SHA256", 16453},
        {"AES256-GCM-SHA384", 16413},
        {"AES256-SHA", 16437},
        {"AES256-SHA256", 16453},
        {"DES-CBC3-SHA", 16421},
        {"ECDHE-RSA-AES256-GCM-SHA384", 16413},
        {"ECDHE-RSA-AES256-SHA384", 16469},
        {"ECDHE-RSA-AES256-SHA", 16437},
        {"ECDHE-RSA-AES128-GCM-SHA256", 16413},
        {"ECDHE-RSA-AES128-SHA256", 16453},
        {"ECDHE-RSA-AES128-SHA", 16437},
    };
    const auto found = sizes.find(cipherName);
    if (found == sizes.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace vyr
