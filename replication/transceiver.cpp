/*
 * Relays messages through a chain of callbacks for each direction: a completed read passes its
 * message to the write, and a completed write starts the next read. Both directions share one
 * implementation, where the direction selects the stream slots, names and log tags. A failure
 * leaves this cycle for the strand, which empties both slots, sends the error to the surviving
 * peer and then watches weak references through repeated timers. The handlers capture a shared
 * pointer to the transceiver, so it lives as long as one of them is pending.
 */
#include "replication/transceiver.h"

#include <system_error>
#include <utility>

#include "common/logging/log-singleton.h"
#include "common/logging/logger-frontend.h"
#include "transport/stream-message-header.h"

namespace vyr {
namespace {

// The tag becomes part of the format string, so it must contain no percent sign; name and message
// are plain arguments. The value is printed in hexadecimal: 106 appears as 0x6a.
void LogCode(const char* tag, const std::string& name, const std::error_code& code) {
    const std::string pattern = std::string(tag) + " %s 0x%x %s";
    GetLoggerFrontend().LogFormat(kLogInfo, string::ConstCharArrayView(pattern), name, code.value(),
                                  code.message());
}

}  // namespace

Transceiver::Transceiver(IAsioService& service, std::shared_ptr<IMessageStream> source,
                         std::shared_ptr<IMessageStream> target, std::string sourceName,
                         std::string targetName, std::shared_ptr<ITimerFactory> timers)
    : mService(service),
      mStrand(service),
      mTimers(std::move(timers)),
      mSource(std::move(source)),
      mTarget(std::move(target)),
      mSourceName(std::move(sourceName)),
      mTargetName(std::move(targetName)) {
}

Transceiver::~Transceiver() {
    GetLoggerFrontend().LogFormat(kLogInfo, "[Transceiver::~Transceiver] Source: %s, target: %s",
                                  mSourceName, mTargetName);
}

// Returns references to the members, so that callers can empty the slots themselves; the result
// must not outlive the transceiver.
Transceiver::Ends Transceiver::EndsOf(Direction direction) {
    if (direction == Direction::SourceToTarget) {
        return {mSource,
                mTarget,
                mSourceName,
                mTargetName,
                "[Transceiver::ReadFromSource]",
                "[Transceiver::WriteToTarget]"};
    }
    return {mTarget,
            mSource,
            mTargetName,
            mSourceName,
            "[Transceiver::ReadFromTarget]",
            "[Transceiver::WriteToSource]"};
}

void Transceiver::ReleaseStreams() {
    mSource.Reset();
    mTarget.Reset();
}

void Transceiver::ReadFromSource() {
    ReadFrom(Direction::SourceToTarget);
}

void Transceiver::ReadFromTarget() {
    ReadFrom(Direction::TargetToSource);
}

void Transceiver::WriteToSource(Message message) {
    WriteTo(Direction::TargetToSource, std::move(message));
}

void Transceiver::WriteToTarget(Message message) {
    WriteTo(Direction::SourceToTarget, std::move(message));
}

void Transceiver::ReadFrom(Direction direction) {
    // The local shared pointer keeps the stream alive during the call even if the strand empties
    // the slot meanwhile. An empty slot ends this direction silently.
    std::shared_ptr<IMessageStream> from = EndsOf(direction).from.Load();
    if (!from) {
        return;
    }
    from->Read(IMessageStream::ReadHandler(
        [self = shared_from_this(), direction](Message message) mutable {
            if (MessageHeader::Type(message) != protocol::ERROR_CODE) {
                self->WriteTo(direction, std::move(message));
                return;
            }
            const Ends ends = self->EndsOf(direction);
            LogCode(ends.readTag, ends.fromName, static_cast<std::error_code>(message));
            self->WriteEcAndCloseStreams(std::move(message), ends.toName, ends.to, ends.from);
        }));
}

void Transceiver::WriteTo(Direction direction, Message message) {
    std::shared_ptr<IMessageStream> to = EndsOf(direction).to.Load();
    if (!to) {
        return;
    }
    // Capturing the stream keeps it alive until its write completes, even after its slot has been
    // emptied.
    to->Write(std::move(message), IMessageStream::WriteHandler([self = shared_from_this(), to,
                                                                direction](std::error_code code) {
                  if (!code) {
                      self->ReadFrom(direction);
                      return;
                  }
                  const Ends ends = self->EndsOf(direction);
                  LogCode(ends.writeTag, ends.toName, code);
                  // The roles are swapped compared with a failed read: if writing to the target
                  // fails, the source is the peer that gets the error.
                  self->WriteEcAndCloseStreams(Message::FromErrorCode(code, 0), ends.fromName,
                                               ends.from, ends.to);
              }));
}

void Transceiver::WriteEcAndCloseStreams(Message error, const std::string& peerName,
                                         AtomicSharedPtr<IMessageStream>& peer,
                                         AtomicSharedPtr<IMessageStream>& failed) {
    mStrand.Post([self = shared_from_this(), error = std::move(error), &peerName, &peer,
                  &failed]() mutable {
        // Taken before the slots are emptied, because afterwards nothing here could observe the
        // streams.
        std::weak_ptr<IMessageStream> peerWeak = peer.Load();
        std::weak_ptr<IMessageStream> failedWeak = failed.Load();
        failed.Reset();
        // Taking the peer out of its slot makes the error go out once. If both directions fail
        // together, the second step finds null here and only waits.
        std::shared_ptr<IMessageStream> old = peer.Exchange();
        if (!old) {
            self->WaitForStreamsDestruction(std::move(peerWeak), std::move(failedWeak));
            return;
        }
        old->Write(std::move(error),
                   IMessageStream::WriteHandler([self, old, &peerName, peerWeak,
                                                 failedWeak](std::error_code code) mutable {
                       LogCode("[Transceiver::WriteEcAndCloseStreams]", peerName, code);
                       // This reference would itself keep the stream from expiring, so it goes
                       // before the wait. A failed error write is only logged.
                       old.reset();
                       self->WaitForStreamsDestruction(std::move(peerWeak), std::move(failedWeak));
                   }));
    });
}

void Transceiver::WaitForStreamsDestruction(std::weak_ptr<IMessageStream> first,
                                            std::weak_ptr<IMessageStream> second) {
    mStrand.Post([self = shared_from_this(), first = std::move(first),
                  second = std::move(second)]() mutable {
        // A weak pointer taken from an empty slot counts as expired. Returning drops this step's
        // hold on the transceiver, which may be the last.
        if (first.expired() && second.expired()) {
            return;
        }
        std::shared_ptr<ITimer> timer = self->mTimers->Create(self->mService);
        // The handler owns the timer until it fires. Its error code is ignored, so a wait that
        // ends early just leads to another check.
        timer->Wait(kPollMs, detail::MakeCallableHolder<std::error_code>(
                                 [self, timer, first, second](std::error_code) mutable {
                                     timer.reset();
                                     self->WaitForStreamsDestruction(std::move(first),
                                                                     std::move(second));
                                 }));
    });
}

}  // namespace vyr
