#pragma once
// Sources that let the traffic path build a message even when the agent's memory limit is
// exhausted.
//
// FixedSizeBuffers takes `count` buffers of one size from an underlying source when it is built and
// lends them out again and again, counting the loans with a quiet limit of its own (low size x
// (count - 1), high and notify size x count). A larger request is served by the underlying source
// but still occupies one loan. GuaranteedBuffers asks a first source and falls back to a second
// one.
//
// Both may be used from any thread; lent buffers may be returned on any thread, also after the
// source is gone.
#include <array>
#include <cstdint>
#include <memory>

#include "buffers/buffer.h"

namespace vyr {

class FixedSizeBuffers final : public IBuffers {
public:
    // Takes the pooled buffers from `underlying` now; throws std::bad_alloc (after an error line)
    // when the underlying source refuses one of them.
    FixedSizeBuffers(std::shared_ptr<IBuffers> underlying, std::uint64_t count, std::uint64_t size);
    ~FixedSizeBuffers() override;

    // A pooled buffer (full pool size, bytes as the previous user left them, flag kFlagPooled) for
    // requests up to the pool size; an underlying buffer of `size` bytes for larger ones; null when
    // every loan is out or the underlying source refuses. Exceptions of the underlying source pass
    // through.
    std::shared_ptr<IBuffer> Create(std::uint64_t size) override;
    // Create of the blob's length with the blob's bytes copied to the start.
    std::shared_ptr<IBuffer> Create(const Blob& blob) override;
    // Listens to the pool's own limit only.
    void Subscribe(std::weak_ptr<IBufferNotifications> listener) override;

    class Impl;
    class Pool;

private:
    std::shared_ptr<Impl> mImpl;
};

class GuaranteedBuffers final : public IBuffers {
public:
    GuaranteedBuffers(std::shared_ptr<IBuffers> first, std::shared_ptr<IBuffers> fallback);

    // The first source's buffer, else the fallback's, else null.
    std::shared_ptr<IBuffer> Create(std::uint64_t size) override;
    // Never adopts the blob: copies its bytes into a buffer from Create(size).
    std::shared_ptr<IBuffer> Create(const Blob& blob) override;
    // Subscribes the listener to both sources, the first one first.
    void Subscribe(std::weak_ptr<IBufferNotifications> listener) override;

private:
    std::array<std::shared_ptr<IBuffers>, 2> mSources;
};

}  // namespace vyr
