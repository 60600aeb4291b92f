/*
 * Moves whole messages over an asynchronous byte socket, changing shared state only in steps on
 * one strand. A read collects header bytes until the protocol wants no more, lets it build the
 * message, fills the last view from the socket and validates the result. A write is checked on the
 * caller's thread, queued as a job and run once the job before it has finished. Both directions
 * share mError: once it is set, later steps end before they reach the socket. Completions hold the
 * stream weakly and return to the strand before using it.
 */
#include "transport/simple-message-stream.h"

#include <cstring>
#include <utility>

#include "common/error-category.h"
#include "common/generic-errc.h"
#include "common/operation-aborted.h"
#include "metrics/socket-state.h"
#include "threading/complete-on-drop.h"
#include "threading/runtime-log.h"
#include "transport/message-bodies.h"

namespace vyr {
namespace {

// Needs at least one view, so Write calls it only when the total size is not zero. The length is
// tested before the header is read, so a short first view of another framing is not read past its
// end.
bool HasStreamHeader(const Message& message) {
    const IBuffer::Type& head = message.GetViews().front();
    return head.Data() != nullptr && head.length >= StreamMessageHeader::kSize &&
           StreamMessageHeader::Read(head.Data()).magic == MESSAGE_MAGIC;
}

}  // namespace

SimpleMessageStream::SimpleMessageStream(IAsioService& service,
                                         std::shared_ptr<IAsyncSocket> socket,
                                         std::shared_ptr<IStreamProtocol> protocol,
                                         std::shared_ptr<ITimerFactory> timers)
    : mService(service),
      mStrand(service),
      mSocket(std::move(socket)),
      mProtocol(std::move(protocol)),
      mTimers(std::move(timers)) {
    // One header view serves every read of the stream.
    auto [error, header] = mProtocol->GetHeaderBuffer();
    // The constructor does not throw for a failed header buffer. The error is kept, so the first
    // Read or queued Write reports it, and ReadHeaders can use mHeader.buffer without a null
    // check.
    mError = error;
    mHeader = std::move(header);
    if (!mError && !mHeader.buffer) {
        mError = make_error_code(GenericErrc::NotEnoughMemory);
    }
}

SimpleMessageStream::~SimpleMessageStream() = default;

template <class F>
void SimpleMessageStream::Post(F step) {
    PostStep(mStrand, std::move(step));
}

template <class F>
void SimpleMessageStream::PostTo(const std::weak_ptr<SimpleMessageStream>& weak, F step) {
    // If the stream is gone, `step` is destroyed on return with the handler it captured, and the
    // CompleteOnDrop wrapper added by Read or Write then completes that handler with operation
    // aborted.
    if (std::shared_ptr<SimpleMessageStream> self = weak.lock()) {
        self->Post(std::move(step));
    } else {
        rtlog::Write(rtlog::kWarning, "[SharedFromThis] Object was destroyed.");
    }
}

template <class F>
void SimpleMessageStream::ContinueOn(const std::weak_ptr<SimpleMessageStream>& weak, F step) {
    if (std::shared_ptr<SimpleMessageStream> self = weak.lock()) {
        self->DeferStep(self->mStrand, std::move(step));
    } else {
        rtlog::Write(rtlog::kWarning, "[SharedFromThis] Object was destroyed.");
    }
}

// Keeps the first error and ignores later ones, so the cancelled operations that follow a close
// cannot replace its cause. It returns the argument, not mError, so a caller can pass its own
// outcome on.
std::error_code SimpleMessageStream::Latch(std::error_code error) {
    if (error && !mError) {
        mError = error;
    }
    return error;
}

// Reading.

void SimpleMessageStream::Read(ReadHandler handler) {
    // A read lost with the stream (its step dropped, a socket completion that finds the stream
    // gone) still completes, with operation aborted.
    handler = CompleteOnDrop(std::move(handler), [](ReadHandler& lost) {
        lost(Message::FromErrorCode(OperationAbortedErrorCode(), 0));
    });
    Post([handler = std::move(handler)](SimpleMessageStream& self) mutable {
        self.ReadHeaders(0, std::move(handler));
    });
}

// Repeats through the socket completion until the protocol asks for 0 bytes. If it asks for 20,
// then 12, then 0, the socket fills bytes 0 to 19 and 20 to 31 of the header view, and
// CreateMessage gets 32 bytes.
void SimpleMessageStream::ReadHeaders(std::uint64_t bytesRead, ReadHandler handler) {
    if (mError) {
        FailRead(mError, std::move(handler));
        return;
    }
    const std::uint64_t n = mProtocol->GetHeaderBytesToRead(mHeader, bytesRead);
    if (n > 0) {
        const std::uint64_t room = mHeader.buffer->Size() - mHeader.offset;
        // Compared by subtraction because bytesRead + n could wrap around. With 64 bytes of room
        // and 20 already read, an n of 44 passes and 45 is a protocol error.
        if (bytesRead > room || n > room - bytesRead) {
            // The protocol asks for more than its own header buffer holds.
            FailRead(make_error_code(GenericErrc::ProtocolError), std::move(handler));
            return;
        }
        // A raw `this` is enough here: ReadFromSocket calls the continuation either at once or
        // from a step that is handed the live stream.
        ReadFromSocket(
            {mHeader.buffer, mHeader.offset + bytesRead, n},
            [this, bytesRead, n, handler = std::move(handler)](std::error_code error) mutable {
                if (error) {
                    FailRead(error, std::move(handler));
                    return;
                }
                ReadHeaders(bytesRead + n, std::move(handler));
            });
        return;
    }
    // The protocol may complete at once (on this strand) or later from another thread, once its
    // allocator has memory.
    mProtocol->CreateMessage(
        {mHeader.buffer, mHeader.offset, bytesRead},
        IStreamProtocol::CreateHandler([weak = WeakSelf(), bytesRead, handler = std::move(handler)](
                                           std::error_code error, Message message) mutable {
            // OnMessageCreated may latch mError, so it must run on the strand. With the stream
            // gone, PostTo is still called to log the loss and drop the handler.
            std::shared_ptr<SimpleMessageStream> self = weak.lock();
            if (self && self->mStrand.RunningInThisThread()) {
                self->OnMessageCreated(bytesRead, error, std::move(message), std::move(handler));
                return;
            }
            PostTo(weak, [bytesRead, error, message = std::move(message),
                          handler = std::move(handler)](SimpleMessageStream& stream) mutable {
                stream.OnMessageCreated(bytesRead, error, std::move(message), std::move(handler));
            });
        }));
}

void SimpleMessageStream::OnMessageCreated(std::uint64_t bytesRead, std::error_code error,
                                           Message message, ReadHandler handler) {
    if (error) {
        FailRead(error, std::move(handler));
        return;
    }
    if (message.Empty()) {
        FailRead(make_error_code(GenericErrc::ProtocolError), std::move(handler));
        return;
    }
    ReadBodyAndValidate(bytesRead, std::move(message), std::move(handler));
}

void SimpleMessageStream::ReadBodyAndValidate(std::uint64_t bytesRead, Message message,
                                              ReadHandler handler) {
    auto validate = [this](Message message, ReadHandler handler) {
        if (!mProtocol->Validate(message)) {
            FailRead(make_error_code(GenericErrc::ProtocolError), std::move(handler));
            return;
        }
        handler(std::move(message));
    };
    // Everything before the last view belongs to the header phase; only the last view is read
    // here, from where the bytes the protocol copied out of the header buffer end.
    const IBuffer::Type last = message.GetViews().back();
    const std::uint64_t total = message.TotalSize();
    // The header phase may already have taken in the whole message. Past this test bytesRead is
    // below total, so `copied` stays below last.length and `rest` is never empty.
    if (last.length == 0 || total <= bytesRead) {
        validate(std::move(message), std::move(handler));
        return;
    }
    // With a 32-byte header view and a 100-byte body, total is 132 and before is 32. If the header
    // phase read 40 bytes, copied is 8, and the socket fills the remaining 92 from 8 bytes into
    // the body.
    const std::uint64_t before = total - last.length;
    const std::uint64_t copied = bytesRead > before ? bytesRead - before : 0;
    const IBuffer::Type rest{last.buffer, last.offset + copied, last.length - copied};
    // The body is one message on the socket's read statistics.
    std::shared_ptr<IAsyncSocketState> state = mSocket->ReadState();
    if (state) {
        state->BeginMessage(false);
    }
    ReadFromSocket(rest, [validate, state = std::move(state), message = std::move(message),
                          handler = std::move(handler)](std::error_code error) mutable {
        if (state) {
            state->EndMessage();
        }
        if (error) {
            // FailRead is not needed: this error is either mError itself or has just been through
            // Latch.
            handler(Message::FromErrorCode(error, 0));
            return;
        }
        validate(std::move(message), std::move(handler));
    });
}

void SimpleMessageStream::FailRead(std::error_code error, ReadHandler handler) {
    Latch(error);
    handler(Message::FromErrorCode(error, 0));
}

// Checked again for each piece, because a write on the same strand may have failed or closed the
// stream while the last piece was pending.
void SimpleMessageStream::ReadFromSocket(IBuffer::Type view, Continuation next) {
    if (mError) {
        next(mError);
        return;
    }
    ReadRest(std::move(view), std::move(next));
}

void SimpleMessageStream::ReadRest(IBuffer::Type view, Continuation next) {
    std::shared_ptr<IBuffer> buffer = view.buffer;
    mSocket->Read(
        std::move(buffer), view.offset, view.length,
        AsyncStreamCompletionHandler::Make([weak = WeakSelf(), view, next = std::move(next)](
                                               std::error_code error, std::uint64_t bytes) mutable {
            ContinueOn(weak, [view, error, bytes,
                              next = std::move(next)](SimpleMessageStream& self) mutable {
                // Zero bytes count as the end of the stream. Treated as a short read, they would
                // repeat the same request without end.
                if (!error && bytes == 0 && view.length > 0) {
                    error = EndOfStreamErrorCode();
                }
                if (!error && bytes < view.length) {
                    // A socket that completes after the first piece: read the rest.
                    self.ReadFromSocket({view.buffer, view.offset + bytes, view.length - bytes},
                                        std::move(next));
                    return;
                }
                next(self.Latch(error));
            });
        }));
}

// Writing.

void SimpleMessageStream::Write(Message message, WriteHandler handler) {
    // These checks use no stream state, so they run on the calling thread, and a refused message
    // completes there without entering the queue. An empty view may lack a buffer, since
    // WriteToSocket skips it.
    bool refused = message.TotalSize() == 0;
    for (const IBuffer::Type& view : message.GetViews()) {
        refused = refused || (view.length > 0 && !view.buffer);
    }
    // Messages of other framings (a gate request, an HTTP request) carry no stream header and go
    // out as they stand; stream messages are checked by their type.
    const bool streamMessage = !refused && HasStreamHeader(message);
    const std::uint16_t type = streamMessage ? MessageHeader::Type(message) : 0;
    if (refused || (streamMessage && type == protocol::INVALID_MESSAGE_ID)) {
        handler(make_error_code(GenericErrc::BadMessage));
        return;
    }
    WriteKind kind = WriteKind::kSend;
    if (streamMessage && type == protocol::ERROR_CODE) {
        std::uint16_t flags = 0;
        try {
            flags = ReadBody<ProtocolErrorCode>(message).flags;
        } catch (const std::exception&) {
            handler(make_error_code(GenericErrc::BadMessage));
            return;
        }
        // kSendAndKeepOpen wins when both bits are set: flags 6 sends and stays open, 2 sends and
        // then closes, 0 closes without sending.
        if ((flags & kSendAndKeepOpen) != 0) {
            kind = WriteKind::kSend;
        } else if ((flags & kSendThenClose) != 0) {
            kind = WriteKind::kSendThenClose;
        } else {
            kind = WriteKind::kClose;
        }
    }
    // A write still queued when the stream goes away completes with operation aborted.
    handler = CompleteOnDrop(std::move(handler),
                             [](WriteHandler& lost) { lost(OperationAbortedErrorCode()); });
    Post([job = WriteJob{kind, std::move(message), std::move(handler)}](
             SimpleMessageStream& self) mutable { self.QueueWrite(std::move(job)); });
}

// mWriting holds from the start of a job until its WriteDone, closing delay included, so pieces of
// two messages never mix. Each path through RunWrite must reach WriteDone, or the queue stops.
void SimpleMessageStream::QueueWrite(WriteJob job) {
    if (mWriting) {
        mWrites.push_back(std::move(job));
        return;
    }
    RunWrite(std::move(job));
}

void SimpleMessageStream::WriteDone() {
    mWriting = false;
    if (!mWrites.empty()) {
        // Moved out before pop_front destroys the element, and before RunWrite, which may come
        // back here and pop again.
        WriteJob next = std::move(mWrites.front());
        mWrites.pop_front();
        RunWrite(std::move(next));
    }
}

void SimpleMessageStream::RunWrite(WriteJob job) {
    mWriting = true;
    switch (job.kind) {
        case WriteKind::kSend:
            WriteMessage(job.message,
                         [this, handler = std::move(job.handler)](std::error_code error) mutable {
                             handler(error);
                             WriteDone();
                         });
            return;
        case WriteKind::kSendThenClose:
            // The send's outcome is ignored, so the stream closes even after a failed send, though
            // Latch then keeps the send's error. mWriting stays set during the wait, so jobs
            // queued meanwhile run after CloseWith and send nothing.
            WriteMessage(job.message, [this, message = job.message,
                                       handler = std::move(job.handler)](std::error_code) mutable {
                // The peer gets a moment to read the error before the connection
                // ends; the wait blocks no thread.
                if (!mCloseTimer) {
                    mCloseTimer = mTimers->Create(mService);
                }
                // The callback holds the stream weakly, so a pending delay does not keep it alive,
                // and it ignores the timer's error, so a failed wait still closes.
                mCloseTimer->Wait(kCloseDelayMs,
                                  detail::MakeCallableHolder<std::error_code>(
                                      [weak = WeakSelf(), message = std::move(message),
                                       handler = std::move(handler)](std::error_code) mutable {
                                          PostTo(weak, [message = std::move(message),
                                                        handler = std::move(handler)](
                                                           SimpleMessageStream& self) mutable {
                                              self.CloseWith(static_cast<std::error_code>(message));
                                              handler(EndOfStreamErrorCode());
                                              self.WriteDone();
                                          });
                                      }));
            });
            return;
        case WriteKind::kClose:
            CloseWith(static_cast<std::error_code>(job.message));
            job.handler(EndOfStreamErrorCode());
            WriteDone();
            return;
    }
}

// Latching comes before closing, so a read cancelled by the close completes later without changing
// the error the stream keeps.
void SimpleMessageStream::CloseWith(std::error_code error) {
    // An ERROR_CODE message carrying no error still ends the stream.
    Latch(error ? error : EndOfStreamErrorCode());
    mSocket->Close();
}

void SimpleMessageStream::WriteMessage(Message message, Continuation next) {
    // Each message written is one message on the socket's write statistics.
    std::shared_ptr<IAsyncSocketState> state = mSocket->WriteState();
    if (!state) {
        WriteToSocket(0, std::move(message), std::move(next));
        return;
    }
    state->BeginMessage(true);
    WriteToSocket(0, std::move(message),
                  [state, next = std::move(next)](std::error_code error) mutable {
                      // Ended before `next`, which may run WriteDone and begin another message on
                      // the same statistics.
                      state->EndMessage();
                      next(error);
                  });
}

void SimpleMessageStream::WriteToSocket(std::size_t index, Message message, Continuation next) {
    if (mError) {
        next(mError);
        return;
    }
    const Message::Views& views = message.GetViews();
    while (index < views.size() && views[index].length == 0) {
        ++index;
    }
    if (index >= views.size()) {
        next({});
        return;
    }
    IBuffer::Type run = views[index];
    std::size_t after = index + 1;
    // Views that touch within one buffer are joined: offset 0 with length 32 and offset 32 with
    // length 100 become one write of 132 bytes.
    while (after < views.size() && views[after].buffer == run.buffer &&
           views[after].offset == run.offset + run.length) {
        run.length += views[after].length;
        ++after;
    }
    std::shared_ptr<IBuffer> buffer = run.buffer;
    // Take seven 40 KiB views, each in its own buffer. Six make 240 KiB and the seventh would pass
    // 256 KiB, so six are copied and `after` points at the seventh. A short run with no short
    // neighbour is written uncopied.
    if (run.length < kCopyBelow) {
        std::size_t end = after;
        std::uint64_t total = run.length;
        while (end < views.size() && views[end].length < kCopyBelow &&
               total + views[end].length <= kStagingBytes) {
            total += views[end].length;
            ++end;
        }
        if (end > after) {
            // One buffer is enough because one job runs at a time, and its next piece is gathered
            // only after the previous socket write has completed.
            if (!mStaging) {
                mStaging = GetDefaultBuffers()->Create(kStagingBytes);
            }
            std::uint8_t* to = mStaging->Data();
            for (std::size_t i = index; i < end; ++i) {
                // An empty view may have no data pointer, and memcpy must not be given a null one.
                if (views[i].length != 0) {
                    std::memcpy(to, views[i].Data(), views[i].length);
                    to += views[i].length;
                }
            }
            buffer = mStaging;
            run.offset = 0;
            run.length = total;
            after = end;
        }
    }
    // The byte count is not used: a write without an error is taken to have sent the whole run,
    // while ReadRest handles short reads itself.
    mSocket->Write(
        std::move(buffer), run.offset, run.length,
        AsyncStreamCompletionHandler::Make(
            [weak = WeakSelf(), after, message = std::move(message), next = std::move(next)](
                std::error_code error, std::uint64_t) mutable {
                ContinueOn(weak, [after, error, message = std::move(message),
                                  next = std::move(next)](SimpleMessageStream& self) mutable {
                    self.Latch(error);
                    if (!error && after < message.GetViews().size()) {
                        self.WriteToSocket(after, std::move(message), std::move(next));
                        return;
                    }
                    next(error);
                });
            }));
}

}  // namespace vyr
