#include "guest/volume/packet-number-state.h"

#include <nlohmann/json.hpp>

#include "common/exception.h"

namespace vyr::guest {

bool PacketNumberState::Confirm(std::uint64_t packet) {
    PacketNumberMap& history = map.history;
    history.DropBelow(packet);
    // Only a confirmation at or beyond the newest pair may start the history anew: below it, the
    // newest pair's volume packet was sent after `packet` and is not confirmed yet.
    if (history.Empty() && packet >= map.last.packet) {
        map.last.packet = packet;
        history.Add(packet, map.last.value);
    }
    std::uint64_t released = map.last.value;
    if (packet < map.last.packet) {
        // After DropBelow only an entry at exactly `packet` can lie at or below it.
        released = 0;
        for (const PacketNumberPair& entry : history) {
            if (entry.packet > packet) {
                break;
            }
            released = entry.value;
        }
    }
    if (released > lastConfirmed) {
        lastConfirmed = released;
        return true;
    }
    return false;
}

void PacketNumberState::Rewind(std::uint64_t packet) {
    if (packet < map.last.packet) {
        map.history.TruncateAbove(packet);
        map.last = map.history.Empty() ? PacketNumberPair{} : map.history.Newest();
    }
    map.last.packet = packet;
    lastConfirmed = 0;
    (void)Confirm(packet);
}

PacketNumberState PacketNumberState::Deserialize(const nlohmann::json& json) {
    PacketNumberState state;
    try {
        state.map = TrackingPacketNumberMap::Deserialize(json.at("map"));
    } catch (...) {
        VYR_THROW_NESTED("Failed to deserialize packet number mapping.");
    }
    try {
        const nlohmann::json& confirmed = json.at("lastConfirmed");
        if (!confirmed.is_number_unsigned()) {
            VYR_THROW("Invalid packet number: expected an unsigned integer, found " +
                      std::string(confirmed.type_name()));
        }
        state.lastConfirmed = confirmed.get<std::uint64_t>();
    } catch (...) {
        VYR_THROW_NESTED("Failed to deserialize last confirmed packet number.");
    }
    return state;
}

void PacketNumberState::Serialize(nlohmann::json& json) const {
    json = nlohmann::json::object();
    map.Serialize(json["map"]);
    json["lastConfirmed"] = lastConfirmed;
}

}  // namespace vyr::guest
