#pragma once
// What a TLS socket needs besides its socket settings: the TLS identity and verifier it uses, the
// cipher settings, the server name for the ClientHello, bytes already read from the connection,
// and the deadline of the server side of the handshake. Immutable once built; shared by a TLS
// socket factory and its sockets.
#include <cstdint>
#include <memory>
#include <utility>

#include "buffers/buffer.h"
#include "transport/async-socket-config.h"

namespace vyr {

class ITls;
struct TlsCiphers;

class ITlsSocketConfig {
public:
    virtual ~ITlsSocketConfig() = default;
    // For one new socket: the transport configuration (inner TCP socket: the base's options,
    // read-all off) and the TLS-layer configuration (read-all on, no socket options); both count
    // into one new SslSocketMetrics.
    virtual std::pair<std::shared_ptr<IAsyncSocketConfig>, std::shared_ptr<IAsyncSocketConfig>>
    SocketConfigs() = 0;
    virtual std::shared_ptr<ITls> Tls() = 0;
    virtual IAsioService& Service() = 0;
    // Each may be empty.
    virtual std::shared_ptr<IBuffer> ServerName() = 0;
    virtual std::shared_ptr<IBuffer> InitialData() = 0;
    virtual std::shared_ptr<TlsCiphers> Ciphers() = 0;
    // How long the server side of a handshake may take before the connection is cancelled; 0 for
    // no limit.
    virtual std::uint32_t ServerHandshakeTimeoutMs() = 0;
};

inline constexpr std::uint32_t kDefaultServerHandshakeTimeoutMs = 30000;

class TlsSocketConfig final : public ITlsSocketConfig {
public:
    struct Options {
        bool useLocalCertificate = false;
        bool useVerifier = false;
        std::shared_ptr<IBuffer> serverName;
        std::shared_ptr<IBuffer> initialData;
        std::shared_ptr<TlsCiphers> ciphers;
        std::uint32_t serverHandshakeTimeoutMs = kDefaultServerHandshakeTimeoutMs;
    };

    // Throws RuntimeException when a part asked for is missing: "[TlsSocketConfig::TlsSocketConfig]
    // Using of verifier is requested but verifier is empty" (checked first), or "... Using of local
    // certificate and private key is requested but some of them is empty".
    TlsSocketConfig(std::shared_ptr<IAsyncSocketConfig> base, const std::shared_ptr<ITls>& tls,
                    Options options);

    std::pair<std::shared_ptr<IAsyncSocketConfig>, std::shared_ptr<IAsyncSocketConfig>>
    SocketConfigs() override;
    std::shared_ptr<ITls> Tls() override { return mTls; }
    IAsioService& Service() override { return mBase->Service(); }
    std::shared_ptr<IBuffer> ServerName() override { return mServerName; }
    std::shared_ptr<IBuffer> InitialData() override { return mInitialData; }
    std::shared_ptr<TlsCiphers> Ciphers() override { return mCiphers; }
    std::uint32_t ServerHandshakeTimeoutMs() override { return mServerHandshakeTimeoutMs; }

private:
    std::shared_ptr<IAsyncSocketConfig> mBase;
    std::shared_ptr<IBuffer> mServerName;
    std::shared_ptr<IBuffer> mInitialData;
    std::shared_ptr<ITls> mTls;
    std::shared_ptr<TlsCiphers> mCiphers;
    std::uint32_t mServerHandshakeTimeoutMs;
};

// Both flags on, no server name.
std::shared_ptr<TlsSocketConfig> MakeTlsSocketConfig(std::shared_ptr<IAsyncSocketConfig> base,
                                                     const std::shared_ptr<ITls>& tls,
                                                     std::shared_ptr<TlsCiphers> ciphers,
                                                     std::shared_ptr<IBuffer> initialData);
// Both flags on, no initial data.
std::shared_ptr<TlsSocketConfig> MakeTlsSocketConfigWithComponents(
    std::shared_ptr<IAsyncSocketConfig> base, const std::shared_ptr<ITls>& tls,
    std::shared_ptr<TlsCiphers> ciphers, std::shared_ptr<IBuffer> serverName);

// The states of both layers of one TLS socket: the first layer to ask (the inner TCP socket) gets
// the base configuration's states, the TLS layer wrappers over them.
class SslSocketMetrics final : public IAsyncSocketMetrics {
public:
    explicit SslSocketMetrics(std::shared_ptr<IAsyncSocketConfig> base) : mBase(std::move(base)) {}
    std::shared_ptr<SocketStatePair> CreateState(bool accepted, const std::string& local,
                                                 const std::string& remote, std::int32_t sendBuffer,
                                                 std::int32_t receiveBuffer) override;

private:
    std::shared_ptr<IAsyncSocketConfig> mBase;
    std::shared_ptr<SocketStatePair> mCached;
};

// The TLS layer's state of one direction over the transport layer's.
class TlsSocketState final : public IAsyncSocketState {
public:
    explicit TlsSocketState(std::shared_ptr<IAsyncSocketState> inner);
    void Begin(std::uint64_t size) override { mOwn->Begin(size); }
    void MarkData(std::uint64_t size) override { mOwn->MarkData(size); }
    void End(std::uint64_t size) override { mOwn->End(size); }
    void BeginMessage(bool head) override { mOwn->BeginMessage(head); }
    void EndMessage() override { mOwn->EndMessage(); }
    std::vector<std::shared_ptr<SocketStates>> Records() override;
    void Sample(bool reset) override;
    SocketTotal Totals() override;

private:
    std::shared_ptr<IAsyncSocketState> mInner;
    std::shared_ptr<AsyncSocketState> mOwn;
};

}  // namespace vyr
