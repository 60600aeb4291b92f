#pragma once
// The heap source of buffers. With a limit, every buffer is charged against it (and against the
// requester's counter) and gives its bytes back when freed; without one, buffers are plain heap
// memory.
#include <cstdint>
#include <memory>

#include "buffers/buffer.h"

namespace vyr {

class DefaultBuffers final : public IBuffers {
public:
    // Either pointer may be empty.
    DefaultBuffers(std::shared_ptr<IBufferLimit> limit,
                   std::shared_ptr<IBufferLimit::Counter> counter);

    // A source with a private limit that never refuses (low 0, high and notify 2^64-1, empty name),
    // charging `counter`.
    static std::shared_ptr<DefaultBuffers> CreateUnlimited(
        std::shared_ptr<IBufferLimit::Counter> counter);

    // Adopts the blob as the buffer's storage (no copy), charged with the blob's length.
    std::shared_ptr<IBuffer> Create(const Blob& blob) override;
    // Null when the limit refuses (a 0-byte request through a limit is always refused). A request
    // above a non-zero high mark logs an error and throws std::system_error(invalid_argument)
    // without touching the limit.
    std::shared_ptr<IBuffer> Create(std::uint64_t size) override;
    // Passes the listener to the limit; nothing without one.
    void Subscribe(std::weak_ptr<IBufferNotifications> listener) override;

private:
    std::shared_ptr<IBuffer> CreateCharged(std::uint64_t size, const Blob* blob);

    std::shared_ptr<IBufferLimit> mLimit;
    std::shared_ptr<IBufferLimit::Counter> mCounter;
};

}  // namespace vyr
