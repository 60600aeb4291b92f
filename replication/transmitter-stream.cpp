/*
 * Sends replication messages to the next node over one connection and reads its answers, with the
 * stream's state changed on a strand. An outgoing message is checked and recorded by a handler
 * picked by type, then converted and written; an incoming one is converted, dispatched, and either
 * given to the caller or swallowed and followed by another read. A member function pointer
 * switches writing from open to locked when a BYE goes out, and to expired when the connection is
 * dropped. Stop, reconnect and disable commands set an exit code that leads to a BYE with a
 * bounded wait or to closing the socket. A separate shutdown object holds the socket and the BYE's
 * handler until the session ends.
 */
#include "replication/transmitter-stream.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "common/datetime.h"
#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "common/logging/logger-frontend.h"
#include "replication/forward-stream-state.h"
#include "transport/message-bodies.h"
#include "transport/message-builders.h"
#include "transport/message-text.h"
#include "transport/stream-message-header.h"

namespace vyr {
namespace {

// These four are indexes for PredefinedMessage, whose error codes serve as commands and exit
// codes. The BYE modes below go into the BYE message instead, so kDisable and kByeModeStop share
// the value 4 without being related.
constexpr int kSessionCompleted = 1;
constexpr int kStop = 2;
constexpr int kReconnect = 3;
constexpr int kDisable = 4;
constexpr std::uint32_t kByeModeStop = 4;
constexpr std::uint32_t kByeModeReconnect = 5;
// BYE times up to this value are seconds, larger ones milliseconds.
constexpr std::uint64_t kByeSecondsLimit = 100'000'000'000ull;

std::error_code Errc(GenericErrc value) {
    return make_error_code(value);
}

std::error_code CodeOf(const Message& message) {
    return static_cast<std::error_code>(message);
}

// The highest packet number a message carries: that of its data, or the number of a marker,
// interval end or restore point, which the next node holds (and confirms) as an entry of its
// own; 0 for other messages.
std::uint64_t SentPacketNumber(const Message& message) {
    // A body with transactions numbered 7, 8 and 9 gives 9, and an empty one gives 0. The result
    // is later merged with std::max, so 0 leaves the highest sent number as it was.
    try {
        switch (MessageHeader::Type(message)) {
            case protocol::TARGET_TAKE_TRANSACTION:
            case protocol::TARGET_DISK_BLOCK: {
                const IBuffer::Type body = message.Body();
                MessageValidationState state(body.Data(), body.length, Transaction::kName);
                std::uint64_t highest = 0;
                while (state.Remaining() > 0) {
                    highest = std::max(highest, Transaction::Read(state).packetNumber);
                }
                return highest;
            }
            case protocol::TARGET_TAKE_MICROSNAPSHOT:
                return ReadBody<ProtocolTargetTakeMicrosnapshot>(message).lastPacket;
            case protocol::TARGET_TAKE_MICROSNAPSHOT_META:
                return ReadBody<ProtocolTargetTakeMicrosnapshotMeta>(message).lastPacket;
            case protocol::TARGET_SET_MARKER:
                return ReadBody<ProtocolTargetSetMarker>(message).packetNumber;
            case protocol::TARGET_END_SHORT_TERM_INTERVAL:
                return ReadBody<ProtocolTargetEndShortTermInterval>(message).packetNumber;
            case protocol::TARGET_CREATE_RESTORE_POINT:
                return ReadBody<ProtocolTargetCreateRestorePoint>(message).packetNumber;
            default:
                return 0;
        }
    } catch (const BufferOverrun&) {
        // An unreadable body counts as carrying no packet. Nothing is reported here, because
        // WriteToStream converts the same message next and deals with a refusal there.
        return 0;
    }
}

}  // namespace

// ---- shutdown -------------------------------------------------------------------------------

TransmitterShutdown::TransmitterShutdown(std::shared_ptr<IReplicatorConfig> config,
                                         std::shared_ptr<IAsyncSocket> socket)
    : mConfig(std::move(config)), mSocket(std::move(socket)) {
}

// A BYE handler still parked when the session object goes away is answered as cancelled, so its
// writer is not left waiting.
TransmitterShutdown::~TransmitterShutdown() {
    mSyncCall(Errc(GenericErrc::OperationCanceled));
}

// Parks the BYE's handler until the session ends, instead of answering it when the BYE has been
// written. Only one can be parked: a second call swaps the new one in first and then cancels the
// earlier one, so code run by the earlier handler already sees the new state.
void TransmitterShutdown::PerformSyncCall(IMessageStream::WriteHandler handler) {
    mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::TargetBye] Performing sync call");
    IMessageStream::WriteHandler earlier = std::exchange(mSyncCall, std::move(handler));
    earlier(Errc(GenericErrc::OperationCanceled));
}

// Reached when a read finds the connection gone. After an orderly end (FilterDie resets with an
// empty code) this is what completes the parked BYE, with the same code the reader got.
void TransmitterShutdown::ReadStopped(std::error_code code) {
    CompleteSyncCall(code, "Read");
}

void TransmitterShutdown::ResetStream(std::error_code code) {
    if (mSocket) {
        mSocket->Close();
    }
    // An empty code means the session ended in order, and the parked handler then waits for
    // ReadStopped. A real error completes it right away with that error.
    if (code) {
        CompleteSyncCall(code, "ResetStream");
    }
}

// Returns true when WriteEc has nothing left to do. That is the case if a BYE is already waiting
// for its end, or if replication is being disabled, which skips the BYE and closes the socket at
// once. False means the session can still be ended with a BYE.
bool TransmitterShutdown::CloseSocket(bool disable) {
    if (!mSocket) {
        return mSyncCall || disable;
    }
    if (mSyncCall) {
        mConfig->Logger()->LogFormat(
            kLogInfo, "[TransmitterStream::WriteEc] Replicator is in LOCKED state, closing socket");
        mSocket->Close();
        return true;
    }
    if (disable) {
        mConfig->Logger()->LogFormat(
            kLogInfo, "[TransmitterStream::WriteEc] Disabling replication by closing socket");
        mSocket->Close();
        return true;
    }
    return false;
}

void TransmitterShutdown::CompleteSyncCall(std::error_code code, const char* caller) {
    if (!mSyncCall) {
        return;
    }
    // Taken out of the member before it is called, so the handler is answered once even if
    // ReadStopped and ResetStream both get here, or if it calls back into this object.
    IMessageStream::WriteHandler handler = std::move(mSyncCall);
    mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::%1%] Sync call completed", caller);
    handler(code);
}

// ---- stream ---------------------------------------------------------------------------------

const TransmitterStream::ReadDispatcher::Table& TransmitterStream::ReadTable() {
    // Built once and shared by all streams, which works because it holds member pointers and each
    // dispatcher is given its own stream. A new message type that needs work on the read side gets
    // its entry here.
    static const ReadDispatcher::Table table{
        {{protocol::ERROR_CODE, {&TransmitterStream::ErrorCode}},
         {protocol::FILTER_DIE, {&TransmitterStream::FilterDie}},
         {protocol::FILTER_DELIVERY_CONFIRM, {&TransmitterStream::FilterDeliveryConfirm}},
         {protocol::FILTER_PUT_ALLOCATED_BLOCKS, {&TransmitterStream::FilterPutAllocatedBlocks}},
         {protocol::FILTER_PUT_HASHES, {&TransmitterStream::FilterPutHashes}},
         {protocol::HEARTBEAT, {&TransmitterStream::Heartbeat}}},
        &TransmitterStream::DefaultDispatch,
        &TransmitterStream::MalformedRead};
    return table;
}

const TransmitterStream::WriteDispatcher::Table& TransmitterStream::WriteTable() {
    // The data types that need no work of their own, such as TARGET_TAKE_TRANSACTION and
    // TARGET_DISK_BLOCK, have no entry here. WriteToStream still counts their packet numbers.
    static const WriteDispatcher::Table table{
        {{protocol::TARGET_TAKE_MICROSNAPSHOT, {&TransmitterStream::TargetTakeMicrosnapshot}},
         {protocol::TARGET_TAKE_MICROSNAPSHOT_META,
          {&TransmitterStream::TargetTakeMicrosnapshotMeta}},
         {protocol::TARGET_END_SHORT_TERM_INTERVAL,
          {&TransmitterStream::TargetEndShortTermInterval}},
         {protocol::TARGET_SET_MARKER, {&TransmitterStream::TargetSetMarker}},
         {protocol::TARGET_BYE, {&TransmitterStream::TargetBye}},
         {protocol::TARGET_START_CALC_HASHES, {&TransmitterStream::TargetStartCalcHashes}},
         {protocol::TARGET_STOP_CALC_HASHES, {&TransmitterStream::TargetStopCalcHashes}},
         {protocol::TARGET_CALC_HASHES, {&TransmitterStream::TargetCalcHashes}},
         {protocol::TARGET_CREATE_RESTORE_POINT, {&TransmitterStream::TargetCreateRestorePoint}},
         {protocol::TARGET_FIRST_SYNC_PROGRESS, {&TransmitterStream::TargetFirstSyncProgress}}},
        &TransmitterStream::DefaultDispatch,
        &TransmitterStream::MalformedWrite};
    return table;
}

// The initialisers read mConfig and mState rather than the parameters, which have been moved from
// by then. Members are initialised in the order of their declaration, so mConfig must be declared
// ahead of mState, mShutdown and mSessionCompletedCode, and mState ahead of mHighestSent. The
// component may be null; WriteCompleted tests for that.
TransmitterStream::TransmitterStream(std::shared_ptr<IAsioService> service,
                                     std::shared_ptr<IReplicatorConfig> config,
                                     std::shared_ptr<IAsyncSocket> socket,
                                     std::shared_ptr<IMessageStream> connection,
                                     std::shared_ptr<IMessageConverter> outConverter,
                                     std::shared_ptr<ITransmitterComponent> component,
                                     std::shared_ptr<ITimerFactory> timers)
    : StrandHolder(*service),
      mReadDispatcher(this, ReadTable()),
      mWriteDispatcher(this, WriteTable()),
      mService(std::move(service)),
      mConfig(std::move(config)),
      mState(mConfig->ReplicatorState()),
      mConnection(std::move(connection)),
      mInConverter(MessageConverter::ForVersion(PROTOCOL_VERSION_CURRENT)),
      mOutConverter(std::move(outConverter)),
      mComponent(std::move(component)),
      mTimers(std::move(timers)),
      mShutdown(std::make_shared<TransmitterShutdown>(mConfig, std::move(socket))),
      mSessionCompletedCode(CodeOf(mConfig->PredefinedMessage(kSessionCompleted))),
      mWriteState(&TransmitterStream::WriteRequest),
      // What the next node said it holds when this connection started (recorded before the
      // stream is built): it may confirm those packets through this connection.
      mHighestSent(mState->LastFilterStartSending(StateSide::In)) {
    // Paired with TransmitterOffline in the destructor. The empty code set next replaces whatever
    // message node 2 had from an earlier session.
    mState->TransmitterOnline();
    mConfig->SetNodeMessage(2, Message::FromErrorCode(std::error_code(), 0));
}

// Answers the delayed write and the pending read, which are held only by the stream. Callbacks
// still queued on the strand hold weak pointers, find the stream gone and do nothing or answer
// OwnerDead. The timer is cancelled because its own callback keeps it alive beyond this object.
TransmitterStream::~TransmitterStream() {
    if (std::shared_ptr<ITimer> timer = mByeTimer.lock()) {
        timer->Cancel();
    }
    mState->TransmitterOffline(true);
    mDelayedWrite(Errc(GenericErrc::OperationCanceled));
    mPendingRead(Message::FromErrorCode(Errc(GenericErrc::OperationCanceled), 0));
}

// These types may be dropped without harm when the converter has no form for them; WriteToStream
// reports such a drop as success.
bool TransmitterStream::IsAdvisory(std::uint16_t type) {
    return type == protocol::HEARTBEAT || type == protocol::SPEED_NOTIFICATION;
}

// A recorded exit code wins over the reason at hand. If a stop was requested and the connection
// then fails, waiting callers see the stop and not the connection's error.
std::error_code TransmitterStream::ExitCodeOr(std::error_code fallback) const {
    return mExitCode ? mExitCode : fallback;
}

// ---- reading --------------------------------------------------------------------------------

void TransmitterStream::Read(ReadHandler handler) {
    PostRead(std::move(handler));
}

void TransmitterStream::PostRead(ReadHandler handler) {
    // The queued step holds the stream weakly, so a waiting read does not prolong its life. If the
    // stream is gone by the time the step runs, the handler still gets an answer.
    GetStrand()->Post([weak = WeakSelf(), handler = std::move(handler)]() mutable {
        if (std::shared_ptr<TransmitterStream> self = weak.lock()) {
            self->ReadFromStream(std::move(handler));
        } else {
            handler(Message::FromErrorCode(Errc(GenericErrc::OwnerDead), 0));
        }
    });
}

// Must run on the strand, as it touches mConnection and mPendingRead. Besides new reads it serves
// handlers that swallow a message and read again, and ResetStream, which sends a pending read
// through the branch for a missing connection.
void TransmitterStream::ReadFromStream(ReadHandler handler) {
    if (!mConnection) {
        mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::Read] Reading stopped");
        // The reader is answered before the parked BYE, and both get the same code. With no exit
        // code recorded that is Interrupted.
        const std::error_code code = ExitCodeOr(Errc(GenericErrc::Interrupted));
        handler(Message::FromErrorCode(code, 0));
        mShutdown->ReadStopped(code);
        return;
    }
    if (mPendingRead) {
        // One read at a time: a second one is a caller's fault and must not replace the first.
        handler(Message::FromErrorCode(Errc(GenericErrc::DeviceOrResourceBusy), 0));
        return;
    }
    mPendingRead = std::move(handler);
    // Numbers each read, so that its completion can be told from that of a later one in
    // OnReadFromStream.
    const std::uint64_t sequence = ++mReadSequence;
    std::weak_ptr<TransmitterStream> weak = WeakSelf();
    // The callback gets its own reference to the converter, since it runs off the strand and the
    // stream may be destroyed while it converts.
    std::shared_ptr<IMessageConverter> converter = mInConverter;
    mConnection->Read(ReadHandler([weak, converter, sequence](Message message) mutable {
        // The conversion runs here, off the strand; it only touches the message.
        Message converted;
        try {
            converted = converter->Convert(std::move(message));
        } catch (const std::system_error& error) {
            // A failed conversion becomes a ProtocolError message that takes the same way to the
            // strand as a good one, so the reader is answered with an error and not by an
            // exception.
            converted = Message::FromErrorCode(Errc(GenericErrc::ProtocolError), 0);
            if (std::shared_ptr<TransmitterStream> self = weak.lock()) {
                self->mConfig->Logger()->LogFormat(
                    kLogError, "[TransmitterStream::Read] Cannot convert message: %1%",
                    error.what());
            }
        } catch (const std::exception& error) {
            converted = Message::FromErrorCode(Errc(GenericErrc::ProtocolError), 0);
            if (std::shared_ptr<TransmitterStream> self = weak.lock()) {
                self->mConfig->Logger()->LogFormat(
                    kLogError, "[TransmitterStream::Read] Cannot convert message: %1%",
                    error.what());
            }
        }
        std::shared_ptr<TransmitterStream> self = weak.lock();
        // No answer is owed here: the handler sat in mPendingRead, and the destructor has answered
        // it.
        if (!self) {
            return;
        }
        // Only the hand-over goes through the strand, because the pending handler and the sequence
        // number belong to it. The stream is looked up again there, as it may die while the step
        // is queued.
        self->GetStrand()->Defer([weak, sequence, converted = std::move(converted)]() mutable {
            if (std::shared_ptr<TransmitterStream> self = weak.lock()) {
                self->OnReadFromStream(sequence, std::move(converted));
            }
        });
    }));
}

void TransmitterStream::OnReadFromStream(std::uint64_t sequence, Message message) {
    // If read 5 is answered by a reset, mPendingRead is empty and the late completion 5 is dropped
    // by the second test. The first test drops it if a read 6 were pending by then, so 6 cannot
    // receive the message meant for 5.
    if (sequence != mReadSequence || !mPendingRead) {
        return;  // the read was already answered by a reset
    }
    // The slot must be empty before dispatch: Heartbeat and FilterDeliveryConfirm may call
    // ReadFromStream with this handler again, and a filled slot would make that read fail as busy.
    ReadHandler handler = std::move(mPendingRead);
    mReadDispatcher.Dispatch(std::move(message), std::move(handler));
}

// Ends the session on an error code from the read side. The category only changes the log line.
// The stream is reset before the handler runs, so a read or write started from the handler already
// finds the connection gone.
void TransmitterStream::ErrorCode(Message&& message, ReadHandler&& handler) {
    const std::error_code code = CodeOf(message);
    if (code.category() == errc::GetReplicatorCategory()) {
        mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::Read] %1%", code);
    } else {
        mConfig->Logger()->LogFormat(
            kLogInfo, "[TransmitterStream::Read] Failed to read request, resetting stream");
    }
    mConfig->SetNodeMessage(2, message);
    ResetStream(code);
    handler(std::move(message));
}

void TransmitterStream::FilterDie(Message&& message, ReadHandler&& handler) {
    mState->FilterDie(StateSide::In);
    mConfig->Logger()->LogFormat(
        kLogInfo, "[TransmitterStream::FilterDie] Session completed, resetting stream");
    // The empty code marks a regular end: the socket is closed, but a parked BYE is not completed
    // yet. The caller gets the FILTER_DIE message, and its next read finds no connection, which
    // completes the BYE with the exit code.
    ResetStream(std::error_code());
    handler(std::move(message));
}

// Keeps confirmations rising and within what the next node can hold. With 120 as the highest sent
// and 100 as the last confirmed, a confirmation of 150 is passed on as 120. A second 120, or a
// late 90, is then swallowed and the caller's read goes on.
void TransmitterStream::FilterDeliveryConfirm(Message&& message, ReadHandler&& handler) {
    const auto body = ReadBody<ProtocolFilterDeliveryConfirm>(message);
    mConfig->Logger()->LogFormat(kLogVerbose, "[TransmitterStream::FilterDeliveryConfirm] %1%",
                                 MessageDetailsToString(message));
    std::uint64_t packet = body.packetNumber;
    if (packet > mHighestSent) {
        mConfig->Logger()->LogFormat(
            kLogWarning,
            "[TransmitterStream::FilterDeliveryConfirm] Packet %1% is greater than the highest "
            "packet number %2% the next node can hold, clamping",
            packet, mHighestSent);
        packet = mHighestSent;
        // The message is rebuilt so that the caller sees the clamped number and agrees with the
        // state updated below.
        message = BuildFilterDeliveryConfirm(packet);
    }
    // Checked after clamping, since a number that was too high may be cut down to one already
    // confirmed. Equal numbers are ignored too, so a duplicate is not reported twice.
    if (packet <= mLastConfirmed) {
        mConfig->Logger()->LogFormat(
            kLogWarning,
            "[TransmitterStream::FilterDeliveryConfirm] Packet %1% does not advance the last "
            "confirmed packet number %2%, ignoring",
            packet, mLastConfirmed);
        // The caller's handler is reused for the next read; it learns nothing of the ignored
        // confirmation.
        ReadFromStream(std::move(handler));
        return;
    }
    mLastConfirmed = packet;
    mState->DeliveryConfirmPassed(StateSide::In, packet);
    handler(std::move(message));
}

void TransmitterStream::FilterPutAllocatedBlocks(Message&& message, ReadHandler&& handler) {
    const auto body = ReadBody<ProtocolFilterPutAllocatedBlocks>(message);
    mConfig->Logger()->LogFormat(
        kLogInfo, "[TransmitterStream::FilterPutAllocatedBlocks] bits count: %1%", body.bitsCount);
    handler(std::move(message));
}

void TransmitterStream::FilterPutHashes(Message&& message, ReadHandler&& handler) {
    mConfig->Logger()->LogFormat(kLogVerbose, "[TransmitterStream::FilterPutHashes]");
    handler(std::move(message));
}

// Heartbeats end here and the same handler waits for the next message, so the caller does not see
// them.
void TransmitterStream::Heartbeat(Message&&, ReadHandler&& handler) {
    mConfig->Logger()->LogFormat(kLogVerbose, "[TransmitterStream::Heartbeat]");
    ReadFromStream(std::move(handler));
}

// Types without a handler of their own are left for the caller to interpret, unchanged.
void TransmitterStream::DefaultDispatch(const std::error_code&, Message&& message,
                                        ReadHandler&& handler) {
    handler(std::move(message));
}

// The caller gets an error code in place of the message, which is used for the log line only. The
// reset comes first, so the session is over by the time the caller reacts.
void TransmitterStream::MalformedRead(const std::error_code& code, Message&& message,
                                      ReadHandler&& handler) {
    mConfig->Logger()->LogFormat(
        kLogError, "[TransmitterStream::Read] Malformed message, resetting stream. %1%",
        MessageTypeToString(message));
    ResetStream(code);
    handler(Message::FromErrorCode(code, 0));
}

// ---- writing --------------------------------------------------------------------------------

void TransmitterStream::Write(Message message, WriteHandler handler) {
    // A message holding an error code is not sent. If the config knows it as a replicator error it
    // is a command for this stream; any other code is logged and answered with success. Messages
    // without a code go on to the strand.
    const std::error_code code = CodeOf(message);
    if (code && mConfig->IsReplicatorError(message)) {
        WriteCommand(code, std::move(handler));
        return;
    }
    if (code) {
        mConfig->Logger()->LogFormat(
            kLogInfo, "[TransmitterStream::Write] Error code is not a command, ignoring: %1%",
            code);
        handler(std::error_code());
        return;
    }
    // mWriteState is read when the step runs, not when Write is called. A write posted before a
    // BYE but run after it is therefore handled by WriteLocked.
    PostStep(*GetStrand(), std::move(handler),
             [message = std::move(message)](TransmitterStream& self, WriteHandler handler) mutable {
                 (self.*self.mWriteState)(std::move(message), std::move(handler));
             });
}

// Starts one write, on the strand. WriteCompleted and WriteEc call it directly for their BYE
// instead of going through mWriteState.
void TransmitterStream::WriteRequest(Message message, WriteHandler handler) {
    if (!mConnection) {
        handler(mExitCode);
        return;
    }
    // The type handlers inspect their own copy, while WriteToStream sends this one, so a change
    // made to a handler's message would not reach the wire. A message kept here also tells WriteEc
    // that a write is in progress; it stays until WriteCompleted or a failure clears it.
    mCurrentMessage = message;
    std::weak_ptr<TransmitterStream> weak = WeakSelf();
    mWriteDispatcher.Dispatch(
        std::move(message),
        WriteHandler([weak, handler = std::move(handler)](std::error_code code) mutable {
            if (std::shared_ptr<TransmitterStream> self = weak.lock()) {
                self->WriteCompleted(code, std::move(handler));
            } else {
                handler(Errc(GenericErrc::OwnerDead));
            }
        }));
}

// In force from the BYE until the reset. Only the handler is kept, not the message: ResetStream
// answers it with the exit code, which TargetBye makes sure is set. There is room for one handler,
// so a further write cancels the one before.
void TransmitterStream::WriteLocked(Message message, WriteHandler handler) {
    mConfig->Logger()->LogFormat(
        kLogInfo, "[TransmitterStream::Write] Stream is locked, delaying write request. %1%",
        MessageDetailsToString(message));
    WriteHandler earlier = std::exchange(mDelayedWrite, std::move(handler));
    earlier(Errc(GenericErrc::OperationCanceled));
}

void TransmitterStream::WriteExpired(Message message, WriteHandler handler) {
    mConfig->Logger()->LogFormat(
        kLogInfo, "[TransmitterStream::Write] Stream is expired, ignoring write request. %1%",
        MessageDetailsToString(message));
    // Without an exit code, as after a connection failure with no command, the write is answered
    // with Interrupted, so a late write does not look successful.
    handler(ExitCodeOr(Errc(GenericErrc::Interrupted)));
}

void TransmitterStream::TargetTakeMicrosnapshot(Message&& message, WriteHandler&& handler) {
    const auto body = ReadBody<ProtocolTargetTakeMicrosnapshot>(message);
    // Kept for the next BYE, which BuildBye pads according to the latest hint seen.
    mByeSizeHint = body.hint;
    mState->MicrosnapshotPassed(StateSide::Out, body.lastPacket);
    WriteToStream(std::move(handler));
}

// Checks the sizes before the message is sent, as a mismatch ends the session. The total must
// equal the header plus the body size the header announces. An uncompressed body must also fit its
// entry count: with 3 entries it is 3 times the entry size plus the prefix. A compressed body's
// length says nothing about the count, so that check is skipped.
void TransmitterStream::TargetTakeMicrosnapshotMeta(Message&& message, WriteHandler&& handler) {
    const auto body = ReadBody<ProtocolTargetTakeMicrosnapshotMeta>(message);
    const std::uint64_t bodySize = StreamMessageHeader::Read(message.Header()).bodySize;
    const bool compressed = (body.flags & 0x1) != 0;
    const bool validSize = message.TotalSize() == bodySize + StreamMessageHeader::kSize;
    const bool validContent =
        compressed ||
        bodySize == std::uint64_t{body.meta.count} * MicrosnapshotMetadataEntry::kSize +
                        ProtocolTargetTakeMicrosnapshotMeta::kPrefixSize;
    // This wants the role to be exactly SourceProxy, whereas WriteCompleted tests for the
    // SourceProxy bit within the role.
    const bool validCompressed = !compressed || mConfig->Role() == ReplicatorRole::SourceProxy;
    if (!validSize || !validContent || !validCompressed) {
        mConfig->Logger()->LogFormat(
            kLogError,
            "[TransmitterStream::TargetTakeMicrosnapshotMeta] Invalid message (size %1%, content "
            "%2%, compressed flag %3%): %4%",
            validSize, validContent, validCompressed, MessageDetailsToString(message));
        MalformedWrite(Errc(GenericErrc::ProtocolError), std::move(message), std::move(handler));
        return;
    }
    WriteToStream(std::move(handler));
}

void TransmitterStream::TargetEndShortTermInterval(Message&& message, WriteHandler&& handler) {
    const auto body = ReadBody<ProtocolTargetEndShortTermInterval>(message);
    // The state is told before the message is converted and written, as in the microsnapshot and
    // marker handlers, so it reflects what was passed along and not what has been delivered.
    mState->IntervalEndPassed(StateSide::Out, body.packetNumber);
    WriteToStream(std::move(handler));
}

void TransmitterStream::TargetSetMarker(Message&& message, WriteHandler&& handler) {
    const auto body = ReadBody<ProtocolTargetSetMarker>(message);
    mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::TargetSetMarker] %1%", body);
    mState->TargetSetMarker(StateSide::Out, body);
    WriteToStream(std::move(handler));
}

// Starts the end of the session. The caller's handler is parked in the shutdown object and
// answered when the session ends, by a reset with an error, by the read that finds the connection
// gone, or by the timer.
void TransmitterStream::TargetBye(Message&& message, WriteHandler&& handler) {
    const auto body = ReadBody<ProtocolTargetBye>(message);
    // Every role waits a bounded time for the next node to end the session.
    StartByeTimer();
    mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::TargetBye] Locking stream");
    // Locking, the timer and the parked handler must all come before WriteToStream. If the
    // conversion is refused there, ResetStream cancels the timer, sets the expired state and
    // completes the parked handler; doing these steps later would undo that.
    mWriteState = &TransmitterStream::WriteLocked;
    // A code left by a stop or reconnect command is kept, so that callers learn the real reason. A
    // BYE written by the caller itself counts as a completed session.
    if (!mExitCode) {
        mExitCode = mSessionCompletedCode;
        mConfig->Logger()->LogFormat(
            kLogInfo, "[TransmitterStream::TargetBye] Setting stream exit code to: %1%", mExitCode);
    }
    mShutdown->PerformSyncCall(std::move(handler));
    mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::TargetBye] %1%", body);
    // A time of 1,700,000,000 is below the limit, so it is taken as seconds and becomes
    // 1,700,000,000,000 milliseconds. The latter value is above the limit and would be used as it
    // stands. The multiplication cannot overflow, because it applies only to values up to the
    // limit.
    const std::uint64_t milliseconds =
        body.timestamp <= kByeSecondsLimit ? body.timestamp * 1000 : body.timestamp;
    constexpr std::uint64_t kTicksPerMillisecond = Datetime::kTicksPerMillisecond;
    // Dividing the maximum first tests for overflow without causing it; a time too large for
    // 64-bit ticks becomes the maximum instead of wrapping to an early one.
    const std::uint64_t ticks =
        milliseconds > std::numeric_limits<std::uint64_t>::max() / kTicksPerMillisecond
            ? std::numeric_limits<std::uint64_t>::max()
            : milliseconds * kTicksPerMillisecond;
    mState->TargetBye(StateSide::Out, ticks);
    // The real handler is already parked, so the write itself has nobody to answer. A failure is
    // not lost: WriteToStream resets the stream, and that completes the parked handler with the
    // error.
    WriteToStream(WriteHandler([](std::error_code) {}));
}

void TransmitterStream::TargetStartCalcHashes(Message&& message, WriteHandler&& handler) {
    // The result is not used; the body is read so that an unreadable one is noticed before it is
    // sent. TargetCalcHashes does the same.
    ReadBody<TargetStartCalcHashesView>(message);
    mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::TargetStartCalcHashes] %1%",
                                 MessageDetailsToString(message));
    WriteToStream(std::move(handler));
}

void TransmitterStream::TargetStopCalcHashes(Message&&, WriteHandler&& handler) {
    mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::TargetStopCalcHashes]");
    WriteToStream(std::move(handler));
}

void TransmitterStream::TargetCalcHashes(Message&& message, WriteHandler&& handler) {
    ReadBody<ProtocolTargetCalcHashes>(message);
    mConfig->Logger()->LogFormat(kLogVerbose, "[TransmitterStream::TargetCalcHashes] %1%",
                                 MessageDetailsToString(message));
    WriteToStream(std::move(handler));
}

void TransmitterStream::TargetCreateRestorePoint(Message&& message, WriteHandler&& handler) {
    const auto body = ReadBody<ProtocolTargetCreateRestorePoint>(message);
    mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::TargetCreateRestorePoint] %1%",
                                 body);
    // The restore point's packet number is not recorded here. WriteToStream picks it up through
    // SentPacketNumber, so the next node may confirm it.
    WriteToStream(std::move(handler));
}

void TransmitterStream::TargetFirstSyncProgress(Message&& message, WriteHandler&& handler) {
    const auto body = ReadBody<ProtocolTargetFirstSyncProgress>(message);
    mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::TargetFirstSyncProgress] %1%",
                                 body);
    mState->SyncPassed(StateSide::Out, body.data[0]);
    WriteToStream(std::move(handler));
}

void TransmitterStream::DefaultDispatch(const std::error_code&, Message&&, WriteHandler&& handler) {
    WriteToStream(std::move(handler));
}

void TransmitterStream::MalformedWrite(const std::error_code& code, Message&& message,
                                       WriteHandler&& handler) {
    mConfig->Logger()->LogFormat(kLogError,
                                 "[TransmitterStream::Write] Malformed message, resetting stream. "
                                 "%1%",
                                 MessageTypeToString(message));
    // With the message cleared, WriteCompleted sees no type and does not report a microsnapshot.
    // The reset takes the connection away, so it queues no BYE either.
    mCurrentMessage = Message();
    ResetStream(code);
    handler(code);
}

// Converts and sends mCurrentMessage, which WriteRequest must have set. The handler is answered on
// the strand in normal operation, after any reset that a failure calls for.
void TransmitterStream::WriteToStream(WriteHandler handler) {
    // The type and packet number are taken before the conversion, which moves the message away and
    // may leave nothing to read if it throws.
    const std::uint16_t type = MessageHeader::Type(mCurrentMessage);
    const std::uint64_t packet = SentPacketNumber(mCurrentMessage);
    std::error_code refused;
    try {
        mCurrentMessage = mOutConverter->Convert(std::move(mCurrentMessage));
    } catch (const std::system_error& error) {
        mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::WriteToStream] %1%",
                                     error.what());
        refused = error.code();
    } catch (const std::exception& error) {
        // An unreadable body, or no header at all: the converter cannot say what it is.
        mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::WriteToStream] %1%",
                                     error.what());
        refused = Errc(GenericErrc::ProtocolError);
    }
    if (refused) {
        mCurrentMessage = Message();
        // The handler leads to WriteCompleted as for a sent message, so a BYE that waits for this
        // write still goes out. A heartbeat refused for any other reason ends the session like any
        // other message.
        if (refused == std::errc::no_protocol_option && IsAdvisory(type)) {
            handler(std::error_code());
            return;
        }
        // A message that carries data or a command must not vanish: the write fails and the
        // session ends.
        ResetStream(refused);
        handler(refused);
        return;
    }
    // Counted when handed to the connection, not when the write completes: the next node may
    // confirm the packet before this write's completion has reached the strand.
    mHighestSent = std::max(mHighestSent, packet);
    std::weak_ptr<TransmitterStream> weak = WeakSelf();
    // The connection gets the message while mCurrentMessage keeps it, since WriteCompleted still
    // needs its type and contents.
    mConnection->Write(
        mCurrentMessage,
        WriteHandler([weak, handler = std::move(handler)](std::error_code code) mutable {
            std::shared_ptr<TransmitterStream> self = weak.lock();
            if (!self) {
                handler(Errc(GenericErrc::OwnerDead));
                return;
            }
            // The result is moved to the strand, because resetting the stream and completing the
            // write change its state. The stream may die between the two steps, so each looks it
            // up anew and answers OwnerDead if it is gone.
            self->GetStrand()->Defer([weak, code, handler = std::move(handler)]() mutable {
                std::shared_ptr<TransmitterStream> self = weak.lock();
                if (!self) {
                    handler(Errc(GenericErrc::OwnerDead));
                    return;
                }
                // The reset precedes the handler, so WriteCompleted finds no connection and does
                // not try to send a BYE on a broken one.
                if (code) {
                    self->mConfig->Logger()->LogFormat(
                        kLogInfo,
                        "[TransmitterStream::Write] Failed to write request, resetting stream");
                    self->ResetStream(code);
                }
                handler(code);
            });
        }));
}

void TransmitterStream::WriteCompleted(std::error_code code, WriteHandler handler) {
    const std::uint16_t type = MessageHeader::Type(mCurrentMessage);
    // The component is told of microsnapshots only once they were written without error, and sees
    // them in their converted form.
    if (!code && mComponent &&
        (type == protocol::TARGET_TAKE_MICROSNAPSHOT ||
         type == protocol::TARGET_TAKE_MICROSNAPSHOT_META)) {
        mComponent->OnMicrosnapshot((mConfig->Role() & ReplicatorRole::SourceProxy) != 0,
                                    static_cast<std::uint32_t>(StateSide::Out), mCurrentMessage);
    }
    mCurrentMessage = Message();
    // Sends the BYE that WriteEc could not send during a write. Say a stop arrives while a
    // microsnapshot is being written: WriteEc only sets the exit code, and this completion then
    // queues the BYE. Leaving out the BYE type keeps a finished BYE from causing another.
    const bool byeDue = type != protocol::TARGET_BYE && mExitCode &&
                        mConfig->IsReplicatorError(Message::FromErrorCode(mExitCode, 0)) &&
                        mConnection;
    if (!byeDue) {
        handler(code);
        return;
    }
    // Every other command, disable included, asks the next node to stop.
    const bool reconnect = mExitCode == CodeOf(mConfig->PredefinedMessage(kReconnect));
    mConfig->Logger()->LogFormat(
        kLogInfo,
        "[TransmitterStream::WriteCompleted] Queueing BYE request to %1% stream, hint: %2%",
        reconnect ? "reconnect" : "stop", mByeSizeHint);
    // The finished write's handler goes along with the BYE and is answered when the session ends,
    // not now. This keeps a caller that waits for each write from sending more in between.
    WriteRequest(BuildBye(reconnect), std::move(handler));
}

Message TransmitterStream::BuildBye(bool reconnect) const {
    return BuildTargetByePadded(reconnect ? kByeModeReconnect : kByeModeStop, Datetime::Now().ticks,
                                mByeSizeHint);
}

// Disable counts as a kind of stop, which lets WriteEc choose the BYE mode from the stop flag
// alone. The codes are compared up front; the exit code is looked at on the strand.
void TransmitterStream::WriteCommand(std::error_code code, WriteHandler handler) {
    const bool disable = code == CodeOf(mConfig->PredefinedMessage(kDisable));
    const bool stop = disable || code == CodeOf(mConfig->PredefinedMessage(kStop));
    const bool reconnect = code == CodeOf(mConfig->PredefinedMessage(kReconnect));
    PostStep(*GetStrand(), std::move(handler),
             [code, disable, stop, reconnect](TransmitterStream& self, WriteHandler handler) {
                 LoggerFrontendBase& log = *self.mConfig->Logger();
                 // The first command wins: a reconnect after a stop is ignored. The
                 // session-completed code that TargetBye sets is not a command, so a stop that
                 // comes during the final wait still replaces it.
                 if ((self.mExitCode && self.mExitCode != self.mSessionCompletedCode) ||
                     (!stop && !reconnect)) {
                     log.LogFormat(kLogInfo, "[TransmitterStream::WriteEc] Ignoring ec: %1%", code);
                 } else {
                     log.LogFormat(kLogInfo, "[TransmitterStream::WriteEc] %1% request",
                                   disable ? "Disable" : (reconnect ? "Reconnect" : "Stop"));
                     self.WriteEc(code, disable, stop);
                 }
                 // The writer of a command gets success even when the command was ignored; the
                 // outcome shows in the codes of later reads and writes.
                 handler(std::error_code());
             });
}

void TransmitterStream::WriteEc(std::error_code code, bool disable, bool stop) {
    // Set before the socket is closed, so reads and writes that end because of it report the
    // command and not the socket's error.
    mExitCode = code;
    mConfig->Logger()->LogFormat(
        kLogInfo, "[TransmitterStream::WriteEc] Setting stream exit code to: %1%", code);
    if (mShutdown->CloseSocket(disable) || !mConnection) {
        return;
    }
    mConfig->Logger()->LogFormat(kLogInfo,
                                 "[TransmitterStream::WriteEc] Replicator is in CONNECTED state");
    // No current message means that no write is in progress, and the BYE can go out now. Otherwise
    // WriteCompleted sends it, which keeps writes from overlapping.
    if (MessageHeader::Type(mCurrentMessage) == protocol::INVALID_MESSAGE_ID) {
        mConfig->Logger()->LogFormat(
            kLogInfo, "[TransmitterStream::WriteEc] Queueing BYE request to %1% stream, hint: %2%",
            stop ? "stop" : "reconnect", mByeSizeHint);
        WriteRequest(BuildBye(!stop), WriteHandler([](std::error_code) {}));
    }
    // Bounds the wait even when the BYE still has to wait for a write that hangs. If TargetBye has
    // just started the timer, this call changes nothing.
    StartByeTimer();
}

// Drops the connection and answers those who wait for it. A second call only cancels the timer and
// returns, so several failures of one session do not answer anyone twice.
void TransmitterStream::ResetStream(std::error_code code) {
    CancelByeTimer();
    if (!mConnection) {
        return;
    }
    mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::ResetStream] %1%",
                                 ExitCodeOr(code));
    // The state and the connection change before any handler is called, because handlers may start
    // new reads or writes at once and must find the stream closed.
    mWriteState = &TransmitterStream::WriteExpired;
    mConnection.reset();
    mShutdown->ResetStream(code);
    if (mDelayedWrite) {
        WriteHandler delayed = std::move(mDelayedWrite);
        mConfig->Logger()->LogFormat(
            kLogInfo, "[TransmitterStream::ResetStream] Executing delayed write request");
        delayed(ExitCodeOr(code));
    }
    if (mPendingRead) {
        // The connection is gone with the read it held; answer it as a read after the reset.
        ReadHandler pending = std::move(mPendingRead);
        // This takes the branch for a missing connection, which also calls ReadStopped. A parked
        // BYE is thus completed here even if the reset came with an empty code.
        ReadFromStream(std::move(pending));
    }
}

void TransmitterStream::StartByeTimer() {
    // The timer is owned by its own callback and seen here through a weak pointer, so an unexpired
    // pointer means a wait is running. It is left alone, and its deadline is not pushed back.
    if (!mByeTimer.expired()) {
        return;
    }
    const std::uint64_t wait = mConfig->ByeWaitMs();
    mConfig->Logger()->LogFormat(
        kLogInfo, "[TransmitterStream::TargetBye] Waiting for operation completion for %1% ms",
        wait);
    std::shared_ptr<ITimer> timer = mTimers->Create(*mService);
    mByeTimer = timer;
    std::weak_ptr<TransmitterStream> weak = WeakSelf();
    timer->Wait(
        static_cast<std::int64_t>(
            std::min<std::uint64_t>(wait, std::numeric_limits<std::int64_t>::max())),
        detail::MakeCallableHolder<std::error_code>([weak, timer](std::error_code code) mutable {
            // Frees the callback's hold on the timer. Without this the timer and the callback
            // stored in it could keep each other alive.
            timer.reset();
            // A cancelled or failed wait is no timeout and must not reset the stream.
            if (code) {
                return;
            }
            if (std::shared_ptr<TransmitterStream> self = weak.lock()) {
                self->PostStep(*self->GetStrand(), [](TransmitterStream& self) {
                    self.mConfig->Logger()->LogFormat(
                        kLogInfo,
                        "[TransmitterStream::TargetBye] Timeout while waiting for "
                        "operation completion");
                    // A BYE still parked gets TimedOut, while a delayed write and a pending read
                    // get the exit code if there is one.
                    self.ResetStream(Errc(GenericErrc::TimedOut));
                });
            }
        }));
}

void TransmitterStream::CancelByeTimer() {
    std::shared_ptr<ITimer> timer = mByeTimer.lock();
    if (!timer) {
        return;
    }
    mConfig->Logger()->LogFormat(kLogInfo, "[TransmitterStream::TargetBye] Cancelling timer");
    // Forgotten before it is cancelled, so StartByeTimer can start a new wait even while the old
    // callback still holds the cancelled timer.
    mByeTimer.reset();
    timer->Cancel();
}

}  // namespace vyr
