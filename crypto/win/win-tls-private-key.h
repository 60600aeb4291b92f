#pragma once
// The private key of a store certificate as an IPrivateKey. The key is parsed once, when the object
// is made, and kept as a key object.
#include <memory>

#include "crypto/tls/private-key.h"

namespace vyr {

class SslPrivateKey;
class WinX509Certificate;

class WinTlsPrivateKey final : public IPrivateKey {
public:
    // A certificate without a key, or a key that cannot be read, is accepted here; Sign and PEM
    // then fail.
    explicit WinTlsPrivateKey(std::shared_ptr<WinX509Certificate> certificate);

    // Signs with the digest of the certificate's own signature algorithm. Failures:
    // RuntimeException "Failed to sign message using private key" with the cause nested.
    Blob Sign(const std::uint8_t* data, std::size_t length) override;
    // Failures: RuntimeException "Failed to export certificate private key to PEM" with the cause
    // nested.
    Blob PEM() override;
    evp_pkey_st* NativeKey() override;

private:
    std::shared_ptr<WinX509Certificate> mCertificate;
    std::shared_ptr<SslPrivateKey> mKey;
    std::exception_ptr mKeyError;
};

}  // namespace vyr
