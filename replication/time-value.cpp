/*
 * Turns traffic classes and packed marker words into text; Marker::Text unpacks the word and
 * leaves its class to TrafficText, so an unnamed class appears as its number, as in "Unknown(7)
 * (rpo: 5)".
 */
#include "replication/time-value.h"

namespace vyr {

std::string TrafficText(std::uint32_t traffic) {
    switch (traffic) {
        case static_cast<std::uint32_t>(Traffic::CLEAN_TRAFFIC):
            return "CLEAN_TRAFFIC";
        case static_cast<std::uint32_t>(Traffic::DIRTY_TRAFFIC):
            return "DIRTY_TRAFFIC";
        case static_cast<std::uint32_t>(Traffic::UNINITED_TRAFFIC):
            return "UNINITED_TRAFFIC";
        default:
            return "Unknown(" + std::to_string(traffic) + ")";
    }
}

std::string Marker::Text(std::uint64_t word) {
    return TrafficText(Marker::Traffic(word)) + " (rpo: " + std::to_string(Marker::Rpo(word)) + ")";
}

}  // namespace vyr
