/*
 * Decodes DER container bytes, lets OpenSSL split them into key and certificate, and hands each to
 * its owning class. The certificate is built first because the key takes its signature algorithm
 * from it.
 */
#include "crypto/tls/p12.h"

#include <openssl/pkcs12.h>

#include <climits>

#include "common/exception.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/openssl-util.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/ssl-error.h"

namespace vyr {

P12::P12(const Blob& container) {
    if (container.size() > INT_MAX) {
        VYR_THROW("[PKCS12::PKCS12] container too large");
    }
    ossl::BioPtr bio(BIO_new_mem_buf(container.data(), static_cast<int>(container.size())));
    if (!bio) {
        VYR_THROW_SSL("[PKCS12::PKCS12] ::BIO_new_mem_buf");
    }
    std::unique_ptr<PKCS12, ossl::Deleter<PKCS12, PKCS12_free>> p12(
        d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12) {
        VYR_THROW_SSL("[PKCS12::PKCS12] ::d2i_PKCS12_bio");
    }
    EVP_PKEY* rawKey = nullptr;
    X509* rawCertificate = nullptr;
    // A null password covers containers protected with no password or an empty one. Success can
    // still leave either output null, hence the two checks below.
    if (PKCS12_parse(p12.get(), nullptr, &rawKey, &rawCertificate, nullptr) != 1) {
        VYR_THROW_SSL("[PKCS12::PKCS12] ::PKCS12_parse");
    }
    // Both raw pointers get owners before either is checked, so a missing one does not leak the
    // other.
    EvpKey evpKey(rawKey);
    ossl::X509Ptr x509(rawCertificate);
    if (!evpKey) {
        VYR_THROW_SSL("[PKCS12::PKCS12] Got empty private key");
    }
    if (!x509) {
        VYR_THROW_SSL("[PKCS12::PKCS12] Got empty certificate");
    }
    certificate = std::make_shared<Certificate>(x509.release());
    key = std::make_shared<SslPrivateKey>(std::move(evpKey), certificate->SignatureAlgorithm());
}

}  // namespace vyr
