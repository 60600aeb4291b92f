/*
 * Builds the settings of a TLS socket and ties the statistics of its two layers together. The
 * constructor picks the requested parts out of the TLS material and throws if one is absent.
 * SocketConfigs returns a transport and a TLS-layer configuration holding the same metrics object:
 * the first CreateState on it gets the base's states, later ones get TlsSocketState wrappers
 * around them. The transport socket therefore has to ask first.
 */
#include "transport/ssl/tls-socket-config.h"

#include "common/exception.h"
#include "crypto/tls/tls-components.h"
#include "crypto/tls/tls-context.h"

namespace vyr {

TlsSocketConfig::TlsSocketConfig(std::shared_ptr<IAsyncSocketConfig> base,
                                 const std::shared_ptr<ITls>& tls, Options options)
    : mBase(std::move(base)),
      mServerName(std::move(options.serverName)),
      mInitialData(std::move(options.initialData)),
      mCiphers(std::move(options.ciphers)),
      mServerHandshakeTimeoutMs(options.serverHandshakeTimeoutMs) {
    std::shared_ptr<ITlsVerifier> verifier;
    if (options.useVerifier) {
        // A null tls counts as having no verifier and ends in the same exception; with both flags
        // off it is accepted.
        verifier = tls ? tls->Verifier() : nullptr;
        if (!verifier) {
            VYR_THROW(
                "[TlsSocketConfig::TlsSocketConfig] Using of verifier is requested but verifier is "
                "empty");
        }
    }
    std::shared_ptr<Certificate> certificate;
    std::shared_ptr<IPrivateKey> key;
    if (options.useLocalCertificate) {
        certificate = tls ? tls->Certificate() : nullptr;
        key = tls ? tls->PrivateKey() : nullptr;
        // Half an identity is refused as well: a certificate without its key fails just like
        // having neither.
        if (!certificate || !key) {
            VYR_THROW(
                "[TlsSocketConfig::TlsSocketConfig] Using of local certificate and private key is "
                "requested but some "
                "of them is empty");
        }
    }
    // The caller's tls is not kept. Parts that were not asked for stay null in the new components,
    // even when tls offers them.
    mTls = std::make_shared<TlsComponents>(std::move(verifier), nullptr, nullptr,
                                           std::move(certificate), std::move(key));
}

std::pair<std::shared_ptr<IAsyncSocketConfig>, std::shared_ptr<IAsyncSocketConfig>>
TlsSocketConfig::SocketConfigs() {
    // Made anew on each call, so that two sockets do not share cached states; a reused object
    // would give the second socket wrappers over the first one's.
    auto metrics = std::make_shared<SslSocketMetrics>(mBase);
    auto transport = std::make_shared<AsyncSocketConfig>(
        mBase->Service(), metrics, mBase->KeepAlive(), mBase->MaxChunk(), mBase->SendBufferSize(),
        mBase->ReceiveBufferSize(), mBase->LogLevel(), mBase->NonBlocking(), mBase->NoDelay(),
        false);
    // No keep-alive, zero sizes and no-delay off leave the socket options to the transport;
    // service, metrics and log level are common to both.
    auto layer = std::make_shared<AsyncSocketConfig>(mBase->Service(), metrics, nullptr, 0, 0, 0,
                                                     mBase->LogLevel(), false, false, true);
    return {std::move(transport), std::move(layer)};
}

std::shared_ptr<TlsSocketConfig> MakeTlsSocketConfig(std::shared_ptr<IAsyncSocketConfig> base,
                                                     const std::shared_ptr<ITls>& tls,
                                                     std::shared_ptr<TlsCiphers> ciphers,
                                                     std::shared_ptr<IBuffer> initialData) {
    TlsSocketConfig::Options options;
    options.useLocalCertificate = true;
    options.useVerifier = true;
    options.initialData = std::move(initialData);
    options.ciphers = std::move(ciphers);
    return std::make_shared<TlsSocketConfig>(std::move(base), tls, std::move(options));
}

std::shared_ptr<TlsSocketConfig> MakeTlsSocketConfigWithComponents(
    std::shared_ptr<IAsyncSocketConfig> base, const std::shared_ptr<ITls>& tls,
    std::shared_ptr<TlsCiphers> ciphers, std::shared_ptr<IBuffer> serverName) {
    TlsSocketConfig::Options options;
    options.useLocalCertificate = true;
    options.useVerifier = true;
    options.serverName = std::move(serverName);
    options.ciphers = std::move(ciphers);
    return std::make_shared<TlsSocketConfig>(std::move(base), tls, std::move(options));
}

std::shared_ptr<SocketStatePair> SslSocketMetrics::CreateState(bool accepted,
                                                               const std::string& local,
                                                               const std::string& remote,
                                                               std::int32_t sendBuffer,
                                                               std::int32_t receiveBuffer) {
    // This path ignores the arguments, since the cached pair already belongs to the connection.
    // Each such call makes new wrappers with counters of their own.
    if (mCached) {
        auto wrapped = std::make_shared<SocketStatePair>();
        (*wrapped)[0] = std::make_shared<TlsSocketState>((*mCached)[0]);
        (*wrapped)[1] = std::make_shared<TlsSocketState>((*mCached)[1]);
        return wrapped;
    }
    mCached = mBase->CreateState(accepted, local, remote, sendBuffer, receiveBuffer);
    return mCached;
}

TlsSocketState::TlsSocketState(std::shared_ptr<IAsyncSocketState> inner)
    : mInner(std::move(inner)), mOwn(std::make_shared<AsyncSocketState>()) {
}

std::vector<std::shared_ptr<SocketStates>> TlsSocketState::Records() {
    auto records = mOwn->Records();
    if (mInner) {
        // The inner records arrive as a vector by value, so moving the pointers out empties only
        // that temporary, not the inner state.
        for (auto& record : mInner->Records()) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

void TlsSocketState::Sample(bool reset) {
    if (mInner) {
        mInner->Sample(reset);
    }
    mOwn->Sample(reset);
}

SocketTotal TlsSocketState::Totals() {
    const SocketTotal own = mOwn->Totals();
    // The inner totals replace the layer's own instead of being added to them: the same traffic
    // passes through both layers, and a sum would count it twice.
    return mInner ? mInner->Totals() : own;
}

}  // namespace vyr
