/*
 * Parses PEM private keys into owned OpenSSL key objects and uses such keys to sign byte ranges
 * and check signatures. Sign and Verify each run a digest context of their own through init,
 * update and final, with the digest looked up from the stored algorithm name. A failing OpenSSL
 * call throws before another one can disturb the error queue. A key object has one EvpKey owner,
 * which is moved into the signing or verifying class and frees the key with it.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "crypto/tls/evp-key.h"
#include "crypto/tls/openssl-util.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/public-key.h"
#include "crypto/tls/ssl-error.h"

namespace vyr {

namespace {

using ossl::BioPtr;
using ossl::MdCtxPtr;

// The digest named by a signature algorithm's long name; null lets the key type choose.
const EVP_MD* DigestFor(const std::string& algorithm) {
    // OpenSSL lists "sha256WithRSAEncryption" as an alias of SHA-256, so the whole signature name
    // can be looked up. A name it does not know also gives null and so ends in the key type's
    // default digest.
    return algorithm.empty() ? nullptr : EVP_get_digestbyname(algorithm.c_str());
}

}  // namespace

void EvpKeyDeleter::operator()(evp_pkey_st* key) const noexcept {
    EVP_PKEY_free(key);
}

EvpKey::EvpKey(std::string_view text) {
    // The BIO takes its length as an int. A larger size could turn negative in the cast, which
    // OpenSSL reads as a request to measure the text up to a terminating zero that a string_view
    // need not have.
    if (text.size() > INT_MAX) {
        VYR_THROW("[EvpKey::EvpKey] key text too long");
    }
    // The BIO reads the caller's characters in place without copying them, so it must not outlive
    // the text; it ends with this constructor.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        VYR_THROW_SSL("[EvpKey::EvpKey] ::BIO_new_mem_buf");
    }
    mKey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!mKey) {
        VYR_THROW_SSL("[EvpKey::EvpKey] ::PEM_read_PrivateKey");
    }
}

void CleanseBlob(Blob& blob) noexcept {
    if (!blob.empty()) {
        // Unlike memset before a free, OPENSSL_cleanse is not removed by the optimizer as a dead
        // store.
        OPENSSL_cleanse(blob.data(), blob.size());
    }
}

SslPublicKey::SslPublicKey(EvpKey key, std::string signatureAlgorithm)
    : mKey(std::move(key)), mAlgorithm(std::move(signatureAlgorithm)) {
}

bool SslPublicKey::Verify(const std::uint8_t* data, std::size_t length,
                          const Blob& signature) const {
    auto& log = GetLoggerFrontend();
    log.LogFormat(
        4, "[SslPublicKey::Verify] message length: %d, signature length: %d, signature algo: %s",
        length, signature.size(), mAlgorithm);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) {
        VYR_THROW_SSL("[SslPublicKey::Verify] ::EVP_MD_CTX_create");
    }
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, DigestFor(mAlgorithm), nullptr, mKey.get()) != 1) {
        VYR_THROW_SSL("[SslPublicKey::Verify] ::EVP_DigestVerifyInit");
    }
    if (EVP_DigestVerifyUpdate(ctx.get(), data, length) != 1) {
        VYR_THROW_SSL("[SslPublicKey::Verify] ::EVP_DigestVerifyUpdate");
    }
    // Final gives 1 for a match, 0 for a mismatch and possibly a negative value for a signature it
    // cannot even parse; everything but 1 counts as not valid.
    const bool valid = EVP_DigestVerifyFinal(ctx.get(), signature.data(), signature.size()) == 1;
    // A mismatch leaves codes in the queue; they belong to no reported failure.
    ERR_clear_error();
    log.LogFormat(4, "[SslPublicKey::Verify] signature is%s valid", valid ? "" : " not");
    return valid;
}

SslPrivateKey::SslPrivateKey(EvpKey key, std::string signatureAlgorithm)
    : mKey(std::move(key)), mAlgorithm(std::move(signatureAlgorithm)) {
}

SslPrivateKey::SslPrivateKey(std::string_view pemText, std::string signatureAlgorithm)
    : SslPrivateKey(EvpKey(pemText), std::move(signatureAlgorithm)) {
}

Blob SslPrivateKey::Sign(const std::uint8_t* data, std::size_t length) {
    auto& log = GetLoggerFrontend();
    log.LogFormat(4, "[SslPrivateKey::Sign] message length: %d, signature algo: %s", length,
                  mAlgorithm);
    // Held until return, so the context and both final calls of one signing finish before the next
    // signing with this key starts.
    std::lock_guard lock(mMutex);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) {
        VYR_THROW_SSL("[SslPrivateKey::Sign] ::EVP_MD_CTX_create");
    }
    if (EVP_DigestSignInit(ctx.get(), nullptr, DigestFor(mAlgorithm), nullptr, mKey.get()) != 1) {
        VYR_THROW_SSL("[SslPrivateKey::Sign] ::EVP_DigestSignInit");
    }
    if (EVP_DigestSignUpdate(ctx.get(), data, length) != 1) {
        VYR_THROW_SSL("[SslPrivateKey::Sign] ::EVP_DigestSignUpdate");
    }
    std::size_t size = 0;
    // With a null buffer this only reports the largest possible size and leaves the digest open,
    // so the second final call can still produce the signature.
    if (EVP_DigestSignFinal(ctx.get(), nullptr, &size) != 1) {
        VYR_THROW_SSL("[SslPrivateKey::Sign] ::EVP_DigestSignFinal");
    }
    Blob signature(MallocAllocator::Instance(), size);
    std::fill_n(signature.data(), size, std::uint8_t{0});
    if (EVP_DigestSignFinal(ctx.get(), signature.data(), &size) != 1) {
        VYR_THROW_SSL("[SslPrivateKey::Sign] ::EVP_DigestSignFinal");
    }
    // The second call stores the length really written. An ECDSA P-256 signature may be announced
    // as 72 bytes and come out as 70, and the surplus must not be returned; for RSA both sizes
    // agree.
    signature.Resize(size);
    log.LogFormat(4, "[SslPrivateKey::Sign] signature length: %d", signature.size());
    return signature;
}

Blob SslPrivateKey::PEM() {
    // A secure-memory BIO wipes its buffer when freed, so the returned blob is the copy left to
    // the caller to cleanse.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio) {
        VYR_THROW_SSL("[SslPrivateKey::PEM] ::BIO_new");
    }
    if (PEM_write_bio_PrivateKey(bio.get(), mKey.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
        1) {
        VYR_THROW_SSL("[SslPrivateKey::PEM] ::PEM_write_bio_PrivateKey");
    }
    return ossl::ReadPending(bio.get(), "[SslPrivateKey::PEM] ::BIO_read");
}

}  // namespace vyr
