#pragma once
// The order of event requests that keeps unique events unique: first by the record's position in
// EventVariant, then field by field in record order. Times carry no identity: the "time" of an
// error report and the "timestamp" of a restore-point notice are left out, so the same error in the
// same context is one request whenever it happened.
#include <compare>

#include "contracts/coordinator-events.h"

namespace vyr::events {

std::weak_ordering CompareRequests(const VYR::CoordinatorContracts::EventVariant& left,
                                   const VYR::CoordinatorContracts::EventVariant& right);

struct RequestLess {
    bool operator()(const VYR::CoordinatorContracts::EventVariant& left,
                    const VYR::CoordinatorContracts::EventVariant& right) const {
        return CompareRequests(left, right) < 0;
    }
};

}  // namespace vyr::events
