#pragma once
// The TLS material of one endpoint (ITls), its one implementation, the back ends that hand it out,
// and the builders of a replication node's material from configuration texts. Every object here is
// immutable after construction and may be shared between threads.
#include <memory>
#include <optional>
#include <string>

namespace vyr {

class Certificate;
class IPrivateKey;
class ISignature;
class ITlsVerifier;

class ITls {
public:
    virtual ~ITls() = default;
    // Each may be empty.
    virtual std::shared_ptr<ITlsVerifier> Verifier() const = 0;
    virtual std::shared_ptr<ISignature> Signature() const = 0;
    virtual std::shared_ptr<ISignature> RemoteSignature() const = 0;
    virtual std::shared_ptr<vyr::Certificate> Certificate() const = 0;
    virtual std::shared_ptr<IPrivateKey> PrivateKey() const = 0;
};

class TlsComponents final : public ITls {
public:
    TlsComponents(std::shared_ptr<ITlsVerifier> verifier, std::shared_ptr<ISignature> signature,
                  std::shared_ptr<ISignature> remoteSignature,
                  std::shared_ptr<vyr::Certificate> certificate,
                  std::shared_ptr<IPrivateKey> privateKey);

    std::shared_ptr<ITlsVerifier> Verifier() const override { return mVerifier; }
    std::shared_ptr<ISignature> Signature() const override { return mSignature; }
    std::shared_ptr<ISignature> RemoteSignature() const override { return mRemoteSignature; }
    std::shared_ptr<vyr::Certificate> Certificate() const override { return mCertificate; }
    std::shared_ptr<IPrivateKey> PrivateKey() const override { return mPrivateKey; }

private:
    std::shared_ptr<ITlsVerifier> mVerifier;
    std::shared_ptr<ISignature> mSignature;
    std::shared_ptr<ISignature> mRemoteSignature;
    std::shared_ptr<vyr::Certificate> mCertificate;
    std::shared_ptr<IPrivateKey> mPrivateKey;
};

class ITlsBackend {
public:
    virtual ~ITlsBackend() = default;
    // The TLS material; may be empty (no TLS).
    virtual std::shared_ptr<ITls> Load() = 0;
};

class TlsBackendMemory final : public ITlsBackend {
public:
    explicit TlsBackendMemory(std::shared_ptr<ITls> tls) : mTls(std::move(tls)) {}
    std::shared_ptr<ITls> Load() override { return mTls; }

private:
    std::shared_ptr<ITls> mTls;
};

// A node's certificate and key from base64 of PEM text (certificate and key blocks in any order)
// or of a password-less PKCS#12 container. Absent or empty text: material with all parts empty.
std::shared_ptr<ITlsBackend> CreateNodeTlsComponents(const std::string& name,
                                                     const std::optional<std::string>& text);

// A verifier trusting one certificate, given as PEM text or base64 of PEM or hexadecimal DER.
// Absent or empty text: material with all parts empty.
std::shared_ptr<ITlsBackend> CreateVerifierTlsComponents(const std::string& name,
                                                         const std::optional<std::string>& text);

// The node's material joined with the verifier of `text`.
std::shared_ptr<ITlsBackend> CreateTlsComponentsWithVerifier(
    const std::string& name, const std::shared_ptr<ITlsBackend>& node,
    const std::optional<std::string>& text);

// The node's certificate and key with the verifier's verifier. When neither side holds anything
// the result is empty (no TLS). Material that is only partly given (a certificate without its key,
// an identity without a trusted peer certificate, or a trusted peer certificate without an
// identity) throws RuntimeException naming what is missing: it never silently means plain TCP.
std::shared_ptr<ITlsBackend> CombineTlsComponents(const std::shared_ptr<ITls>& node,
                                                  const std::shared_ptr<ITls>& verifier);

}  // namespace vyr
