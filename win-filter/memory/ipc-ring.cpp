#include "win-filter/memory/ipc-ring.h"

#include <emmintrin.h>

#include <atomic>
#include <cstring>

#include "filter-api/ring-layout.h"

namespace vyr::win_filter {

// Copies into the ring. The ring's bytes ahead of the write cursor were last touched a whole lap
// ago, so ordinary stores would first read every destination line from memory only to overwrite it;
// long pieces are written with streaming stores instead, which skip that read and leave the caches
// to the write's own data. The fence orders them before the commit that publishes them.
void CopyIntoRing(uint8_t* to, const uint8_t* from, uint64_t count) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not see streaming stores; a plain copy keeps the ring's bytes in its view.
    std::memcpy(to, from, count);
    return;
#endif
    if (count < kRingStreamingCopyBytes) {
        std::memcpy(to, from, count);
        return;
    }
    const uint64_t head = (16 - (reinterpret_cast<uintptr_t>(to) & 15)) & 15;
    std::memcpy(to, from, head);
    to += head;
    from += head;
    count -= head;
    for (; count >= 64; count -= 64, to += 64, from += 64) {
        const auto* in = reinterpret_cast<const __m128i*>(from);
        auto* out = reinterpret_cast<__m128i*>(to);
        const __m128i a = _mm_loadu_si128(in);
        const __m128i b = _mm_loadu_si128(in + 1);
        const __m128i c = _mm_loadu_si128(in + 2);
        const __m128i d = _mm_loadu_si128(in + 3);
        _mm_stream_si128(out, a);
        _mm_stream_si128(out + 1, b);
        _mm_stream_si128(out + 2, c);
        _mm_stream_si128(out + 3, d);
    }
    std::memcpy(to, from, count);
    _mm_sfence();
}

using filter_api::kRingBrokenCount;
using filter_api::kRingDataOffset;

NTSTATUS IpcRing::Init(uint64_t id, void* mapping, uint64_t mappingSize, uint64_t ringCapacity,
                       RingSignalFn signalFn, void* context) {
    if (!filter_api::IsValidRingCapacity(ringCapacity) || mapping == nullptr ||
        mappingSize < filter_api::RingMappingSize(ringCapacity)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    lock.held = 0;
    deviceId = id;
    unreadCount = static_cast<uint32_t*>(mapping);
    data = static_cast<uint8_t*>(mapping) + kRingDataOffset;
    capacity = ringCapacity;
    writeCursor = 0;
    reservedBytes = 0;
    oldest = nullptr;
    newest = nullptr;
    signal = signalFn;
    signalContext = context;
    // The count is zero before the ring can be used: both stores are sequentially consistent.
    std::atomic_ref<uint32_t>(*unreadCount).store(0, std::memory_order_seq_cst);
    std::atomic_ref<uint8_t>(connected).store(1, std::memory_order_seq_cst);
    return STATUS_SUCCESS;
}

void IpcRing::Unlink(IpcReservation* r) {
    if (r->previous != nullptr) {
        r->previous->next = r->next;
    } else {
        oldest = r->next;
    }
    if (r->next != nullptr) {
        r->next->previous = r->previous;
    } else {
        newest = r->previous;
    }
    r->previous = nullptr;
    r->next = nullptr;
}

void IpcRing::BreakLocked() {
    std::atomic_ref<uint8_t>(connected).store(0, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(*unreadCount).exchange(kRingBrokenCount, std::memory_order_seq_cst);
}

NTSTATUS IpcRing::Reserve(IpcReservation* r, uint64_t size) {
    if (size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    bool wake = false;
    NTSTATUS status = STATUS_SUCCESS;
    lock.Acquire();
    if (connected == 0) {
        status = STATUS_CONNECTION_DISCONNECTED;
    } else if (size > UINT64_MAX - reservedBytes) {
        status = STATUS_BUFFER_OVERFLOW;
    } else {
        const uint64_t needed = reservedBytes + size;
        const uint32_t count =
            std::atomic_ref<uint32_t>(*unreadCount).load(std::memory_order_seq_cst);
        if (count > capacity) {
            BreakLocked();
            wake = true;
            status = STATUS_CONNECTION_ABORTED;
        } else if (needed > capacity) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else if (capacity - count < needed) {
            status = STATUS_RETRY;
        } else {
            r->cursor = writeCursor;
            r->size = size;
            r->copyLeft = size;
            reservedBytes = needed;
            writeCursor += size;
            if (writeCursor >= capacity) {
                writeCursor -= capacity;
            }
            r->previous = newest;
            r->next = nullptr;
            if (newest != nullptr) {
                newest->next = r;
            } else {
                oldest = r;
            }
            newest = r;
        }
    }
    lock.Release();
    if (wake && signal != nullptr) {
        signal(signalContext);
    }
    return status;
}

NTSTATUS IpcRing::CopyIn(IpcReservation* r, const void* bytes, uint64_t count) {
    if (count > r->copyLeft) {
        return STATUS_BUFFER_OVERFLOW;
    }
    const auto* src = static_cast<const uint8_t*>(bytes);
    const uint64_t room = capacity - r->cursor;
    if (room < count) {
        if (room > 0) {
            CopyIntoRing(data + r->cursor, src, room);
        }
        CopyIntoRing(data, src + room, count - room);
        r->cursor = count - room;
    } else {
        CopyIntoRing(data + r->cursor, src, count);
        r->cursor += count;
    }
    r->copyLeft -= count;
    return STATUS_SUCCESS;
}

NTSTATUS IpcRing::Commit(IpcReservation* r) {
    bool wake = false;
    NTSTATUS status = STATUS_SUCCESS;
    lock.Acquire();
    if (connected == 0) {
        status = STATUS_CONNECTION_DISCONNECTED;
    } else if (r == oldest) {
        reservedBytes -= r->size;
        // The add is a full barrier: the packet's bytes are visible before the count says so.
        const uint32_t old = std::atomic_ref<uint32_t>(*unreadCount)
                                 .fetch_add(static_cast<uint32_t>(r->size), std::memory_order_seq_cst);
        if (old > capacity) {
            BreakLocked();
            status = STATUS_CONNECTION_ABORTED;
            wake = true;
        } else {
            wake = old == 0;
        }
    } else {
        // An older packet is still being copied: it publishes this one with its own.
        r->previous->size += r->size;
    }
    Unlink(r);
    lock.Release();
    if (wake && signal != nullptr) {
        signal(signalContext);
    }
    return status;
}

void IpcRing::MarkBroken() {
    lock.Acquire();
    BreakLocked();
    lock.Release();
    if (signal != nullptr) {
        signal(signalContext);
    }
}

bool IpcRing::IsConnected() {
    SpinLockGuard guard(lock);
    return connected != 0;
}

uint32_t IpcRing::UnreadCount() const {
    return std::atomic_ref<uint32_t>(*unreadCount).load(std::memory_order_seq_cst);
}

}  // namespace vyr::win_filter
