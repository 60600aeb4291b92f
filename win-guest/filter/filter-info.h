#pragma once
// The filter driver's part of the guest information: whether its service is installed and runs,
// and the running driver's version.
#include "contracts/guest-info.h"

namespace vyr::win_guest {

// status is the service state as it is (not installed, installed, active); activeVersion is set
// only for an active driver, "<major>.<minor>.<build>" from its version request. No device is
// opened unless the service runs. Failure: RuntimeException "Failed to retrieve filter driver
// information." over the cause; a failed version request is first nested in "Failed to retrieve
// filter driver version.".
VyrGuestContracts::GuestFilterInfo CollectFilterInfo();

}  // namespace vyr::win_guest
