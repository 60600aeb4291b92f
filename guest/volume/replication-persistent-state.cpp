/*
 * Turns the saved state into JSON and back, and into one line of text. Deserialize and Serialize
 * use the same three keys and leave the packet number part to PacketNumberState, so a change to a
 * key has to be made in both.
 */
#include "guest/volume/replication-persistent-state.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "common/exception.h"

namespace vyr::guest {

ReplicationPersistentState ReplicationPersistentState::Deserialize(const nlohmann::json& json) {
    ReplicationPersistentState state;
    // Each field has its own try block, so the outer message tells which one failed, whether its
    // key was missing or its value had the wrong type.
    try {
        state.session = json.at("session").get<std::string>();
    } catch (...) {
        VYR_THROW_NESTED("Failed to deserialize session ID.");
    }
    try {
        state.packetNumbers = PacketNumberState::Deserialize(json.at("packetNumbers"));
    } catch (...) {
        VYR_THROW_NESTED("Failed to deserialize packet number state.");
    }
    try {
        state.mappingActive = json.at("mappingActive").get<bool>();
    } catch (...) {
        VYR_THROW_NESTED("Failed to deserialize packet mapping state.");
    }
    return state;
}

void ReplicationPersistentState::Serialize(nlohmann::json& json) const {
    json = nlohmann::json::object();
    json["session"] = session;
    // Indexing creates the member as null; the nested Serialize then fills it in place.
    packetNumbers.Serialize(json["packetNumbers"]);
    json["mappingActive"] = mappingActive;
}

std::ostream& operator<<(std::ostream& stream, const ReplicationPersistentState& state) {
    const TrackingPacketNumberMap& map = state.packetNumbers.map;
    stream << "session: " << state.session
           << ", packets: confirmed: " << state.packetNumbers.lastConfirmed << ", map: {";
    const char* separator = "";
    for (const PacketNumberPair& entry : map.history) {
        stream << separator << entry.packet << " -> " << entry.value;
        separator = ", ";
    }
    // The newest pair is printed outside the braces even when the history is empty, as in "map:
    // {}, 0 -> 0".
    return stream << "}, " << map.last.packet << " -> " << map.last.value
                  << ", mapping: " << (state.mappingActive ? 1 : 0);
}

}  // namespace vyr::guest
