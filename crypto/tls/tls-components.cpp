/*
 * Builds the TLS material of a node from configuration texts and hands it out through in-memory
 * back ends. One builder yields a certificate with its key, another a verifier for a trusted
 * certificate, and the combining step accepts them together or not at all. Texts are parsed while
 * the back end is being built, so bad input throws there and Load merely returns a stored pointer.
 * Absent texts give material with empty parts, whereas combining two empty sides gives a back end
 * that loads null.
 */
#include "crypto/tls/tls-components.h"

#include <openssl/crypto.h>

#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "crypto/tls/certificate.h"
#include "crypto/tls/p12.h"
#include "crypto/tls/private-key.h"
#include "crypto/tls/tls-verifier.h"

namespace vyr {

namespace {

constexpr const char* kLogTag = "GuestReplicator";
// Compared at the very start of the text, so PEM with anything before this header, even a space,
// is taken for base64.
constexpr std::string_view kPemHeaderStart = "-----BEGIN CERTIFICATE-----";

// Load on this back end returns a non-null object with null parts, so callers test the parts and
// not the pointer.
std::shared_ptr<ITlsBackend> EmptyMaterial() {
    return std::make_shared<TlsBackendMemory>(
        std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, nullptr, nullptr));
}

// Decoded key material, wiped when it goes out of scope.
struct SecretBytes {
    std::vector<std::uint8_t> bytes;
    // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is
    // about to be freed. The destructor also runs when parsing throws.
    ~SecretBytes() {
        if (!bytes.empty()) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    }
    // The view points into `bytes` and must not outlive this object.
    std::string_view View() const {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
};

// One part of any kind is enough. CombineTlsComponents uses this to tell an absent side from an
// incomplete one.
bool HasAnything(const ITls& tls) {
    return tls.Verifier() || tls.Signature() || tls.RemoteSignature() || tls.Certificate() ||
           tls.PrivateKey();
}

}  // namespace

TlsComponents::TlsComponents(std::shared_ptr<ITlsVerifier> verifier,
                             std::shared_ptr<ISignature> signature,
                             std::shared_ptr<ISignature> remoteSignature,
                             std::shared_ptr<vyr::Certificate> certificate,
                             std::shared_ptr<IPrivateKey> privateKey)
    : mVerifier(std::move(verifier)),
      mSignature(std::move(signature)),
      mRemoteSignature(std::move(remoteSignature)),
      mCertificate(std::move(certificate)),
      mPrivateKey(std::move(privateKey)) {
}

std::shared_ptr<ITlsBackend> CreateNodeTlsComponents(const std::string& name,
                                                     const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        return EmptyMaterial();
    }
    SecretBytes decoded{Base64Decode(*text)};
    std::shared_ptr<Certificate> certificate;
    std::shared_ptr<IPrivateKey> key;
    const std::string_view view = decoded.View();
    // The prefix is 11 characters long and stops before the block's label, so text that begins
    // with the key matches as well as text that begins with the certificate. Other content is
    // treated as PKCS#12.
    if (view.size() > 10 && view.substr(0, 11) == "-----BEGIN ") {
        certificate = std::make_shared<Certificate>(view);
        // The certificate has to be parsed first, because the key is given its signature
        // algorithm. Both parsers receive the whole text.
        key = std::make_shared<SslPrivateKey>(view, certificate->SignatureAlgorithm());
    } else {
        Blob container(MallocAllocator::Instance(), decoded.bytes.size());
        std::copy(decoded.bytes.begin(), decoded.bytes.end(), container.data());
        P12 p12(container);
        CleanseBlob(container);
        certificate = p12.certificate;
        key = p12.key;
    }
    GetLoggerFrontend().LogFormat(3, "[%s] [%s] Current node certificate: %s", kLogTag, name,
                                  certificate->ToString());
    return std::make_shared<TlsBackendMemory>(
        std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, certificate, key));
}

std::shared_ptr<ITlsBackend> CreateVerifierTlsComponents(const std::string& name,
                                                         const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        return EmptyMaterial();
    }
    std::string pem;
    // The two forms cannot be confused, since '-' is not in the standard base64 alphabet.
    if (text->size() >= kPemHeaderStart.size() &&
        text->compare(0, kPemHeaderStart.size(), kPemHeaderStart) == 0) {
        pem = *text;
    } else {
        const auto bytes = Base64Decode(*text);
        pem.assign(bytes.begin(), bytes.end());
    }
    std::string normalised;
    normalised.reserve(pem.size());
    for (std::size_t i = 0; i < pem.size(); ++i) {
        // Drops a CR only when an LF follows: "a\r\nb\rc" becomes "a\nb\rc". The bounds test keeps
        // a CR at the very end from reading past the text.
        if (pem[i] == '\r' && i + 1 < pem.size() && pem[i + 1] == '\n') {
            continue;
        }
        normalised += pem[i];
    }
    // May be PEM or hexadecimal DER at this point; telling them apart is left to Certificate.
    const Certificate certificate(normalised);
    auto verifier = std::make_shared<TlsVerifier>(certificate);
    GetLoggerFrontend().LogFormat(3, "[%s] [%s] %s verification certificate: %s", kLogTag, name,
                                  "Server", certificate.ToString());
    return std::make_shared<TlsBackendMemory>(
        std::make_shared<TlsComponents>(std::move(verifier), nullptr, nullptr, nullptr, nullptr));
}

std::shared_ptr<ITlsBackend> CreateTlsComponentsWithVerifier(
    const std::string& name, const std::shared_ptr<ITlsBackend>& node,
    const std::optional<std::string>& text) {
    // The trust text is parsed before the node is loaded, so its error is the one reported first.
    // Empty text gives an empty verifier side, which CombineTlsComponents refuses if the node has
    // an identity.
    const auto verifier = CreateVerifierTlsComponents(name, text)->Load();
    return CombineTlsComponents(node ? node->Load() : nullptr, verifier);
}

std::shared_ptr<ITlsBackend> CombineTlsComponents(const std::shared_ptr<ITls>& node,
                                                  const std::shared_ptr<ITls>& verifier) {
    // A null pointer and an object with all parts empty both count as not given.
    const bool nodeGiven = node && HasAnything(*node);
    const bool verifierGiven = verifier && HasAnything(*verifier);
    if (!nodeGiven && !verifierGiven) {
        // The back end itself is never null here; its Load returns null, which stands for no TLS.
        return std::make_shared<TlsBackendMemory>(nullptr);
    }
    // The message is chosen in order. A node with a certificate alone fails the key test and gets
    // the last text, while an absent node gets the first, because the verifier side must then hold
    // something.
    if (!nodeGiven || !node->Certificate() || !node->PrivateKey()) {
        VYR_THROW(std::string("Incomplete TLS configuration: ") +
                  (!nodeGiven ? "a trusted peer certificate is set but no node certificate and key"
                   : !node->Certificate()
                       ? "the node's private key is set but not its certificate"
                       : "the node's certificate is set but not its private key"));
    }
    // The node is complete by now. A verifier side that holds other parts but no verifier is
    // refused as well.
    if (!verifierGiven || !verifier->Verifier()) {
        VYR_THROW(
            "Incomplete TLS configuration: the node's certificate and key are set but no trusted "
            "peer "
            "certificate");
    }
    // Signature objects on either side are not carried over. The remaining parts are shared with
    // the inputs.
    return std::make_shared<TlsBackendMemory>(std::make_shared<TlsComponents>(
        verifier->Verifier(), nullptr, nullptr, node->Certificate(), node->PrivateKey()));
}

}  // namespace vyr
