/*
 * Signs data with a private key, finds which of a list of public keys accepts a signature, and
 * turns signatures into base64 text and back through OpenSSL BIO chains. An object built from a
 * key can sign and checks against one entry; one built from certificates holds no private key and
 * can just verify. Signing passes the raw signature through the encoder, and text verification
 * passes through the decoder before it joins the binary path. The end of the code gives blobs a
 * byte order, so that sets of them print in a stable sequence.
 */
#include "crypto/tls/ssl-signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/text.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/openssl-util.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/public-key.h"
#include "crypto/tls/ssl-error.h"

namespace vyr {

SslSignature::SslSignature(std::shared_ptr<IPrivateKey> key, std::shared_ptr<IPublicKey> publicKey,
                           std::string thumbprint)
    : mKey(std::move(key)), mThumbprint(std::move(thumbprint)) {
    // The parameter `thumbprint` has been moved from by now, so the entry has to copy the member
    // instead.
    mPublic.emplace_back(std::move(publicKey), mThumbprint);
    GetLoggerFrontend().LogFormat(3, "[Signature::Signature] fingerprint: %s", mThumbprint);
}

SslSignature::SslSignature(const std::vector<std::shared_ptr<Certificate>>& certificates) {
    auto& log = GetLoggerFrontend();
    for (const auto& certificate : certificates) {
        // mKey stays empty in this constructor, which is what makes Sign throw. The entry order
        // set here decides which thumbprint VerifyBlob returns.
        mPublic.emplace_back(certificate->PublicKey(), certificate->Thumbprint());
    }
    log.LogFormat(3, "[Signature::Signature] public fingerprints:");
    for (const auto& entry : mPublic) {
        log.LogFormat(3, "[Signature::Signature] > %s", entry.second);
    }
}

std::pair<std::string, std::string> SslSignature::Sign(const std::uint8_t* data,
                                                       std::size_t length) {
    if (!mKey) {
        VYR_THROW("[Signature::Sign] No private key");
    }
    return {Encode(mKey->Sign(data, length)), mThumbprint};
}

std::optional<std::string> SslSignature::VerifyText(const std::uint8_t* data, std::size_t length,
                                                    std::string_view signature) {
    // Text that decodes to no bytes makes Decode throw, so a caller sees an exception there and
    // not an empty result.
    return VerifyBlob(data, length, Decode(signature));
}

std::optional<std::string> SslSignature::VerifyBlob(const std::uint8_t* data, std::size_t length,
                                                    const Blob& signature) {
    for (const auto& [key, thumbprint] : mPublic) {
        // The first key that accepts ends the search. If two entries hold the same key, the
        // thumbprint of the earlier one is returned.
        if (key && key->Verify(data, length, signature)) {
            return thumbprint;
        }
    }
    return std::nullopt;
}

std::string SslSignature::Encode(const Blob& blob) {
    ossl::BioPtr base64(BIO_new(BIO_f_base64()));
    if (!base64) {
        VYR_THROW_SSL("[Signature::Encode] ::BIO_new");
    }
    BIO* memory = BIO_new(BIO_s_mem());
    if (memory == nullptr) {
        VYR_THROW_SSL("[Signature::Encode] ::BIO_new");
    }
    // Without this flag OpenSSL breaks the output into lines, so it must be set before the write.
    BIO_set_flags(base64.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(base64.get(), memory);
    // The size is tested before the cast, because BIO_write takes an int length.
    if (blob.size() > INT_MAX ||
        BIO_write(base64.get(), blob.data(), static_cast<int>(blob.size())) <= 0) {
        VYR_THROW_SSL("[Signature::Encode] ::BIO_write");
    }
    (void)BIO_flush(base64.get());
    // The flush has written the last, padded group: one byte 0x41 becomes "QQ==". The pointer
    // fetched next refers to the BIO's own buffer, so the text is copied into a string before the
    // BIO goes.
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(memory, &bytes);
    return std::string(bytes, static_cast<std::size_t>(std::max(size, 0L)));
}

Blob SslSignature::Decode(std::string_view text) {
    ossl::BioPtr base64(BIO_new(BIO_f_base64()));
    if (!base64) {
        VYR_THROW_SSL("[SslSignature::Decode] ::BIO_new");
    }
    if (text.size() > INT_MAX) {
        VYR_THROW("[Signature::Decode] text too long");
    }
    BIO* memory = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (memory == nullptr) {
        VYR_THROW_SSL("[SslSignature::Decode] ::BIO_new");
    }
    BIO_set_flags(base64.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(base64.get(), memory);
    // Four base64 characters give at most three bytes, so a buffer as long as the text is large
    // enough.
    Blob blob(MallocAllocator::Instance(), text.size());
    const int read =
        text.empty() ? 0 : BIO_read(base64.get(), blob.data(), static_cast<int>(text.size()));
    if (read <= 0) {
        VYR_THROW_SSL("[Signature::Decode] ::BIO_read");
    }
    // Cuts the buffer to what was really decoded: "QUI=" reserves 4 bytes and keeps 2.
    blob.Resize(static_cast<std::uint64_t>(read));
    return blob;
}

// When one blob is a prefix of the other, the shorter sorts first: 01 comes before 01 00.
bool BlobLess::operator()(const Blob& a, const Blob& b) const {
    return std::lexicographical_compare(a.data(), a.data() + a.size(), b.data(),
                                        b.data() + b.size());
}

// The texts follow the set's order, so equal sets give equal strings however they were filled.
std::string JoinBlobsHex(const BlobSet& blobs) {
    std::vector<std::string> texts;
    for (const auto& blob : blobs) {
        texts.push_back(ToHexString(blob.data(), blob.size()));
    }
    return JoinStrings(texts, ", ");
}

}  // namespace vyr
