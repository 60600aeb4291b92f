#pragma once
// Translation between a volume's own packet numbers ("values") and the disk-level packet numbers
// ("packets") that the multiplexer gives everything it sends. Plain fixed-size values: no
// allocation, no locking (they live on one disk's event loop).
#include <array>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace vyr::guest {

struct PacketNumberPair {
    std::uint64_t packet = 0;  // disk-level packet number
    std::uint64_t value = 0;   // the volume's packet number
    friend bool operator==(const PacketNumberPair&, const PacketNumberPair&) = default;
};

// Up to kCapacity pairs, oldest first. Invariant: packets and values are both non-decreasing from
// the oldest entry to the newest.
class PacketNumberMap {
public:
    static constexpr std::size_t kCapacity = 5;

    // Appends a pair. The same pair as the newest is ignored; a pair below the newest (in packet or
    // value) logs a warning and first drops every entry from the first one with a packet above 0;
    // a full map drops its oldest entry.
    void Add(std::uint64_t packet, std::uint64_t value);

    // Drops the first entry whose packet is above `packet` and every entry after it.
    void TruncateAbove(std::uint64_t packet) noexcept;
    // Drops leading entries whose packet is below `packet`.
    void DropBelow(std::uint64_t packet) noexcept;

    std::size_t Count() const noexcept { return mCount; }
    bool Empty() const noexcept { return mCount == 0; }
    const PacketNumberPair& Newest() const noexcept { return mEntries[mCount - 1]; }
    const PacketNumberPair* begin() const noexcept { return mEntries.data(); }
    const PacketNumberPair* end() const noexcept { return mEntries.data() + mCount; }

    // From a JSON array of at most kCapacity [packet, value] arrays, oldest first, in
    // non-decreasing order. Throws RuntimeException otherwise.
    static PacketNumberMap Deserialize(const nlohmann::json& json);
    // Writes the JSON array (empty when the map is).
    void Serialize(nlohmann::json& json) const;

    friend bool operator==(const PacketNumberMap& a, const PacketNumberMap& b) noexcept;

private:
    std::array<PacketNumberPair, kCapacity> mEntries{};
    std::size_t mCount = 0;
};

// The newest pair recorded, with the history of pairs taken at interval and sync-tag markers.
class TrackingPacketNumberMap {
public:
    // Records {packet, value} as the newest pair. Returns false when it is below the previous newest
    // pair in packet or value: then a warning is logged and the history is reset as in
    // PacketNumberMap::Add (the new pair is recorded all the same).
    bool Update(std::uint64_t packet, std::uint64_t value);

    PacketNumberPair last;
    PacketNumberMap history;

    // From {"history": [...], "last": [packet, value]}; the history's newest pair may not lie above
    // last. Throws RuntimeException otherwise.
    static TrackingPacketNumberMap Deserialize(const nlohmann::json& json);
    void Serialize(nlohmann::json& json) const;

    friend bool operator==(const TrackingPacketNumberMap&,
                           const TrackingPacketNumberMap&) = default;
};

}  // namespace vyr::guest
