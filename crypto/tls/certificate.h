#pragma once
// One X.509 certificate: read from PEM or hexadecimal DER text, with its fingerprints, text forms
// and public key. Immutable after construction and safe to share between threads.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "common/blob.h"

struct x509_st;

namespace vyr {

class IPublicKey;

class Certificate {
public:
    // Digest selector of Fingerprint.
    enum Algo : int { Sha1 = 0, Sha256 = 1 };

    // PEM when the text is at least 27 characters and holds "-----BEGIN CERTIFICATE-----"
    // anywhere (the first certificate is read), otherwise hexadecimal DER. Failures:
    // "[Certificate::Certificate] encoded binary string length is not even" (generic invalid
    // argument, nothing nested) and "[Certificate::Certificate] ::PEM_read_bio_X509" when no
    // certificate comes out of either form.
    explicit Certificate(std::string_view text);
    // Takes over `x509` (not null).
    explicit Certificate(x509_st* x509);
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // The SHA-1 (20 bytes) or SHA-256 (32 bytes) digest of the DER encoding. Other algo values:
    // "[Certificate::Fingerprint] invalid algo".
    static Blob Fingerprint(int algo, const x509_st* x509);
    Blob Fingerprint(int algo) const { return Fingerprint(algo, mX509); }
    // Upper-case hexadecimal of the SHA-1 fingerprint.
    std::string Thumbprint() const;

    Blob PEM() const;
    // The DER encoding.
    Blob DER() const;
    // Long name of the signature algorithm ("sha256WithRSAEncryption"); empty when none.
    std::string SignatureAlgorithm() const;
    // Subject in OpenSSL's one-line form, or "<n/a>".
    std::string Subject() const;
    // "thumbprint: <SHA-1 hex>, NotBefore: <time>, NotAfter: <time>, <subject>".
    std::string ToString() const;
    // NotAfter in whole seconds since 1970-01-01 UTC.
    std::int64_t NotAfterSeconds() const;
    // The public key, with this certificate's signature algorithm. Failure:
    // "[Certificate::PublicKey] ::X509_get_pubkey".
    std::shared_ptr<IPublicKey> PublicKey() const;

    x509_st* Native() const { return mX509; }

private:
    x509_st* mX509;
};

// The log form: "thumbprint: [SHA1: <hex>] - [SHA256: <hex>], NotBefore: <time>, NotAfter: <time>,
// <subject>".
void WriteCertificate(std::ostream& stream, const x509_st* x509);
std::ostream& operator<<(std::ostream& stream, const Certificate& certificate);

// The log form of a bare certificate object.
struct X509Text {
    const x509_st* x509;
};
std::ostream& operator<<(std::ostream& stream, const X509Text& text);

}  // namespace vyr
