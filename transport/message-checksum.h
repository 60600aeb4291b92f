#pragma once
// Body checksums of stream messages: the low 32 bits of the XXH3-64 digest (seed 0) of the whole
// message with the header's checksum fields (bytes 20 to 25) taken as zero. None of these functions
// writes to the message: a message may be shared by several threads while one of them checks it.
#include <cstdint>

#include "transport/message.h"

namespace vyr {

struct MessageChecksum {
    std::uint16_t kind = 1;
    std::uint32_t value = 0;
    friend bool operator==(const MessageChecksum&, const MessageChecksum&) = default;
};

// The digest streamed over `count` views as they are.
MessageChecksum CalcMessageChecksum(const IBuffer::Type* views, std::size_t count);

// The digest over the views with bytes 20 to 25 of their concatenation read as zero: the checksum a
// sender stored in that header.
MessageChecksum CalcStoredFormChecksum(const IBuffer::Type* views, std::size_t count);
MessageChecksum CalcStoredFormChecksum(const std::uint8_t* message, std::uint64_t size);

// True when bit 0 of the header's checksum kind is clear, or when kind and value equal the computed
// ones.
bool VerifyMessageChecksum(const Message& message);

// The checksum of the message as it would be stored. With a target buffer that has data, the views
// are first copied one after another into it and the checksum is computed over that copy; the
// target must hold at least the message's total size: a smaller one is refused with
// std::length_error before anything is copied.
MessageChecksum ComputeMessageChecksum(const Message& message, IBuffer* target);

}  // namespace vyr
