#pragma once
// Signature objects: sign message bodies with the own private key, and find which trusted
// certificate's key made a signature.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/blob.h"

namespace vyr {

class Certificate;
class IPrivateKey;
class IPublicKey;

class ISignature {
public:
    virtual ~ISignature() = default;
    // (base64 signature, own thumbprint text) of [data, data + length).
    virtual std::pair<std::string, std::string> Sign(const std::uint8_t* data,
                                                     std::size_t length) = 0;
    // The thumbprint text of the first trusted key that accepts the base64 `signature`, or none.
    virtual std::optional<std::string> VerifyText(const std::uint8_t* data, std::size_t length,
                                                  std::string_view signature) = 0;
    virtual std::optional<std::string> VerifyBlob(const std::uint8_t* data, std::size_t length,
                                                  const Blob& signature) = 0;
};

class SslSignature final : public ISignature {
public:
    // Signs with `key` under `thumbprint`; `publicKey` (may be empty) is the one trusted entry.
    SslSignature(std::shared_ptr<IPrivateKey> key, std::shared_ptr<IPublicKey> publicKey,
                 std::string thumbprint);
    // Verifies only: one trusted entry per certificate, in order, under its SHA-1 thumbprint.
    explicit SslSignature(const std::vector<std::shared_ptr<Certificate>>& certificates);

    // Without an own key: RuntimeException "[Signature::Sign] No private key".
    std::pair<std::string, std::string> Sign(const std::uint8_t* data, std::size_t length) override;
    std::optional<std::string> VerifyText(const std::uint8_t* data, std::size_t length,
                                          std::string_view signature) override;
    // Entries without a key are passed over.
    std::optional<std::string> VerifyBlob(const std::uint8_t* data, std::size_t length,
                                          const Blob& signature) override;

    // Base64 (RFC 4648, "=" padding) without line breaks. An empty blob fails with
    // "[Signature::Encode] ::BIO_write"; empty text fails to decode with "[Signature::Decode]
    // ::BIO_read".
    static std::string Encode(const Blob& blob);
    static Blob Decode(std::string_view text);

private:
    std::shared_ptr<IPrivateKey> mKey;
    std::string mThumbprint;
    std::vector<std::pair<std::shared_ptr<IPublicKey>, std::string>> mPublic;
};

// Each blob in upper-case hexadecimal, joined with ", ".
struct BlobLess {
    bool operator()(const Blob& a, const Blob& b) const;
};
using BlobSet = std::set<Blob, BlobLess>;
std::string JoinBlobsHex(const BlobSet& blobs);

}  // namespace vyr
