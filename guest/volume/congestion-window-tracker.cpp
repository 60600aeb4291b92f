/*
 * Keeps byte counts per packet number in a fixed ring, adding at the newest end and releasing from
 * either end. Add makes room first, by merging neighbours, then checks the packet order and
 * appends. Confirm and Rollback stop at the first entry that does not qualify, which is correct
 * only because Add keeps packet numbers strictly rising.
 */
#include "guest/volume/congestion-window-tracker.h"

#include <algorithm>

#include "common/logging/log-singleton.h"

namespace vyr::guest {
namespace {

constexpr std::uint64_t kMinCapacity = 64;
constexpr std::uint64_t kMaxCapacity = 8192;
constexpr std::uint64_t kMiB = 1048576;

}  // namespace

// The minimum of 1 keeps the modulo in At and Slot from dividing by zero. mCapacity is declared
// before mRing, so it is already set when the ring is allocated.
CongestionWindowTracker::CongestionWindowTracker(std::uint64_t capacity)
    : mCapacity(std::max<std::uint64_t>(capacity, 1)),
      mRing(std::make_unique<Entry[]>(mCapacity)) {
}

std::uint64_t CongestionWindowTracker::CapacityFor(std::uint64_t windowBytes) noexcept {
    // Dividing first keeps the doubling far from overflow.
    return std::clamp(2 * (windowBytes / kMiB), kMinCapacity, kMaxCapacity);
}

void CongestionWindowTracker::Halve() noexcept {
    const std::uint64_t pairs = mCount / 2;
    for (std::uint64_t j = 0; j < pairs; ++j) {
        // Slot j is never ahead of the slots 2j and 2j + 1 being read, so no unread entry is
        // overwritten. The later packet number is kept, so the merged bytes are not confirmed
        // before both packets are.
        const Entry earlier = Slot(2 * j);
        const Entry later = Slot(2 * j + 1);
        Slot(j) = Entry{later.packetNumber, earlier.bytes + later.bytes};
    }
    // An odd last entry moves down unmerged: with 3 entries, slot 2 goes to slot 1 and the count
    // becomes 2.
    if (mCount % 2 != 0) {
        Slot(pairs) = Slot(mCount - 1);
    }
    mCount = (mCount + 1) / 2;
}

void CongestionWindowTracker::Add(std::uint64_t packetNumber, std::uint64_t bytes) {
    if (mCount == mCapacity && mCapacity > 1) {
        Halve();
    }
    if (mCount != 0) {
        const std::uint64_t last = At(mCount - 1).packetNumber;
        if (last >= packetNumber) {
            GetLoggerFrontend().LogFormat(
                kLogWarning,
                "[CongestionWindowTracker] Packet number monotonicity violated; resetting state. "
                "Previous: %1%, next: %2%",
                last, packetNumber);
            // Must come before the count is cleared, or the bytes still held would be lost.
            bytes += Outstanding();
            mFirst = 0;
            mCount = 0;
        }
    }
    if (mCount == mCapacity) {
        // A ring of one entry cannot be halved: its entry joins the new one.
        bytes += mRing[mFirst].bytes;
        mCount = 0;
    }
    Slot(mCount) = Entry{packetNumber, bytes};
    ++mCount;
}

std::uint64_t CongestionWindowTracker::Confirm(std::uint64_t packetNumber) noexcept {
    std::uint64_t released = 0;
    while (mCount != 0 && mRing[mFirst].packetNumber <= packetNumber) {
        released += mRing[mFirst].bytes;
        mFirst = (mFirst + 1) % mCapacity;
        --mCount;
    }
    return released;
}

std::uint64_t CongestionWindowTracker::Rollback(std::uint64_t packetNumber) noexcept {
    std::uint64_t released = 0;
    // Removing from the newest end only lowers the count; the first index stays where it is.
    while (mCount != 0 && At(mCount - 1).packetNumber >= packetNumber) {
        released += At(mCount - 1).bytes;
        --mCount;
    }
    return released;
}

std::uint64_t CongestionWindowTracker::Outstanding() const noexcept {
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < mCount; ++i) {
        total += At(i).bytes;
    }
    return total;
}

}  // namespace vyr::guest
