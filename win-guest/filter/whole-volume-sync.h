#pragma once
// For programs that start from a replica already equal to the volume (tools, tests, benchmarks):
// the whole volume is registered as one sync item and cleaned at once, so the driver sends every
// later write as a transaction instead of tracking it dirty.
#include "win-guest/filter/filter-connection.h"

namespace vyr::win_guest {

// Failure: RuntimeException "the volume was not registered for synchronisation" or "the volume was
// not cleaned" when the driver takes no item, besides the requests' own failures.
void MarkWholeVolumeCopied(guest::IFilterConnection& connection);

}  // namespace vyr::win_guest
