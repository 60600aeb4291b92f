#pragma once
// One wrapper per control request of a volume's control device and of the global control device.
// Every reply is checked before anything is taken from it; a reply that fails its check throws
// WinException with the HRESULT form of the check's NTSTATUS (FilterMessageStatusTable) and
// "Invalid filter driver response: <record>.". Request failures throw as SendIoctl does.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "filter-api/control-codes.h"
#include "filter-api/records.h"
#include "filter-api/status.h"
#include "platform/devio-client.h"
#include "win-guest/filter/win-ioctl.h"

namespace vyr::win_guest {

// The most entries one list request carries, and the page of the active-filter list.
constexpr std::uint64_t kIoctlListLimit = 32;
constexpr std::uint64_t kActiveFilterPageBytes = 4096;
// The most pages the list of active filters is read in (1 MiB of paths, thousands of volumes): a
// driver that never answers an empty page ends the list with an error instead of an endless loop.
constexpr std::uint64_t kActiveFilterPageLimit = 256;

// Throws the failure of a reply check: `record` names the reply's type.
[[noreturn]] void ThrowInvalidResponse(filter_api::FilterMessageStatus status, const char* record);

// The check of a counted list whose head is `head` bytes (the count being its last u64) followed by
// `count` entries of `entry` bytes, `bytes` having been returned: too short gives BufferTooSmall, a
// count whose byte size does not fit in 64 bits IntegerOverflow.
filter_api::FilterMessageStatus CheckCountedReply(std::uint64_t bytes, std::uint64_t head,
                                                  std::uint64_t entry, std::uint64_t count);

filter_api::IoctlVyrGetStatusResponse IoctlGetStatus(platform::DeviceHandle& handle);
std::vector<filter_api::FilterMetricEntry> IoctlGetMetrics(platform::DeviceHandle& handle);
// Up to 32 dirty regions from `startOffset` on; returns the regions written into `out`.
std::uint64_t IoctlGetDirtyRegions(platform::DeviceHandle& handle, std::uint64_t startOffset,
                                   std::span<filter_api::SyncRegion> out);
// Registers the first 32 regions as sync items; returns the items written into `out`. The items'
// data words are 0 unless the reply's flags hold bit 0.
std::uint64_t IoctlBeginSyncRegions(platform::DeviceHandle& handle, std::uint64_t flags,
                                    std::span<const filter_api::SyncRegion> regions,
                                    std::span<filter_api::SyncItem> out);
// Clean, drop or send-item-tags for the first 32 ids: the driver's answers overwrite the first
// entries of `ids`; returns their number.
std::uint64_t DoItemIdsListIoctlInplace(platform::DeviceHandle& handle, const IoctlRequest& request,
                                        std::span<std::uint64_t> ids);
// The active filters' paths, in the driver's order, in the form user mode opens them.
std::vector<std::u16string> IoctlListActiveFilters(platform::DeviceHandle& handle);
filter_api::FilterVersion IoctlGetVersion(platform::DeviceHandle& handle);

// The requests by name.
inline constexpr IoctlRequest kGetControlDevice{filter_api::IOCTL_VYR_GET_CONTROL_DEVICE,
                                                "IOCTL_VYR_GET_CONTROL_DEVICE"};
inline constexpr IoctlRequest kQueryUniqueId{0x004D0000, "IOCTL_MOUNTDEV_QUERY_UNIQUE_ID"};
inline constexpr IoctlRequest kListActiveFilters{filter_api::IOCTL_VYR_LIST_ACTIVE_FILTERS,
                                                 "IOCTL_VYR_LIST_ACTIVE_FILTERS"};
inline constexpr IoctlRequest kSendSyncTag{filter_api::IOCTL_VYR_SEND_SYNC_TAG,
                                           "IOCTL_VYR_SEND_SYNC_TAG"};
inline constexpr IoctlRequest kGetVersion{filter_api::IOCTL_VYR_GET_VERSION,
                                          "IOCTL_VYR_GET_VERSION"};
inline constexpr IoctlRequest kConnect{filter_api::IOCTL_VYR_CONNECT, "IOCTL_VYR_CONNECT"};
inline constexpr IoctlRequest kStartSending{filter_api::IOCTL_START_SENDING, "IOCTL_START_SENDING"};
inline constexpr IoctlRequest kEndInterval{filter_api::IOCTL_VYR_END_INTERVAL,
                                           "IOCTL_VYR_END_INTERVAL"};
inline constexpr IoctlRequest kConfirmDelivery{filter_api::IOCTL_VYR_CONFIRM_DELIVERY,
                                               "IOCTL_VYR_CONFIRM_DELIVERY"};
inline constexpr IoctlRequest kGetMetrics{filter_api::IOCTL_VYR_GET_METRICS,
                                          "IOCTL_VYR_GET_METRICS"};
inline constexpr IoctlRequest kGetDirtyRegions{filter_api::IOCTL_VYR_GET_DIRTY_REGIONS,
                                               "IOCTL_VYR_GET_DIRTY_REGIONS"};
inline constexpr IoctlRequest kBeginSyncRegions{filter_api::IOCTL_VYR_BEGIN_SYNC_REGIONS,
                                                "IOCTL_VYR_BEGIN_SYNC_REGIONS"};
inline constexpr IoctlRequest kCleanSyncRegions{filter_api::IOCTL_VYR_CLEAN_SYNC_REGIONS,
                                                "IOCTL_VYR_CLEAN_SYNC_REGIONS"};
inline constexpr IoctlRequest kDropSyncRegions{filter_api::IOCTL_VYR_DROP_SYNC_REGIONS,
                                               "IOCTL_VYR_DROP_SYNC_REGIONS"};
inline constexpr IoctlRequest kActivate{filter_api::IOCTL_VYR_ACTIVATE, "IOCTL_VYR_ACTIVATE"};
inline constexpr IoctlRequest kDeactivate{filter_api::IOCTL_VYR_DEACTIVATE, "IOCTL_VYR_DEACTIVATE"};
inline constexpr IoctlRequest kGetStatus{filter_api::IOCTL_VYR_GET_STATUS, "IOCTL_VYR_GET_STATUS"};
inline constexpr IoctlRequest kSendSyncItemTags{filter_api::IOCTL_VYR_SEND_SYNC_ITEM_TAGS,
                                                "IOCTL_VYR_SEND_SYNC_ITEM_TAGS"};
inline constexpr IoctlRequest kStorageQueryProperty{0x002D1400, "IOCTL_STORAGE_QUERY_PROPERTY"};
inline constexpr IoctlRequest kGetNtfsVolumeData{0x00090064, "FSCTL_GET_NTFS_VOLUME_DATA"};
inline constexpr IoctlRequest kGetRefsVolumeData{0x000902D8, "FSCTL_GET_REFS_VOLUME_DATA"};
inline constexpr IoctlRequest kGetRetrievalPointerBase{0x00090234,
                                                       "FSCTL_GET_RETRIEVAL_POINTER_BASE"};
inline constexpr IoctlRequest kGetVolumeBitmap{0x0009006F, "FSCTL_GET_VOLUME_BITMAP"};

}  // namespace vyr::win_guest
