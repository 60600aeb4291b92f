/*
 * Wraps one OpenSSL X509 object: it is parsed from PEM or hexadecimal DER text, or adopted from a
 * raw pointer, and freed by the destructor. The constructors refuse null, which lets the methods
 * use the pointer unchecked. Fingerprints, dates and the subject go through helpers that take a
 * plain x509 pointer, so the stream operators can print both an owned Certificate and a borrowed
 * X509Text. Failed OpenSSL calls are mostly reported with VYR_THROW_SSL and a text naming the
 * step, unusable arguments as InvalidArgument. ReadPending at the end moves the content of a BIO
 * into a Blob.
 */
#include "crypto/tls/certificate.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/exception.h"
#include "common/generic-errc.h"
#include "common/logging/log-singleton.h"
#include "common/text.h"
#include "crypto/tls/openssl-util.h"
#include "crypto/tls/public-key.h"
#include "crypto/tls/ssl-error.h"

namespace vyr {

namespace {

// Just this exact label selects the PEM reader; a block headed "BEGIN X509 CERTIFICATE" does not
// contain it and would be read as hexadecimal.
constexpr std::string_view kPemCertificateHeader = "-----BEGIN CERTIFICATE-----";

// "2031-07-04T09:05:00.000Z", or empty when the time cannot be converted.
std::string TimeText(const ASN1_TIME* time) {
    std::tm tm{};
    // The null test has to come first: ASN1_TIME_to_tm takes null as the current time, so a
    // missing date would be printed as now.
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
        return {};
    }
    std::array<char, 64> text{};
    // tm counts years from 1900 and months from 0, so tm_year 131 and tm_mon 6 print as 2031-07.
    // The milliseconds are fixed, as tm holds whole seconds.
    std::snprintf(text.data(), text.size(), "%d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text.data();
}

std::string SubjectOf(const X509* x509) {
    const X509_NAME* name = X509_get_subject_name(x509);
    if (name == nullptr) {
        return "<n/a>";
    }
    // Given no buffer, X509_NAME_oneline allocates the line itself. It is copied and then released
    // with OPENSSL_free, the counterpart of that allocation.
    char* line = X509_NAME_oneline(name, nullptr, 0);
    if (line == nullptr) {
        return "<n/a>";
    }
    std::string subject(line);
    OPENSSL_free(line);
    return subject;
}

std::string HexOf(const Blob& blob) {
    return ToHexString(blob.data(), blob.size());
}

// Returns a certificate that the caller owns, or null when none can be parsed; the constructor
// turns null into an error.
X509* ReadPem(std::string_view text) {
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        VYR_THROW_SSL("[Certificate::Certificate] ::BIO_new");
    }
    // BIO_write takes an int length, so the size is checked before the cast could change it.
    if (text.size() > INT_MAX ||
        BIO_write(bio.get(), text.data(), static_cast<int>(text.size())) <= 0) {
        VYR_THROW_SSL("[Certificate::Certificate] ::BIO_puts");
    }
    // Skips text in front of the first certificate block and reads that block only; further ones
    // are ignored.
    return PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
}

X509* ReadHexDer(std::string_view text) {
    GetLoggerFrontend().LogFormat(3, "[Certificate::Certificate] DER, size: %d", text.size());
    // A byte needs two digits. Checking this first also keeps bytes[i / 2] below within the
    // vector.
    if (text.size() % 2 != 0) {
        ThrowSystemException(make_error_code(GenericErrc::InvalidArgument),
                             "[Certificate::Certificate] encoded binary string length is not even",
                             VYR_HERE);
    }
    // Digits and letters a-f in either case; anything else would decode into wrong bytes.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::vector<unsigned char> bytes(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int value = nibble(text[i]);
        if (value < 0) {
            ThrowSystemException(make_error_code(GenericErrc::InvalidArgument),
                                 "[Certificate::Certificate] encoded binary string holds a "
                                 "character that is not a hexadecimal digit at offset " +
                                     std::to_string(i),
                                 VYR_HERE);
        }
        // An even offset stores the high half of a byte, the odd one after it adds the low half:
        // for "3A", i = 0 stores 0x30 and i = 1 makes it 0x3A.
        bytes[i / 2] = static_cast<unsigned char>(i % 2 == 0 ? value << 4 : bytes[i / 2] | value);
    }
    // d2i_X509 moves the pointer it is given, so it works on a copy.
    const unsigned char* cursor = bytes.data();
    return d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()));
}

}  // namespace

// The header may stand anywhere in the text, which allows comments before it. Text shorter than
// its 27 characters goes straight to the hexadecimal reader. Null from either reader ends in the
// same message, so bytes that are no certificate are reported under the PEM call too.
Certificate::Certificate(std::string_view text) : mX509(nullptr) {
    const bool pem = text.size() >= kPemCertificateHeader.size() &&
                     text.find(kPemCertificateHeader) != text.npos;
    mX509 = pem ? ReadPem(text) : ReadHexDer(text);
    if (mX509 == nullptr) {
        VYR_THROW_SSL("[Certificate::Certificate] ::PEM_read_bio_X509");
    }
}

// Takes over the caller's reference without adding one; the destructor frees it, so the caller
// must not.
Certificate::Certificate(x509_st* x509) : mX509(x509) {
    if (mX509 == nullptr) {
        VYR_THROW("[Certificate::Certificate] empty certificate");
    }
}

Certificate::~Certificate() {
    X509_free(mX509);
}

Blob Certificate::Fingerprint(int algo, const x509_st* x509) {
    if (algo != Sha1 && algo != Sha256) {
        ThrowSystemException(make_error_code(GenericErrc::InvalidArgument),
                             "[Certificate::Fingerprint] invalid algo", VYR_HERE);
    }
    // The buffer starts at the largest digest size OpenSSL knows and is cut below to the length
    // written: 20 bytes for SHA-1, 32 for SHA-256.
    Blob digest(MallocAllocator::Instance(), EVP_MAX_MD_SIZE);
    std::fill_n(digest.data(), digest.size(), std::uint8_t{0});
    unsigned int length = 0;
    if (X509_digest(x509, algo == Sha1 ? EVP_sha1() : EVP_sha256(), digest.data(), &length) != 1) {
        VYR_THROW_SSL("[Certificate::Fingerprint] ::X509_digest");
    }
    digest.Resize(length);
    return digest;
}

std::string Certificate::Thumbprint() const {
    return HexOf(Fingerprint(Sha1));
}

Blob Certificate::PEM() const {
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        VYR_THROW_SSL("[Certificate::PEM] ::BIO_new");
    }
    if (PEM_write_bio_X509(bio.get(), mX509) != 1) {
        VYR_THROW_SSL("[Certificate::PEM] ::PEM_write_bio_X509");
    }
    return ossl::ReadPending(bio.get(), "[Certificate::PEM] ::BIO_read");
}

Blob Certificate::DER() const {
    // The first call only measures. The second writes, and moves `cursor` instead of the Blob's
    // own pointer.
    const int length = i2d_X509(mX509, nullptr);
    if (length <= 0) {
        VYR_THROW_SSL("[Certificate::DER] ::i2d_X509");
    }
    Blob der(MallocAllocator::Instance(), static_cast<std::uint64_t>(length));
    unsigned char* cursor = der.data();
    i2d_X509(mX509, &cursor);
    return der;
}

std::string Certificate::SignatureAlgorithm() const {
    const X509_ALGOR* algorithm = nullptr;
    // The get0 calls lend pointers into the certificate, so nothing is freed here.
    X509_get0_signature(nullptr, &algorithm, mX509);
    if (algorithm == nullptr) {
        return {};
    }
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    std::array<char, 256> name{};
    // The last argument 0 asks for the name, such as "sha256WithRSAEncryption"; an identifier that
    // OpenSSL has no name for comes out as dotted numbers. Failure gives an empty string, not an
    // exception.
    if (object == nullptr ||
        OBJ_obj2txt(name.data(), static_cast<int>(name.size()), object, 0) <= 0) {
        return {};
    }
    return name.data();
}

std::string Certificate::Subject() const {
    return SubjectOf(mX509);
}

std::string Certificate::ToString() const {
    return "thumbprint: " + Thumbprint() + ", NotBefore: " + TimeText(X509_get0_notBefore(mX509)) +
           ", NotAfter: " + TimeText(X509_get0_notAfter(mX509)) + ", " + Subject();
}

std::int64_t Certificate::NotAfterSeconds() const {
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(mX509), &tm) != 1) {
        VYR_THROW_SSL("[Certificate::NotAfter] ::ASN1_TIME_to_tm");
    }
    // timegm reads the fields as UTC, which is what certificate dates are in; mktime would shift
    // the result by the local time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

std::shared_ptr<IPublicKey> Certificate::PublicKey() const {
    // X509_get_pubkey returns a counted reference, so the key does not depend on the certificate
    // staying alive.
    EvpKey key(X509_get_pubkey(mX509));
    if (!key) {
        VYR_THROW_SSL("[Certificate::PublicKey] ::X509_get_pubkey");
    }
    return std::make_shared<SslPublicKey>(std::move(key), SignatureAlgorithm());
}

void WriteCertificate(std::ostream& stream, const x509_st* x509) {
    stream << "thumbprint: [SHA1: " << HexOf(Certificate::Fingerprint(Certificate::Sha1, x509))
           << "] - [SHA256: " << HexOf(Certificate::Fingerprint(Certificate::Sha256, x509))
           << "], NotBefore: " << TimeText(X509_get0_notBefore(x509))
           << ", NotAfter: " << TimeText(X509_get0_notAfter(x509)) << ", " << SubjectOf(x509);
}

std::ostream& operator<<(std::ostream& stream, const Certificate& certificate) {
    WriteCertificate(stream, certificate.Native());
    return stream;
}

// Prints a certificate that belongs to someone else. Wrapping the pointer in a Certificate for
// this would free it afterwards.
std::ostream& operator<<(std::ostream& stream, const X509Text& text) {
    WriteCertificate(stream, text.x509);
    return stream;
}

namespace ossl {

Blob ReadPending(BIO* bio, const char* readFailure) {
    const auto pending = BIO_ctrl_pending(bio);
    Blob blob(MallocAllocator::Instance(), pending);
    // An empty BIO returns early, because BIO_read on an empty memory BIO by default gives -1 and
    // would be taken for a failure.
    if (pending == 0) {
        return blob;
    }
    std::fill_n(blob.data(), blob.size(), std::uint8_t{0});
    // The first test protects the casts to int. A short read counts as a failure, so the caller
    // gets the whole content or an exception that carries `readFailure`.
    if (pending > INT_MAX ||
        BIO_read(bio, blob.data(), static_cast<int>(pending)) != static_cast<int>(pending)) {
        // Whatever was read is wiped before the throw. OPENSSL_cleanse is used because the
        // compiler may drop a plain fill of memory that is about to be released.
        OPENSSL_cleanse(blob.data(), blob.size());
        VYR_THROW_SSL(readFailure);
    }
    return blob;
}

}  // namespace ossl

}  // namespace vyr
