#pragma once
// The fixed text forms in which log lines show messages, their bodies and the protocol's small
// enumerations. Printers of whole messages never throw: a failure becomes a "Failed to print
// message" text.
#include <cstdint>
#include <ostream>
#include <string>

#include "transport/message-bodies.h"
#include "transport/message.h"

namespace vyr {

// The type's name; "INVALID_MESSAGE_ID" for 0xFFFF and "UNKNOWN (<n>)" for a type without a name.
std::ostream& MessageTypeName(std::ostream& stream, std::uint16_t type);
std::string MessageTypeNameText(std::uint16_t type);

// "Message type: '<n>' ('<name>')", or "<null>" for a message without a header.
std::string MessageTypeToString(const Message& message);
// The per-type detail text: markers, short-term intervals, restore points, microsnapshots; empty
// for other types; "<null>" without a header.
std::string MessageDetailsToString(const Message& message);
// MessageTypeToString, ", protocol version: " and the version text.
std::string MessageTypeAndVersionToString(const Message& message);
// MessageTypeToString, ". ", MessageDetailsToString; nothing for a message without a first view
// with data.
std::ostream& WriteMessage(std::ostream& stream, const Message& message);

std::string TrafficTypeName(std::uint32_t traffic);
std::string ByeModeName(std::uint32_t mode);
std::string RouteNodeKindText(std::uint32_t kind);
// A stored time: milliseconds when above 100,000,000,000, else seconds; written as UTC time.
std::string MessageTimeText(std::uint64_t stored);

// Argument texts of log lines.
std::ostream& operator<<(std::ostream& stream, const ProtocolTargetSetMarker& body);
std::ostream& operator<<(std::ostream& stream, const ProtocolTargetEndShortTermInterval& body);
std::ostream& operator<<(std::ostream& stream, const ProtocolTargetCreateRestorePoint& body);
std::ostream& operator<<(std::ostream& stream, const ProtocolTargetTakeMicrosnapshot& body);
std::ostream& operator<<(std::ostream& stream, const ProtocolTargetTakeMicrosnapshotMeta& body);
std::ostream& operator<<(std::ostream& stream, const ProtocolFilterSetConfig& body);
std::ostream& operator<<(std::ostream& stream, const ProtocolFilterStartSending& body);
std::ostream& operator<<(std::ostream& stream, const ProtocolTargetBye& body);
std::ostream& operator<<(std::ostream& stream, const ProtocolTargetCalcHashes& body);
std::ostream& operator<<(std::ostream& stream, const ProtocolTargetFirstSyncProgress& body);
std::ostream& operator<<(std::ostream& stream, const TargetStartCalcHashesView& body);
std::ostream& operator<<(std::ostream& stream, const Transaction& record);

}  // namespace vyr
