#pragma once
// Framing of HTTP requests (and responses) for a message stream: the header block is read in steps
// of at most four bytes so that no read passes the empty line that ends it; the message is then one
// buffer holding the header block (view 0) and room for the body (view 1) whose length the
// Content-Length field gives. Chunked bodies are not supported.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "buffers/allocator.h"
#include "transport/stream-protocol.h"

namespace vyr::http {

// How many more bytes a header reader may ask for after the `received` bytes ending at `end`: 0
// when those bytes end with CR LF CR LF, else the fewest bytes that could complete the empty line
// (1 to 4). Only received bytes take part.
std::uint64_t HeaderBytesStillNeeded(const std::uint8_t* end, std::uint64_t received);

// `text` with bytes outside printable ASCII written as \xHH (backslash as \\), cut to `limit` bytes
// of input; for logging what a peer sent. With `controlOnly`, only control bytes (below 0x20, and
// 0x7F) are written as \xHH and everything else is kept, so UTF-8 text and JSON escapes stay
// readable while no peer can start a line of its own in the log.
std::string EscapeForLog(std::string_view text, std::size_t limit = 256, bool controlOnly = false);

class HttpStreamProtocol final : public IStreamProtocol {
public:
    // The largest body a message may announce.
    static constexpr std::uint64_t kMaxBodySize = 33554432;

    // Bodies above `maxBodySize` (at most kMaxBodySize) are refused before anything is allocated for
    // them.
    HttpStreamProtocol(std::shared_ptr<IAllocator> allocator, std::uint64_t headerBufferSize,
                       std::uint64_t maxBodySize = kMaxBodySize);

    std::pair<std::error_code, IBuffer::Type> GetHeaderBuffer() override;
    std::uint64_t GetHeaderBytesToRead(const IBuffer::Type& header,
                                       std::uint64_t bytesRead) override;
    // Completes with protocol_error and an empty message when the header block is refused.
    void CreateMessage(const IBuffer::Type& header, CreateHandler handler) override;
    Message CreateMessage(const IBuffer::Type& header) override;
    bool Validate(const Message& message) override;

    // The body length a complete header block announces: 0 for GET requests, the Content-Length of
    // a POST request (required) or of a response (absent means 0). The field is read from the
    // parsed field lines only: digits alone, at most kMaxBodySize, present at most once, and never
    // beside a Transfer-Encoding field. Throws RuntimeException "Unsupported message: ..." for any
    // other start line, SystemException (bad_message) for every other refusal.
    static std::uint64_t GetBodySize(std::string_view block);

    // The Content-Length of a complete header block ending with its empty line, read from the field
    // lines under the same rules as GetBodySize; empty when the block has none. Throws
    // SystemException (bad_message) for a refused value, a repeated field or a Transfer-Encoding
    // field.
    static std::optional<std::uint64_t> ContentLength(std::string_view block);

private:
    // The body length of `header`, refused above mMaxBodySize.
    std::uint64_t BodySize(const IBuffer::Type& header) const;

    std::shared_ptr<IAllocator> mAllocator;
    std::uint64_t mHeaderBufferSize;
    std::uint64_t mMaxBodySize;
};

}  // namespace vyr::http
