/*
 * Turns version numbers and constraints into text; the stream operator prints what Value()
 * reports, so an accept-any constraint shows as 255.255.
 */
#include "transport/protocol-version.h"

namespace vyr {

std::string ProtocolVersionText(std::uint16_t version) {
    return std::to_string(version >> 8) + "." + std::to_string(version & 0xFF);
}

namespace protocol {

std::ostream& operator<<(std::ostream& stream, const std::shared_ptr<IVersion>& version) {
    if (!version) {
        return stream << "<null>";
    }
    return stream << "protocol version: " << ProtocolVersionText(version->Value());
}

}  // namespace protocol
}  // namespace vyr
