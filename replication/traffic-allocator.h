#pragma once
// The traffic path's allocators. TrafficAllocator keeps a reserve buffer (a fixed-size pool in
// front of the limited source) and waits for memory when the limit is exhausted.
// MicrosnapshotBasedAllocator adds coroutine allocation functions on top of it.
#include <cstdint>
#include <memory>

#include "async/async-gen-function.h"
#include "replication/waiting-allocator.h"

namespace vyr {

class TrafficAllocator final : public IAllocator {
public:
    // The size of each reserve buffer of the pool.
    static constexpr std::uint64_t kReserveBufferSize = 1089628;

    // With a guaranteed count above 0 the reserve is taken from `buffers` now (std::bad_alloc, or
    // the source's std::system_error, when it cannot be). `service` must outlive the allocator.
    TrafficAllocator(IAsioService& service, std::shared_ptr<IBuffers> buffers,
                     const std::weak_ptr<WaitingAllocator::Recorder>& recorder,
                     std::uint64_t guaranteedCount);

    // Completes once memory is available.
    void Allocate(std::uint64_t size, Handler handler) override;
    // Answers at once.
    IBuffer::Allocation AllocateBuffer(std::uint64_t size) override;

    const std::shared_ptr<IBuffers>& Source() const noexcept { return mSource; }

private:
    std::shared_ptr<IBuffers> mBuffers;
    std::shared_ptr<IBuffers> mSource;
    std::shared_ptr<WaitingAllocator> mWaiting;
};

class IAsyncTrafficAllocator : public Abstract<IAsyncTrafficAllocator> {
public:
    // Called with a size; answers a view of that many bytes, waiting for memory when needed.
    using SizedFunction = AsyncGenFunction<IBuffer::Type(std::uint64_t)>;
    // Called with a size and an alignment; answers a view whose first byte is aligned.
    using AlignedFunction = AsyncGenFunction<IBuffer::Type(std::uint64_t, std::uint64_t)>;

    // Both must be called inside a task; errors other than lack of memory are thrown as
    // std::system_error and end the function.
    virtual SizedFunction AllocateFunction() = 0;
    virtual AlignedFunction AlignedAllocateFunction() = 0;
};

class IMicrosnapshotAllocator : public IAsyncTrafficAllocator {
public:
    virtual void Allocate(std::uint64_t size, IAllocator::Handler handler) = 0;
    virtual IBuffer::Allocation AllocateBuffer(std::uint64_t size) = 0;
};

class MicrosnapshotBasedAllocator final : public IMicrosnapshotAllocator {
public:
    explicit MicrosnapshotBasedAllocator(std::shared_ptr<IAllocator> allocator)
        : mAllocator(std::move(allocator)) {}

    SizedFunction AllocateFunction() override;
    AlignedFunction AlignedAllocateFunction() override;
    void Allocate(std::uint64_t size, IAllocator::Handler handler) override {
        mAllocator->Allocate(size, std::move(handler));
    }
    IBuffer::Allocation AllocateBuffer(std::uint64_t size) override {
        return mAllocator->AllocateBuffer(size);
    }

    const std::shared_ptr<IAllocator>& Underlying() const noexcept { return mAllocator; }

private:
    std::shared_ptr<IAllocator> mAllocator;
};

// Awaits `allocator.Allocate(size)` inside a task: the view, or std::system_error with the
// failure. An interruption of the task ends the wait with operation_canceled; a handler dropped
// uncalled ends it with interrupted. A late completion is dropped.
class AllocationAwaiter {
public:
    AllocationAwaiter(IAllocator& allocator, std::uint64_t size);
    ~AllocationAwaiter();
    AllocationAwaiter(AllocationAwaiter&&) noexcept = default;
    AllocationAwaiter(const AllocationAwaiter&) = delete;
    AllocationAwaiter& operator=(const AllocationAwaiter&) = delete;

    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> coroutine) {
        Suspend(coroutine, coroutine.promise().Context());
    }
    IBuffer::Type await_resume();

    struct Shared;

private:
    void Suspend(std::coroutine_handle<> coroutine, AsyncContext* context);

    IAllocator& mAllocator;
    std::uint64_t mSize;
    std::shared_ptr<Shared> mShared;
    std::unique_ptr<InterruptionSubscription> mSubscription;
};

}  // namespace vyr
