/*
 * Decides whether a chain that OpenSSL complained about is trusted all the same, by looking for a
 * known SHA-256 fingerprint in it. VerifyWithFallback runs for each callback and asks Verify only
 * when OpenSSL did not accept. Verify first checks that the error is of a kind that may be
 * overridden, then walks the chain from the leaf upwards. An override answers one error: OpenSSL
 * goes on verifying and calls back for the next, so a bad signature found later still refuses the
 * chain.
 */
#include "crypto/tls/tls-verifier.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/logging/log-singleton.h"
#include "crypto/tls/certificate.h"

namespace vyr {

namespace {

// The complaints a trusted fingerprint may answer: the chain ends in no root that OpenSSL knows
// (there is none: no default trust paths are loaded), or a date, usage or path-length rule that
// this trust model does not apply.
bool Overridable(int error) {
    // A list of what is allowed, so an error code not named here, such as a failed signature or a
    // revoked certificate, is refused by default.
    switch (error) {
        case X509_V_OK:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_INVALID_PURPOSE:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return true;
        default:
            return false;
    }
}

}  // namespace

TlsVerifier::TlsVerifier(const std::vector<std::shared_ptr<Certificate>>& certificates) {
    GetLoggerFrontend().LogFormat(
        3, "[TlsVerifier::TlsVerifier] Using certificates [%1%]:", certificates.size());
    for (const auto& certificate : certificates) {
        Add(*certificate);
    }
}

TlsVerifier::TlsVerifier(const Certificate& certificate) {
    GetLoggerFrontend().LogFormat(3, "[TlsVerifier::TlsVerifier] Using certificates [1]:");
    Add(certificate);
}

void TlsVerifier::Add(const Certificate& certificate) {
    // The insert result tells a new fingerprint from a repeated one, so a duplicate is not logged
    // again.
    if (mTrusted.insert(certificate.Fingerprint(Certificate::Sha256)).second) {
        std::ostringstream text;
        text << certificate;
        GetLoggerFrontend().LogFormat(3, "[TlsVerifier::TlsVerifier] > %1%", text.str());
    }
}

bool TlsVerifier::Verify(int level, x509_store_ctx_st* context) const noexcept {
    auto& log = GetLoggerFrontend();
    try {
        // The chain is borrowed from the context and must not be freed. It may be null, for which
        // sk_X509_num would give -1, so that case is counted as 0.
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
        const int size = chain != nullptr ? sk_X509_num(chain) : 0;
        log.LogFormat(level, "[TlsVerifier::Verify] Remote certificate chain size: %d", size);
        const int error = X509_STORE_CTX_get_error(context);
        if (!Overridable(error)) {
            log.LogFormat(level, "[TlsVerifier::Verify] Certificate error %d is not overridden: %s",
                          error, X509_verify_cert_error_string(error));
            log.LogFormat(level, "[TlsVerifier::Verify] Failed to verify remote certificate chain");
            return false;
        }
        // Index 0 is the peer's own certificate. The first match ends the search, so certificates
        // above it are not logged; an empty chain falls through to the refusal.
        for (int i = 0; i < size; ++i) {
            const X509* certificate = sk_X509_value(chain, i);
            const Blob fingerprint = Certificate::Fingerprint(Certificate::Sha256, certificate);
            std::ostringstream text;
            text << X509Text{certificate};
            log.LogFormat(level, "[TlsVerifier::Verify] Remote certificate: %1%", text.str());
            if (mTrusted.count(fingerprint) != 0) {
                log.LogFormat(level, "[TlsVerifier::Verify] Certificate is valid");
                return true;
            }
        }
        // Also reached when the error could be overridden but no fingerprint matched.
        log.LogFormat(level, "[TlsVerifier::Verify] Failed to verify remote certificate chain");
    } catch (const std::exception& e) {
        log.LogFormat(level, "[TlsVerifier::Verify] Failed to verify remote certificate chain: %1%",
                      e.what());
    }
    return false;
}

int VerifyWithFallback(int preverified, x509_store_ctx_st* context, const ITlsVerifier& verifier,
                       int level) {
    // OpenSSL also calls back for certificates it has no complaint about. Asking the verifier then
    // would refuse good steps of a chain.
    if (preverified == 1) {
        return 1;
    }
    return verifier.Verify(level, context) ? 1 : 0;
}

}  // namespace vyr
