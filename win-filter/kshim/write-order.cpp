#include "win-filter/kshim/write-order.h"

#include <algorithm>

namespace kshim {

bool WriteOrder::OverlapsEarlier(uint64_t ticket, uint64_t first, uint64_t last) const {
    for (const Write& write : in_flight_) {
        if (write.ticket == ticket) {
            return false;
        }
        if (write.first <= last && first <= write.last) {
            return true;
        }
    }
    return false;
}

uint64_t WriteOrder::Enter(uint64_t offset, uint64_t length) {
    std::unique_lock lock(lock_);
    const uint64_t ticket = next_ticket_++;
    // An empty write shares no byte with anything: it neither waits nor holds others up.
    if (length == 0) {
        return ticket;
    }
    // The last byte is kept rather than the end past it, which the top of the address space leaves no room for.
    const uint64_t last = length - 1 > UINT64_MAX - offset ? UINT64_MAX : offset + (length - 1);
    in_flight_.push_back({ticket, offset, last});
    if (OverlapsEarlier(ticket, offset, last)) {
        ++waiting_;
        left_.wait(lock, [&] { return !OverlapsEarlier(ticket, offset, last); });
        --waiting_;
    }
    return ticket;
}

void WriteOrder::Leave(uint64_t ticket) {
    {
        std::lock_guard lock(lock_);
        const auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                                     [ticket](const Write& write) { return write.ticket == ticket; });
        if (it != in_flight_.end()) {
            in_flight_.erase(it);
        }
    }
    left_.notify_all();
}

size_t WriteOrder::Waiting() const {
    std::lock_guard lock(lock_);
    return waiting_;
}

}  // namespace kshim
