#pragma once
// Messages the replication benchmarks feed their streams.
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/little-endian.h"
#include "transport/message.h"
#include "transport/stream-message-header.h"

namespace vyr::bench {

// A transaction of one record with `size` data bytes for `packet`.
inline Message Transaction(std::uint64_t packet, std::uint32_t size) {
    const std::uint64_t body = 37 + size;
    auto buffer = GetDefaultBuffers()->Create(StreamMessageHeader::kSize + body);
    StreamMessageHeader header;
    header.type = protocol::TARGET_TAKE_TRANSACTION;
    header.bodySize = body;
    header.Write(buffer->Data());
    std::uint8_t* r = buffer->Data() + StreamMessageHeader::kSize;
    std::memset(r, 0, body);
    platform::StoreLe64(r, packet);
    platform::StoreLe32(r + 32, size);
    return Message::FromBuffer(std::move(buffer));
}

}  // namespace vyr::bench
