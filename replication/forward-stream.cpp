#include "replication/forward-stream.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include "common/datetime.h"
#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "transport/message-bodies.h"
#include "transport/message-builders.h"
#include "transport/message-checksum.h"
#include "transport/message-text.h"
#include "transport/message-validators.h"

namespace vyr {

namespace {

constexpr const char* kStartSendingTag = "[ForwardStream::FilterStartSending]";
constexpr std::uint8_t kFirstPartFlag = 0x80;
constexpr std::uint32_t kByeModeStop = 4;
constexpr std::uint32_t kByeModeReconnect = 5;
constexpr std::uint32_t kReconnectCode = 3;
constexpr std::uint32_t kStopCode = 2;
constexpr std::uint32_t kLastErrorKey = 2;

std::error_code Errc(std::errc value) {
    return std::make_error_code(value);
}

// The writer's answer for a validator's verdict that keeps a part out of the queue: the refusal
// itself, or success for a part that is already queued. None when the part is to be queued.
std::optional<std::error_code> NotToQueue(const std::error_code& verdict) {
    if (verdict == std::errc::protocol_error || verdict == std::errc::no_message) {
        return verdict;
    }
    if (verdict == std::errc::file_exists) {
        return std::error_code();
    }
    return std::nullopt;
}

// The packet number a marker-like message carries; its body was checked when it was read.
struct MarkerFields {
    std::uint64_t packetNumber = 0;
    std::uint32_t traffic = 0;
};

}  // namespace

ForwardStream::ForwardStream(const std::shared_ptr<IAsioService>& service,
                             std::shared_ptr<IForwardStreamConfig> config,
                             std::shared_ptr<IForwardMicrosnapshots> builder,
                             std::shared_ptr<IForwardStreamTraits> traits)
    : StrandHolder(*service),
      mConfig(std::move(config)),
      mBuilder(std::move(builder)),
      mTraits(std::move(traits)),
      mQueue(mTraits->Queue()),
      mValidator(mTraits->CreateSequenceValidator()),
      mRoute(std::make_shared<RouteInfo::Route>()) {
}

ForwardStream::~ForwardStream() {
    NotifyWaitingReaders(make_error_code(GenericErrc::OperationCanceled));
}

// ---- read side ----------------------------------------------------------------------------

void ForwardStream::Read(ReadHandler handler) {
    GetStrand()->Post([weak = WeakSelf(), handler = std::move(handler)]() mutable {
        if (std::shared_ptr<ForwardStream> self = weak.lock()) {
            self->DoRead(std::move(handler));
        } else {
            handler(Message::FromErrorCode(make_error_code(GenericErrc::OwnerDead), 0));
        }
    });
}

void ForwardStream::DoRead(ReadHandler handler, std::uint64_t order) {
    if (mError) {
        handler(Message::FromErrorCode(mError, 0));
        return;
    }
    if (!mQueue->HasNext()) {
        if (order == 0) {
            mWaitingReaders.push_back({++mLastReaderOrder, std::move(handler)});
            return;
        }
        // A resumed reader whose message a newer Read took: back to its place, not the end.
        auto place = std::find_if(mWaitingReaders.begin(), mWaitingReaders.end(),
                                  [order](const WaitingReader& r) { return r.order > order; });
        mWaitingReaders.insert(place, {order, std::move(handler)});
        return;
    }
    mTraits->Send([this, &handler](Message message) {
        if (MessageHeader::Type(message) != protocol::INVALID_MESSAGE_ID) {
            handler(std::move(message));
            return;
        }
        // The traits free each message once the next one of its entry is taken, so a message
        // reached again after a rewind may be empty: only a new connection can resume from here.
        mConfig->Logger().LogFormat(kLogWarning,
                                    "[ForwardStream::Read] Cannot proceed from empty message. "
                                    "Scheduling reconnect to next node");
        handler(mConfig->PredefinedMessage(kReconnectCode));
    });
}

void ForwardStream::ResumeOneReader() {
    if (mWaitingReaders.empty()) {
        return;
    }
    WaitingReader oldest = std::move(mWaitingReaders.front());
    mWaitingReaders.pop_front();
    GetStrand()->Post(
        [weak = WeakSelf(), order = oldest.order, handler = std::move(oldest.handler)]() mutable {
            if (std::shared_ptr<ForwardStream> self = weak.lock()) {
                self->DoRead(std::move(handler), order);
            } else {
                handler(Message::FromErrorCode(make_error_code(GenericErrc::OwnerDead), 0));
            }
        });
}

void ForwardStream::ResumeReaderIfSendable() {
    if (mQueue->HasNext()) {
        ResumeOneReader();
    }
}

std::uint64_t ForwardStream::NotifyWaitingReaders(std::error_code code) {
    const std::uint64_t count = mWaitingReaders.size();
    while (!mWaitingReaders.empty()) {
        ReadHandler oldest = std::move(mWaitingReaders.front().handler);
        mWaitingReaders.pop_front();
        oldest(Message::FromErrorCode(code, 0));
    }
    return count;
}

void ForwardStream::WriteEc(Message message, WriteHandler handler) {
    PostStep(*GetStrand(), std::move(handler),
             [message = std::move(message)](ForwardStream& self, WriteHandler handler) {
                 self.mError = static_cast<std::error_code>(message);
                 LoggerFrontendBase& log = self.mConfig->Logger();
                 if (self.mError) {
                     const std::uint64_t count = self.NotifyWaitingReaders(self.mError);
                     log.LogFormat(kLogInfo,
                                   "[ForwardStream::WriteEc] Notifying %1% waiting handlers with "
                                   "ec: %2%",
                                   count, self.mError);
                 } else {
                     log.LogFormat(kLogInfo, "[ForwardStream::WriteEc] Error code was reset");
                     self.mQueue->Rewind();
                     self.ResumeReaderIfSendable();
                 }
                 handler(std::error_code());
             });
}

// ---- write side ---------------------------------------------------------------------------

void ForwardStream::Write(Message message, WriteHandler handler) {
    if (MessageHeader::Type(message) == protocol::ERROR_CODE) {
        WriteEc(std::move(message), std::move(handler));
        return;
    }
    std::error_code answer;
    {
        AsyncMutex::ScopedLock lock = mQueue->Lock();
        if (mQueue->ExitDropMode()) {
            mConfig->Logger().LogFormat(kLogInfo, "[ForwardStream::Write] Exiting drop mode");
            answer = errc::ReplicatorErrc::DataLossDetected;
        } else if (IsBehindMicrosnapshot(message)) {
            // The microsnapshot under construction holds packets numbered before the source
            // started counting again (writes that crossed a drop-mode reset on their way): neither
            // it nor this write may go on. Drop mode as for a refused microsnapshot; this write is
            // the one that tells the source.
            PostWriteStep(std::move(handler), [](ForwardStream& self) {
                self.EnterDropModeAtConfirmed();
                self.mQueue->ExitDropMode();
                return errc::make_error_code(errc::ReplicatorErrc::DataLossDetected);
            });
        } else {
            try {
                Dispatch(message, handler);
            } catch (const std::exception& e) {
                // A body that does not hold what its type promises changes nothing.
                mConfig->Logger().LogFormat(kLogError, "[ForwardStream::Write] %1%. %2%", e.what(),
                                            MessageTypeToString(message));
                answer = Errc(std::errc::bad_message);
            }
        }
    }
    if (handler) {
        handler(answer);
    }
}

bool ForwardStream::IsBehindMicrosnapshot(const Message& message) {
    // Both go to the builder when it creates microsnapshots.
    const std::uint16_t type = MessageHeader::Type(message);
    if ((type != protocol::TARGET_TAKE_TRANSACTION && type != protocol::TARGET_DISK_BLOCK) ||
        (mConfig->MicrosnapshotFeatures() & IForwardStreamConfig::kCreateMicrosnapshots) == 0) {
        return false;
    }
    const auto [first, last] = mBuilder->CurrentPacketRange();
    if (last == 0) {
        return false;
    }
    std::optional<std::uint64_t> lowest;
    ForEachTransaction(message,
                       [&](const std::uint8_t* record, std::uint64_t, std::uint32_t, std::uint8_t) {
                           const std::uint64_t packet = platform::LoadLe64(record);
                           lowest = std::min(lowest.value_or(packet), packet);
                       });
    // Equal numbers are sound (one write in several messages); numbers going back are not, and
    // would give the microsnapshot a range that ends before it begins.
    if (!lowest || *lowest == 0 || *lowest >= last) {
        return false;
    }
    mConfig->Logger().LogFormat(
        kLogWarning,
        "[ForwardStream::Write] Packet %1% is below the microsnapshot under "
        "construction { %2%, %3% }, entering drop mode",
        *lowest, first, last);
    return true;
}

void ForwardStream::Dispatch(Message& message, WriteHandler& handler) {
    const std::uint16_t type = MessageHeader::Type(message);
    const std::uint8_t features = mConfig->MicrosnapshotFeatures();
    switch (type) {
        case protocol::TARGET_BYE: {
            Messages built = mBuilder->Flush();
            PostWriteStep(std::move(handler),
                          [built = std::move(built),
                           message = std::move(message)](ForwardStream& self) mutable {
                              return self.AddToQueue(std::move(built), std::move(message), 0);
                          });
            return;
        }
        case protocol::TARGET_TAKE_TRANSACTION:
        case protocol::TARGET_DISK_BLOCK: {
            if ((features & IForwardStreamConfig::kCreateMicrosnapshots) == 0) {
                AddTransactionToQueue(std::move(message), std::move(handler));
                return;
            }
            Messages built = mBuilder->TargetTakeTransaction(message);
            if (built.empty()) {
                return;  // absorbed by the builder: the handler is completed with success
            }
            PostWriteStep(std::move(handler),
                          [built = std::move(built)](ForwardStream& self) mutable {
                              return self.QueueBuilderOutput(built);
                          });
            return;
        }
        case protocol::TARGET_SET_MARKER:
        case protocol::TARGET_END_SHORT_TERM_INTERVAL:
        case protocol::TARGET_CREATE_RESTORE_POINT: {
            MarkerFields fields;
            Messages built;
            if (type == protocol::TARGET_SET_MARKER) {
                const auto body = ReadBody<ProtocolTargetSetMarker>(message);
                fields = {body.packetNumber, body.traffic};
                built = mBuilder->SetTrafficType("TargetSetMarker", fields.traffic);
            } else if (type == protocol::TARGET_END_SHORT_TERM_INTERVAL) {
                const auto body = ReadBody<ProtocolTargetEndShortTermInterval>(message);
                fields = {body.packetNumber, body.traffic};
                built = mBuilder->SetTrafficType("TargetEndShortTermInterval", fields.traffic);
            } else {
                fields.packetNumber =
                    ReadBody<ProtocolTargetCreateRestorePoint>(message).packetNumber;
                built = mBuilder->Flush();
            }
            PostWriteStep(std::move(handler),
                          [built = std::move(built), message = std::move(message),
                           packet = fields.packetNumber](ForwardStream& self) mutable {
                              return self.AddToQueue(std::move(built), std::move(message), packet);
                          });
            return;
        }
        case protocol::TARGET_TAKE_MICROSNAPSHOT: {
            if ((features & IForwardStreamConfig::kMergeMicrosnapshots) == 0) {
                PostWriteStep(std::move(handler),
                              [message = std::move(message)](ForwardStream& self) mutable {
                                  return self.QueueMicrosnapshot(std::move(message));
                              });
                return;
            }
            Messages built = mBuilder->TargetTakeMicrosnapshot(message);
            if (built.empty()) {
                return;
            }
            PostWriteStep(std::move(handler),
                          [built = std::move(built)](ForwardStream& self) mutable {
                              return self.QueueBuilderOutput(built);
                          });
            return;
        }
        case protocol::TARGET_TAKE_MICROSNAPSHOT_META:
            PostWriteStep(std::move(handler),
                          [message = std::move(message)](ForwardStream& self) mutable {
                              return self.QueueMicrosnapshotMeta(std::move(message));
                          });
            return;
        case protocol::SOURCE_PROXY_START_TRANSFER:
        case protocol::INTERNAL_END_MICROSNAPSHOT: {
            Messages built;
            if (type == protocol::SOURCE_PROXY_START_TRANSFER) {
                const auto body = ReadBody<ProtocolSourceProxyStartTransfer>(message);
                built = mBuilder->SetTrafficType("SourceProxyStartTransfer",
                                                 platform::LoadLe32(body.data + 4));
            } else {
                built = mBuilder->Flush();
            }
            PostWriteStep(std::move(handler),
                          [built = std::move(built)](ForwardStream& self) mutable {
                              return self.QueueBuilderOutput(built);
                          });
            return;
        }
        default:
            PostWriteStep(std::move(handler),
                          [message = std::move(message)](ForwardStream& self) mutable {
                              self.Enqueue(std::move(message), 0, 0, 1);
                              return std::error_code();
                          });
            return;
    }
}

void ForwardStream::PostWriteStep(WriteHandler handler, WriteStep step) {
    // Invariant: the caller holds the queue's mutex from its call into the builder until this
    // post has returned (Write's first step, MemoryStateChanged). Steps therefore reach the strand
    // in the order in which the builder cut what they carry, and the strand runs them in that
    // order; no write step may be posted without that mutex held.
    //
    // The step does not take the queue's mutex. Everything it touches is either used on the strand
    // only (the queue's entries, cursor and numbers, the validator, the waiting readers) or safe
    // beside a writer's first step on another thread (the drop flag, the builder and the
    // configuration, which lock themselves); GetStreamState and FilterStartSending, which do take
    // the mutex, also run on the strand. Taking it here would only make every write hand the mutex
    // from the writer's thread to the strand's and back.
    PostStep(*GetStrand(), std::move(handler),
             [step = std::move(step)](ForwardStream& self, WriteHandler handler) mutable {
                 std::error_code answer;
                 if (self.mQueue->ExitDropMode()) {
                     self.mConfig->Logger().LogFormat(kLogInfo,
                                                      "[ForwardStream::Write] Exiting drop mode");
                     answer = errc::ReplicatorErrc::DataLossDetected;
                 } else {
                     try {
                         answer = step(self);
                     } catch (const std::exception& e) {
                         self.mConfig->Logger().LogFormat(kLogError, "[ForwardStream::Write] %1%",
                                                          e.what());
                         answer = Errc(std::errc::bad_message);
                     }
                 }
                 handler(answer);
             });
}

std::error_code ForwardStream::AddToQueue(Messages built, Message message,
                                          std::uint64_t packetNumber) {
    const std::uint16_t type = MessageHeader::Type(message);
    const char* reason = nullptr;
    if (type != protocol::TARGET_BYE && mValidator &&
        mValidator->IsLastMicrosnapshotIncomplete(packetNumber)) {
        reason = "[ForwardStream::AddToQueue] Microsnapshot is corrupted";
    } else if (QueueBuiltMessages(built)) {
        reason = "[ForwardStream::AddToQueue] Failed to add microsnapshot";
    }
    if (reason != nullptr) {
        LoggerFrontendBase& log = mConfig->Logger();
        log.LogFormat(kLogWarning, "%1%. %2%", reason, MessageTypeToString(message));
        log.LogFormat(kLogInfo, "[ForwardStream::AddToQueue] Entering drop mode.");
        EnterDropModeAtConfirmed();
        return Errc(std::errc::protocol_error);
    }
    if (type == protocol::TARGET_END_SHORT_TERM_INTERVAL) {
        mBuilder->OnMessageQueued(message);
    }
    if (type == protocol::TARGET_BYE) {
        packetNumber = 0;
    }
    Enqueue(std::move(message), packetNumber, packetNumber, 1);
    return {};
}

void ForwardStream::EnterDropModeAtConfirmed() {
    // The source resends everything after the last confirmed packet: a microsnapshot still under
    // construction would carry part of it twice, ahead of the resent older writes.
    mBuilder->Discard();
    const std::uint64_t confirmed = mQueue->LastConfirmedPacketNumber();
    mQueue->Reset(confirmed, true);
    // The next node may still confirm packets given before the reset through the connection that
    // took them, under numbers the source now gives to other packets.
    const std::optional<std::uint64_t> upTo = mQueue->AmbiguousUpTo();
    std::lock_guard lock(mStaleMutex);
    if (upTo) {
        mStaleConfirmations = StaleConfirmations{confirmed, *upTo};
    } else {
        mStaleConfirmations.reset();
    }
}

bool ForwardStream::IsStaleConfirmation(std::uint64_t packetNumber, bool log) {
    std::optional<StaleConfirmations> stale;
    {
        std::lock_guard lock(mStaleMutex);
        stale = mStaleConfirmations;
    }
    if (!stale || packetNumber <= stale->after || packetNumber > stale->upTo) {
        return false;
    }
    if (log) {
        mConfig->Logger().LogFormat(kLogWarning,
                                    "[ForwardStream::DeliveryConfirm] Packet %1% may be the one "
                                    "given before drop mode at %2% (numbers up to %3% were), "
                                    "ignoring the confirmation",
                                    packetNumber, stale->after, stale->upTo);
    }
    return true;
}

std::uint64_t ForwardStream::PrepareTransaction(Message& message) {
    const std::uint16_t type = MessageHeader::Type(message);
    if (type == protocol::TARGET_DISK_BLOCK) {
        // The disk block travels on as a transaction: only the type field changes.
        platform::StoreLe16(message.GetViews()[0].Data() + 18, protocol::TARGET_TAKE_TRANSACTION);
    }
    LoggerFrontendBase& log = mConfig->Logger();
    const bool verbose = log.GetLevel() >= kLogVerbose;
    std::uint64_t packetNumber = 0;
    const IBuffer::Type body = message.Body();
    ForEachTransaction(message, [&](const std::uint8_t* record, std::uint64_t offset, std::uint32_t,
                                    std::uint8_t) {
        packetNumber = platform::LoadLe64(record);
        if (verbose) {
            MessageValidationState state(record, body.length - offset, Transaction::kName);
            log.LogFormat(kLogVerbose, "[ForwardStream::Target%1%] %2%",
                          type == protocol::TARGET_DISK_BLOCK ? "DiskBlock" : "TakeTransaction",
                          Transaction::Read(state));
        }
    });
    return packetNumber;
}

void ForwardStream::AddTransactionToQueue(Message message, WriteHandler handler) {
    const std::uint64_t packetNumber = PrepareTransaction(message);
    PostWriteStep(std::move(handler), [message = std::move(message),
                                       packetNumber](ForwardStream& self) mutable {
        self.mConfig->TransactionPassed(IForwardStreamConfig::kIncoming, packetNumber);
        self.Enqueue(std::move(message), packetNumber, packetNumber, 1);
        return std::error_code();
    });
}

std::error_code ForwardStream::QueueBuiltMessages(Messages& built) {
    std::error_code result;
    for (Message& message : built) {
        const std::uint16_t type = MessageHeader::Type(message);
        if (type == protocol::TARGET_TAKE_MICROSNAPSHOT) {
            result = QueueMicrosnapshot(std::move(message));
        } else if (type == protocol::TARGET_TAKE_MICROSNAPSHOT_META) {
            result = QueueMicrosnapshotMeta(std::move(message));
        } else if (type == protocol::TARGET_TAKE_TRANSACTION ||
                   type == protocol::TARGET_DISK_BLOCK) {
            // A transaction the builder could not merge comes back to be queued as it is.
            const std::uint64_t packetNumber = PrepareTransaction(message);
            mConfig->TransactionPassed(IForwardStreamConfig::kIncoming, packetNumber);
            Enqueue(std::move(message), packetNumber, packetNumber, 1);
        }
        if (result) {
            break;
        }
    }
    return result;
}

std::error_code ForwardStream::QueueBuilderOutput(Messages& built) {
    // The builder's microsnapshots carry writes that were answered with success when it absorbed
    // them. When they cannot be queued, the only way not to lose those writes is drop mode: the
    // source sends everything after the last confirmed packet again.
    std::error_code result;
    try {
        result = QueueBuiltMessages(built);
    } catch (const std::exception& e) {
        mConfig->Logger().LogFormat(kLogError, "[ForwardStream::QueueBuilderOutput] %1%",
                                    e.what());
        result = Errc(std::errc::protocol_error);
    }
    if (result) {
        LoggerFrontendBase& log = mConfig->Logger();
        log.LogFormat(kLogWarning,
                      "[ForwardStream::QueueBuilderOutput] Failed to add microsnapshot: %1%",
                      result);
        log.LogFormat(kLogInfo, "[ForwardStream::QueueBuilderOutput] Entering drop mode.");
        EnterDropModeAtConfirmed();
    }
    return result;
}

std::error_code ForwardStream::AppendPart(Message message) {
    // Nothing to continue: the queue was emptied, or its newest entry is complete.
    if (!mQueue->Append(std::move(message))) {
        return Errc(std::errc::protocol_error);
    }
    ResumeOneReader();
    return {};
}

std::error_code ForwardStream::QueueMicrosnapshot(Message message) {
    const auto body = ReadBody<ProtocolTargetTakeMicrosnapshot>(message);
    const std::error_code verdict =
        mValidator ? mValidator->ValidateMicrosnapshot(body) : std::error_code();
    if (const std::optional<std::error_code> settled = NotToQueue(verdict)) {
        return *settled;
    }
    if ((body.flags & kFirstPartFlag) != 0) {
        // This part, the reversedIndex parts after it, and a separate meta message when the part
        // carries no built-in meta.
        const std::uint64_t count =
            (body.reversedIndex & 0xFFFFFFFFu) + 1 + (body.meta.count == 0 ? 1 : 0);
        if (count > std::numeric_limits<std::uint32_t>::max()) {
            return Errc(std::errc::bad_message);
        }
        mBuilder->OnMessageQueued(message);
        Enqueue(std::move(message), body.firstPacket, body.lastPacket,
                static_cast<std::uint32_t>(count));
        return {};
    }
    return AppendPart(std::move(message));
}

std::error_code ForwardStream::QueueMicrosnapshotMeta(Message message) {
    const auto body = ReadBody<ProtocolTargetTakeMicrosnapshotMeta>(message);
    const std::error_code verdict =
        mValidator ? mValidator->ValidateMicrosnapshotMeta(body) : std::error_code();
    if (const std::optional<std::error_code> settled = NotToQueue(verdict)) {
        return *settled;
    }
    return AppendPart(std::move(message));
}

void ForwardStream::Enqueue(Message message, std::uint64_t first, std::uint64_t last,
                            std::uint32_t count) {
    mQueue->BeginEntry(first, last, count, MessageHeader::Type(message));
    mQueue->Append(std::move(message));
    ResumeOneReader();
}

void ForwardStream::MemoryStateChanged(const Notification& notification) {
    PostStep(*GetStrand(), [notification](ForwardStream& self) {
        // The builder is asked under the queue's mutex, like the first step of a Write, and what it
        // ended is queued by a step posted under that mutex: a microsnapshot that a writer cut
        // before this call is then queued before the one this call ends, as the builder cut them.
        AsyncMutex::ScopedLock lock = self.mQueue->Lock();
        Messages built = self.mBuilder->EndMicrosnapshot(notification.state);
        self.PostStep(*self.GetStrand(),
                      [built = std::move(built), notification](ForwardStream& self) mutable {
                          self.QueueBuilderOutput(built);
                          self.mTraits->MicrosnapshotQueued(notification);
                      });
    });
}

// ---- confirmations ------------------------------------------------------------------------

std::shared_ptr<ForwardStreamState> ForwardStream::MakeState() {
    return ForwardStreamState::Make(mConfig, *mTraits, mBuilder->CurrentPacketRange(), mRoute);
}

void ForwardStream::GetStreamState(StateHandler handler) {
    PostStep(*GetStrand(), std::move(handler), [](ForwardStream& self, StateHandler handler) {
        AsyncMutex::ScopedLock lock = self.mQueue->Lock();
        if (self.mQueue->ExitDropMode()) {
            self.mConfig->Logger().LogFormat(kLogInfo,
                                             "[ForwardStream::GetStreamState] Exiting drop mode");
        }
        handler(std::error_code(), self.MakeState());
    });
}

bool ForwardStream::DeliveryConfirm(std::uint64_t packetNumber) {
    if (IsStaleConfirmation(packetNumber, true)) {
        return false;
    }
    PostStep(*GetStrand(), [packetNumber](ForwardStream& self) {
        // Asked again: a drop-mode reset may have run since the question on the caller's thread.
        if (!self.IsStaleConfirmation(packetNumber, false)) {
            self.mQueue->SetLastConfirmedPacketNumber(packetNumber);
        }
    });
    return true;
}

void ForwardStream::FilterDie() {
    PostStep(*GetStrand(), [](ForwardStream& self) {
        const std::uint64_t before = self.mQueue->Size();
        self.mQueue->RemoveOnDie();
        const std::uint64_t after = self.mQueue->Size();
        self.mConfig->Logger().LogFormat(
            kLogInfo, "[ForwardStream::FilterDie] Queue size: %1%, elements removed: %2%", after,
            before - after);
    });
}

void ForwardStream::SendCommand(Message message) {
    const std::error_code code = static_cast<std::error_code>(message);
    const bool stop = code == static_cast<std::error_code>(mConfig->PredefinedMessage(kStopCode));
    const bool reconnect =
        code == static_cast<std::error_code>(mConfig->PredefinedMessage(kReconnectCode));
    mConfig->Logger().LogFormat(kLogInfo, "[ForwardStream::SendCommand] %1% request",
                                reconnect ? "Reconnect" : "Stop");
    PostStep(*GetStrand(), [code, stop, reconnect](ForwardStream& self) {
        LoggerFrontendBase& log = self.mConfig->Logger();
        if (self.mError || (!stop && !reconnect)) {
            log.LogFormat(kLogInfo, "[ForwardStream::SendCommand] Ignoring ec: %1%", code);
            return;
        }
        log.LogFormat(kLogInfo, "[ForwardStream::SendCommand] Queueing BYE request to %1% stream",
                      reconnect ? "reconnect" : "stop");
        self.mQueue->PushFront(BuildTargetByePadded(reconnect ? kByeModeReconnect : kByeModeStop,
                                                    Datetime::Now().ticks, 0));
        self.ResumeOneReader();
    });
}

void ForwardStream::FilterStartSending(const Message& message, StateHandler handler) {
    const auto body = ReadBody<ProtocolFilterStartSending>(message);
    auto route = std::make_shared<RouteInfo::Route>();
    route->reserve(body.routeCount);
    for (std::uint32_t i = 0; i < body.routeCount; ++i) {
        route->push_back(body.Entry(i));
    }
    PostStep(
        *GetStrand(), std::move(handler),
        [route = std::move(route), packet = body.lastPacketNumber,
         notTransferred = body.notTransferred](ForwardStream& self, StateHandler handler) mutable {
            AsyncMutex::ScopedLock lock = self.mQueue->Lock();
            {
                // A new connection: what the node confirms from now on is of what it announced
                // and of what this connection gives it.
                std::lock_guard staleLock(self.mStaleMutex);
                self.mStaleConfirmations.reset();
            }
            // The numbers as they stand; the route only changes the messages of the snapshot.
            const std::shared_ptr<ForwardStreamState> state = self.MakeState();
            // Whether the node's announcement confirms the packets up to it: not when the number
            // names two packets or none that was ever given.
            const bool announcementConfirms =
                !state->NamesTwoPackets(packet) && !state->NeverGiven(packet);
            bool keepQueue = false;
            std::error_code outcome = self.CheckRoute(std::move(route));
            if (!outcome) {
                if (state->IsBeyondKnown(packet)) {
                    // The next node claims packets this stream never had: its answer is
                    // wrong, not the queue, which stays as it is.
                    outcome = Errc(std::errc::protocol_error);
                    keepQueue = true;
                } else if (state->IsAmbiguous(packet)) {
                    // Drop mode again, from the number the node holds: the source sends
                    // everything again, whichever packet the node holds under it.
                    outcome = Errc(std::errc::protocol_error);
                } else {
                    outcome = state->CheckPacket(packet);
                    if (!outcome) {
                        outcome = self.CheckResumePosition(packet, notTransferred);
                    }
                }
            }
            if (outcome && !keepQueue) {
                self.mBuilder->Discard();
                const bool dropMode = outcome == std::errc::protocol_error;
                if (dropMode && !announcementConfirms) {
                    // Counting goes on from `packet`, but the node holds no packet after the
                    // last confirmed one that the source could take as delivered.
                    self.mQueue->ResetUnconfirmed(packet);
                } else {
                    self.mQueue->Reset(packet, dropMode);
                }
                // Nothing is left to resend: the next node holds every packet up to `packet`,
                // whole. That is a confirmation of them, which the state passes on to the source
                // so that its window is released (it may get no other one for them).
                if (outcome == std::errc::no_message && notTransferred == 0 &&
                    packet > self.mQueue->LastConfirmedPacketNumber()) {
                    self.mQueue->SetLastConfirmedPacketNumber(packet);
                }
            }
            handler(outcome, self.MakeState());
            // A resume can put a message under the cursor while a reader waits.
            self.ResumeReaderIfSendable();
        });
}

std::error_code ForwardStream::CheckRoute(std::shared_ptr<RouteInfo::Route> route) {
    std::error_code result;
    if (RouteInfo::RouteChanged(mRoute, route)) {
        LoggerFrontendBase& log = mConfig->Logger();
        log.LogFormat(kLogInfo, "%1% Old route: %2%. New route: %3%", kStartSendingTag,
                      RouteText(*mRoute), RouteText(*route));
        log.LogFormat(kLogWarning, "%1% Route change detected, entering drop mode",
                      kStartSendingTag);
        result = Errc(std::errc::protocol_error);
    }
    mRoute = std::move(route);
    ProtocolFeatures(*mConfig, mRoute);
    return result;
}

void ForwardStream::ProtocolFeatures(IForwardStreamConfig& config,
                                     const std::shared_ptr<RouteInfo::Route>& route) {
    const std::shared_ptr<protocol::IVersion> nextHop = RouteInfo::NextHopVersion(route);
    const std::uint16_t version = nextHop ? nextHop->Value() : PROTOCOL_VERSION_V12;
    LoggerFrontendBase& log = config.Logger();
    const std::uint8_t roles = config.RoleFlags();
    if ((roles & IForwardStreamConfig::kSourceDaemon) != 0) {
        std::uint8_t features = config.MicrosnapshotFeatures();
        const bool creating = (features & IForwardStreamConfig::kCreateMicrosnapshots) != 0;
        if (version == PROTOCOL_VERSION_V12 && creating) {
            features &= ~IForwardStreamConfig::kCreateMicrosnapshots;
            log.LogFormat(kLogInfo,
                          "[ForwardStream::ProtocolFeatures] Microsnapshot creation is disabled");
        } else if (version == PROTOCOL_VERSION_CURRENT && !creating) {
            features |= IForwardStreamConfig::kCreateMicrosnapshots;
            log.LogFormat(kLogInfo,
                          "[ForwardStream::ProtocolFeatures] Microsnapshot creation is enabled");
        }
        config.SetMicrosnapshotFeatures(features);
        return;
    }
    if ((roles & IForwardStreamConfig::kSourceProxy) == 0) {
        return;
    }
    bool anyV12 = false;
    if (route) {
        for (const RouteEntry& entry : *route) {
            anyV12 = anyV12 || entry.version == PROTOCOL_VERSION_V12;
        }
    }
    std::uint8_t features = config.MicrosnapshotFeatures();
    const bool separate = (features & IForwardStreamConfig::kSeparateMeta) != 0;
    if (!anyV12 && separate) {
        features &= ~IForwardStreamConfig::kSeparateMeta;
        log.LogFormat(kLogInfo,
                      "[ForwardStream::ProtocolFeatures] Microsnapshot separate meta is disabled");
    } else if (anyV12 && !separate) {
        features |= IForwardStreamConfig::kSeparateMeta;
        log.LogFormat(kLogInfo,
                      "[ForwardStream::ProtocolFeatures] Microsnapshot separate meta is enabled");
    }
    config.SetMicrosnapshotFeatures(features);
    std::uint8_t compression = config.MetaCompressionFlags();
    if (version == PROTOCOL_VERSION_V12 && (compression & 1) == 0) {
        compression |= 1;
        log.LogFormat(kLogInfo,
                      "[ForwardStream::ProtocolFeatures] Microsnapshot built-in meta "
                      "will be compressed");
    } else if (version == PROTOCOL_VERSION_CURRENT && (compression & 1) != 0) {
        compression &= ~1;
        log.LogFormat(kLogInfo,
                      "[ForwardStream::ProtocolFeatures] Microsnapshot built-in meta "
                      "will not be compressed");
    }
    config.SetMetaCompressionFlags(compression);
}

std::error_code ForwardStream::CheckResumePosition(std::uint64_t packetNumber,
                                                   std::uint32_t notTransferred) {
    const ITrafficQueue::SeekResult seek = mTraits->Seek(packetNumber, notTransferred);
    LoggerFrontendBase& log = mConfig->Logger();
    if (seek.status == std::errc::no_message) {
        log.LogFormat(kLogInfo, "%1% Queue is empty, updating last incoming packet number to %2%",
                      kStartSendingTag, packetNumber);
        return Errc(std::errc::no_message);
    }
    if (seek.status == std::errc::result_out_of_range) {
        log.LogFormat(kLogWarning, "%1% Too big packet number difference, entering drop mode. %2%",
                      kStartSendingTag, seek.position);
        return Errc(std::errc::protocol_error);
    }
    if (seek.status == std::errc::invalid_argument) {
        log.LogFormat(kLogWarning,
                      "%1% Failed to retransmit %2% not transferred element(s) of message with "
                      "packet number %3%, entering drop mode. %4%",
                      kStartSendingTag, notTransferred, packetNumber, seek.position);
        return Errc(std::errc::protocol_error);
    }
    if (seek.status) {
        return seek.status;
    }
    if (seek.restartRetryCount != 0 && static_cast<std::error_code>(mConfig->NodeMessage(
                                           kLastErrorKey)) == std::errc::protocol_error) {
        log.LogFormat(kLogWarning, "%1% Restart retry count: %2%, entering drop mode. %3%",
                      kStartSendingTag, seek.restartRetryCount, seek.position);
        return Errc(std::errc::protocol_error);
    }
    if (MessageHeader::Type(seek.message) != protocol::INVALID_MESSAGE_ID &&
        !VerifyMessageChecksum(seek.message)) {
        log.LogFormat(kLogWarning, "%1% Checksum mismatch, entering drop mode. %2%",
                      kStartSendingTag, seek.position);
        return Errc(std::errc::protocol_error);
    }
    log.LogFormat(kLogInfo, "%1% Restarting, not transferred elements: %2%. %3%", kStartSendingTag,
                  notTransferred, seek.position);
    return {};
}

}  // namespace vyr
