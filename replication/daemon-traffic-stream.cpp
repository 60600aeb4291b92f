/*
 * Sorts each written message by type, then passes it on or answers it. The hello is the one type
 * that skips WriteToQueue: TargetHello replies to it through the backward stream. Marker and
 * interval-end messages go through methods that update the replication state before queueing, and
 * the remaining types go from the switch straight to WriteToQueue. One shared guard holds the
 * caller's handler and travels along whichever path is taken, so the write's result may be
 * delivered long after Write has returned.
 */
#include "replication/daemon-traffic-stream.h"

#include <exception>
#include <utility>

#include "common/generic-errc.h"
#include "common/logging/logger-frontend.h"
#include "transport/message-bodies.h"
#include "transport/message-builders.h"
#include "transport/message-text.h"
#include "transport/stream-message-header.h"

namespace vyr {

// The checksum has to be stored last, because it covers the header bytes that Write has just put
// into the buffer.
Message BuildHeaderOnlyMessage(std::uint16_t type) {
    std::shared_ptr<IBuffer> buffer = GetDefaultBuffers()->Create(StreamMessageHeader::kSize);
    StreamMessageHeader header;
    header.type = type;
    header.bodySize = 0;
    header.Write(buffer->Data());
    StoreMessageChecksum(buffer->Data(), StreamMessageHeader::kSize);
    return Message::FromBuffer(std::move(buffer));
}

// ioContext is dereferenced here, so it must not be null; the object keeps no pointer to the
// context itself.
DaemonTrafficStream::DaemonTrafficStream(const std::shared_ptr<IReplicatorIoContext>& ioContext,
                                         std::shared_ptr<IReplicatorConfig> config,
                                         std::shared_ptr<IMessageStream> forwardStream,
                                         std::shared_ptr<IMessageStream> backwardStream)
    : StrandHolder(*ioContext->Service()),
      mConfig(std::move(config)),
      mForwardStream(std::move(forwardStream)),
      mBackwardStream(std::move(backwardStream)) {
}

// Replies and ERROR_CODE messages put into the backward stream do not come out here; this side
// hands out only what the forward stream holds.
void DaemonTrafficStream::Read(ReadHandler handler) {
    mForwardStream->Read(std::move(handler));
}

void DaemonTrafficStream::Write(Message message, WriteHandler handler) {
    // Created before the try block, so that an exception from reading a body still finds the
    // caller's handler under guard.
    auto guard = std::make_shared<UnsafeStdCallbackGuard>(
        std::move(handler), make_error_code(GenericErrc::ProtocolError));
    LoggerFrontendBase& log = *mConfig->Logger();
    try {
        switch (MessageHeader::Type(message)) {
            case protocol::TARGET_HELLO:
                TargetHello(std::move(message), std::move(guard));
                // Return, not break: message and guard have been moved from, and the shared
                // WriteToQueue call below would use them again.
                return;
            case protocol::TARGET_SET_MARKER:
                TargetSetMarker(std::move(message), std::move(guard));
                return;
            case protocol::TARGET_END_SHORT_TERM_INTERVAL:
                EndShortTermInterval(std::move(message), std::move(guard));
                return;
            case protocol::TARGET_BYE:
                // The parsed body is discarded. The call matters for its exception, which keeps a
                // message with an unreadable body out of the forward stream.
                ReadBody<ProtocolTargetBye>(message);
                log.LogFormat(kLogInfo, "[TrafficStream::TargetBye] %1%",
                              MessageDetailsToString(message));
                break;
            case protocol::TARGET_ON_SET_CONFIG:
                ReadBody<ProtocolTargetOnSetConfig>(message);
                log.LogFormat(kLogInfo, "[TrafficStream::TargetOnSetConfig] %1%",
                              MessageDetailsToString(message));
                break;
            case protocol::TARGET_START_CALC_HASHES:
                ReadBody<TargetStartCalcHashesView>(message);
                log.LogFormat(kLogInfo, "[TrafficStream::TargetStartCalcHashes] %1%",
                              MessageDetailsToString(message));
                break;
            case protocol::TARGET_STOP_CALC_HASHES:
                log.LogFormat(kLogInfo, "[TrafficStream::TargetStopCalcHashes]");
                break;
            case protocol::TARGET_CALC_HASHES:
                ReadBody<ProtocolTargetCalcHashes>(message);
                log.LogFormat(kLogVerbose, "[TrafficStream::TargetCalcHashes] %1%",
                              MessageDetailsToString(message));
                break;
            case protocol::TARGET_CREATE_RESTORE_POINT:
                ReadBody<ProtocolTargetCreateRestorePoint>(message);
                log.LogFormat(kLogInfo, "[TrafficStream::TargetCreateRestorePoint] %1%",
                              MessageDetailsToString(message));
                break;
            // Other types are forwarded without a look at their body or a log line, so checking
            // them is left to the forward stream.
            default:
                break;
        }
        WriteToQueue(std::move(message), std::move(guard));
    } catch (const std::exception& error) {
        // The guard, dropped uninvoked, completes the write with protocol_error.
        log.LogFormat(kLogError, "[DaemonTrafficStream::Write] %1%", error.what());
    }
}

// The last step of a write that is passed on. On success the guard fires at once; on refusal it
// fires only after the ERROR_CODE message has been written backward.
void DaemonTrafficStream::WriteToQueue(Message message, Guard guard) {
    mForwardStream->Write(
        std::move(message),
        WriteHandler([self = SharedSelf(), guard = std::move(guard)](std::error_code code) {
            if (!code) {
                (*guard)(code);
                return;
            }
            // The caller gets the forward stream's code whatever becomes of this write: if the
            // forward stream refuses with protocol_error and the backward write then fails with
            // timed_out, the handler still receives protocol_error.
            self->mBackwardStream->Write(
                Message::FromErrorCode(code, 0),
                WriteHandler([guard, code](std::error_code) { (*guard)(code); }));
        }));
}

void DaemonTrafficStream::TargetHello(Message message, Guard guard) {
    // When StartTransfer returns false, the hello is completed as a success and nothing is written
    // to either stream.
    if (!mConfig->ReplicatorState()->StartTransfer(1, ClientStreamKind::Traffic, "SourceDaemon")) {
        mConfig->Logger()->LogFormat(kLogInfo, "[TrafficStream::TargetHello]");
        (*guard)(std::error_code());
        return;
    }
    // The hello itself is sent back first, and TARGET_START_TRANSFER is written from its
    // completion handler, which fixes their order. The first write's error code is ignored; the
    // second one's becomes the result of the whole write.
    mBackwardStream->Write(
        std::move(message),
        WriteHandler([self = SharedSelf(), guard = std::move(guard)](std::error_code) {
            self->mBackwardStream->Write(
                BuildHeaderOnlyMessage(protocol::TARGET_START_TRANSFER),
                WriteHandler([guard](std::error_code code) { (*guard)(code); }));
        }));
}

void DaemonTrafficStream::EndShortTermInterval(Message message, Guard guard) {
    // Read before the state is touched, so an unreadable body throws with no interval end
    // recorded.
    const auto body = ReadBody<ProtocolTargetEndShortTermInterval>(message);
    mConfig->Logger()->LogFormat(kLogVerbose, "[TrafficStream::EndShortTermInterval] %1%", body);
    // Recorded before the forward stream has accepted the message; a later refusal does not undo
    // it here.
    mConfig->ReplicatorState()->IntervalEndPassed(StateSide::In, body.packetNumber);
    WriteToQueue(std::move(message), std::move(guard));
}

void DaemonTrafficStream::TargetSetMarker(Message message, Guard guard) {
    const auto body = ReadBody<ProtocolTargetSetMarker>(message);
    mConfig->Logger()->LogFormat(kLogInfo, "[TrafficStream::TargetSetMarker] %1%", body);
    // As with interval ends, the state learns of the marker before it is queued, and keeps it if
    // the queue refuses the message.
    mConfig->ReplicatorState()->TargetSetMarker(StateSide::In, body);
    WriteToQueue(std::move(message), std::move(guard));
}

}  // namespace vyr
