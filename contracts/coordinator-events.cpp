/*
 * Gives the notification type its text and an event its type name, the latter by visiting
 * whichever record the variant holds.
 */
#include "contracts/coordinator-events.h"

#include <array>
#include <ostream>

#include "contracts/enum-text.h"

namespace VYR::CoordinatorContracts {

std::ostream& operator<<(std::ostream& stream,
                         OnDeviceNotificationRequest::NotificationType value) {
    // Indexed by the enumeration's value, so the order must match Disk = 0, Net = 1.
    static constexpr std::array<const char*, 2> kNames = {"Disk", "Net"};
    return stream << vyr::contracts::TableName(kNames, value);
}

std::string_view GetEventTypeName(const EventVariant& event) {
    // The view refers to a string literal and stays valid after the event is gone.
    return std::visit([](const auto& request) { return request.kTypeName; }, event);
}

}  // namespace VYR::CoordinatorContracts
