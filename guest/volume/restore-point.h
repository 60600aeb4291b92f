#pragma once
// The restore point a disk replication is asked to cut: a long-term point that management names and
// types, or one of the short-term points the ticker takes every half RPO. The record is a plain
// value, copied freely.
#include <iosfwd>
#include <string>
#include <variant>

#include "contracts/enumerations.h"

namespace vyr::guest {

struct LongTermRestorePoint {
    std::string id;
    RestorePointType type = RestorePointType::CRASH_CONSISTENT;

    friend bool operator==(const LongTermRestorePoint&, const LongTermRestorePoint&) = default;
};

struct ShortTermRestorePoint {
    friend bool operator==(const ShortTermRestorePoint&, const ShortTermRestorePoint&) = default;
};

// Alternative 0 is the long-term point, 1 the short-term one.
using RestorePoint = std::variant<LongTermRestorePoint, ShortTermRestorePoint>;

// "short-term restore point", or "long-term restore point, id: <id>, type: <type>". A variant left
// valueless by a failed assignment throws std::bad_variant_access; a type outside its enumeration
// throws as its own output operator does.
std::ostream& operator<<(std::ostream& stream, const RestorePoint& point);
std::string ToString(const RestorePoint& point);

}  // namespace vyr::guest
