#pragma once
// A PKCS#12 container without password, read into its certificate and private key.
#include <memory>

#include "common/blob.h"

namespace vyr {

class Certificate;
class SslPrivateKey;

struct P12 {
    // Reads the container (further CA certificates in it are ignored). Failures:
    // "[PKCS12::PKCS12] ::BIO_new_mem_buf", "::d2i_PKCS12_bio", "::PKCS12_parse" (also for a
    // container with a non-empty password), "Got empty private key", "Got empty certificate".
    explicit P12(const Blob& container);

    std::shared_ptr<Certificate> certificate;
    std::shared_ptr<SslPrivateKey> key;
};

}  // namespace vyr
