/*
 * Sends requests and reads responses as chains of socket completions, each of which starts the
 * next step or calls the caller's handler. HttpStream::Read puts what a read needs into a shared
 * ReadState and starts ReadHead, which repeats until the head is whole. ReadBody then chooses
 * where the body goes and lets ReadExactly fill it. Each pending completion holds the ReadState,
 * so a read goes on without the HttpStream object.
 */
#include "transport/http/http-stream.h"

#include <exception>
#include <string_view>

#include "common/generic-errc.h"
#include "common/logging/log-singleton.h"
#include "transport/http/http-stream-protocol.h"

namespace vyr::http {

namespace {

// One response being read: what every step of the read needs.
struct ReadState {
    std::shared_ptr<IAsyncSocket> socket;
    std::shared_ptr<IBuffers> buffers;
    std::shared_ptr<IBuffer> head;
    // Bytes of `head` filled so far: the offset of the next head read and, once the head is whole,
    // its length.
    std::uint64_t received = 0;
    v1::IMessageStream::ReadHandler handler;
};

using ReadStatePtr = std::shared_ptr<ReadState>;

// Reads exactly `size` bytes into `buffer` at `offset`, however the socket splits them.
template <class Done>
void ReadExactly(IAsyncSocket& socket, std::shared_ptr<IBuffer> buffer, std::uint64_t offset,
                 std::uint64_t size, std::shared_ptr<IAsyncSocket> keep, Done done) {
    IAsyncSocket* raw = &socket;
    raw->Read(buffer, offset, size,
              AsyncStreamCompletionHandler::Make(
                  [buffer, offset, size, keep = std::move(keep), done = std::move(done)](
                      std::error_code error, std::uint64_t bytes) mutable {
                      // A read that succeeds with no bytes means that the peer closed the
                      // connection. Unless it becomes an error, the next call would ask for the
                      // same range again, without end.
                      if (!error && bytes == 0) {
                          error = make_error_code(GenericErrc::ConnectionAborted);
                      }
                      if (error || bytes >= size) {
                          done(error);
                          return;
                      }
                      // The reference is taken before `keep` is moved away. With size 10 at offset
                      // 100, a first read of 4 bytes leads to a call for 6 bytes at offset 104.
                      IAsyncSocket& socket = *keep;
                      ReadExactly(socket, std::move(buffer), offset + bytes, size - bytes,
                                  std::move(keep), std::move(done));
                  }));
}

// A buffer from `buffers`, or null when it has none to give: a failed allocation (up to the largest
// body a server may announce) ends the read with not_enough_memory instead of throwing out of a
// socket completion.
std::shared_ptr<IBuffer> CreateBuffer(IBuffers& buffers, std::uint64_t size) {
    try {
        return buffers.Create(size);
    } catch (const std::exception& e) {
        GetLoggerFrontend().LogFormat(kLogWarning, "[HttpStream] No buffer of %1% bytes: %2%", size,
                                      e.what());
        return nullptr;
    }
}

void ReadBody(const ReadStatePtr& state) {
    const std::uint64_t headLength = state->received;
    IBuffer::Type head{state->head, 0, headLength};
    const std::string_view block(reinterpret_cast<const char*>(state->head->Data()), headLength);
    std::optional<std::uint64_t> length;
    try {
        length = HttpStreamProtocol::ContentLength(block);
    } catch (const std::exception& e) {
        GetLoggerFrontend().LogFormat(kLogWarning, "[HttpStream::ReadBody] %1%", e.what());
    }
    // A thrown error and an empty result end alike: without a length there is no telling where the
    // body stops.
    if (!length) {
        state->handler(make_error_code(GenericErrc::BadMessage), std::move(head), {});
        return;
    }
    IBuffer::Type body;
    // The comparison is strict. In an 8192-byte buffer, a 200-byte head leaves room for a body of
    // up to 7991 bytes; one of 7992 gets its own buffer.
    if (headLength + *length < state->head->Size()) {
        body = {state->head, headLength, *length};
    } else {
        std::shared_ptr<IBuffer> second = CreateBuffer(*state->buffers, *length);
        if (!second) {
            state->handler(make_error_code(GenericErrc::NotEnoughMemory), std::move(head), {});
            return;
        }
        body = {std::move(second), 0, *length};
    }
    // An empty body must not reach ReadExactly, where a read of zero bytes counts as a closed
    // connection.
    if (body.length == 0) {
        state->handler({}, std::move(head), std::move(body));
        return;
    }
    IAsyncSocket& socket = *state->socket;
    // `head` and `body` are copied into the completion, because the same call also reads the
    // fields of `body` and a move could empty it first.
    ReadExactly(socket, body.buffer, body.offset, body.length, state->socket,
                [state, head, body](std::error_code error) mutable {
                    if (error) {
                        state->handler(error, std::move(head), {});
                    } else {
                        state->handler({}, std::move(head), std::move(body));
                    }
                });
}

void ReadHead(const ReadStatePtr& state, std::uint64_t count) {
    state->socket->Read(
        state->head, state->received, count,
        AsyncStreamCompletionHandler::Make([state](std::error_code error, std::uint64_t bytes) {
            if (!error && bytes == 0) {
                error = make_error_code(GenericErrc::ConnectionAborted);
            }
            if (error) {
                state->handler(error, {}, {});
                return;
            }
            state->received += bytes;
            // In an 8192-byte buffer, 8187 bytes received and 4 needed make 8191 and the read goes
            // on; 8188 and 4 make 8192 and it ends with not_enough_memory.
            const std::uint64_t needed =
                HeaderBytesStillNeeded(state->head->Data() + state->received, state->received);
            if (needed == 0) {
                ReadBody(state);
            } else if (state->received + needed < state->head->Size()) {
                ReadHead(state, needed);
            } else {
                state->handler(make_error_code(GenericErrc::NotEnoughMemory), {}, {});
            }
        }));
}

}  // namespace

HttpStream::HttpStream(std::shared_ptr<IAsyncSocket> socket, std::shared_ptr<IBuffers> buffers)
    : mSocket(std::move(socket)), mBuffers(std::move(buffers)) {
}

void HttpStream::Read(ReadHandler handler) {
    std::shared_ptr<IBuffer> head = CreateBuffer(*mBuffers, kHeadBufferSize);
    if (!head || head->Size() < kHeadBufferSize) {
        handler(make_error_code(GenericErrc::NotEnoughMemory), {}, {});
        return;
    }
    auto state = std::make_shared<ReadState>(
        ReadState{mSocket, mBuffers, std::move(head), 0, std::move(handler)});
    // The sequence that ends a head is itself four bytes long, so a first read of four cannot run
    // past it.
    ReadHead(state, 4);
}

void HttpStream::WriteRequest(IBuffer::Type head, IBuffer::Type body, WriteHandler handler) {
    std::shared_ptr<IAsyncSocket> socket = mSocket;
    IAsyncSocket& raw = *socket;
    raw.Write(head.buffer, head.offset, head.length,
              AsyncStreamCompletionHandler::Make([socket, body = std::move(body),
                                                  handler = std::move(handler)](
                                                     std::error_code error, std::uint64_t) mutable {
                  // Starting the body from the head's completion keeps the two in order on the
                  // socket. The byte count is ignored, so the code relies on Write completing only
                  // after the whole range is sent or has failed.
                  if (error || body.length == 0) {
                      handler(error);
                      return;
                  }
                  IAsyncSocket& raw = *socket;
                  raw.Write(
                      body.buffer, body.offset, body.length,
                      AsyncStreamCompletionHandler::Make(
                          [socket, handler = std::move(handler)](
                              std::error_code error, std::uint64_t) mutable { handler(error); }));
              }));
}

}  // namespace vyr::http
