#pragma once
// What a volume's confirmations may release: the tracking map of disk-level to volume packet
// numbers and the highest volume packet number already confirmed to the driver.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "guest/volume/packet-number-map.h"

namespace vyr::guest {

class PacketNumberState {
public:
    // Applies the target's confirmation of disk packet `packet`. A confirmation releases volume
    // packets only at a recorded pair: exactly at a history entry's packet, or at or beyond the
    // newest pair; in between it releases nothing and drops the entries below it. Returns true
    // when lastConfirmed advanced. Never releases a volume packet recorded after `packet`.
    bool Confirm(std::uint64_t packet);

    // Moves the state to disk packet `packet` (back, or forward) and sets lastConfirmed to what a
    // confirmation of `packet` releases from there.
    void Rewind(std::uint64_t packet);

    TrackingPacketNumberMap map;
    std::uint64_t lastConfirmed = 0;

    // From {"map": ..., "lastConfirmed": n}. Throws RuntimeException "Failed to deserialize packet
    // number mapping." or "Failed to deserialize last confirmed packet number." with the cause
    // nested.
    static PacketNumberState Deserialize(const nlohmann::json& json);
    void Serialize(nlohmann::json& json) const;

    friend bool operator==(const PacketNumberState&, const PacketNumberState&) = default;
};

}  // namespace vyr::guest
