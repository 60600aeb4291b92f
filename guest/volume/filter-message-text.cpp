/*
 * Turns ring packets into one-line log texts. PacketText reads the type from the raw head, has the
 * matching view read its fields, and passes that view to the function for its kind. Those
 * functions all start from Begin, so packet number and traffic look the same in every line, and
 * then append what their kind adds.
 */
#include "guest/volume/filter-message-text.h"

#include <sstream>

#include "filter-api/wire.h"
#include "win-guest/filter/filter-local-message.h"

namespace vyr::guest {
namespace fa = filter_api;
namespace {

// The granularity of the bracketed offset: the 1 MiB unit in which synchronisation items and the
// disk's sync boundaries are counted.
constexpr std::uint64_t kItemMask = ~std::uint64_t{0xFFFFF};

// Returns the stream itself so that callers can go on appending; it is still in decimal mode.
std::ostringstream Begin(std::uint64_t packetNumber, std::uint8_t traffic) {
    std::ostringstream text;
    text << "packet: " << packetNumber << ", traffic: " << TrafficText(traffic);
    return text;
}

}  // namespace

std::string TrafficText(std::uint8_t traffic) {
    switch (traffic) {
        case static_cast<std::uint8_t>(fa::TrafficClass::Dirty): return "DIRTY";
        case static_cast<std::uint8_t>(fa::TrafficClass::Clean): return "CLEAN";
        // to_string takes the byte as a number; streaming a std::uint8_t would write it as a
        // character.
        default: return "UNKNOWN(" + std::to_string(traffic) + ")";
    }
}

std::string TrafficMarkerText(const fa::FilterMessageTrafficMarker& marker) {
    return Begin(marker.packetNumber, marker.traffic).str();
}

std::string IntervalMarkerText(const fa::FilterMessageTagged& marker) {
    std::ostringstream text = Begin(marker.packetNumber, marker.traffic);
    text << ", interval id: " << marker.id;
    return text.str();
}

std::string TagText(const fa::FilterMessageTagged& tag) {
    std::ostringstream text = Begin(tag.packetNumber, tag.traffic);
    text << ", id: " << tag.id;
    return text.str();
}

std::string TransactionText(const fa::FilterMessageTransaction& transaction) {
    std::ostringstream text = Begin(transaction.packetNumber, transaction.traffic);
    // std::hex stays in force until changed, so std::dec is needed before the size. Offset
    // 0x12345678 is followed by <0x12300000>, its low 20 bits cleared.
    text << ", offset: 0x" << std::hex << transaction.offset << " <0x"
         << (transaction.offset & kItemMask) << ">" << std::dec
         << ", size: " << transaction.length;
    return text.str();
}

std::string PacketText(const std::uint8_t* head) {
    // Only the low 16 bits of the word at offset 12 select the type; the upper half is ignored.
    const std::uint32_t type = fa::LoadU32(head + 12) & 0xFFFF;
    // There is no default: a type not listed here leaves the switch and gets its text from
    // PacketTypeText.
    switch (static_cast<fa::PacketType>(type)) {
        case fa::PacketType::TrafficMarker:
            return TrafficMarkerText(fa::FilterMessageTrafficMarker::Read(head));
        case fa::PacketType::IntervalMarker:
            return IntervalMarkerText(fa::FilterMessageTagged::Read(head));
        case fa::PacketType::SyncItemTag:
        case fa::PacketType::SyncTag: return TagText(fa::FilterMessageTagged::Read(head));
        case fa::PacketType::Transaction:
        case fa::PacketType::ZeroTransaction:
            return TransactionText(fa::FilterMessageTransaction::Read(head));
    }
    return win_guest::PacketTypeText(type);
}

}  // namespace vyr::guest
