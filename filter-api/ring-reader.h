#pragma once
// The reading side of the shared ring, as the agent uses it.
//
// Protocol: the unread count at the head of the mapping is read atomically and treated as
// untrusted; a count above the capacity ends the ring's use; the reader copies at most that many
// bytes from its own read position (wrapping at the capacity), and after consuming n bytes
// subtracts n from the count with one atomic operation, never writing it otherwise. The driver sets
// the reader's event only when the count goes from 0 to non-zero (or when it breaks the ring), so a
// reader waits on the event only after Read() reported Empty, and drains the ring until then.
//
// One thread reads; the class holds no lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter-api/packet.h"
#include "filter-api/ring-layout.h"

namespace vyr::filter_api {

enum class RingReadStatus {
    Packet,          // one whole packet was copied out and released
    Empty,           // nothing unread: wait for the event, then read again
    Broken,          // the driver broke the ring (or the count is corrupt): stop using it
    Invalid,         // the unread bytes do not hold a valid packet: stop using the ring
    BufferTooSmall,  // the next packet needs `size` bytes; nothing was consumed
};

struct RingReadResult {
    RingReadStatus status;
    uint32_t size;               // the packet's size (Packet, BufferTooSmall)
    FilterMessageStatus reason;  // why the bytes were refused (Invalid)
};

class RingReader {
public:
    // `mapping` is the start of the shared mapping (4-byte aligned); `capacity` comes from a
    // connect reply that CheckConnectResponse accepted.
    RingReader(void* mapping, uint64_t capacity)
        : count_(static_cast<uint32_t*>(mapping)),
          data_(static_cast<uint8_t*>(mapping) + kRingDataOffset),
          capacity_(capacity) {}

    // A ring whose count and data area lie where a checked layout put them.
    RingReader(uint32_t* count, const uint8_t* data, uint64_t capacity)
        : count_(count), data_(data), capacity_(capacity) {}

    RingReader(const RingReader&) = delete;
    RingReader& operator=(const RingReader&) = delete;

    // Copies the next packet into `out` and releases its bytes in the ring.
    RingReadResult Read(void* out, size_t outCapacity) {
        const uint32_t count = std::atomic_ref<uint32_t>(*count_).load(std::memory_order_acquire);
        if (count > capacity_) {
            return {RingReadStatus::Broken, 0, FilterMessageStatus::Success};
        }
        if (count == 0) {
            return {RingReadStatus::Empty, 0, FilterMessageStatus::Success};
        }
        // The driver publishes whole packets only, so the unread bytes start with a whole header.
        uint8_t header[sizeof(FilterMessageHeader)];
        if (count < sizeof header) {
            return {RingReadStatus::Invalid, 0, FilterMessageStatus::BufferTooSmall};
        }
        CopyOut(header, sizeof header);
        uint32_t size = 0;
        const FilterMessageStatus status = CheckPacketHeader(header, sizeof header, &size);
        if (status != FilterMessageStatus::Success) {
            return {RingReadStatus::Invalid, 0, status};
        }
        if (size > count) {
            return {RingReadStatus::Invalid, size, FilterMessageStatus::BufferTooSmall};
        }
        if (out == nullptr || size > outCapacity) {
            return {RingReadStatus::BufferTooSmall, size, FilterMessageStatus::Success};
        }
        CopyOut(out, size);
        PacketView view;
        const FilterMessageStatus packetStatus = CheckPacket(out, size, &view);
        if (packetStatus != FilterMessageStatus::Success) {
            return {RingReadStatus::Invalid, size, packetStatus};
        }
        position_ += size;
        if (position_ >= capacity_) {
            position_ -= capacity_;
        }
        std::atomic_ref<uint32_t>(*count_).fetch_sub(size, std::memory_order_acq_rel);
        return {RingReadStatus::Packet, size, FilterMessageStatus::Success};
    }

    // The byte-stream form of the same protocol, for a reader that takes packets apart itself:
    // copies up to `wanted` unread bytes (fewer when fewer are unread, 0 when none) to `out`,
    // releasing each run with one atomic subtraction. Returns false, with *copied holding what was
    // taken before, when the count is above the capacity before or during the copy: the ring is
    // broken and must not be read on.
    bool ReadBytes(void* out, uint64_t wanted, uint64_t* copied) {
        auto* dst = static_cast<uint8_t*>(out);
        const uint64_t want = wanted < kRingCapacityLimit ? wanted : kRingCapacityLimit - 1;
        std::atomic_ref<uint32_t> count(*count_);
        uint64_t available = count.load(std::memory_order_acquire);
        uint64_t done = 0;
        *copied = 0;
        if (available > capacity_) {
            return false;
        }
        while (done < want && available != 0) {
            const uint64_t n = want - done < available ? want - done : available;
            CopyOut(dst + done, n);
            position_ += n;
            if (position_ >= capacity_) {
                position_ -= capacity_;
            }
            const uint64_t before =
                count.fetch_sub(static_cast<uint32_t>(n), std::memory_order_acq_rel);
            done += n;
            *copied = done;
            if (before > capacity_ || before < n) {
                return false;
            }
            available = before - n;
        }
        return true;
    }

    // Data offset of the next unread byte.
    uint64_t position() const { return position_; }

private:
    // Copies n bytes (n <= the unread count <= capacity) from the read position, wrapping once.
    void CopyOut(void* out, size_t n) const {
        const uint64_t room = capacity_ - position_;
        auto* dst = static_cast<uint8_t*>(out);
        if (room < n) {
            std::memcpy(dst, data_ + position_, room);
            std::memcpy(dst + room, data_, n - room);
        } else {
            std::memcpy(dst, data_ + position_, n);
        }
    }

    uint32_t* count_;
    const uint8_t* data_;
    uint64_t capacity_;
    uint64_t position_ = 0;
};

}  // namespace vyr::filter_api
