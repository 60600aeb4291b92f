#pragma once
// Which ring packets a next node's confirmations cover, when the messages sent on have a numbering
// of their own and one ring packet may become several of them (a traffic marker and its write, a
// long zero write in several records).
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace vyr::win_guest {

class RingConfirmations {
public:
    // Message `message` went out for ring packet `ring`; both only grow from call to call.
    void Sent(std::uint64_t message, std::uint64_t ring) { mPending.emplace_back(message, ring); }

    // The next node holds every message up to `message`: the newest ring packet none of whose
    // messages is still waiting, when that is newer than the one an earlier call gave. A ring
    // packet with a message after `message` is not delivered yet, even if its first one is.
    // Call it only once every message of the ring packets sent so far has been recorded.
    std::optional<std::uint64_t> Confirmed(std::uint64_t message) {
        std::optional<std::uint64_t> ring;
        while (!mPending.empty() && mPending.front().first <= message) {
            const std::uint64_t taken = mPending.front().second;
            mPending.pop_front();
            if (mPending.empty() || mPending.front().second != taken) {
                ring = taken;
            }
        }
        return ring;
    }

private:
    std::deque<std::pair<std::uint64_t, std::uint64_t>> mPending;  // message, ring packet
};

}  // namespace vyr::win_guest
