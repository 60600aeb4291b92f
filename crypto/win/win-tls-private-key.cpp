/*
 * Turns a store certificate's PEM key into a key object that signs and exports. The constructor
 * does all the reading and keeps either the key or the exception that prevented it, and the
 * methods work from that result without going back to the store.
 */
#include "crypto/win/win-tls-private-key.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "common/exception.h"
#include "crypto/tls/certificate.h"
#include "crypto/win/win-x509-store.h"

namespace vyr {

WinTlsPrivateKey::WinTlsPrivateKey(std::shared_ptr<WinX509Certificate> certificate)
    : mCertificate(std::move(certificate)) {
    try {
        auto pem = mCertificate->ReadKeyPem();
        if (!pem) {
            VYR_THROW("The certificate has no private key");
        }
        const auto& der = mCertificate->Encoded();
        const unsigned char* cursor = der.data();
        // Parsed only to learn the signature algorithm. d2i_X509 moves the pointer it is given,
        // hence the separate cursor.
        const Certificate parsed(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
        try {
            mKey = std::make_shared<SslPrivateKey>(*pem, parsed.SignatureAlgorithm());
        } catch (...) {
            // The key text is wiped on this path too, before the string is released; the rethrow
            // then ends in the outer catch.
            OPENSSL_cleanse(pem->data(), pem->size());
            throw;
        }
        OPENSSL_cleanse(pem->data(), pem->size());
    } catch (...) {
        mKeyError = std::current_exception();
    }
}

Blob WinTlsPrivateKey::Sign(const std::uint8_t* data, std::size_t length) {
    try {
        if (!mKey) {
            // Rethrown inside the try so that the cause from construction ends up nested in the
            // message below.
            std::rethrow_exception(mKeyError);
        }
        return mKey->Sign(data, length);
    } catch (...) {
        VYR_THROW_NESTED("Failed to sign message using private key");
    }
}

Blob WinTlsPrivateKey::PEM() {
    try {
        if (!mKey) {
            std::rethrow_exception(mKeyError);
        }
        return mKey->PEM();
    } catch (...) {
        VYR_THROW_NESTED("Failed to export certificate private key to PEM");
    }
}

evp_pkey_st* WinTlsPrivateKey::NativeKey() {
    // Reports a missing key as null instead of throwing, so callers must check.
    return mKey ? mKey->NativeKey() : nullptr;
}

}  // namespace vyr
