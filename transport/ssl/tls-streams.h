#pragma once
// Message streams inside TLS: the TLS step of a replication connection (wrap the accepted or
// connected socket, run the handshake, then let an inner factory make the stream over the TLS
// socket), the first bytes of an accepted connection kept for the engine and for the server name
// they carry, and the factories the incoming and outgoing stream sets take as their TLS branch.
#include <memory>
#include <string>

#include "transport/message-streams.h"

namespace vyr {

class IAsyncSocketMetrics;
class ITls;
struct TlsCiphers;

class ITlsExtensions : public Abstract<ITlsExtensions> {
public:
    // The host name of the SNI extension of the kept ClientHello; empty when there is none or the
    // bytes are no usable ClientHello. OpenSSL failures throw ("[TlsExtensions::ServerName]
    // ::<call>").
    virtual std::string ServerName() = 0;
    // The kept bytes.
    virtual IBuffer::Type Data() = 0;
};

class TlsExtensions final : public ITlsExtensions {
public:
    // Keeps the first view of `first`: exactly the bytes received, as the view bounds them. A
    // message without views throws std::out_of_range.
    explicit TlsExtensions(const Message& first);
    std::string ServerName() override;
    IBuffer::Type Data() override { return mData; }

private:
    IBuffer::Type mData;
};

// Wraps a socket in TLS and hands the TLS socket to `inner`. Server role when `server` (the
// accepting side, with the connection's first bytes in `extensions`), client role otherwise (the
// name is then sent as the server name). Failures complete with an ERROR_CODE message: "encryption"
// error 2 for a plain message at a TLS endpoint or a failed preparation, the error of a plain
// ERROR_CODE message the peer answered with, "connection aborted" when the peer sent nothing, the
// handshake's error otherwise. `metrics`, when set, makes the metrics states of the wrapped socket
// anew under TLS (without it the socket leaves the socket metrics when it is wrapped).
class TlsStreams final : public IMessageStreams, public std::enable_shared_from_this<TlsStreams> {
public:
    TlsStreams(IAsioService& service, std::shared_ptr<IMessageStreams> inner,
               std::shared_ptr<ITls> tls, std::shared_ptr<ITlsExtensions> extensions,
               std::shared_ptr<TlsCiphers> ciphers, std::string name, bool server,
               std::shared_ptr<IAsyncSocketMetrics> metrics = nullptr);

    void Create(Message first, std::shared_ptr<IAsyncSocket> socket,
                CreateHandler handler) override;

private:
    IAsioService& mService;
    std::shared_ptr<IMessageStreams> mInner;
    std::shared_ptr<ITls> mTls;
    std::shared_ptr<ITlsExtensions> mExtensions;
    std::shared_ptr<TlsCiphers> mCiphers;
    std::string mName;
    bool mServer;
    std::shared_ptr<IAsyncSocketMetrics> mMetrics;
};

// The TLS branch of IncomingMessageStreams: the handshake in the server role, the peer's hello read
// inside TLS, and the plain factory's version check on that hello.
std::shared_ptr<IMessageStreams> MakeIncomingTlsStreams(
    IAsioService& service, std::shared_ptr<protocol::IVersionSelector> selector,
    std::shared_ptr<IVyrStreamProtocol> protocols, std::shared_ptr<ITls> tls,
    std::shared_ptr<TlsCiphers> ciphers, std::string name);

// The TLS branch of OutgoingMessageStreams: the handshake in the client role with `name` as the
// server name, then the plain factory over the TLS socket. `metrics` as for TlsStreams.
std::shared_ptr<IMessageStreams> MakeOutgoingTlsStreams(
    IAsioService& service, std::shared_ptr<protocol::IVersionSelector> selector,
    std::shared_ptr<IVyrStreamProtocol> protocols, std::shared_ptr<ITls> tls,
    std::shared_ptr<TlsCiphers> ciphers, std::string name,
    std::shared_ptr<IAsyncSocketMetrics> metrics = nullptr);

}  // namespace vyr
