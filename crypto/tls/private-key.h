#pragma once
// Private keys that sign byte ranges and give their PEM text.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/blob.h"
#include "crypto/tls/evp-key.h"

namespace vyr {

class IPrivateKey {
public:
    virtual ~IPrivateKey() = default;
    // The raw signature of [data, data + length) (for RSA the PKCS #1 v1.5 signature, as long as
    // the modulus) with the digest of the certificate's signature algorithm.
    virtual Blob Sign(const std::uint8_t* data, std::size_t length) = 0;
    // The unencrypted PEM text of the key. The caller holds a secret: wipe it after use
    // (CleanseBlob).
    virtual Blob PEM() = 0;
    // The key object for an OpenSSL context, parsed once and owned by this object; null when the
    // key cannot be used that way.
    virtual evp_pkey_st* NativeKey() = 0;
};

// Overwrites the blob's bytes so that a key's text does not linger in freed memory.
void CleanseBlob(Blob& blob) noexcept;

class SslPrivateKey final : public IPrivateKey {
public:
    // Takes over `key`; `signatureAlgorithm` is the long name of the certificate's signature
    // algorithm.
    SslPrivateKey(EvpKey key, std::string signatureAlgorithm);
    // Reads the key from PEM text with EvpKey.
    SslPrivateKey(std::string_view pemText, std::string signatureAlgorithm);

    // Signings with one key run one at a time.
    Blob Sign(const std::uint8_t* data, std::size_t length) override;
    Blob PEM() override;
    evp_pkey_st* NativeKey() override { return mKey.get(); }

private:
    EvpKey mKey;
    std::string mAlgorithm;
    std::mutex mMutex;
};

}  // namespace vyr
