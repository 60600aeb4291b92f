#pragma once
// The synchronisation quota held by data handed to the target and not yet confirmed or rolled back,
// recorded per disk packet number so that a confirmation or a restart returns exactly the bytes of
// the packets it covers. The entries live in a ring allocated once: when it is full, neighbouring
// entries are merged in place, which keeps the byte total exact and only coarsens the packet
// granularity at which bytes come back. Not synchronised: used by the disk's action processor only.
#include <cstdint>
#include <memory>

namespace vyr::guest {

class CongestionWindowTracker {
public:
    // A ring of `capacity` entries (at least 1).
    explicit CongestionWindowTracker(std::uint64_t capacity);

    // The ring size a disk replicator uses for a congestion window of `windowBytes`: two entries
    // per whole MiB, clamped to 64..8192.
    static std::uint64_t CapacityFor(std::uint64_t windowBytes) noexcept;

    // Records `bytes` held by the data of disk packet `packetNumber`. A packet number at or below the
    // newest one breaks the order: it is logged and every outstanding byte moves into the new entry.
    void Add(std::uint64_t packetNumber, std::uint64_t bytes);
    // Removes every entry up to and including `packetNumber`; returns their bytes.
    std::uint64_t Confirm(std::uint64_t packetNumber) noexcept;
    // Removes every entry from `packetNumber` on; returns their bytes.
    std::uint64_t Rollback(std::uint64_t packetNumber) noexcept;

    std::uint64_t Capacity() const noexcept { return mCapacity; }
    std::uint64_t Count() const noexcept { return mCount; }
    // The bytes of all entries.
    std::uint64_t Outstanding() const noexcept;

    struct Entry {
        std::uint64_t packetNumber = 0;
        std::uint64_t bytes = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    // Entry i, 0 the oldest; requires i < Count().
    const Entry& At(std::uint64_t i) const noexcept { return mRing[(mFirst + i) % mCapacity]; }

private:
    Entry& Slot(std::uint64_t i) noexcept { return mRing[(mFirst + i) % mCapacity]; }
    void Halve() noexcept;

    std::uint64_t mCapacity;
    std::unique_ptr<Entry[]> mRing;
    std::uint64_t mFirst = 0;
    std::uint64_t mCount = 0;
};

}  // namespace vyr::guest
