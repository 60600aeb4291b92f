/*
 * Builds stream messages from buffers, ready-made views or error codes, and reads back their
 * header, body and error. The factories funnel into FromBufferViews, with SplitHeaderAndBody
 * cutting a single buffer into header and body views that share its ownership. The readers then
 * work on view 0 and view 1, and the header is decoded after a check that view 0 can hold it.
 */
#include "transport/message.h"

#include <stdexcept>

#include "buffers/default-buffers.h"
#include "common/error-category.h"
#include "common/generic-errc.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "transport/message-bodies.h"
#include "transport/message-builders.h"

namespace vyr {

Message::Message() : mViews(std::make_shared<Views>()) {
}

Message Message::FromBufferViews(Views views) {
    // The list is filled while this message is its sole holder, before a copy can share it.
    Message message;
    *message.mViews = std::move(views);
    return message;
}

Message Message::FromBuffer(std::shared_ptr<IBuffer> buffer) {
    // The size must be read here because the next statement moves the pointer away.
    const std::uint64_t size = buffer->Size();
    return FromBufferViews(SplitHeaderAndBody({std::move(buffer), 0, size}));
}

Message Message::FromErrorCode(const std::error_code& code, std::uint16_t flags) {
    return FromBuffer(BuildErrorCodeBuffer(code, flags));
}

const std::uint8_t* Message::Header() const {
    if (mViews->empty()) {
        throw std::out_of_range("The message has no header");
    }
    return mViews->front().Data();
}

IBuffer::Type Message::Body() const {
    if (mViews->size() < 2) {
        return {};
    }
    return (*mViews)[1];
}

const std::uint8_t* Message::BodyData() const {
    return Body().Data();
}

std::uint64_t Message::TotalSize() const {
    std::uint64_t total = 0;
    for (const IBuffer::Type& view : *mViews) {
        total += view.length;
    }
    return total;
}

Message::operator std::error_code() const {
    if (mViews->empty()) {
        return {};
    }
    const IBuffer::Type& head = mViews->front();
    if (head.Data() == nullptr || head.length < StreamMessageHeader::kSize) {
        return {};
    }
    const StreamMessageHeader header = StreamMessageHeader::Read(head.Data());
    // The type is tested before the magic: a message of another type with a wrong magic yields an
    // empty code, while an ERROR_CODE one with a wrong magic ends in the catch block as a protocol
    // error.
    if (header.type != protocol::ERROR_CODE) {
        return {};
    }
    try {
        if (header.magic != MESSAGE_MAGIC) {
            throw std::runtime_error("Unknown message format");
        }
        const ProtocolErrorCode body = ReadBody<ProtocolErrorCode>(*this);
        return {body.value, FindErrorCategoryByName(body.category.Text())};
    } catch (...) {
        LogException(GetLoggerFrontend(), std::current_exception(),
                     "Failed to create error code from message");
        return make_error_code(GenericErrc::ProtocolError);
    }
}

Message::Views SplitHeaderAndBody(const IBuffer::Type& view) {
    // The subtraction below is unsigned, so a shorter view would wrap to a huge body length. A
    // 60-byte view at offset 0 gives (0, 36) and (36, 24); one of exactly 36 bytes gives an empty
    // body.
    if (view.length < StreamMessageHeader::kSize) {
        throw std::out_of_range("A message view shorter than its header");
    }
    return {{view.buffer, view.offset, StreamMessageHeader::kSize},
            {view.buffer, view.offset + StreamMessageHeader::kSize,
             view.length - StreamMessageHeader::kSize}};
}

std::uint16_t MessageHeader::Version(const Message& message) {
    if (message.Empty()) {
        return 0;
    }
    const IBuffer::Type& head = message.GetViews().front();
    if (head.Data() == nullptr || head.length < StreamMessageHeader::kSize) {
        return 0;
    }
    const StreamMessageHeader header = StreamMessageHeader::Read(head.Data());
    return header.magic == MESSAGE_MAGIC ? header.version : 0;
}

// Unlike Version, this does not compare the magic, so a foreign header still reports whatever its
// type field holds.
std::uint16_t MessageHeader::Type(const Message& message) {
    if (message.Empty()) {
        return protocol::INVALID_MESSAGE_ID;
    }
    const IBuffer::Type& head = message.GetViews().front();
    if (head.Data() == nullptr || head.length < StreamMessageHeader::kSize) {
        return protocol::INVALID_MESSAGE_ID;
    }
    return StreamMessageHeader::Read(head.Data()).type;
}

const std::shared_ptr<IBuffers>& GetDefaultBuffers() {
    // A local static is initialised once, even when threads race for the first call.
    static const std::shared_ptr<IBuffers> buffers =
        std::make_shared<DefaultBuffers>(nullptr, nullptr);
    return buffers;
}

}  // namespace vyr
