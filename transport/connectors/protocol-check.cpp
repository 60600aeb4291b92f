/*
 * Reads the peer's introduction, picks a protocol version from those it lists and hands the caller
 * the introduction converted to that version, along with the socket and the stream it was read
 * from. When no version fits, the peer is first sent an error message, and the caller then gets a
 * similar one without a socket. The steps run on one strand, each posted after the one before has
 * finished its work. An empty socket pointer means cancelled, and each step checks for that before
 * going on.
 */
#include "transport/connectors/protocol-check.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "buffers/allocator.h"
#include "common/generic-errc.h"
#include "transport/message-bodies.h"
#include "transport/message-builders.h"
#include "transport/message-converter.h"
#include "transport/protocol-version.h"
#include "transport/simple-message-stream.h"
#include "transport/stream-message-header.h"
#include "transport/stream-protocol.h"

namespace vyr {
namespace {

// Used only to choose the node type in a log line; other values are logged as DAEMON.
constexpr std::uint32_t kProxyComponent = 8;

Message Canceled() {
    return ConnectResult(make_error_code(GenericErrc::OperationCanceled));
}

}  // namespace

// Throws on a message of another type; CheckVersion turns that into protocol_error.
RemoteNodeInfo ParseIntroduction(const Message& message) {
    // Another message's body could read as an introduction by chance: the type decides first.
    const std::uint16_t type = MessageHeader::Type(message);
    if (type != protocol::INTRODUCTION) {
        throw std::runtime_error("Expected an INTRODUCTION message (type 1), received type " +
                                 std::to_string(type));
    }
    const ProtocolIntroduction body = ReadBody<ProtocolIntroduction>(message);
    RemoteNodeInfo info;
    info.moduleVersion = body.moduleVersion.Text();
    info.protocols = body.protocols;
    info.component = body.component;
    for (std::size_t i = 0; i < body.protocols.size(); ++i) {
        // The separator goes before each entry but the first, so no trailing comma has to be
        // removed.
        info.protocolsText += (i == 0 ? "" : ", ") + ProtocolVersionText(body.protocols[i]);
    }
    return info;
}

Message ConvertToVersion(std::uint16_t version, Message message) {
    return MessageConverter(std::make_shared<protocol::ExactVersion>(version))
        .Convert(std::move(message));
}

// The stream is set up with AnyVersion because the version to use is settled only after the
// introduction has been read through it.
OutgoingHandshakeStream::OutgoingHandshakeStream(IAsioService& service,
                                                 std::shared_ptr<IBuffers> buffers,
                                                 std::shared_ptr<IAsyncSocket> socket)
    : mInner(std::make_shared<SimpleMessageStream>(
          service, std::move(socket),
          VyrStreamProtocol::WithDefaultSizeLimit(std::make_shared<DefaultAllocator>(buffers))
              ->Create(std::make_shared<protocol::AnyVersion>()))) {
}

// The stream's initialiser reads the service, buffer and socket members, so these must be declared
// before it. The socket is also kept here, since the steps test it for cancellation and hand it to
// the caller.
CheckVyrProtocol::CheckVyrProtocol(std::shared_ptr<IAsioService> service,
                                   std::shared_ptr<protocol::IVersionSelector> selector,
                                   std::shared_ptr<IAsyncSocket> socket,
                                   std::shared_ptr<LoggerFrontendBase> logger)
    : mService(std::move(service)),
      mStrand(*mService),
      mSocket(std::move(socket)),
      mSelector(std::move(selector)),
      mBuffers(std::make_shared<DefaultBuffers>(nullptr, nullptr)),
      mStream(std::make_shared<OutgoingHandshakeStream>(*mService, mBuffers, mSocket)),
      mLogger(std::move(logger)) {
}

// The node plays no part: the check needs only the socket given at construction.
void CheckVyrProtocol::Connect(const Node&, ConnectHandler handler) {
    Connect(std::move(handler));
}

void CheckVyrProtocol::Connect(ConnectHandler handler) {
    PostConnectStep(mStrand, WeakSelf(), std::move(handler),
                    [](CheckVyrProtocol& self, ConnectHandler handler) {
                        self.ReadHandshake(std::move(handler));
                    });
}

// Runs on the strand, so a step in progress finishes with its socket intact and the next one sees
// the cancellation.
void CheckVyrProtocol::Cancel() {
    std::shared_ptr<CheckVyrProtocol> self = SharedSelf();
    self->PostStep(mStrand, [](CheckVyrProtocol& check) { CloseTakenSocket(check.mSocket); });
}

void CheckVyrProtocol::ReadHandshake(ConnectHandler handler) {
    if (!mSocket) {
        mLogger->LogFormat(kLogInfo,
                           "[Connector::Handshake] Canceled before reading remote node info");
        handler(Canceled(), nullptr, nullptr);
        return;
    }
    // Taken as text before the read starts: the failure log below runs in the completion, off the
    // strand, where `mSocket` may already have been emptied by Cancel.
    const std::string endpoint = mSocket->RemoteEndpoint();
    mLogger->LogFormat(
        kLogInfo, "[Connector::Handshake] Getting remote node info from endpoint %1%", endpoint);
    mStream->Read(IMessageStream::ReadHandler([self = SharedSelf(), endpoint,
                                               handler = std::move(handler)](
                                                  Message introduction) mutable {
        // A failed read also arrives as a message, so the conversion to an error code comes before
        // it is treated as an introduction.
        if (const auto error = static_cast<std::error_code>(introduction)) {
            self->mLogger->LogFormat(kLogInfo,
                                     "[TransmitterConnector::Handshake] Failed to get remote node "
                                     "info from endpoint %s: 0x%x %s",
                                     endpoint, error.value(), error.message());
            handler(ConnectResult(error), nullptr, nullptr);
            return;
        }
        // Goes back to the strand because the next step reads `mSocket`, which Cancel changes
        // there. The introduction moves along with the step.
        PostConnectStep(self->mStrand, self->WeakSelf(), std::move(handler),
                        [introduction = std::move(introduction)](CheckVyrProtocol& check,
                                                                 ConnectHandler handler) {
                            check.CheckVersion(introduction, std::move(handler));
                        });
    }));
}

// Parsing, version choice and conversion share one try block, so an exception from them, such as a
// wrong message type, reaches the caller as protocol_error instead of escaping into the strand.
void CheckVyrProtocol::CheckVersion(Message introduction, ConnectHandler handler) {
    try {
        if (!mSocket) {
            mLogger->LogFormat(
                kLogInfo,
                "[Connector::Handshake] Canceled before checking remote node protocol version");
            handler(Canceled(), nullptr, nullptr);
            return;
        }
        const RemoteNodeInfo info = ParseIntroduction(introduction);
        mLogger->LogFormat(kLogInfo,
                           "[Connector::Handshake] Got remote node info, node type: %s, module "
                           "version: %s, protocol version(s): %s",
                           info.component == kProxyComponent ? "PROXY" : "DAEMON",
                           info.moduleVersion, info.protocolsText);
        // A null result means that the selector accepts none of the peer's versions.
        if (std::shared_ptr<protocol::IVersion> chosen = mSelector->SelectVersion(info.protocols)) {
            const std::uint16_t version = chosen->Value();
            mLogger->LogFormat(kLogInfo,
                               "[Connector::Handshake] Using local node protocol version: %1%",
                               ProtocolVersionText(version));
            // The introduction is passed on as the result message, so the caller can read the
            // peer's details without another exchange. The stream stays shared with this object.
            handler(ConvertToVersion(version, std::move(introduction)), mSocket, mStream);
            return;
        }
        const std::uint16_t last = mSelector->LastVersion()->Value();
        // Built once and used in both the reply to the peer and the report to the caller, so the
        // two name the same versions.
        const std::string detail = std::string("Client version: ") + kClientModuleVersion +
                                   ", server version: " + info.moduleVersion +
                                   ", client protocol version: " + ProtocolVersionText(last) +
                                   ", server protocol version(s): " + info.protocolsText;
        // A peer that names no version at all is answered in this node's newest version.
        const std::uint16_t replyVersion =
            info.protocols.empty() ? last : std::min(info.protocols.front(), last);
        // Posting instead of calling lets a Cancel already queued on the strand run first; the
        // step then finds no socket and sends nothing.
        PostConnectStep(mStrand, WeakSelf(), std::move(handler),
                        [replyVersion, detail](CheckVyrProtocol& self, ConnectHandler handler) {
                            self.DisconnectWithError(replyVersion, detail, std::move(handler));
                        });
    } catch (const std::exception& e) {
        mLogger->LogFormat(kLogInfo, "[TransmitterConnector::Handshake] Exception: %1%", e.what());
        handler(ConnectResult(make_error_code(GenericErrc::ProtocolError)), nullptr, nullptr);
    }
}

void CheckVyrProtocol::DisconnectWithError(std::uint16_t version, std::string detail,
                                           ConnectHandler handler) {
    if (!mSocket) {
        mLogger->LogFormat(
            kLogInfo,
            "[Connector::Handshake] Canceled before disconnecting from remote node with error");
        handler(Canceled(), nullptr, nullptr);
        return;
    }
    const std::string text =
        "Cannot accept connection due to client and server version mismatch. " + detail;
    const std::error_code code = make_error_code(GenericErrc::NotSupported);
    // Converted to the version chosen for the peer, not to this node's own. The message carries
    // kSendThenClose, where the report made for the local caller carries 0.
    Message reply = ConvertToVersion(
        version,
        BuildErrorCodeMessage(*mBuffers, {code.value(), SimpleMessageStream::kSendThenClose, text,
                                          code.category().name()}));
    // The write's error is ignored on purpose of the outcome: the caller is told of the mismatch
    // whether or not the peer could be.
    mStream->Write(
        std::move(reply),
        IMessageStream::WriteHandler([self = SharedSelf(), detail = std::move(detail),
                                      handler = std::move(handler)](std::error_code) mutable {
            PostConnectStep(
                self->mStrand, self->WeakSelf(), std::move(handler),
                [detail = std::move(detail)](CheckVyrProtocol& check, ConnectHandler handler) {
                    check.ReportMismatch(detail, std::move(handler));
                });
        }));
}

// Runs after the reply was written or failed. A Cancel that came in during the write takes
// precedence, and the caller then sees operation_canceled instead of the mismatch.
void CheckVyrProtocol::ReportMismatch(const std::string& detail, ConnectHandler handler) {
    if (!mSocket) {
        mLogger->LogFormat(kLogInfo, "[Connector::Handshake] Socket is closed, canceling");
        handler(Canceled(), nullptr, nullptr);
        return;
    }
    const std::string text =
        "Cannot establish connection due to client and server version mismatch. " + detail;
    mLogger->LogFormat(kLogWarning, "[Connector::Handshake] %1%", text);
    const std::error_code code = make_error_code(GenericErrc::NotSupported);
    // A full error message rather than a bare ConnectResult, so that the caller also receives the
    // text with both sides' versions. It is converted to this node's last version because it is
    // read locally, and no socket goes with it since the connection is of no use.
    handler(ConvertToVersion(
                mSelector->LastVersion()->Value(),
                BuildErrorCodeMessage(*mBuffers, {code.value(), 0, text, code.category().name()})),
            nullptr, nullptr);
}

}  // namespace vyr
