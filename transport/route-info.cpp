/*
 * Builds, compares and prints the list of nodes a stream passes through, and adds or strips ports
 * on address lists. AddLocalNodeToRoute puts this node in front of the received entries and hands
 * the list to RebuildFilterStartSending, which writes a new message around it. With the local node
 * first, entry 1 is the next hop that NextHopVersion reads.
 */
#include "transport/route-info.h"

#include <sstream>
#include <stdexcept>

#include "common/text.h"
#include "transport/message-builders.h"
#include "transport/message-text.h"
#include "transport/tcp-resolver.h"

namespace vyr {

std::shared_ptr<protocol::IVersion> RouteInfo::NextHopVersion(const std::shared_ptr<Route>& route) {
    if (!route || route->size() < 2) {
        return nullptr;
    }
    return std::make_shared<protocol::ExactVersion>((*route)[1].version);
}

bool RouteInfo::RouteChanged(const std::shared_ptr<Route>& a, const std::shared_ptr<Route>& b) {
    if (!a || !b || a->empty() || b->empty()) {
        return false;
    }
    auto allCurrent = [](const Route& route) {
        for (const RouteEntry& entry : route) {
            if (entry.version != PROTOCOL_VERSION_CURRENT) {
                return false;
            }
        }
        return true;
    };
    // Two routes made up wholly of current-version entries count as unchanged even if their nodes
    // or lengths differ; once an entry of another version appears in either, the full comparison
    // decides.
    if (allCurrent(*a) && allCurrent(*b)) {
        return false;
    }
    return *a != *b;
}

void ParseRouteEntries(const Message& message, RouteInfo::Route& route) {
    const ProtocolFilterStartSending body = ReadBody<ProtocolFilterStartSending>(message);
    // Appends without clearing, which lets AddLocalNodeToRoute keep its own entries in front.
    for (std::uint32_t i = 0; i < body.routeCount; ++i) {
        route.push_back(body.Entry(i));
    }
}

Message RebuildFilterStartSending(const Message& received, const RouteInfo::Route& route) {
    ProtocolFilterStartSending body;
    // A version-12 body needs its own reader, so the header's version picks it. Either way the
    // packet number and the not-transferred value are carried over, while the route comes from the
    // caller.
    if (MessageHeader::Version(received) == PROTOCOL_VERSION_V12) {
        const IBuffer::Type view = received.Body();
        MessageValidationState state(view.Data(), view.length, kFilterStartSendingV12Name);
        body = ProtocolFilterStartSending::ReadV12(state);
    } else {
        body = ReadBody<ProtocolFilterStartSending>(received);
    }
    return BuildFilterStartSending(*GetDefaultBuffers(),
                                   {body.lastPacketNumber, body.notTransferred, route});
}

Message AddLocalNodeToRoute(const Message& received, std::uint8_t workingMode,
                            std::uint32_t nodeValue) {
    const bool v12 = MessageHeader::Version(received) == PROTOCOL_VERSION_V12;
    RouteInfo::Route route;
    auto add = [&](std::uint32_t kind, std::uint32_t peerKind) {
        route.push_back({PROTOCOL_VERSION_CURRENT, kind, nodeValue});
        if (v12) {
            // A version-12 peer sends no route: one entry stands for it.
            route.push_back({PROTOCOL_VERSION_V12, peerKind, 1});
        }
    };
    const bool sourceProxy = (workingMode & 1) != 0;
    const bool targetProxy = (workingMode & 2) != 0;
    // The value 4 wins over the proxy bits, and a mode with none of the three adds no entry. Mode
    // 3 with a version-12 message gives {0x0D00, 8, nodeValue} and then {0x0C00, 5, 1}.
    if ((workingMode & 4) != 0) {
        add(4, 8);
    } else if (sourceProxy && targetProxy) {
        add(8, 5);
    } else if (sourceProxy) {
        add(8, 9);
    } else if (targetProxy) {
        add(9, 5);
    }
    if (!v12) {
        ParseRouteEntries(received, route);
    }
    return RebuildFilterStartSending(received, route);
}

std::string RouteText(const RouteInfo::Route& route) {
    std::ostringstream text;
    bool first = true;
    for (const RouteEntry& entry : route) {
        if (!first) {
            text << ", ";
        }
        first = false;
        // The conversion to the interface pointer selects the operator that prints version text; a
        // pointer to ExactVersion would match the standard library's operator, which prints an
        // address.
        text << RouteNodeKindText(entry.kind) << " ("
             << std::shared_ptr<protocol::IVersion>(
                    std::make_shared<protocol::ExactVersion>(entry.version))
             << " (";
        WriteHex(text, entry.value) << "))";
    }
    return std::move(text).str();
}

std::ostream& operator<<(std::ostream& stream, const std::shared_ptr<RouteInfo::Route>& route) {
    if (route) {
        stream << RouteText(*route);
    }
    return stream;
}

std::vector<std::string> StripPorts(const std::vector<std::string>& addresses) {
    std::vector<std::string> stripped;
    stripped.reserve(addresses.size());
    for (const std::string& address : addresses) {
        if (address.find(':') == std::string::npos) {
            // One address without a port fails the whole call, so no partly stripped list is
            // returned.
            throw std::out_of_range("No port in address '" + address + "'");
        }
        stripped.push_back(SplitHostPort(address).first);
    }
    return stripped;
}

std::vector<std::string> AppendPortToAll(const std::vector<std::string>& addresses,
                                         const std::string& port) {
    std::vector<std::string> result;
    result.reserve(addresses.size());
    for (const std::string& address : addresses) {
        // A bare IPv6 address gets its brackets, so that the last colon is the port's.
        const bool bareV6 = address.find(':') != std::string::npos && address.front() != '[';
        // A name without colons or a bracketed address gets the port as it stands: host with port
        // 80 gives host:80. For an empty string the colon test above fails first, so front() is
        // not called on it.
        result.push_back(bareV6 ? "[" + address + "]:" + port : address + ":" + port);
    }
    return result;
}

}  // namespace vyr
