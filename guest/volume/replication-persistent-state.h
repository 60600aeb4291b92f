#pragma once
// The saved state of one replicated volume: the filter session it was numbered in, its packet
// number state and the multiplexer's mapping flag. Written to the replication state file so that
// numbering and confirmation continue across restarts of the agent.
#include <iosfwd>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "guest/volume/packet-number-state.h"

namespace vyr::guest {

struct ReplicationPersistentState {
    std::string session;  // text form of the driver's tracking session id
    PacketNumberState packetNumbers;
    bool mappingActive = false;

    // From {"session": text, "packetNumbers": {...}, "mappingActive": bool}. Throws
    // RuntimeException "Failed to deserialize session ID.", "... packet number state." or
    // "... packet mapping state." with the cause nested.
    static ReplicationPersistentState Deserialize(const nlohmann::json& json);
    void Serialize(nlohmann::json& json) const;

    friend bool operator==(const ReplicationPersistentState&,
                           const ReplicationPersistentState&) = default;
};

// "session: S, packets: confirmed: C, map: {p -> v, ...}, P -> V, mapping: 0|1".
std::ostream& operator<<(std::ostream& stream, const ReplicationPersistentState& state);

}  // namespace vyr::guest
