/*
 * Turns the header bytes of an HTTP message into one buffer with room for the body. A stream takes
 * a header buffer, asks GetHeaderBytesToRead before each read until it answers 0, and passes the
 * received bytes to CreateMessage. From there BodySize, GetBodySize and ContentLength check the
 * block and find the length before any buffer is allocated, and Fill copies the header into the
 * new buffer. The object keeps just the allocator and two limits, so nothing carries over from one
 * message to the next.
 */
#include "transport/http/http-stream-protocol.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/exception.h"
#include "common/generic-errc.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"

namespace vyr::http {

namespace {

constexpr std::string_view kContext = "[HttpStreamProtocol::CreateMessage]";

// Being [[noreturn]], it lets callers stop in the middle of an expression chain without a dummy
// return value. The code is BadMessage; the asynchronous CreateMessage later replaces it with
// ProtocolError.
[[noreturn]] void Refuse(const std::string& text) {
    VYR_THROW_SYSTEM(make_error_code(GenericErrc::BadMessage), text);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters by hand, so the result does not depend on the locale and bytes above
        // 0x7F are compared as they are.
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Strips blanks at both ends but not inside: "   12\t" becomes "12", while "1 2" stays and then
// fails the digit check. A value of nothing but blanks becomes empty, which ParseLength refuses.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The Content-Length value: digits only, compared with the maximum before it could overflow.
std::uint64_t ParseLength(std::string_view value) {
    if (value.empty()) {
        Refuse("Header 'Content-Length' is corrupted");
    }
    std::uint64_t result = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') {
            Refuse("Header 'Content-Length' is corrupted");
        }
        // Stops adding digits once the value is past the maximum. The last multiplication starts
        // from at most 33554432 and gives at most 335544329, far from overflow. The loop still
        // runs to the end, so a letter after many digits is reported as corrupted, not as too
        // large.
        if (result <= HttpStreamProtocol::kMaxBodySize) {
            result = result * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    if (result > HttpStreamProtocol::kMaxBodySize) {
        // At most 40 digits are quoted, since the peer decides how long the value is.
        Refuse("Body size (" + std::string(value.substr(0, 40)) + ") exceeds maximum (" +
               std::to_string(HttpStreamProtocol::kMaxBodySize) + ")");
    }
    return result;
}

// The body view takes whatever the allocation has beyond the header, so `whole` must be exactly
// header plus body long. With a 39-byte header and 44 bytes in all, the views are 39 and 5 bytes.
// The body bytes are left for the reader to fill.
Message Fill(const IBuffer::Type& header, const IBuffer::Type& whole) {
    std::memcpy(whole.Data(), header.Data(), header.length);
    return Message::FromBufferViews(
        {{whole.buffer, whole.offset, header.length},
         {whole.buffer, whole.offset + header.length, whole.length - header.length}});
}

}  // namespace

std::uint64_t HeaderBytesStillNeeded(const std::uint8_t* end, std::uint64_t received) {
    // The last bytes received, the newest in the highest byte; missing bytes stay 0 and match no
    // row.
    std::uint32_t last = 0;
    // Looks back over four bytes at most, and never further than what was received, so nothing
    // before the start of the buffer is read.
    const std::uint64_t n = received < 4 ? received : 4;
    for (std::uint64_t i = 0; i < n; ++i) {
        last |= static_cast<std::uint32_t>(end[-1 - static_cast<std::ptrdiff_t>(i)])
                << (24 - 8 * i);
    }
    // The rows go from the longest match to the shortest. "ab\r\n\r" gives 0x0D0A0D62 and must
    // match the three-byte row for an answer of 1; testing the single CR first would answer 3 and
    // read two bytes into the body.
    if (last == 0x0A0D0A0D) {
        return 0;
    }
    if ((last & 0xFFFFFF00) == 0x0D0A0D00) {
        return 1;
    }
    if ((last & 0xFFFF0000) == 0x0A0D0000) {
        return 2;
    }
    if ((last & 0xFF000000) == 0x0D000000) {
        return 3;
    }
    return 4;
}

std::string EscapeForLog(std::string_view text, std::size_t limit, bool controlOnly) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text.substr(0, limit)) {
        // The byte is made unsigned because char may be signed: a negative value would fail the
        // range checks and index kDigits out of bounds.
        const auto byte = static_cast<unsigned char>(c);
        // Doubling the backslash keeps a literal "\x0D" sent by the peer distinct from an escaped
        // carriage return.
        if (byte == '\\' && !controlOnly) {
            out += "\\\\";
        } else if (byte >= 0x20 && (byte < 0x7F || (controlOnly && byte > 0x7F))) {
            out += c;
        } else {
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 15];
        }
    }
    // Marks a cut; text of exactly `limit` bytes is complete and gets no dots.
    if (text.size() > limit) {
        out += "...";
    }
    return out;
}

// A maxBodySize above kMaxBodySize is lowered to it without an error, so an instance can tighten
// the class limit but not loosen it.
HttpStreamProtocol::HttpStreamProtocol(std::shared_ptr<IAllocator> allocator,
                                       std::uint64_t headerBufferSize, std::uint64_t maxBodySize)
    : mAllocator(std::move(allocator)),
      mHeaderBufferSize(headerBufferSize),
      mMaxBodySize(std::min(maxBodySize, kMaxBodySize)) {
}

// Two limits apply in turn: GetBodySize throws above the class maximum, then this check throws
// above the limit of the instance. Both CreateMessage overloads come through here before they
// allocate.
std::uint64_t HttpStreamProtocol::BodySize(const IBuffer::Type& header) const {
    const std::uint64_t size =
        GetBodySize({reinterpret_cast<const char*>(header.Data()), header.length});
    if (size > mMaxBodySize) {
        Refuse("Body size (" + std::to_string(size) + ") exceeds maximum (" +
               std::to_string(mMaxBodySize) + ")");
    }
    return size;
}

// An allocation failure is returned as the error, not thrown, so the caller must look at it before
// using the view.
std::pair<std::error_code, IBuffer::Type> HttpStreamProtocol::GetHeaderBuffer() {
    IBuffer::Allocation allocation = mAllocator->AllocateBuffer(mHeaderBufferSize);
    return {allocation.error, allocation.view};
}

std::uint64_t HttpStreamProtocol::GetHeaderBytesToRead(const IBuffer::Type& header,
                                                       std::uint64_t bytesRead) {
    if (bytesRead == 0) {
        return 4;
    }
    // Checked before the pointer below is formed, which would otherwise lie past the buffer.
    if (bytesRead > header.length) {
        return 0;
    }
    const std::uint64_t needed = HeaderBytesStillNeeded(header.Data() + bytesRead, bytesRead);
    // A block that would not fit ends here; GetBodySize refuses it for lack of its empty line.
    return bytesRead + needed > header.length ? 0 : needed;
}

// Throws for a refused block; 0 is an ordinary result that means no body follows. The start line
// decides whether a missing Content-Length is an error, as for POST, or means 0, as for a
// response.
std::uint64_t HttpStreamProtocol::GetBodySize(std::string_view block) {
    bool required = false;
    if (block.starts_with("POST ")) {
        required = true;
    } else if (block.size() > 8 &&
               (block.starts_with("HTTP/1.0") || block.starts_with("HTTP/1.1"))) {
        required = false;
    } else if (block.size() > 4 && block.starts_with("GET ")) {
        required = false;
    } else {
        VYR_THROW("Unsupported message:" + EscapeForLog(block));
    }
    const bool isGet = block.starts_with("GET ");
    // Runs for GET as well, although its length is then dropped. A GET with a malformed length, a
    // repeated one or a Transfer-Encoding field is thus still refused.
    const std::optional<std::uint64_t> length = ContentLength(block);
    if (isGet) {
        return 0;
    }
    if (!length) {
        if (required) {
            Refuse("Header 'Content-Length' is not found");
        }
        return 0;
    }
    return *length;
}

std::optional<std::uint64_t> HttpStreamProtocol::ContentLength(std::string_view block) {
    // This check comes first because the searches below rely on it: with CR LF CR LF at the end,
    // each search for CR LF finds one and no npos enters the arithmetic.
    if (!block.ends_with("\r\n\r\n")) {
        Refuse("HTTP header block does not end within " + std::to_string(block.size()) + " bytes");
    }
    // An optional keeps "Content-Length: 0" apart from no field at all, both for the caller and
    // for detecting a repeated field.
    std::optional<std::uint64_t> length;
    // Field lines run from after the start line to the empty line.
    std::size_t at = block.find("\r\n") + 2;
    while (at < block.size()) {
        const std::size_t end = block.find("\r\n", at);
        const std::string_view line = block.substr(at, end - at);
        at = end + 2;
        // The first empty line ends the fields, so bytes between it and the end of the block are
        // not taken as fields.
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        // The name is compared untrimmed. " Content-Length" with a leading blank is another name,
        // and a POST that has no other length field is refused.
        const std::string_view name = line.substr(0, colon);
        if (EqualsNoCase(name, "transfer-encoding")) {
            Refuse("Header 'Transfer-Encoding' is not supported");
        }
        if (EqualsNoCase(name, "content-length")) {
            // A second field is refused even when both values agree.
            if (length) {
                Refuse("Header 'Content-Length' is repeated");
            }
            length = ParseLength(TrimBlanks(line.substr(colon + 1)));
        }
    }
    return length;
}

// Reports every failure by throwing. A refused header throws straight out of BodySize and is not
// logged here, while an exception from the allocator is logged and passed on.
Message HttpStreamProtocol::CreateMessage(const IBuffer::Type& header) {
    const std::uint64_t bodySize = BodySize(header);
    IBuffer::Allocation allocation;
    try {
        allocation = mAllocator->AllocateBuffer(header.length + bodySize);
    } catch (...) {
        LogException(GetLoggerFrontend(), kLogError, std::current_exception(), kContext);
        throw;
    }
    if (allocation.error) {
        VYR_THROW_SYSTEM(allocation.error, std::string(kContext));
    }
    return Fill(header, allocation.view);
}

// Reports a refused header and a failed allocation through the handler. A refusal calls it before
// this method returns; otherwise it runs when the allocator delivers its result.
void HttpStreamProtocol::CreateMessage(const IBuffer::Type& header, CreateHandler handler) {
    std::uint64_t bodySize = 0;
    try {
        bodySize = BodySize(header);
    } catch (...) {
        // The handler gets no more than a general code, so the log is where the broken rule and
        // the peer's text can be found.
        LogException(GetLoggerFrontend(), kLogError, std::current_exception(), kContext);
        handler(make_error_code(GenericErrc::ProtocolError), Message());
        return;
    }
    // The header view stays valid until the stream reads the next header, which it does only after
    // this message.
    mAllocator->Allocate(header.length + bodySize,
                         IAllocator::Handler([header, handler = std::move(handler)](
                                                 IBuffer::Allocation allocation) mutable {
                             // Tested before Fill, which would copy the header into a view that
                             // was not allocated. The allocator's own error is passed on, so a
                             // shortage of memory does not look like a protocol error.
                             if (allocation.error) {
                                 handler(allocation.error, Message());
                                 return;
                             }
                             handler({}, Fill(header, allocation.view));
                         }));
}

// Accepts every message: the header was checked when the message was created, and the body's
// content is not examined at this level.
bool HttpStreamProtocol::Validate(const Message&) {
    return true;
}

}  // namespace vyr::http
