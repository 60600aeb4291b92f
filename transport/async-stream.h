#pragma once
// AsyncStreamCompletionHandler: the reference-counted completion handler of one socket read or
// write. It carries the progress of the whole operation (OperationRecord) and lends the memory of
// each system receive or send from a slot of its own, so a read or write loop allocates nothing per
// piece.
#include <atomic>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>

#include "buffers/buffer.h"

namespace vyr {

class ITimer;
class Throttling;
class IAsyncSocketState;

// The progress of one read or write, written and read by the socket that runs it.
struct OperationRecord {
    std::shared_ptr<IBuffer> buffer;
    std::uint64_t offset = 0;      // where the next piece goes in the buffer
    std::uint64_t size = 0;        // bytes still to transfer
    std::uint64_t done = 0;        // bytes transferred
    std::uint64_t cap = 0;         // the largest piece; 0 for none
    std::uint64_t piece = 0;       // the piece in flight
    std::uint64_t rest = 0;        // what remains after the piece in flight
    std::uint64_t bufferSize = 0;  // the buffer's size when the operation started
    std::uint8_t* bufferData = nullptr;
    std::shared_ptr<ITimer> timer;  // the pacing pause in progress
    std::shared_ptr<Throttling> throttling;
    std::shared_ptr<IAsyncSocketState> state;
    std::uint8_t kind = 0;  // 1 read, 2 write, 0 after a refused start
};

class AsyncStreamCompletionHandler {
public:
    // Bytes of the slot that each handler lends to one system receive or send at a time. The socket
    // checks at compile time that its receive and send operations fit.
    static constexpr std::size_t kSlotSize = 176;

    class IHandler {
    public:
        IHandler() = default;
        IHandler(const IHandler&) = delete;
        IHandler& operator=(const IHandler&) = delete;
        virtual ~IHandler() = default;

        OperationRecord& Operation() noexcept { return mRecord; }
        const OperationRecord& Operation() const noexcept { return mRecord; }
        virtual void Complete(std::error_code error, std::uint64_t bytes) = 0;
        // Memory for one system operation: the slot when it is free and large enough, else the
        // heap.
        virtual void* Allocate(std::size_t size) = 0;
        virtual void Deallocate(void* memory) = 0;

        friend void intrusive_ptr_add_ref(IHandler* handler) noexcept {
            handler->mRefs.fetch_add(1, std::memory_order_relaxed);
        }
        friend void intrusive_ptr_release(IHandler* handler) noexcept {
            if (handler->mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                delete handler;
            }
        }

    private:
        std::atomic<std::uint32_t> mRefs{0};
        OperationRecord mRecord;
    };

    template <class F>
    class Handler final : public IHandler {
    public:
        template <class G>
        explicit Handler(G&& callable) : mCallable(std::forward<G>(callable)) {}

        void Complete(std::error_code error, std::uint64_t bytes) override {
            mCallable(error, bytes);
        }

        void* Allocate(std::size_t size) override {
            if (size <= kSlotSize && mSlotInUse.exchange(1, std::memory_order_acquire) == 0) {
                return mSlot;
            }
            return ::operator new(size);
        }

        void Deallocate(void* memory) override {
            if (memory == static_cast<void*>(mSlot)) {
                mSlotInUse.store(0, std::memory_order_release);
            } else {
                ::operator delete(memory);
            }
        }

    private:
        F mCallable;
        std::atomic<std::uint32_t> mSlotInUse{0};
        alignas(std::max_align_t) unsigned char mSlot[kSlotSize];
    };

    AsyncStreamCompletionHandler() noexcept = default;
    explicit AsyncStreamCompletionHandler(boost::intrusive_ptr<IHandler> handler) noexcept
        : mPtr(std::move(handler)) {}

    // Wraps `callable`, which takes (std::error_code, std::uint64_t bytes).
    template <class F>
    static AsyncStreamCompletionHandler Make(F&& callable) {
        return AsyncStreamCompletionHandler(boost::intrusive_ptr<IHandler>(
            new Handler<std::decay_t<F>>(std::forward<F>(callable))));
    }

    explicit operator bool() const noexcept { return static_cast<bool>(mPtr); }
    IHandler* get() const noexcept { return mPtr.get(); }
    IHandler* operator->() const noexcept { return mPtr.get(); }

    OperationRecord& Operation() const noexcept { return mPtr->Operation(); }
    void Complete(std::error_code error, std::uint64_t bytes) const {
        mPtr->Complete(error, bytes);
    }

    boost::intrusive_ptr<IHandler> mPtr;
};

// An allocator for the network library that hands out the memory of one operation from a
// completion handler's slot (or the heap when the slot is taken or too small).
template <class T>
struct HandlerSlotAllocator {
    using value_type = T;

    explicit HandlerSlotAllocator(AsyncStreamCompletionHandler::IHandler* owner) noexcept
        : handler(owner) {}
    template <class U>
    HandlerSlotAllocator(const HandlerSlotAllocator<U>& other) noexcept  // NOLINT: rebinding
        : handler(other.handler) {}

    T* allocate(std::size_t n) { return static_cast<T*>(handler->Allocate(sizeof(T) * n)); }
    void deallocate(T* memory, std::size_t) noexcept { handler->Deallocate(memory); }

    template <class U>
    bool operator==(const HandlerSlotAllocator<U>& other) const noexcept {
        return handler == other.handler;
    }

    AsyncStreamCompletionHandler::IHandler* handler;
};

}  // namespace vyr
