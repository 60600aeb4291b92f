#pragma once
// The present physical disks as disk records of the guest report.
#include <vector>

#include "contracts/guest-info.h"

namespace vyr::win_guest {

// Walks the present interfaces of the disk class, opens each disk and fills its record (numbers,
// capacity, bus, geometry, read-only state, friendly name, drive layout), printing each disk and
// its layout at INFO. Any failure but an unreadable friendly name fails the whole enumeration. The
// records are sorted by disk number.
std::vector<VyrGuestContracts::GuestDisk> EnumeratePhysicalDisks();

}  // namespace vyr::win_guest
