#pragma once
// The route a FILTER_START_SENDING message carries: the chain of nodes a stream passes through,
// each with the protocol version it speaks. Read from messages, extended by the local node, rebuilt
// into new messages and compared.
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "transport/message-bodies.h"
#include "transport/message.h"
#include "transport/protocol-version.h"

namespace vyr {

struct RouteInfo {
    using Route = std::vector<RouteEntry>;

    // The version of the route's second entry, or none for an absent route or one of fewer than two
    // entries.
    static std::shared_ptr<protocol::IVersion> NextHopVersion(const std::shared_ptr<Route>& route);
    // False when either route is absent or empty, or when every entry of both speaks the current
    // version; otherwise whether they differ in length or in any entry.
    static bool RouteChanged(const std::shared_ptr<Route>& a, const std::shared_ptr<Route>& b);
};

// Appends the route of a FILTER_START_SENDING message (current layout) to `route`; BufferOverrun
// for a short body.
void ParseRouteEntries(const Message& message, RouteInfo::Route& route);
// A current FILTER_START_SENDING with the received message's packet number and count (read in the
// received version's layout) and `route`.
Message RebuildFilterStartSending(const Message& received, const RouteInfo::Route& route);
// The received FILTER_START_SENDING rebuilt with this node in front of the route, by the
// replicator's working mode (bit 2 source daemon, bit 0 source proxy, bit 1 target proxy) and node
// value.
Message AddLocalNodeToRoute(const Message& received, std::uint8_t workingMode,
                            std::uint32_t nodeValue);

// "<kind> (protocol version: <v> (0x<value>))" per entry, separated by ", "; nothing for an empty
// pointer.
std::ostream& operator<<(std::ostream& stream, const std::shared_ptr<RouteInfo::Route>& route);
std::string RouteText(const RouteInfo::Route& route);

// Each entry's host, cut before its last ":" and without the brackets of an IPv6 host;
// std::out_of_range for an entry without a port.
std::vector<std::string> StripPorts(const std::vector<std::string>& addresses);
// Each entry followed by ":" and the port; an IPv6 literal is put in brackets first.
std::vector<std::string> AppendPortToAll(const std::vector<std::string>& addresses,
                                         const std::string& port);

}  // namespace vyr
