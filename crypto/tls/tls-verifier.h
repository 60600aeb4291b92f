#pragma once
// Trust in a peer's certificate chain by SHA-256 fingerprint. Immutable after construction; Verify
// may run on several threads at once.
#include <memory>
#include <vector>

#include "crypto/tls/ssl-signature.h"

struct x509_store_ctx_st;

namespace vyr {

class Certificate;

class ITlsVerifier {
public:
    virtual ~ITlsVerifier() = default;
    // Whether the chain that OpenSSL is verifying in `context` is trusted despite the error that
    // OpenSSL reported for it; logs at `level`. Never throws.
    virtual bool Verify(int level, x509_store_ctx_st* context) const noexcept = 0;
    // The trusted SHA-256 fingerprints.
    virtual const BlobSet& Fingerprints() const = 0;
};

// Trusts the chain when one of its certificates has a trusted fingerprint and OpenSSL's complaint
// is only that the chain does not end in a root it knows (or a date, usage or length rule). A
// failed signature, or any other error, is never overridden: a trusted issuer is accepted only for
// the certificates whose signatures OpenSSL checked up to it, and a trusted certificate that the
// peer merely sent beside an unrelated chain is not part of the chain OpenSSL built.
class TlsVerifier final : public ITlsVerifier {
public:
    explicit TlsVerifier(const std::vector<std::shared_ptr<Certificate>>& certificates);
    explicit TlsVerifier(const Certificate& certificate);

    // Adds the certificate's fingerprint; a repeated certificate is kept once.
    void Add(const Certificate& certificate);

    bool Verify(int level, x509_store_ctx_st* context) const noexcept override;
    const BlobSet& Fingerprints() const override { return mTrusted; }

private:
    BlobSet mTrusted;
};

// The verify callback's rule: OpenSSL's own acceptance stands; otherwise the verifier decides.
// Returns 1 to accept, 0 to refuse.
int VerifyWithFallback(int preverified, x509_store_ctx_st* context, const ITlsVerifier& verifier,
                       int level);

}  // namespace vyr
