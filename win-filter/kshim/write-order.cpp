#include "win-filter/kshim/write-order.h"

#include <algorithm>

namespace kshim {

bool WriteOrder::OverlapsEarlier(uint64_t ticket, uint64_t start, uint64_t end) const {
    for (const Write& write : in_flight_) {
        if (write.ticket == ticket) {
            return false;
        }
        // Empty ranges share no byte with anything.
        if (std::max(write.start, start) < std::min(write.end, end)) {
            return true;
        }
    }
    return false;
}

uint64_t WriteOrder::Enter(uint64_t offset, uint64_t length) {
    const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    std::unique_lock lock(lock_);
    const uint64_t ticket = next_ticket_++;
    in_flight_.push_back({ticket, offset, end});
    if (OverlapsEarlier(ticket, offset, end)) {
        ++waiting_;
        left_.wait(lock, [&] { return !OverlapsEarlier(ticket, offset, end); });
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
