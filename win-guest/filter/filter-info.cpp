/*
 * Reports the driver's service state and, only when that state is 2, adds the version the driver
 * returns through its control device.
 */
#include "win-guest/filter/filter-info.h"

#include <string>

#include "common/exception.h"
#include "common/windows/win-service.h"
#include "win-guest/filter/device-ioctl-ipc.h"
#include "win-guest/filter/device-utils.h"

namespace vyr::win_guest {

VyrGuestContracts::GuestFilterInfo CollectFilterInfo() {
    try {
        const int state = GetFilterServiceState();
        VyrGuestContracts::GuestFilterInfo info;
        // The cast relies on both sides using the same numbers, such as 2 for a running driver.
        info.status = static_cast<VyrGuestContracts::GuestFilterStatus>(state);
        if (state == 2) {
            // This inner handler names the version step; the outer one then wraps that exception
            // again, so a caller finds two nested layers.
            try {
                WinHandle device = OpenFilterControlDevice();
                const filter_api::FilterVersion version = IoctlGetVersion(*device.Get());
                info.activeVersion = std::to_string(version.major) + "." +
                                     std::to_string(version.minor) + "." +
                                     std::to_string(version.build);
            } catch (...) {
                VYR_THROW_NESTED("Failed to retrieve filter driver version.");
            }
        }
        return info;
    } catch (...) {
        VYR_THROW_NESTED("Failed to retrieve filter driver information.");
    }
}

}  // namespace vyr::win_guest
