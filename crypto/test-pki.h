/*
 * Builds keys and X.509 certificates in memory and exports them in the encodings that the code
 * under test parses. A PkiKey and a PkiSpec go into MakeCert, which returns a PkiCert holding both
 * certificate and private key; that PkiCert can then be the issuer of the next one, which is how
 * Chain() links its three. OpensslVerifies works outside the process: it writes its inputs to a
 * temporary directory and needs the openssl command on the path.
 */
#pragma once
// For tests: certificates and keys made at test time with OpenSSL's own API (RSA-2048 or P-256,
// chosen subjects, issuers and validity dates), written out as PEM, DER and PKCS#12.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/temp-dir-test-util.h"

namespace vyr::testing {

// Copies share one EVP_PKEY, which EVP_PKEY_free releases with the last of them. This lets a
// certificate keep its key while the caller goes on using the same one.
struct PkiKey {
    std::shared_ptr<EVP_PKEY> key;

    static PkiKey Rsa() { return {std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free)}; }
    static PkiKey P256() { return {std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free)}; }
    std::string Pem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        // The null cipher means the key is written unencrypted, so no passphrase is needed to read
        // it back.
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        // The memory BIO is not zero-terminated and still owns the bytes behind `data`. The string
        // is therefore built from the size, before `bio` is freed on return.
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }
};

// `key` is the private key that belongs to the certificate's public key. It travels along because
// MakeCert signs with the issuer's key and P12 packs it.
struct PkiCert {
    std::shared_ptr<X509> x509;
    PkiKey key;

    std::string Pem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_X509(bio.get(), x509.get());
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }
    std::vector<unsigned char> Der() const {
        // With a null output i2d_X509 only measures; the second call writes into the buffer sized
        // from that.
        const int size = i2d_X509(x509.get(), nullptr);
        std::vector<unsigned char> der(static_cast<std::size_t>(size));
        // i2d_X509 advances the pointer it is given past the written bytes, so it gets a copy and
        // not the vector's own pointer.
        unsigned char* cursor = der.data();
        i2d_X509(x509.get(), &cursor);
        return der;
    }
    std::string HexDer(bool lower = false) const {
        static const char* upperDigits = "0123456789ABCDEF";
        static const char* lowerDigits = "0123456789abcdef";
        const char* digits = lower ? lowerDigits : upperDigits;
        std::string text;
        for (unsigned char byte : Der()) {
            // High half first: byte 0x3A becomes "3A", or "3a" with `lower`.
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        return text;
    }
    // A password-less PKCS#12 container (AES-256 PBES2, empty password) with this certificate,
    // its key unless `withKey` is false, and `extra` as further CA certificates.
    std::vector<unsigned char> P12(bool withKey = true,
                                   const std::vector<PkiCert>& extra = {}) const {
        // sk_X509_push takes no reference, so the stack only borrows the certificates of `extra`.
        // That is why sk_X509_free, which releases the stack alone, is used below;
        // sk_X509_pop_free would free certificates that the PkiCert objects still own.
        STACK_OF(X509)* cas = sk_X509_new_null();
        for (const auto& cert : extra) {
            sk_X509_push(cas, cert.x509.get());
        }
        // The 2048 is the iteration count of the encryption and the 1 that of the MAC.
        PKCS12* p12 = PKCS12_create("", nullptr, withKey ? key.key.get() : nullptr, x509.get(), cas,
                                    NID_aes_256_cbc, NID_aes_256_cbc, 2048, 1, 0);
        sk_X509_free(cas);
        if (p12 == nullptr) {
            throw std::runtime_error("PKCS12_create failed");
        }
        const int size = i2d_PKCS12(p12, nullptr);
        std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
        unsigned char* cursor = bytes.data();
        i2d_PKCS12(p12, &cursor);
        PKCS12_free(p12);
        return bytes;
    }
};

// The defaults describe a non-CA certificate valid from 2020 to 2040, so a test sets just what it
// is about. Dates are written YYYYMMDDHHMMSSZ. Designated initialisers must follow the order of
// the members here.
struct PkiSpec {
    std::string commonName;
    bool ca = false;
    std::string notBefore = "20200101000000Z";
    std::string notAfter = "20400101000000Z";
    // The issuer's subject is taken from `issuerName` when set (a forged issuer name).
    std::string issuerName;
    long serial = 1;
};

// Makes a certificate for `key` from `spec`, signed by `issuer` (self-signed when null) with
// SHA-256.
inline PkiCert MakeCert(const PkiSpec& spec, const PkiKey& key, const PkiCert* issuer = nullptr) {
    std::shared_ptr<X509> x509(X509_new(), X509_free);
    // The version field counts from zero: 2 stands for X.509 v3, the version that allows the
    // extension added below.
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), spec.serial);
    X509_NAME* subject = X509_get_subject_name(x509.get());
    // The first -1 lets OpenSSL measure the string, the second appends the entry at the end. O
    // before CN yields "/O=Vyr Test/CN=...", a form that tests compare literally.
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Vyr Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                               -1, 0);
    // This replaces the issuer name alone. The signing key below is still chosen by `issuer`, so
    // the name and the signer can disagree on purpose.
    if (!spec.issuerName.empty()) {
        X509_NAME* forged = X509_NAME_new();
        X509_NAME_add_entry_by_txt(forged, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Vyr Test"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(forged, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(spec.issuerName.c_str()),
                                   -1, -1, 0);
        X509_set_issuer_name(x509.get(), forged);
        // X509_set_issuer_name stores a copy, so the temporary name is freed here.
        X509_NAME_free(forged);
    } else {
        X509_set_issuer_name(x509.get(),
                             issuer ? X509_get_subject_name(issuer->x509.get()) : subject);
    }
    // Four-digit years are accepted as input and stored in the form that RFC 5280 asks for, which
    // is UTCTime for years through 2049.
    ASN1_TIME_set_string_X509(X509_getm_notBefore(x509.get()), spec.notBefore.c_str());
    ASN1_TIME_set_string_X509(X509_getm_notAfter(x509.get()), spec.notAfter.c_str());
    X509_set_pubkey(x509.get(), key.key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer->x509.get() : x509.get(), x509.get(), nullptr, nullptr, 0);
    X509_EXTENSION* constraints = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                                      spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
    // X509_add_ext also stores a copy, hence the free that follows.
    X509_add_ext(x509.get(), constraints, -1);
    X509_EXTENSION_free(constraints);
    const PkiKey& signer = issuer ? issuer->key : key;
    // Signing comes last because the signature covers the fields set above; a change made after it
    // would invalidate the certificate.
    if (X509_sign(x509.get(), signer.key.get(), EVP_sha256()) <= 0) {
        throw std::runtime_error("X509_sign failed");
    }
    return {x509, key};
}

// A root CA, an intermediate and a leaf (RSA-2048), made once per test binary.
struct TestChain {
    PkiCert root;
    PkiCert intermediate;
    PkiCert leaf;
};

// The function-local static is initialised once, even with several threads, and the reference
// stays valid until static destruction. Sharing it spares each test the slow RSA key generation.
// The order inside matters, as each certificate is signed with the key of the one made before it.
inline const TestChain& Chain() {
    static const TestChain chain = [] {
        TestChain made;
        made.root =
            MakeCert({.commonName = "Vyr Test Root", .ca = true, .serial = 1}, PkiKey::Rsa());
        made.intermediate =
            MakeCert({.commonName = "Vyr Test Intermediate", .ca = true, .serial = 2},
                     PkiKey::Rsa(), &made.root);
        made.leaf = MakeCert({.commonName = "vyr-node.test", .serial = 3}, PkiKey::Rsa(),
                             &made.intermediate);
        return made;
    }();
    return chain;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so it is complete when the function returns. Binary mode keeps signature bytes from being
// translated as line ends.
inline void WriteFile(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::ofstream(path, std::ios::binary)
        .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// openssl dgst -sha256 -verify judges the raw signature.
inline bool OpensslVerifies(const PkiCert& cert, const std::string& body,
                            const std::uint8_t* signature, std::size_t signatureSize) {
    ::vyr::platform::TempDir dir;
    const std::string pem = cert.Pem();
    WriteFile(dir.Path() / "cert.pem", pem.data(), pem.size());
    WriteFile(dir.Path() / "body", body.data(), body.size());
    WriteFile(dir.Path() / "sig", signature, signatureSize);
    const std::string d = dir.Path().string();
    // dgst -verify wants a public key file, so the first command extracts one from the
    // certificate. Joined by &&, a failure of either command gives a non-zero status and thus
    // false.
    const std::string command = "openssl x509 -in " + d + "/cert.pem -pubkey -noout > " + d +
                                "/pub.pem && openssl dgst -sha256 -verify " + d +
                                "/pub.pem -signature " + d + "/sig " + d + "/body > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace vyr::testing
