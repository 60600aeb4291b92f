/*
 * Sends one-off control requests to the filter driver: listing active filters, sending a sync tag,
 * and switching the filter of a volume on or off. Each call opens its own handle and releases it
 * on return, so no state is kept between calls. Activation and deactivation first read the
 * volume's status and do nothing but log if it is already as wanted.
 */
#include "win-guest/filter/filter-control.h"

#include <cstring>

#include "common/guid.h"
#include "common/logging/log-singleton.h"
#include "filter-api/records.h"
#include "service/config-impl.h"
#include "win-guest/filter/device-ioctl-ipc.h"
#include "win-guest/filter/device-utils.h"
#include "win-guest/filter/filter-guid.h"

namespace vyr::win_guest {
namespace fa = filter_api;

std::vector<std::u16string> FilterControl::GetActiveFilters() {
    WinHandle device = OpenFilterControlDevice();
    return IoctlListActiveFilters(*device.Get());
}

// The tag travels as its eight raw bytes, and no reply data is expected.
void FilterControl::SendSyncTag(std::uint64_t tag) {
    WinHandle device = OpenFilterControlDevice();
    SendIoctl(*device.Get(), kSendSyncTag, &tag, sizeof tag, nullptr, 0);
}

void ActivateFilter(std::u16string_view volumePath, std::uint64_t blockSize) {
    WinHandle handle = OpenFilterDeviceForControl(GetControlDeviceForVolume(volumePath));
    const fa::IoctlVyrGetStatusResponse status = IoctlGetStatus(*handle.Get());
    const std::u16string volume(volumePath);
    // An active filter keeps its session id and block size, even if `blockSize` differs from the
    // one in use.
    if ((status.flags & fa::kStatusActive) != 0) {
        GetLoggerFrontend().LogFormat(4, "[ActivateFilter] Skipping filter activation for %1%",
                                      volume);
        return;
    }
    // Every activation that goes ahead gets a new session id, which a later status request reports
    // back.
    const Guid session = Guid::Generate();
    GetLoggerFrontend().LogFormat(
        4, "[ActivateFilter] Activating filter for %1%, session id: %2%, block size: %3%", volume,
        session.ToString(), blockSize);
    fa::IoctlVyrActivateRequest request{};
    request.sessionId = ToFilterGuid(session);
    request.blockSize = blockSize;
    request.optionCount = 0;
    SendIoctl(*handle.Get(), kActivate, &request, sizeof request, nullptr, 0);
}

void ActivateFilter(std::u16string_view volumePath) {
    // The configured size is read on each call, before it is known whether the volume is already
    // active.
    ActivateFilter(volumePath, service::config::ServiceConfig::Instance()->GetFilterBlockSize());
}

void DeactivateFilter(std::u16string_view volumePath) {
    WinHandle handle = OpenFilterDeviceForControl(GetControlDeviceForVolume(volumePath));
    const fa::IoctlVyrGetStatusResponse status = IoctlGetStatus(*handle.Get());
    const std::u16string volume(volumePath);
    if ((status.flags & fa::kStatusActive) == 0) {
        GetLoggerFrontend().LogFormat(4, "[ActivateFilter] Skipping filter deactivation for %1%",
                                      volume);
        return;
    }
    GetLoggerFrontend().LogFormat(4,
                                  "[ActivateFilter] Deactivating filter for %1%, session id: %2%",
                                  volume, ToGuid(status.sessionId).ToString());
    // No payload is needed: the handle already names the volume.
    SendIoctl(*handle.Get(), kDeactivate, nullptr, 0, nullptr, 0);
}

}  // namespace vyr::win_guest
