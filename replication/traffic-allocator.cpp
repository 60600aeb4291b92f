/*
 * Hands out buffer memory in two ways: through a waiting allocator whose source may have a
 * reserved pool in front, and through coroutine generators that suspend until an allocation
 * completes. A generator makes an AllocationAwaiter for a wait, and the awaiter shares its state
 * with the allocation handler and the interruption callback, so the state outlives whichever of
 * them goes first. Suspend registers both before it counts its own arrival, because from that
 * moment the coroutine may run again.
 */
#include "replication/traffic-allocator.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <tuple>

#include "async/waiter.h"
#include "buffers/fixed-size-buffers.h"
#include "common/generic-errc.h"

namespace vyr {

TrafficAllocator::TrafficAllocator(IAsioService& service, std::shared_ptr<IBuffers> buffers,
                                   const std::weak_ptr<WaitingAllocator::Recorder>& recorder,
                                   std::uint64_t guaranteedCount)
    : mBuffers(std::move(buffers)) {
    if (guaranteedCount != 0) {
        mSource = std::make_shared<GuaranteedBuffers>(
            std::make_shared<FixedSizeBuffers>(mBuffers, guaranteedCount, kReserveBufferSize),
            mBuffers);
    } else {
        // With a count of 0 no pool is built, and mSource is the same object as mBuffers.
        mSource = mBuffers;
    }
    mWaiting = std::make_shared<WaitingAllocator>(service, mSource, recorder, 0, false);
}

void TrafficAllocator::Allocate(std::uint64_t size, Handler handler) {
    mWaiting->Allocate(size, std::move(handler));
}

IBuffer::Allocation TrafficAllocator::AllocateBuffer(std::uint64_t size) {
    return mWaiting->AllocateBuffer(size);
}

// The completion and the suspension each arrive once; the second arrival schedules the
// resumption, so the coroutine resumes exactly once and never before it has suspended. Of the
// completions (handler called, handler dropped, task interrupted) only the first is kept.
struct AllocationAwaiter::Shared {
    std::atomic<bool> claimed{false};
    std::atomic<int> arrivals{0};
    IBuffer::Allocation outcome;
    detail::Waiter waiter;

    void Complete(IBuffer::Allocation allocation) {
        // The first caller reads false and goes on; a later one reads true and leaves, so outcome
        // has a single writer.
        if (claimed.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        // Must be stored before Arrive, whose counter makes it visible to the thread that resumes
        // the coroutine.
        outcome = std::move(allocation);
        Arrive();
    }

    void Arrive() {
        // fetch_add returns the old count: the first arrival reads 0 and leaves, the second reads
        // 1 and wakes.
        if (arrivals.fetch_add(1, std::memory_order_acq_rel) == 1) {
            waiter.Wake();
        }
    }
};

namespace {

// Completes the wait with interrupted when the handler that owns it is destroyed uncalled.
class DropGuard {
public:
    explicit DropGuard(std::shared_ptr<AllocationAwaiter::Shared> shared)
        : mShared(std::move(shared)) {}
    DropGuard(DropGuard&&) noexcept = default;
    DropGuard& operator=(DropGuard&&) = delete;
    ~DropGuard() {
        if (mShared) {
            mShared->Complete({make_error_code(GenericErrc::Interrupted), {}});
        }
    }

    void Fire(IBuffer::Allocation allocation) {
        // Emptying mShared first keeps the destructor from completing the wait a second time.
        std::shared_ptr<AllocationAwaiter::Shared> shared = std::move(mShared);
        shared->Complete(std::move(allocation));
    }

private:
    std::shared_ptr<AllocationAwaiter::Shared> mShared;
};

// The allocator is taken by value so that the coroutine frame keeps it alive; the awaiter holds
// only a reference.
IAsyncTrafficAllocator::SizedFunction SizedBody(std::shared_ptr<IAllocator> allocator) {
    std::uint64_t size = std::get<0>(co_await AsyncGenArgs{});
    for (;;) {
        IBuffer::Allocation allocation = allocator->AllocateBuffer(size);
        if (allocation.error) {
            if (allocation.error != std::errc::not_enough_memory) {
                throw std::system_error(allocation.error);
            }
            allocation.view = co_await AllocationAwaiter(*allocator, size);
        }
        // The next call's size comes back as the result of co_yield.
        size = std::get<0>(co_yield std::move(allocation.view));
    }
}

IAsyncTrafficAllocator::AlignedFunction AlignedBody(std::shared_ptr<IAllocator> allocator) {
    std::uint64_t size = 0;
    std::uint64_t alignment = 0;
    std::tie(size, alignment) = co_await AsyncGenArgs{};
    for (;;) {
        IBuffer::Type view;
        // Alignment 0 asks for no alignment, and handling it here keeps alignment - 1 from
        // wrapping around.
        if (alignment == 0) {
            view = co_await AllocationAwaiter(*allocator, size);
        } else {
            if (alignment - 1 > std::numeric_limits<std::uint64_t>::max() - size) {
                throw std::system_error(make_error_code(GenericErrc::InvalidArgument),
                                        "aligned allocation size overflows");
            }
            view = co_await AllocationAwaiter(*allocator, size + alignment - 1);
            if (view.buffer) {
                // The buffer holds alignment - 1 spare bytes after the view's start, so the
                // aligned address and `size` bytes from it lie inside it.
                const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(view.buffer->Data());
                const std::uintptr_t last = start + view.offset + (alignment - 1);
                // The mask works only for powers of two, so other alignments use the remainder.
                // With start 1000 and offset 5, alignment 16 gives last 1020 and aligned 1008, so
                // the new offset is 8; alignment 12 gives last 1016 and 1008 again.
                const std::uintptr_t aligned = (alignment & (alignment - 1)) == 0
                                                   ? last & ~(alignment - 1)
                                                   : last - last % alignment;
                view.offset = aligned - start;
                view.length = size;
            }
        }
        std::tie(size, alignment) = co_yield std::move(view);
    }
}

}  // namespace

AllocationAwaiter::AllocationAwaiter(IAllocator& allocator, std::uint64_t size)
    : mAllocator(allocator), mSize(size), mShared(std::make_shared<Shared>()) {
}

AllocationAwaiter::~AllocationAwaiter() {
    mSubscription.reset();
    // A frame destroyed while waiting must not be resumed by a late completion.
    if (mShared) {
        // Claiming without an arrival means the count cannot reach two through Complete.
        mShared->claimed.store(true, std::memory_order_release);
    }
}

void AllocationAwaiter::Suspend(std::coroutine_handle<> coroutine, AsyncContext* context) {
    // The local copy is needed for the final Arrive, after which another thread may already have
    // destroyed this awaiter.
    std::shared_ptr<Shared> shared = mShared;
    shared->waiter = {coroutine, context};
    // The handler may run inside this call; that counts as the first arrival only, so nothing
    // resumes yet.
    mAllocator.Allocate(
        mSize,
        IAllocator::Handler([guard = DropGuard(shared)](IBuffer::Allocation allocation) mutable {
            guard.Fire(std::move(allocation));
        }));
    if (context->interruption) {
        mSubscription =
            std::make_unique<InterruptionSubscription>(context->interruption.get(), [shared] {
                shared->Complete({make_error_code(GenericErrc::OperationCanceled), {}});
            });
    }
    shared->Arrive();
}

IBuffer::Type AllocationAwaiter::await_resume() {
    mSubscription.reset();
    // A completion has already claimed the state, so nothing else writes outcome during the move.
    IBuffer::Allocation outcome = std::move(mShared->outcome);
    if (outcome.error) {
        throw std::system_error(outcome.error);
    }
    return std::move(outcome.view);
}

IAsyncTrafficAllocator::SizedFunction MicrosnapshotBasedAllocator::AllocateFunction() {
    return SizedBody(mAllocator);
}

IAsyncTrafficAllocator::AlignedFunction MicrosnapshotBasedAllocator::AlignedAllocateFunction() {
    return AlignedBody(mAllocator);
}

}  // namespace vyr
