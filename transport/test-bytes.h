#pragma once
// For tests: message bodies written byte by byte, as a peer would lay them out.
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/message.h"

namespace vyr::testing {

using Bytes = std::vector<std::uint8_t>;

inline void PutLe(Bytes& bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}
inline void Put16(Bytes& bytes, std::uint16_t value) {
    PutLe(bytes, value, 2);
}
inline void Put32(Bytes& bytes, std::uint32_t value) {
    PutLe(bytes, value, 4);
}
inline void Put64(Bytes& bytes, std::uint64_t value) {
    PutLe(bytes, value, 8);
}

// A view of exactly the bytes, in a buffer of their size (so a read past them is caught by the
// sanitizer).
inline IBuffer::Type View(const Bytes& bytes) {
    auto buffer = GetDefaultBuffers()->Create(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(buffer->Data(), bytes.data(), bytes.size());
    }
    return {buffer, 0, bytes.size()};
}

}  // namespace vyr::testing
