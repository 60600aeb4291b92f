#pragma once
// Public keys that check signatures made over a byte range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/blob.h"
#include "crypto/tls/evp-key.h"

namespace vyr {

class IPublicKey {
public:
    virtual ~IPublicKey() = default;
    // Whether `signature` is a signature of [data, data + length) by this key. A signature that
    // does not match is false, never an error; a failing OpenSSL call throws.
    virtual bool Verify(const std::uint8_t* data, std::size_t length,
                        const Blob& signature) const = 0;
};

// An OpenSSL public key with the long name of the signature algorithm of its certificate (for
// example "sha256WithRSAEncryption"), which selects the digest. Immutable; safe from any thread.
class SslPublicKey final : public IPublicKey {
public:
    SslPublicKey(EvpKey key, std::string signatureAlgorithm);
    bool Verify(const std::uint8_t* data, std::size_t length, const Blob& signature) const override;

private:
    EvpKey mKey;
    std::string mAlgorithm;
};

}  // namespace vyr
