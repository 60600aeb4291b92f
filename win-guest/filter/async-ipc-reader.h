#pragma once
// The agent's reader of one volume's shared ring. It owns the ring's mapping and the ring's event:
// the mapping stays in place until the reader is destroyed, whatever the driver does with its own,
// so a read never touches memory that went away under it. Destruction first marks the ring broken
// for the driver (0xFFFFFFFF into the shared count), then cancels a pending wait, closes the event
// and unmaps the ring.
//
// One task reads at a time; the read position is the reader's alone.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "async/async-task.h"
#include "async/unit.h"
#include "filter-api/ring-reader.h"
#include "win-guest/filter/async-object-event.h"

namespace vyr::win_guest {

// A shared mapping, unmapped with its owner.
class RingMapping {
public:
    RingMapping(void* base, std::size_t size) noexcept : mBase(base), mSize(size) {}
    ~RingMapping();
    RingMapping(const RingMapping&) = delete;
    RingMapping& operator=(const RingMapping&) = delete;

    std::uint8_t* Base() const noexcept { return static_cast<std::uint8_t*>(mBase); }
    std::size_t Size() const noexcept { return mSize; }

private:
    void* mBase;
    std::size_t mSize;
};

class FilterIpcBuffer {
public:
    // Accepts the layout of a connect reply and returns the address one past the data area; throws
    // RuntimeException "Invalid IPC buffer layout. Base: ... Total size: ..." otherwise.
    static std::uint64_t ValidateLayout(std::uint64_t base, std::uint64_t header,
                                        std::uint64_t data, std::uint64_t capacity,
                                        std::uint64_t totalSize);
};

class AsyncIpcReader {
public:
    // `counter` and `data` lie inside `mapping` where a validated layout put them.
    AsyncIpcReader(std::unique_ptr<RingMapping> mapping, std::uint32_t* counter,
                   const std::uint8_t* data, std::uint64_t capacity,
                   std::unique_ptr<AsyncObjectEvent> event);
    ~AsyncIpcReader();
    AsyncIpcReader(const AsyncIpcReader&) = delete;
    AsyncIpcReader& operator=(const AsyncIpcReader&) = delete;

    // Copies up to `wanted` unread bytes to `dst` and releases them; 0 when the ring is empty. A
    // count above the capacity (the ring broken by the driver, or corrupt) throws the
    // aborted-connection error.
    std::uint64_t Read(void* dst, std::uint64_t wanted);
    // Waits until the driver may have added bytes: returns at once when the event is signalled,
    // after resetting it. Call only after Read returned 0.
    AsyncTask<Unit> WaitForData();
    // Reads exactly `size` bytes, waiting whenever the ring is empty.
    AsyncTask<Unit> ReadExactly(void* dst, std::uint64_t size);

    [[noreturn]] static void ThrowConnectionAborted();

    std::uint64_t Capacity() const noexcept { return mCapacity; }

private:
    std::unique_ptr<RingMapping> mMapping;
    std::uint32_t* mCounter;
    std::uint64_t mCapacity;
    filter_api::RingReader mRing;
    std::unique_ptr<AsyncObjectEvent> mEvent;
};

}  // namespace vyr::win_guest
