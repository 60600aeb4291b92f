#pragma once
// Buffer allocators: a buffer view of exactly the requested size, synchronously or through a
// completion handler. Failures are error codes, never exceptions: std::errc::not_enough_memory when
// the source has no room now, std::errc::owner_dead when the source is gone, or the code a source
// raised (invalid_argument above a high mark).
#include <cstdint>
#include <memory>

#include "buffers/buffer.h"
#include "common/abstract.h"
#include "threading/completion-handler.h"

namespace vyr {

class IAllocator : public Abstract<IAllocator> {
public:
    using Handler = CompletionHandler<IBuffer::Allocation>;

    // Calls `handler` exactly once with the outcome, possibly before returning.
    virtual void Allocate(std::uint64_t size, Handler handler) = 0;
    virtual IBuffer::Allocation AllocateBuffer(std::uint64_t size) = 0;
};

// The plain adapter over a buffer source, held weakly. Runs wholly on the caller's thread; safe
// from any thread.
class DefaultAllocator final : public IAllocator {
public:
    explicit DefaultAllocator(const std::shared_ptr<IBuffers>& buffers) : mBuffers(buffers) {}

    // Completes the handler with AllocateBuffer's result before returning.
    void Allocate(std::uint64_t size, Handler handler) override;
    IBuffer::Allocation AllocateBuffer(std::uint64_t size) override;

private:
    std::weak_ptr<IBuffers> mBuffers;
};

}  // namespace vyr
