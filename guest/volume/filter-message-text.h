#pragma once
// The text forms of ring packets in the volume replicator's log lines.
#include <cstdint>
#include <string>

#include "filter-api/packet.h"

namespace vyr::guest {

// "DIRTY", "CLEAN", or "UNKNOWN(<byte>)".
std::string TrafficText(std::uint8_t traffic);

// "packet: <n>, traffic: <traffic>".
std::string TrafficMarkerText(const filter_api::FilterMessageTrafficMarker& marker);
// "packet: <n>, traffic: <traffic>, interval id: <id>".
std::string IntervalMarkerText(const filter_api::FilterMessageTagged& marker);
// Sync tags and sync item tags: "packet: <n>, traffic: <traffic>, id: <id>".
std::string TagText(const filter_api::FilterMessageTagged& tag);
// Transactions and zero transactions: "packet: <n>, traffic: <traffic>, offset: 0x<offset>
// <0x<offset rounded down to 1 MiB>>, size: <length>".
std::string TransactionText(const filter_api::FilterMessageTransaction& transaction);

// The text of a packet by its type, from a head that holds at least the type's minimum size;
// an unknown type gives its type text alone.
std::string PacketText(const std::uint8_t* head);

}  // namespace vyr::guest
