#pragma once
// Internal to crypto/: owners of OpenSSL objects and the memory-BIO read-back. Includes OpenSSL.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "common/blob.h"

namespace vyr::ossl {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* object) const noexcept { Free(object); }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;

// The pending bytes of a memory BIO, read in one call; a short read is reported as `readFailure`
// (the bytes read so far are wiped first).
Blob ReadPending(BIO* bio, const char* readFailure);

}  // namespace vyr::ossl
