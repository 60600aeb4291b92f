/*
 * Puts TLS under a replication message stream. TlsStreams builds a socket configuration from the
 * identity, the ciphers and the first bytes or the name, lets TlsSockets run the handshake and
 * gives the TLS socket to an inner factory. For accepted connections TlsMessageStreams adds a
 * second stage: it reads the peer's hello through a provisional stream that takes any version,
 * then has the plain factory check it and make the final stream. The steps are chained by
 * completions that capture the factory, so both classes must be owned by a shared_ptr before
 * Create is called. Failures found here complete with an error message and a null socket and
 * stream.
 */
#include "transport/ssl/tls-streams.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstring>

#include "buffers/default-buffers.h"
#include "common/errc-categories.h"
#include "common/exception.h"
#include "common/generic-errc.h"
#include "crypto/tls/ssl-error.h"
#include "crypto/tls/tls-context.h"
#include "transport/protocol-version.h"
#include "transport/ssl/tls-socket-config.h"
#include "transport/ssl/tls-socket.h"
#include "transport/stream-message-header.h"

namespace vyr {

namespace {

// A view too short to hold the whole magic counts as not plain.
bool StartsWithMagic(const IBuffer::Type& view) {
    if (view.Data() == nullptr || view.length < sizeof MESSAGE_MAGIC) {
        return false;
    }
    std::uint64_t magic = 0;
    // Copied rather than read through a cast pointer, because received bytes may lie at any
    // alignment.
    std::memcpy(&magic, view.Data(), sizeof magic);
    return magic == MESSAGE_MAGIC;
}

void Fail(IMessageStreams::CreateHandler& handler, const std::error_code& error) {
    handler(Message::FromErrorCode(error, 0), nullptr, nullptr);
}

// The error a failed handshake reports: a plain ERROR_CODE message the peer answered with wins; a
// peer that sent nothing aborted the connection.
std::error_code HandshakeFailure(std::error_code error, const IBuffer::Type& received) {
    if (received.Data() != nullptr && received.length >= 36 && StartsWithMagic(received)) {
        // A message is built from a whole buffer, while `received` is only a view of one, so its
        // bytes get a buffer of exactly their length.
        auto copy = DefaultBuffers::CreateUnlimited(nullptr)->Create(received.length);
        std::memcpy(copy->Data(), received.Data(), received.length);
        const auto carried = static_cast<std::error_code>(Message::FromBuffer(copy));
        // A plain message that carries no error does not win; the checks below then decide.
        if (carried) {
            return carried;
        }
    }
    // An empty or null view skips the loop, so no bytes and only zero bytes both end as
    // ConnectionAborted. A single non-zero byte, such as a leading 0x15, keeps the handshake's own
    // error.
    bool nothing = true;
    for (std::uint64_t i = 0; i < received.length && received.Data() != nullptr; ++i) {
        nothing = nothing && received.Data()[i] == 0;
    }
    if (nothing) {
        return make_error_code(GenericErrc::ConnectionAborted);
    }
    return error;
}

// The TLS step of accepted connections followed by the plain factory's check of the hello read
// inside TLS.
class TlsMessageStreams final : public IMessageStreams,
                                public std::enable_shared_from_this<TlsMessageStreams> {
public:
    TlsMessageStreams(IAsioService& service, std::shared_ptr<IMessageStreams> plain,
                      std::shared_ptr<IVyrStreamProtocol> protocols, std::shared_ptr<ITls> tls,
                      std::shared_ptr<TlsCiphers> ciphers, std::string name)
        : mService(service),
          mPlain(std::move(plain)),
          mProtocols(std::move(protocols)),
          mTls(std::move(tls)),
          mCiphers(std::move(ciphers)),
          mName(std::move(name)) {}

    void Create(Message first, std::shared_ptr<IAsyncSocket> socket,
                CreateHandler handler) override {
        auto self = shared_from_this();
        std::shared_ptr<IMessageStreams> withTls;
        // Only the preparation is inside the try. After it the handler has been moved into the
        // completion, and Fail could no longer use it.
        try {
            // Inside TLS any version is read here; the hello's version is checked below.
            auto inner = std::make_shared<SimpleMessageStreams>(
                mService, mProtocols->Create(std::make_shared<protocol::AnyVersion>()));
            // A first message without views makes TlsExtensions throw, which ends in the
            // encryption error below.
            withTls = std::make_shared<TlsStreams>(mService, std::move(inner), mTls,
                                                   std::make_shared<TlsExtensions>(first), mCiphers,
                                                   mName, true);
        } catch (const std::exception&) {
            Fail(handler, make_error_code(errc::EncryptionErrc::NotRequestedByAnotherNode));
            return;
        }
        // The extensions took their view of `first` above, so the message can be moved now.
        // `withTls` is a local, but the TlsStreams lives on through the reference its handshake
        // completion captures.
        withTls->Create(std::move(first), std::move(socket),
                        CreateHandler([self, handler = std::move(handler)](
                                          Message result, std::shared_ptr<IAsyncSocket> tlsSocket,
                                          std::shared_ptr<IMessageStream> stream) mutable {
                            // A missing stream counts as a failure even without an error, since
                            // ReadHello calls through it.
                            if (static_cast<std::error_code>(result) || !stream) {
                                handler(std::move(result), nullptr, nullptr);
                                return;
                            }
                            self->ReadHello(std::move(tlsSocket), std::move(stream),
                                            std::move(handler));
                        }));
    }

private:
    void ReadHello(std::shared_ptr<IAsyncSocket> socket, std::shared_ptr<IMessageStream> stream,
                   CreateHandler handler) {
        auto self = shared_from_this();
        // The completion holds the stream and the socket, so neither goes away while the read is
        // pending.
        stream->Read(CompletionHandler<Message>(
            [self, socket, stream, handler = std::move(handler)](Message hello) mutable {
                if (static_cast<std::error_code>(hello)) {
                    handler(std::move(hello), nullptr, nullptr);
                    return;
                }
                // The first stream is dropped; the TLS socket lives on in the checked one.
                self->mPlain->Create(
                    hello, std::move(socket),
                    CreateHandler([hello, handler = std::move(handler)](
                                      Message result, std::shared_ptr<IAsyncSocket> s,
                                      std::shared_ptr<IMessageStream> checked) mutable {
                        const bool failed = static_cast<bool>(static_cast<std::error_code>(result));
                        // The hello has been read off the connection and will not come a second
                        // time, so on success the caller gets it in place of the plain factory's
                        // message. On failure that message carries the error.
                        handler(failed ? std::move(result) : hello, std::move(s),
                                std::move(checked));
                    }));
            }));
    }

    // Held by reference: the service must outlive this factory and the completions that keep it
    // alive.
    IAsioService& mService;
    std::shared_ptr<IMessageStreams> mPlain;
    std::shared_ptr<IVyrStreamProtocol> mProtocols;
    std::shared_ptr<ITls> mTls;
    std::shared_ptr<TlsCiphers> mCiphers;
    std::string mName;
};

}  // namespace

TlsExtensions::TlsExtensions(const Message& first) : mData(first.GetViews().at(0)) {
}

// Lets a throwaway server engine parse the ClientHello. Each call makes a new engine and only
// copies the kept bytes into it, so the real handshake still gets them whole.
std::string TlsExtensions::ServerName() {
    const auto context = TlsContext::Shared(nullptr, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    if (!ssl) {
        VYR_THROW_SSL("[TlsExtensions::ServerName] ::SSL_new");
    }
    BIO* internal = nullptr;
    BIO* network = nullptr;
    if (BIO_new_bio_pair(&internal, 0, &network, 0) != 1) {
        VYR_THROW_SSL("[TlsExtensions::ServerName] ::BIO_new_bio_pair");
    }
    // SSL_set_bio below gives `internal` to the SSL object, so only the network half needs an
    // owner of its own.
    std::unique_ptr<BIO, decltype(&BIO_free)> networkOwner(network, BIO_free);
    SSL_set_bio(ssl.get(), internal, internal);
    if (mData.Data() != nullptr && mData.length > 0) {
        // BIO_write takes an int; a greater length is cut to INT_MAX instead of turning negative.
        const int length = static_cast<int>(std::min<std::uint64_t>(mData.length, INT_MAX));
        if (BIO_write(network, mData.Data(), length) < 0) {
            VYR_THROW_SSL("[TlsExtensions::ServerName] ::BIO_write");
        }
    }
    // The handshake cannot finish, as nobody reads the answer. It runs only to have the
    // ClientHello parsed, so its result is ignored; for bytes that are no TLS it fails and no name
    // is set.
    SSL_accept(ssl.get());
    // Errors of that attempt would stay in this thread's OpenSSL queue and could be taken for
    // those of a later call.
    ERR_clear_error();
    const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    // The name belongs to the SSL object; the returned string copies it before that object is
    // freed.
    return name != nullptr ? name : "";
}

TlsStreams::TlsStreams(IAsioService& service, std::shared_ptr<IMessageStreams> inner,
                       std::shared_ptr<ITls> tls, std::shared_ptr<ITlsExtensions> extensions,
                       std::shared_ptr<TlsCiphers> ciphers, std::string name, bool server,
                       std::shared_ptr<IAsyncSocketMetrics> metrics)
    : mService(service),
      mInner(std::move(inner)),
      mTls(std::move(tls)),
      mExtensions(std::move(extensions)),
      mCiphers(std::move(ciphers)),
      mName(std::move(name)),
      mServer(server),
      mMetrics(std::move(metrics)) {
}

void TlsStreams::Create(Message first, std::shared_ptr<IAsyncSocket> socket,
                        CreateHandler handler) {
    std::shared_ptr<TlsStreams> self;
    std::shared_ptr<TlsSocketConfig> config;
    // Kept here as well as in the handshake's completion: when making the TLS socket throws after
    // the completion was handed on, the failure still reaches the caller.
    auto pending = std::make_shared<CreateHandler>(std::move(handler));
    try {
        IBuffer::Type kept;
        // Without extensions, as in the client role, `kept` stays empty and there is no first read
        // to check.
        if (mExtensions) {
            kept = mExtensions->Data();
            if (StartsWithMagic(kept)) {
                // Caught below, so a plain message is refused before the socket is handed to TLS.
                VYR_THROW("No client TLS");
            }
        }
        // At least one byte is requested and the size is then set to the name's length: an empty
        // name asks for 1 and ends at 0, "node" asks for 4 and stays at 4.
        auto nameBuffer = DefaultBuffers::CreateUnlimited(nullptr)->Create(
            std::max<std::size_t>(mName.size(), 1));
        nameBuffer->Resize(mName.size());
        std::memcpy(nameBuffer->Data(), mName.data(), mName.size());
        auto transport = std::make_shared<AsyncSocketConfig>(mService, mMetrics, nullptr, 0, 0, 0,
                                                             3, false, false, false);
        // The first bytes have already left the connection, so the engine can get them only as
        // initial data. With nothing kept, `initial` stays null.
        if (mServer) {
            std::shared_ptr<IBuffer> initial;
            if (kept.Data() != nullptr && kept.length > 0) {
                // Exactly the bytes received, never the rest of the buffer they arrived in.
                initial = DefaultBuffers::CreateUnlimited(nullptr)->Create(kept.length);
                std::memcpy(initial->Data(), kept.Data(), kept.length);
            }
            config = MakeTlsSocketConfig(transport, mTls, mCiphers, std::move(initial));
        } else {
            config =
                MakeTlsSocketConfigWithComponents(transport, mTls, mCiphers, std::move(nameBuffer));
        }
        self = shared_from_this();
        TlsSockets(config).Create(
            mServer, std::move(socket),
            TlsWrapHandler([self, first, pending](std::error_code error,
                                                  std::shared_ptr<IAsyncSocket> tlsSocket,
                                                  IBuffer::Type received) mutable {
                if (error) {
                    Fail(*pending, HandshakeFailure(error, received));
                    return;
                }
                // From here on the inner factory is responsible for the completion, and it gets
                // the original first message with the TLS socket.
                self->mInner->Create(std::move(first), std::move(tlsSocket), std::move(*pending));
            }));
    } catch (const std::exception&) {
        // A plain message, an unknown cipher list and too long initial data all end here with the
        // same code. When TlsSockets::Create throws it has not called its handler, so the
        // completion is not run twice.
        Fail(*pending, make_error_code(errc::EncryptionErrc::NotRequestedByAnotherNode));
    }
}

std::shared_ptr<IMessageStreams> MakeIncomingTlsStreams(
    IAsioService& service, std::shared_ptr<protocol::IVersionSelector> selector,
    std::shared_ptr<IVyrStreamProtocol> protocols, std::shared_ptr<ITls> tls,
    std::shared_ptr<TlsCiphers> ciphers, std::string name) {
    // `protocols` is copied, not moved, because the TLS stage needs it again for its any-version
    // stream.
    auto plain = std::make_shared<detail::NonTlsSimpleMessageStreams>(service, std::move(selector),
                                                                      protocols);
    return std::make_shared<TlsMessageStreams>(service, std::move(plain), std::move(protocols),
                                               std::move(tls), std::move(ciphers), std::move(name));
}

std::shared_ptr<IMessageStreams> MakeOutgoingTlsStreams(
    IAsioService& service, std::shared_ptr<protocol::IVersionSelector> selector,
    std::shared_ptr<IVyrStreamProtocol> protocols, std::shared_ptr<ITls> tls,
    std::shared_ptr<TlsCiphers> ciphers, std::string name,
    std::shared_ptr<IAsyncSocketMetrics> metrics) {
    auto plain = std::make_shared<detail::NonTlsSimpleMessageStreams>(service, std::move(selector),
                                                                      std::move(protocols));
    // No extensions and the client role: nothing has been read from the peer yet. The plain
    // factory is the direct inner one, so no hello is read between the handshake and its stream.
    return std::make_shared<TlsStreams>(service, std::move(plain), std::move(tls), nullptr,
                                        std::move(ciphers), std::move(name), false,
                                        std::move(metrics));
}

}  // namespace vyr
