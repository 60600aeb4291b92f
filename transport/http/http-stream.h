#pragma once
// The client side of HTTP over an asynchronous socket: HttpStream writes a request given as a head
// and a body, and reads a response into a head view and a body view. The head is read in steps of
// at most four bytes that never pass the empty line ending it, so no body byte is consumed early;
// the body is then read with the length its Content-Length field gives. A small body lands behind
// the head in the head's buffer, a larger one in a buffer of its own. Chunked bodies are not
// supported. The connection stays open after each message.
#include <cstdint>
#include <memory>
#include <system_error>

#include "buffers/buffer.h"
#include "common/abstract.h"
#include "threading/completion-handler.h"
#include "transport/async-socket.h"

namespace vyr::http {

namespace v1 {

// Requests out, responses in, as pairs of head and body views.
class IMessageStream : public Abstract<IMessageStream> {
public:
    // (error, head view, body view): on a read error both views are empty; when the head arrived
    // but its body length cannot be read, the head view is set and the body view is empty.
    using ReadHandler = CompletionHandler<std::error_code, IBuffer::Type, IBuffer::Type>;
    using WriteHandler = CompletionHandler<std::error_code>;

    // Reads one response. Only one read may be pending.
    virtual void Read(ReadHandler handler) = 0;
    // Writes the head, then the body (skipped after an error writing the head).
    virtual void WriteRequest(IBuffer::Type head, IBuffer::Type body, WriteHandler handler) = 0;
};

}  // namespace v1

class HttpStream final : public v1::IMessageStream {
public:
    // The size of the buffer a response head is read into; a head must end before its last byte.
    static constexpr std::uint64_t kHeadBufferSize = 8192;

    // Both are shared so that a read still under way when the owner lets go of the stream keeps
    // its socket and its buffer source.
    HttpStream(std::shared_ptr<IAsyncSocket> socket, std::shared_ptr<IBuffers> buffers);

    // Errors: the socket's; not_enough_memory when the head does not end within the head buffer or
    // no buffer was given; bad_message (with the head view) when the head has no usable
    // Content-Length: absent, repeated, not all digits, above 33554432, or beside a
    // Transfer-Encoding field.
    void Read(ReadHandler handler) override;
    void WriteRequest(IBuffer::Type head, IBuffer::Type body, WriteHandler handler) override;

private:
    std::shared_ptr<IAsyncSocket> mSocket;
    std::shared_ptr<IBuffers> mBuffers;
};

}  // namespace vyr::http
