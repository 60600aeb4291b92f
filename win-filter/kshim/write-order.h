#pragma once
// WriteOrder: the order in which a volume's own device carries out overlapping writes.
//
// A filter sees a write when it completes and records it in completion order. A device that ran
// two overlapping writes side by side could leave the later-completing one's bytes under the other's
// on the medium, and the filter's record would then no longer describe the volume. So the volumes of
// this machine start a write only once every earlier write it overlaps has gone down the stack and
// back up (its completion included); writes without a common byte still run side by side, and
// overlapping ones run in their order of arrival.
//
// Thread-safe.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace kshim {

class WriteOrder {
public:
    WriteOrder() = default;
    WriteOrder(const WriteOrder&) = delete;
    WriteOrder& operator=(const WriteOrder&) = delete;

    // Waits until no earlier write still in flight overlaps [offset, offset + length); returns the
    // write's ticket, to be handed to Leave once the write has completed. A write of 0 bytes overlaps
    // nothing.
    uint64_t Enter(uint64_t offset, uint64_t length);
    // Ends the write of `ticket`; the writes waiting for it go on.
    void Leave(uint64_t ticket);
    // The writes waiting in Enter now.
    size_t Waiting() const;

private:
    struct Write {
        uint64_t ticket;
        uint64_t first;
        uint64_t last;  // inclusive; saturated at the top of the address space
    };

    // Whether a write in flight that arrived before `ticket` has a byte in [first, last].
    // REQUIRES: lock_ held.
    bool OverlapsEarlier(uint64_t ticket, uint64_t first, uint64_t last) const;

    mutable std::mutex lock_;
    std::condition_variable left_;
    std::deque<Write> in_flight_;  // in order of arrival; empty writes are left out
    uint64_t next_ticket_ = 0;
    size_t waiting_ = 0;
};

// Enters on construction and leaves on destruction.
class WriteOrderScope {
public:
    WriteOrderScope(WriteOrder& order, uint64_t offset, uint64_t length)
        : order_(order), ticket_(order.Enter(offset, length)) {}
    ~WriteOrderScope() { order_.Leave(ticket_); }
    WriteOrderScope(const WriteOrderScope&) = delete;
    WriteOrderScope& operator=(const WriteOrderScope&) = delete;

private:
    WriteOrder& order_;
    uint64_t ticket_;
};

}  // namespace kshim
