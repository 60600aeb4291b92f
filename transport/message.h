#pragma once
// A stream message: a shared list of buffer views, view 0 the 36-byte header and view 1 the body
// (further views hold more body parts). Copies share the list and the buffers; nothing is copied
// deeply. A complete message is never modified, so copies may be read from several threads at once.
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "buffers/buffer.h"
#include "transport/stream-message-header.h"

namespace vyr {

class Message {
public:
    using Views = std::vector<IBuffer::Type>;

    // An empty message: a new, empty list.
    Message();

    static Message FromBufferViews(Views views);
    // Views [0, 36) and [36, size) of a buffer that holds at least 36 bytes.
    static Message FromBuffer(std::shared_ptr<IBuffer> buffer);
    // An ERROR_CODE message carrying the code's value, its category's message and name, and
    // `flags`.
    static Message FromErrorCode(const std::error_code& code, std::uint16_t flags);

    // The header bytes of view 0; std::out_of_range for a message without views.
    const std::uint8_t* Header() const;
    // A copy of view 1, or an empty view when there are fewer than two views.
    IBuffer::Type Body() const;
    const std::uint8_t* BodyData() const;

    const Views& GetViews() const { return *mViews; }
    bool Empty() const { return mViews->empty(); }
    // The sum of the views' lengths: the message's size on the wire.
    std::uint64_t TotalSize() const;

    // The code an ERROR_CODE message carries (its category found by name; unknown names map to the
    // generic category); an empty code for other types and for a message without views;
    // std::errc::protocol_error, after an error record, for a malformed ERROR_CODE message. Never
    // throws.
    explicit operator std::error_code() const;

private:
    std::shared_ptr<Views> mViews;
};

// Two views over the buffer of `view`: its first 36 bytes and the rest.
Message::Views SplitHeaderAndBody(const IBuffer::Type& view);

struct MessageHeader {
    // The version of a message whose view 0 starts with the magic; 0 otherwise.
    static std::uint16_t Version(const Message& message);
    // The type of a message with a header, protocol::INVALID_MESSAGE_ID without one.
    static std::uint16_t Type(const Message& message);
};

// The process-wide heap source of the builders, without a limit; created on first use.
const std::shared_ptr<IBuffers>& GetDefaultBuffers();

}  // namespace vyr
