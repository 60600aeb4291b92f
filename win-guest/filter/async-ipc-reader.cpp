/*
 * Checks where a shared ring's 4-byte count and data area lie, then drains that ring as a byte
 * stream for coroutines. ReadExactly alternates between Read, which copies what is there without
 * waiting, and WaitForData, which suspends until the event signals. The reader's raw pointers
 * refer into the mapping it owns, so teardown must finish with them before unmapping.
 */
#include "win-guest/filter/async-ipc-reader.h"

#include <sys/mman.h>

#include <atomic>
#include <system_error>

#include "common/exception.h"
#include "filter-api/ring-layout.h"

namespace vyr::win_guest {

RingMapping::~RingMapping() {
    if (mBase != nullptr) {
        ::munmap(mBase, mSize);
    }
}

std::uint64_t FilterIpcBuffer::ValidateLayout(std::uint64_t base, std::uint64_t header,
                                              std::uint64_t data, std::uint64_t capacity,
                                              std::uint64_t totalSize) {
    const auto fits = [&]() {
        // The upper limit keeps 0xFFFFFFFF out of the range of valid counts, so the broken mark
        // always exceeds the capacity.
        if (capacity < 1 || capacity > 0xFFFFFFFEull) {
            return false;
        }
        // Must precede the sums below, which could otherwise wrap and make a bad range look small.
        if (data > UINT64_MAX - capacity || header >= 0xFFFFFFFFFFFFFFFCull) {
            return false;
        }
        const std::uint64_t headerLast = header + 3;
        const std::uint64_t dataLast = data + capacity - 1;
        // The count and the data may touch but not overlap: header 0 with data 4 and capacity 4096
        // gives last bytes 3 and 4099, so totalSize must be at least 4100; data 3 is refused.
        if (!(headerLast < data || dataLast < header)) {
            return false;
        }
        const std::uint64_t high = headerLast > dataLast ? headerLast : dataLast;
        const std::uint64_t low = header < data ? header : data;
        if (high - low >= totalSize) {
            return false;
        }
        // The mapping itself must hold everything: [0, total) is what was mapped.
        if (high >= totalSize) {
            return false;
        }
        // The count is accessed through a 32-bit atomic_ref, which needs an aligned address.
        if (base > UINT64_MAX - header || base + header > UINT64_MAX - 4 ||
            (base + header) % 4 != 0) {
            return false;
        }
        return base <= UINT64_MAX - data && base + data <= UINT64_MAX - capacity;
    };
    if (!fits()) {
        VYR_THROW("Invalid IPC buffer layout. Base: " + std::to_string(base) +
                  ". Header: " + std::to_string(header) + ". Data: " + std::to_string(data) +
                  ". Capacity: " + std::to_string(capacity) +
                  ". Total size: " + std::to_string(totalSize));
    }
    return base + data + capacity;
}

AsyncIpcReader::AsyncIpcReader(std::unique_ptr<RingMapping> mapping, std::uint32_t* counter,
                               const std::uint8_t* data, std::uint64_t capacity,
                               std::unique_ptr<AsyncObjectEvent> event)
    : mMapping(std::move(mapping)),
      mCounter(counter),
      mCapacity(capacity),
      mRing(counter, data, capacity),
      mEvent(std::move(event)) {
}

AsyncIpcReader::~AsyncIpcReader() {
    if (mCounter != nullptr) {
        std::atomic_ref<std::uint32_t>(*mCounter).store(filter_api::kRingBrokenCount,
                                                        std::memory_order_release);
    }
    // A pending wait has to end while the ring is still mapped.
    mEvent.reset();
    mMapping.reset();
}

void AsyncIpcReader::ThrowConnectionAborted() {
    VYR_THROW_SYSTEM(std::make_error_code(std::errc::connection_aborted),
                     "Failed to read data from IPC buffer.");
}

std::uint64_t AsyncIpcReader::Read(void* dst, std::uint64_t wanted) {
    std::uint64_t copied = 0;
    if (!mRing.ReadBytes(dst, wanted, &copied)) {
        ThrowConnectionAborted();
    }
    return copied;
}

AsyncTask<Unit> AsyncIpcReader::WaitForData() {
    const platform::Event& event = mEvent->Event();
    // A zero timeout only polls, so the coroutine suspends just when no signal is pending.
    if (event.Wait(0) != platform::Event::WaitResult::Signalled) {
        co_await mEvent->WaitSignalled();
    }
    // Reset only now, with the ring found empty before: a commit that signals after this reset is
    // seen by the next read, one that signalled before it left bytes that the next read finds.
    event.Reset();
}

// The destination must outlive every suspension, and an abort midway leaves the bytes already
// copied in it. A size of 0 completes without touching the ring.
AsyncTask<Unit> AsyncIpcReader::ReadExactly(void* dst, std::uint64_t size) {
    auto* out = static_cast<std::uint8_t*>(dst);
    std::uint64_t done = 0;
    while (done < size) {
        const std::uint64_t got = Read(out + done, size - done);
        done += got;
        // A short read tries again before waiting: for 10 bytes with 6 present, the first pass
        // takes 6, the second gets 0 and waits for the other 4. A wake without new data just
        // loops.
        if (got == 0) {
            co_await WaitForData();
        }
    }
}

}  // namespace vyr::win_guest
