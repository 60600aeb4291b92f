/*
 * Carries what the next node sends back to the client. Writes are posted to the strand and
 * dispatched by message type; the handlers inform the confirmations object where needed, then pass
 * the message through the version converter into the client queue, where reads, posted the same
 * way, take it. The queue is made by the first read or start message and dropped when an error
 * code arrives; that error then answers reads until a start message or a zero code clears it.
 * Queue and error code are used in strand steps, so they need no lock.
 */
#include "replication/backward-stream.h"

#include <exception>
#include <sstream>
#include <utility>

#include "common/generic-errc.h"
#include "common/logging/logger-frontend.h"
#include "transport/message-text.h"

namespace vyr {
namespace {

std::error_code Errc(GenericErrc value) {
    return make_error_code(value);
}

// The confirmed packet number of a FILTER_DELIVERY_CONFIRM, none for other messages.
std::optional<std::uint64_t> ConfirmedPacket(const Message& message) {
    if (MessageHeader::Type(message) != protocol::FILTER_DELIVERY_CONFIRM) {
        return std::nullopt;
    }
    // A body too short for its record counts as no number, so Coalesce leaves such a message as an
    // entry of its own.
    try {
        return ReadBody<ProtocolFilterDeliveryConfirm>(message).packetNumber;
    } catch (const BufferOverrun&) {
        return std::nullopt;
    }
}

}  // namespace

// ---- client queue ---------------------------------------------------------------------------

TrafficBackwardStreamQueue::~TrafficBackwardStreamQueue() {
    // The handlers run over local lists, so one that reaches back to the queue cannot alter the
    // list being walked.
    std::deque<ReadHandler> readers = std::move(mReaders);
    std::deque<Entry> messages = std::move(mMessages);
    for (ReadHandler& reader : readers) {
        reader(Message::FromErrorCode(Errc(GenericErrc::OperationCanceled), 0));
    }
    // Success although the message is dropped: a failed write would make the transceiver end its
    // session with the next node over the client's error. Entries marked prompt hold an empty
    // handler, as Write has answered their writers already.
    for (Entry& entry : messages) {
        entry.writer(std::error_code());
    }
}

// The queue must not be empty. Taking out a prompt entry frees one of the kPromptMessages places,
// so a later small write can again complete at once.
TrafficBackwardStreamQueue::Entry TrafficBackwardStreamQueue::TakeOldest() {
    Entry oldest = std::move(mMessages.front());
    mMessages.pop_front();
    if (oldest.prompt) {
        --mPrompt;
    }
    return oldest;
}

// Readers and messages never wait together: a reader is parked here only when no message waits,
// and Write stores a message only when no reader does.
void TrafficBackwardStreamQueue::Read(ReadHandler handler) {
    if (mMessages.empty()) {
        mReaders.push_back(std::move(handler));
        return;
    }
    Entry oldest = TakeOldest();
    // The entry has already left the queue, so the handler may read again. A held writer hears of
    // success only after the client has its message, which is what slows down a sender of large
    // messages.
    handler(std::move(oldest.message));
    oldest.writer(std::error_code());
}

void TrafficBackwardStreamQueue::Write(Message message, WriteHandler handler) {
    if (!mReaders.empty()) {
        // The reader is taken off the list before it is called, since its handler may ask for the
        // next message at once.
        ReadHandler reader = std::move(mReaders.front());
        mReaders.pop_front();
        reader(std::move(message));
        handler(std::error_code());
        return;
    }
    // Merging comes before the limits, so confirmations and speed notifications still complete
    // when the prompt places are used up, and a client that stops reading costs at most one entry
    // of each per run.
    if (Coalesce(message, handler)) {
        return;
    }
    // Small messages are answered before the client reads them, but only kPromptMessages at a
    // time. With two states waiting and kPromptMessages + 10 stop messages written,
    // kPromptMessages - 2 of those complete at once and 12 wait for the client.
    const bool prompt = message.TotalSize() <= kPromptBytes && mPrompt < kPromptMessages;
    if (prompt) {
        ++mPrompt;
        mMessages.push_back({std::move(message), WriteHandler(), true});
        handler(std::error_code());
        return;
    }
    mMessages.push_back({std::move(message), std::move(handler), false});
}

// Folds a state into a waiting one of the same type, which keeps its place in the queue. On true
// the handler has been answered or stored in the entry; on false it is untouched and Write still
// owns it.
bool TrafficBackwardStreamQueue::Coalesce(const Message& message, WriteHandler& handler) {
    const std::uint16_t type = MessageHeader::Type(message);
    if (type != protocol::FILTER_DELIVERY_CONFIRM && type != protocol::SPEED_NOTIFICATION) {
        return false;
    }
    const std::optional<std::uint64_t> next = ConfirmedPacket(message);
    if (type == protocol::FILTER_DELIVERY_CONFIRM && !next) {
        return false;
    }
    // Only the newest run of such states: a state never moves ahead of another kind of message.
    for (auto it = mMessages.rbegin(); it != mMessages.rend(); ++it) {
        const std::uint16_t waitingType = MessageHeader::Type(it->message);
        if (waitingType != protocol::FILTER_DELIVERY_CONFIRM &&
            waitingType != protocol::SPEED_NOTIFICATION) {
            return false;
        }
        // The other kind of state may be stepped over, as it belongs to the same run: a
        // confirmation finds an earlier one behind a speed notification.
        if (waitingType != type) {
            continue;
        }
        if (type == protocol::FILTER_DELIVERY_CONFIRM) {
            const std::optional<std::uint64_t> waiting = ConfirmedPacket(it->message);
            if (!waiting) {
                return false;
            }
            // Numbers only rise: with 9 waiting, a 4 completes its write but leaves 9 for the
            // client, while a 12 takes its place.
            if (*next >= *waiting) {
                it->message = message;
            }
        } else {
            it->message = message;
        }
        // The earlier writer's message is superseded, so it is answered with success below. For a
        // prompt entry this handler is empty, and the new writer completes at once instead. The
        // entry keeps its prompt flag, so mPrompt stays right.
        WriteHandler replaced = std::move(it->writer);
        if (!it->prompt) {
            // The entry now waits for the new writer.
            it->writer = std::move(handler);
        } else {
            handler(std::error_code());
        }
        // Called last, because a handler may change the queue and make the iterator invalid.
        replaced(std::error_code());
        return true;
    }
    return false;
}

// Looks at role and type only; callers check separately that a sink exists. A speed notification
// ends at the sink, while a delivery confirmation goes on to the client queue as well.
bool TrafficBackwardStreamTraits::RoutesToSink(std::uint16_t type) {
    return (mConfig->Role() & ReplicatorRole::SourceProxy) != 0 &&
           (type == protocol::SPEED_NOTIFICATION || type == protocol::FILTER_DELIVERY_CONFIRM);
}

// ---- stream ---------------------------------------------------------------------------------

const BackwardStream::WriteDispatcher::Table& BackwardStream::Table() {
    // Built once and shared by all streams. A type not listed, such as TARGET_TAKE_TRANSACTION,
    // goes to DefaultDispatch; a body too short for the record its handler reads ends in
    // Malformed.
    static const WriteDispatcher::Table table{
        {{protocol::ERROR_CODE, {&BackwardStream::ErrorCode}},
         {protocol::FILTER_START_SENDING, {&BackwardStream::FilterStartSending}},
         {protocol::FILTER_DELIVERY_CONFIRM, {&BackwardStream::FilterDeliveryConfirm}},
         {protocol::FILTER_DIE, {&BackwardStream::FilterDie}},
         {protocol::SPEED_NOTIFICATION, {&BackwardStream::SpeedNotification}},
         {protocol::TARGET_HELLO, {&BackwardStream::TargetHello}},
         {protocol::TARGET_START_TRANSFER, {&BackwardStream::TargetStartTransfer}}},
        &BackwardStream::DefaultDispatch,
        &BackwardStream::Malformed};
    return table;
}

// The converter is made from the mProtocolVersion and mConfig members, since the parameters have
// been moved from by then; both must therefore be declared before mConverter in the class.
BackwardStream::BackwardStream(const std::shared_ptr<IReplicatorIoContext>& ioContext,
                               std::shared_ptr<IReplicatorConfig> config,
                               std::shared_ptr<IConfirmations> confirmations,
                               std::shared_ptr<IStreamProtocolVersion> protocolVersion,
                               std::shared_ptr<IBackwardStreamTraits> traits)
    : StrandHolder(*ioContext->Service()),
      mDispatcher(this, Table()),
      mConfig(std::move(config)),
      mConfirmations(std::move(confirmations)),
      mProtocolVersion(std::move(protocolVersion)),
      mTraits(std::move(traits)),
      mConverter(mProtocolVersion->CreateConverter(ReplicationIdToUuid(mConfig->Name()))) {
}

BackwardStream::~BackwardStream() = default;

void BackwardStream::Read(ReadHandler handler) {
    // The posted step holds only a weak reference, so a pending read does not keep the stream
    // alive; if the stream is gone the reader is still answered, with OwnerDead.
    GetStrand()->Post([weak = WeakSelf(), handler = std::move(handler)]() mutable {
        if (std::shared_ptr<BackwardStream> self = weak.lock()) {
            self->DoRead(std::move(handler));
        } else {
            handler(Message::FromErrorCode(Errc(GenericErrc::OwnerDead), 0));
        }
    });
}

void BackwardStream::DoRead(ReadHandler handler) {
    // The error is not used up by the read that gets it: each later read gets it too. No queue is
    // made meanwhile, so an error that is set and a live queue do not coexist between steps.
    if (mErrorCode) {
        handler(mConverter->Convert(Message::FromErrorCode(mErrorCode, 2)));
        return;
    }
    if (!mQueue) {
        CreateQueue("Read");
    }
    mQueue->Read(std::move(handler));
}

void BackwardStream::CreateQueue(const char* step) {
    mQueue = mTraits->CreateQueue();
    mConfig->Logger()->LogFormat(kLogInfo, "[BackwardStream::%1%] Queue created", step);
}

void BackwardStream::Write(Message message, WriteHandler handler) {
    PostStep(*GetStrand(), std::move(handler),
             [message = std::move(message)](BackwardStream& self, WriteHandler handler) mutable {
                 self.mDispatcher.Dispatch(std::move(message), std::move(handler));
             });
}

void BackwardStream::DefaultDispatch(const std::error_code&, Message&& message,
                                     WriteHandler&& handler) {
    // Before the client's first read, or after an error, there is nobody to deliver to; the traits
    // choose what the writer is told.
    if (!mQueue) {
        handler(mTraits->DisconnectedWriteResult());
        return;
    }
    Message converted;
    std::error_code refused;
    try {
        converted = mConverter->Convert(std::move(message));
    } catch (const std::system_error& error) {
        mConfig->Logger()->LogFormat(kLogInfo, "[BackwardStream::DefaultDispatch] %1%",
                                     error.what());
        refused = error.code();
    } catch (const std::exception& error) {
        // An unreadable body, or no header at all.
        mConfig->Logger()->LogFormat(kLogInfo, "[BackwardStream::DefaultDispatch] %1%",
                                     error.what());
        refused = Errc(GenericErrc::ProtocolError);
    }
    if (refused) {
        // A message the converter refuses with no_protocol_option is dropped quietly and the
        // writer goes on. Other refusals fail the write: a message without a header gives
        // ProtocolError.
        handler(refused == std::errc::no_protocol_option ? std::error_code() : refused);
        return;
    }
    mQueue->Write(std::move(converted), std::move(handler));
}

// Nothing has to be undone here, because FilterStartSending and FilterDeliveryConfirm read their
// bodies before they change any state.
void BackwardStream::Malformed(const std::error_code& code, Message&& message,
                               WriteHandler&& handler) {
    mConfig->Logger()->LogFormat(kLogError, "[BackwardStream::Write] Malformed message: %1%",
                                 MessageTypeToString(message));
    handler(code);
}

void BackwardStream::ErrorCode(Message&& message, WriteHandler&& handler) {
    mErrorCode = static_cast<std::error_code>(message);
    LoggerFrontendBase& log = *mConfig->Logger();
    // A zero code only clears the stored error; the queue and its waiting messages stay as they
    // are.
    if (!mErrorCode) {
        log.LogFormat(kLogInfo, "[BackwardStream::ErrorCode] Error code was reset");
        handler(std::error_code());
        return;
    }
    log.LogFormat(kLogInfo, "[BackwardStream::ErrorCode] Error code was set: %1%", mErrorCode);
    if (!mQueue) {
        log.LogFormat(kLogInfo, "[BackwardStream::ErrorCode] Queue has been already reset");
        handler(std::error_code());
        return;
    }
    // The error goes through the queue before the queue is dropped, so a waiting reader gets it.
    // With two reads waiting, the first gets the error and the second OperationCanceled from the
    // queue's destructor. The writer passed here does nothing, as the real handler is answered
    // once, at the end.
    DefaultDispatch({}, std::move(message), WriteHandler([](std::error_code) {}));
    mQueue.reset();
    log.LogFormat(kLogInfo, "[BackwardStream::ErrorCode] Queue reset");
    mProtocolVersion->ResetVersionCheck();
    handler(std::error_code());
}

void BackwardStream::FilterStartSending(Message&& message, WriteHandler&& handler) {
    // Read first: a body too short for its record fails here, with the handler still ours.
    ReadBody<ProtocolFilterStartSending>(message);
    std::weak_ptr<BackwardStream> weak = WeakSelf();
    mConfirmations->FilterStartSending(
        message, IConfirmations::StateHandler(
                     [weak, handler = std::move(handler)](
                         std::error_code code, std::shared_ptr<ForwardStreamState> state) mutable {
                         std::shared_ptr<BackwardStream> self = weak.lock();
                         if (!self) {
                             handler(Errc(GenericErrc::OwnerDead));
                             return;
                         }
                         // The answer may arrive outside the strand, so the rest is posted back
                         // before it touches the queue or the error code.
                         self->PostStep(*self->GetStrand(), std::move(handler),
                                        [code, state = std::move(state)](
                                            BackwardStream& self, WriteHandler handler) mutable {
                                            self.ContinueStartSending(code, std::move(state),
                                                                      std::move(handler));
                                        });
                     }));
}

void BackwardStream::ContinueStartSending(std::error_code code,
                                          std::shared_ptr<ForwardStreamState> state,
                                          WriteHandler handler) {
    // Only protocol_error or a missing state stops the restart; another code that comes with a
    // state does not. A missing state without a code is reported as ProtocolError.
    if (code == std::errc::protocol_error || !state) {
        handler(code ? code : Errc(GenericErrc::ProtocolError));
        return;
    }
    mConfig->Logger()->LogFormat(kLogInfo, "[BackwardStream::FilterStartSending] %1%", *state);
    const Message confirmation = state->deliveryConfirm;
    const std::uint64_t confirmed =
        ReadBody<ProtocolFilterDeliveryConfirm>(confirmation).packetNumber;
    WriteHandler completion = std::move(handler);
    // Zero means there is no confirmation to repeat. Otherwise it is sent from the start message's
    // completion, which places it behind the start: with a state of start 700 and confirmation
    // 500, the client reads 700, then 500. It is sent even if the start itself is not forwarded.
    if (confirmed != 0) {
        // The queue may hold this completion until the client reads, and the stream owns the
        // queue, so a strong reference would keep the stream alive through itself.
        std::weak_ptr<BackwardStream> weak = WeakSelf();
        completion = WriteHandler([weak, confirmation, confirmed,
                                   handler = std::move(completion)](std::error_code) mutable {
            std::shared_ptr<BackwardStream> self = weak.lock();
            if (!self) {
                handler(Errc(GenericErrc::OwnerDead));
                return;
            }
            self->mConfig->Logger()->LogFormat(kLogInfo,
                                               "[BackwardStream::FilterStartSending] Sending "
                                               "confirmation to prevent filter window "
                                               "from locking. %1%, %2%",
                                               MessageTypeToString(confirmation),
                                               "packet number: " + std::to_string(confirmed));
            Message copy = confirmation;
            self->DefaultDispatch({}, std::move(copy), std::move(handler));
        });
    }
    mProtocolVersion->UpdateIncoming();
    WriteFilterStartSending(state->startSending, std::move(completion));
}

void BackwardStream::WriteFilterStartSending(Message message, WriteHandler completion) {
    const auto body = ReadBody<ProtocolFilterStartSending>(message);
    // Recorded before CanPassFilterStartSending is asked of the same state object, and also when
    // the message is then not forwarded.
    mConfig->ReplicatorState()->FilterStartSendingPassed(StateSide::Out, body.lastPacketNumber);
    LoggerFrontendBase& log = *mConfig->Logger();
    log.LogFormat(kLogInfo,
                  "[BackwardStream::FilterStartSending] Last confirmed packet number: %1%",
                  body.lastPacketNumber);
    // The queue must exist before the dispatch below, or a start that comes ahead of the client's
    // first read would be dropped.
    if (!mQueue) {
        CreateQueue("FilterStartSending");
    }
    if (mErrorCode) {
        mErrorCode = {};
        log.LogFormat(kLogInfo, "[BackwardStream::FilterStartSending] Error code was reset");
    }
    if (!mConfig->ReplicatorState()->CanPassFilterStartSending(ClientStreamKind::Traffic)) {
        log.LogFormat(kLogInfo, "[BackwardStream::FilterStartSending] Do not forward to client");
        completion(std::error_code());
        return;
    }
    DefaultDispatch({}, std::move(message), std::move(completion));
}

void BackwardStream::TargetStartTransfer(Message&&, WriteHandler&& handler) {
    std::weak_ptr<BackwardStream> weak = WeakSelf();
    // The request is answered from the forward stream's state instead of being passed on. The
    // error code is ignored; only a missing state fails the write.
    mConfirmations->GetStreamState(IConfirmations::StateHandler(
        [weak, handler = std::move(handler)](std::error_code,
                                             std::shared_ptr<ForwardStreamState> state) mutable {
            std::shared_ptr<BackwardStream> self = weak.lock();
            if (!self) {
                handler(Errc(GenericErrc::OwnerDead));
                return;
            }
            self->PostStep(
                *self->GetStrand(), std::move(handler),
                [state = std::move(state)](BackwardStream& self, WriteHandler handler) mutable {
                    if (!state) {
                        handler(Errc(GenericErrc::ProtocolError));
                        return;
                    }
                    const Message startSending = state->startSending;
                    const auto body = ReadBody<ProtocolFilterStartSending>(startSending);
                    std::ostringstream text;
                    text << body;
                    self.mConfig->Logger()->LogFormat(
                        kLogInfo,
                        "[BackwardStream::TargetStartTransfer] Returning FILTER_START_SENDING to "
                        "client, %1%",
                        text.str());
                    self.mProtocolVersion->UpdateIncoming();
                    self.WriteFilterStartSending(startSending, std::move(handler));
                });
        }));
}

void BackwardStream::FilterDeliveryConfirm(Message&& message, WriteHandler&& handler) {
    const auto body = ReadBody<ProtocolFilterDeliveryConfirm>(message);
    // The forward stream hears of the confirmation first, whether or not a client is connected,
    // and its answer decides if anything further happens.
    if (!mConfirmations->DeliveryConfirm(body.packetNumber)) {
        // Perhaps of a packet the source no longer counts under that number: the source must not
        // take it for one it gave since.
        handler(std::error_code());
        return;
    }
    mConfig->ReplicatorState()->DeliveryConfirmPassed(StateSide::Out, body.packetNumber);
    std::shared_ptr<IBackwardStreamSink> sink = mTraits->Sink();
    if (sink && mTraits->RoutesToSink(protocol::FILTER_DELIVERY_CONFIRM)) {
        // While an error is set the sink is not told either. Without a sink no such check is
        // needed, as DefaultDispatch then finds no queue.
        if (mErrorCode) {
            handler(std::error_code());
            return;
        }
        sink->OnDeliveryConfirm(body);
    }
    DefaultDispatch({}, std::move(message), std::move(handler));
}

void BackwardStream::FilterDie(Message&& message, WriteHandler&& handler) {
    // Told in every case, so a die that the client never sees still reaches the confirmations
    // object.
    mConfirmations->FilterDie();
    LoggerFrontendBase& log = *mConfig->Logger();
    if ((mConfig->Role() & ReplicatorRole::SourceProxy) != 0 && mErrorCode) {
        log.LogFormat(kLogInfo, "[BackwardStream::FilterDie] Error code is set, DIE cannot pass");
        handler(std::error_code());
        return;
    }
    // True only once the client has said its own bye; before that the die belongs to a connection
    // the client is replacing and must not reach it.
    if (mConfig->ReplicatorState()->FilterDie(StateSide::Out)) {
        // The real handler is answered below without waiting for the client to read, so the queue
        // gets one that does nothing.
        DefaultDispatch({}, std::move(message), WriteHandler([](std::error_code) {}));
    } else {
        log.LogFormat(kLogInfo, "[BackwardStream::FilterDie] Client reconnect detected, ignoring");
    }
    handler(std::error_code());
}

void BackwardStream::SpeedNotification(Message&& message, WriteHandler&& handler) {
    std::shared_ptr<IBackwardStreamSink> sink = mTraits->Sink();
    if (sink && mTraits->RoutesToSink(protocol::SPEED_NOTIFICATION)) {
        sink->OnSpeedNotification(message);
        handler(std::error_code());
        return;
    }
    // If the client is slow, Coalesce keeps only the latest notification of a run.
    DefaultDispatch({}, std::move(message), std::move(handler));
}

// Ends here with success: the client does not see the hello, which only updates the incoming
// protocol version.
void BackwardStream::TargetHello(Message&&, WriteHandler&& handler) {
    mProtocolVersion->UpdateIncoming();
    handler(std::error_code());
}

}  // namespace vyr
