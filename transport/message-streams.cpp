/*
 * Chooses how a connected socket becomes a message stream and hands the outcome to the caller's
 * handler. The public factories pick an inner factory: incoming ones by comparing the first bytes
 * with the configured encryption, outgoing ones once at construction. The plain factory then looks
 * up the protocol version in the first message. Failures are modelled as factories too, so success
 * and failure take the same path through CompleteWithMetrics, which reports the socket before the
 * caller sees it.
 */
#include "transport/message-streams.h"

#include <cstring>
#include <exception>
#include <utility>

#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "transport/simple-message-stream.h"

namespace vyr {

void SimpleMessageStreams::Create(Message, std::shared_ptr<IAsyncSocket> socket,
                                  CreateHandler handler) {
    // The socket is passed as a copy of the pointer because it is needed again below, where
    // ownership moves to the handler. The stream and the handler's receiver then refer to the same
    // socket.
    auto stream = std::make_shared<SimpleMessageStream>(mService, socket, mProtocol, mTimers);
    handler(Message::FromErrorCode(std::error_code(0, std::system_category()), 0),
            std::move(socket), std::move(stream));
}

namespace detail {

void FailedToCreateStreams::Create(Message, std::shared_ptr<IAsyncSocket> socket,
                                   CreateHandler handler) {
    // Drops this reference before the handler runs, so the handler does not execute while the
    // failing factory still holds the socket.
    socket.reset();
    handler(Message::FromErrorCode(mError, 0), nullptr, nullptr);
}

// Starts with a factory that fails and replaces it only once a version has been accepted and its
// protocol built. A missing header, an unknown version and an exception during the lookup
// therefore all end in the same protocol error.
void NonTlsSimpleMessageStreams::Create(Message first, std::shared_ptr<IAsyncSocket> socket,
                                        CreateHandler handler) {
    std::shared_ptr<IMessageStreams> factory =
        std::make_shared<FailedToCreateStreams>(make_error_code(GenericErrc::ProtocolError));
    const std::uint16_t version = MessageHeader::Version(first);
    try {
        // A first view without the magic has no version to look up.
        if (version != 0) {
            if (std::shared_ptr<protocol::IVersion> accepted = mSelector->FindVersion(version)) {
                // The protocol is made for the accepted version alone, so later messages on the
                // stream are held to the version of the first, even if the selector knows several.
                factory = std::make_shared<SimpleMessageStreams>(
                    mService, mProtocols->Create(std::move(accepted)), mTimers);
            }
        }
    } catch (const std::exception&) {
        // The prepared failure stands.
    }
    // Stands outside the try block, so an exception thrown while the stream is made or by the
    // handler is not swallowed as if the version lookup had failed.
    factory->Create(std::move(first), std::move(socket), std::move(handler));
}

void CompleteWithMetrics(const std::shared_ptr<IMessageStreamsMetrics>& metrics,
                         IMessageStreams& factory, Message first,
                         std::shared_ptr<IAsyncSocket> socket,
                         IMessageStreams::CreateHandler handler) {
    // The handler is wrapped, not called here, because the inner factory may finish later. The
    // wrapper owns a copy of the metrics pointer, which keeps the sink alive until then even if
    // the outer factory is gone.
    factory.Create(
        std::move(first), std::move(socket),
        IMessageStreams::CreateHandler([metrics, handler = std::move(handler)](
                                           Message result, std::shared_ptr<IAsyncSocket> socket,
                                           std::shared_ptr<IMessageStream> stream) mutable {
            // An empty socket marks a failure, so failed connections are not reported. The states
            // must be read before the next statement moves the socket away.
            if (socket && metrics) {
                metrics->AddSocket(socket->ReadState(), socket->WriteState());
            }
            handler(std::move(result), std::move(socket), std::move(stream));
        }));
}

}  // namespace detail

// The plain factory is built even when an encrypted one is given; Create decides which of them is
// used.
IncomingMessageStreams::IncomingMessageStreams(IAsioService& service,
                                               std::shared_ptr<protocol::IVersionSelector> selector,
                                               std::shared_ptr<IVyrStreamProtocol> protocols,
                                               std::shared_ptr<IMessageStreamsMetrics> metrics,
                                               std::shared_ptr<IMessageStreams> tls)
    : mPlain(std::make_shared<detail::NonTlsSimpleMessageStreams>(service, std::move(selector),
                                                                  std::move(protocols))),
      mTls(std::move(tls)),
      mMetrics(std::move(metrics)) {
}

// Needs the 8 magic bytes complete in the first view. An empty message, a null view or one of 7
// bytes counts as not plain, even if those bytes match so far; later views are not consulted.
bool IncomingMessageStreams::IsPlain(const Message& first) {
    if (first.Empty()) {
        return false;
    }
    const IBuffer::Type& view = first.GetViews().front();
    if (view.Data() == nullptr || view.length < sizeof MESSAGE_MAGIC) {
        return false;
    }
    std::uint64_t magic = 0;
    // Copying avoids reading a 64-bit number through a pointer that may not be aligned for it.
    std::memcpy(&magic, view.Data(), sizeof magic);
    return magic == MESSAGE_MAGIC;
}

void IncomingMessageStreams::Create(Message first, std::shared_ptr<IAsyncSocket> socket,
                                    CreateHandler handler) {
    // Must be worked out before the message is moved into the call below.
    const bool plain = IsPlain(first);
    std::shared_ptr<IMessageStreams> factory;
    // Without an encrypted factory only a plain start is accepted, and with one only a start that
    // is not plain. The other two combinations get a factory that carries the matching encryption
    // error, so they still complete through the common path.
    if (!mTls) {
        factory = plain ? mPlain
                        : std::make_shared<detail::FailedToCreateStreams>(
                              make_error_code(errc::EncryptionErrc::NotEnabledOnCurrentNode));
    } else {
        factory = !plain ? mTls
                         : std::make_shared<detail::FailedToCreateStreams>(
                               make_error_code(errc::EncryptionErrc::NotRequestedByAnotherNode));
    }
    // The failing factories exist only in the local pointer, which lasts until this call returns.
    // That is enough for them, because they run the handler before returning.
    detail::CompleteWithMetrics(mMetrics, *factory, std::move(first), std::move(socket),
                                std::move(handler));
}

// When an encrypted factory is given it is used as it is, and the service, selector and protocols
// passed here play no part; any version check is then up to that factory.
OutgoingMessageStreams::OutgoingMessageStreams(IAsioService& service,
                                               std::shared_ptr<protocol::IVersionSelector> selector,
                                               std::shared_ptr<IVyrStreamProtocol> protocols,
                                               std::shared_ptr<IMessageStreamsMetrics> metrics,
                                               std::shared_ptr<IMessageStreams> tls)
    : mFactory(tls ? std::move(tls)
                   : std::make_shared<detail::NonTlsSimpleMessageStreams>(
                         service, std::move(selector), std::move(protocols))),
      mMetrics(std::move(metrics)) {
}

// There is no test for plain bytes here: this node wrote the first message itself, so the
// configuration alone decides the path.
void OutgoingMessageStreams::Create(Message first, std::shared_ptr<IAsyncSocket> socket,
                                    CreateHandler handler) {
    detail::CompleteWithMetrics(mMetrics, *mFactory, std::move(first), std::move(socket),
                                std::move(handler));
}

}  // namespace vyr
