/*
 * Turns the filter driver's control requests into typed calls and checks the replies before their
 * contents reach the caller. The counted lists share one path: the request is packed as u64 words,
 * SendIoctl returns the number of bytes received, and CheckCounted compares the reported count
 * with that number before entries are read. Calls that fill a caller's span handle at most
 * kIoctlListLimit entries and return how many they wrote, so longer lists take several calls. The
 * active-filter list is instead paged by byte offset until an empty page arrives. A malformed
 * reply ends in an exception.
 */
#include "win-guest/filter/device-ioctl-ipc.h"

#include <algorithm>
#include <cstring>

#include "common/exception.h"
#include "common/utf16.h"
#include "common/windows/win-exception.h"
#include "filter-api/wire.h"
#include "platform/win-error.h"

namespace vyr::win_guest {
namespace fa = filter_api;

// Callers read the reply right after their check, so this function must not return.
void ThrowInvalidResponse(fa::FilterMessageStatus status, const char* record) {
    ThrowWinException(platform::HResultFromNtStatus(fa::ToNtStatus(status)),
                      std::string("Invalid filter driver response: ") + record + ".", VYR_HERE);
}

// The head is checked first because the count is part of it. With a head of 8 and entries of 16, a
// count of 2 needs 40 bytes; a count of 8 needs 136, so 120 bytes are too few.
fa::FilterMessageStatus CheckCountedReply(std::uint64_t bytes, std::uint64_t head,
                                          std::uint64_t entry, std::uint64_t count) {
    if (bytes < head) {
        return fa::FilterMessageStatus::BufferTooSmall;
    }
    return fa::CheckCountedRecord(bytes, head, entry, count);
}

namespace {

// The count word of a counted reply (its head's last u64); the caller has checked the head is
// there.
std::uint64_t CountAt(const std::vector<std::uint8_t>& reply, std::uint64_t head) {
    return fa::LoadU64(reply.data() + head - 8);
}

void CheckCounted(const std::vector<std::uint8_t>& reply, std::uint64_t bytes, std::uint64_t head,
                  std::uint64_t entry, const char* record) {
    // The size of the vector says nothing about what the driver wrote; bytes does. When the head
    // is incomplete the count word is not read at all, and CheckCountedReply fails on the length
    // before the 0 matters.
    const std::uint64_t count = bytes >= head ? CountAt(reply, head) : 0;
    const fa::FilterMessageStatus status = CheckCountedReply(bytes, head, entry, count);
    if (status != fa::FilterMessageStatus::Success) {
        ThrowInvalidResponse(status, record);
    }
}

// A path of the active-filter list in the form user mode opens it.
std::u16string UserModePath(std::u16string path) {
    constexpr std::u16string_view kDevicePrefix = u"\\Device\\";
    if (path.starts_with(kDevicePrefix)) {
        // \Device\HarddiskVolume3 becomes \\.\HarddiskVolume3.
        path = u"\\\\.\\" + path.substr(kDevicePrefix.size());
    } else if (path.size() >= 10 &&
               (path.starts_with(u"\\??\\Volume") || path.starts_with(u"\\\\?\\Volume"))) {
        path[1] = u'\\';
    } else {
        VYR_THROW("Invalid filter driver path: " + ToUtf8Lenient(path));
    }
    // With a trailing backslash Windows would open the root directory of the volume and not the
    // volume itself.
    if (path.ends_with(u'\\')) {
        path.pop_back();
    }
    return path;
}

}  // namespace

fa::IoctlVyrGetStatusResponse IoctlGetStatus(platform::DeviceHandle& handle) {
    std::uint8_t reply[sizeof(fa::IoctlVyrGetStatusResponse)] = {};
    const std::uint64_t bytes = SendIoctl(handle, kGetStatus, nullptr, 0, reply, sizeof reply);
    if (bytes < sizeof reply) {
        ThrowInvalidResponse(fa::FilterMessageStatus::BufferTooSmall, "IoctlVyrGetStatusResponse");
    }
    fa::IoctlVyrGetStatusResponse status;
    std::memcpy(&status, reply, sizeof status);
    return status;
}

std::vector<fa::FilterMetricEntry> IoctlGetMetrics(platform::DeviceHandle& handle) {
    const std::uint64_t wanted = fa::kMetricCount;
    std::vector<std::uint8_t> reply(fa::MetricsReplySize(fa::kMetricCount));
    const std::uint64_t bytes =
        SendIoctl(handle, kGetMetrics, &wanted, sizeof wanted, reply.data(), reply.size());
    CheckCounted(reply, bytes, 8, sizeof(fa::FilterMetricEntry), "IoctlVyrGetMetricsResponse");
    const std::uint64_t count = CountAt(reply, 8);
    std::vector<fa::FilterMetricEntry> metrics;
    // The count comes from the driver but is bounded here: CheckCounted has shown that this many
    // entries fit in the bytes received.
    metrics.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        metrics.push_back(fa::MetricAt(reply.data(), i));
    }
    return metrics;
}

std::uint64_t IoctlGetDirtyRegions(platform::DeviceHandle& handle, std::uint64_t startOffset,
                                   std::span<fa::SyncRegion> out) {
    const std::uint64_t request[3] = {startOffset, kIoctlListLimit, ~std::uint64_t{0}};
    std::vector<std::uint8_t> reply(fa::DirtyRegionsReplySize(kIoctlListLimit), 0);
    const std::uint64_t bytes =
        SendIoctl(handle, kGetDirtyRegions, request, sizeof request, reply.data(), reply.size());
    CheckCounted(reply, bytes, 8, sizeof(fa::SyncRegion), "Response");
    // Regions that do not fit in out are dropped without an error, so a full span may mean that
    // there are more.
    const std::uint64_t taken = std::min<std::uint64_t>(CountAt(reply, 8), out.size());
    for (std::uint64_t i = 0; i < taken; ++i) {
        out[i] = fa::DirtyRegionAt(reply.data(), i);
    }
    return taken;
}

std::uint64_t IoctlBeginSyncRegions(platform::DeviceHandle& handle, std::uint64_t flags,
                                    std::span<const fa::SyncRegion> regions,
                                    std::span<fa::SyncItem> out) {
    const std::uint64_t n = std::min<std::uint64_t>(regions.size(), kIoctlListLimit);
    // Request and reply have the same layout, a head of flags and count followed by 16-byte
    // entries, so the reply's size function also serves the request.
    std::vector<std::uint8_t> request(fa::BeginSyncRegionsReplySize(n));
    fa::StoreU64(request.data(), flags);
    fa::StoreU64(request.data() + 8, n);
    for (std::uint64_t i = 0; i < n; ++i) {
        fa::StoreU64(request.data() + 16 + 16 * i, regions[i].offset);
        fa::StoreU64(request.data() + 24 + 16 * i, regions[i].size);
    }
    std::vector<std::uint8_t> reply(request.size(), 0);
    const std::uint64_t bytes = SendIoctl(handle, kBeginSyncRegions, request.data(), request.size(),
                                          reply.data(), reply.size());
    CheckCounted(reply, bytes, 16, sizeof(fa::SyncItem), "Response");
    const std::uint64_t taken = std::min<std::uint64_t>(CountAt(reply, 16), out.size());
    const bool withData = (fa::LoadU64(reply.data()) & fa::kSyncItemDataIndication) != 0;
    for (std::uint64_t i = 0; i < taken; ++i) {
        fa::SyncItem item = fa::SyncItemAt(reply.data(), i);
        // Without the indication in the reply's flags the data word carries nothing the caller may
        // use, so it is cleared.
        if (!withData) {
            item.data = 0;
        }
        out[i] = item;
    }
    return taken;
}

std::uint64_t DoItemIdsListIoctlInplace(platform::DeviceHandle& handle, const IoctlRequest& request,
                                        std::span<std::uint64_t> ids) {
    const std::uint64_t n = std::min<std::uint64_t>(ids.size(), kIoctlListLimit);
    std::vector<std::uint8_t> input(fa::ItemIdListReplySize(n));
    fa::StoreU64(input.data(), n);
    for (std::uint64_t i = 0; i < n; ++i) {
        fa::StoreU64(input.data() + 8 + 8 * i, ids[i]);
    }
    std::vector<std::uint8_t> reply(input.size(), 0);
    const std::uint64_t bytes =
        SendIoctl(handle, request, input.data(), input.size(), reply.data(), reply.size());
    CheckCounted(reply, bytes, 8, 8, "Response");
    const std::uint64_t taken = std::min<std::uint64_t>(ids.size(), CountAt(reply, 8));
    for (std::uint64_t i = 0; i < taken; ++i) {
        // Answers replace the ids by position, so a caller who still needs the original ids has to
        // keep a copy.
        ids[i] = fa::ItemIdAt(reply.data(), i);
    }
    return taken;
}

std::vector<std::u16string> IoctlListActiveFilters(platform::DeviceHandle& handle) {
    std::vector<std::u16string> paths;
    std::vector<std::uint8_t> reply(kActiveFilterPageBytes);
    std::uint64_t offset = 0;
    for (std::uint64_t pages = 0;; ++pages) {
        // Stops a driver that never sends an empty page. The empty page counts towards the limit
        // too: with a limit of 256, at most 255 pages of paths are accepted.
        if (pages == kActiveFilterPageLimit) {
            VYR_THROW("Invalid filter driver response: the list of active filters does not end "
                      "within " +
                      std::to_string(kActiveFilterPageLimit) + " pages");
        }
        const std::uint64_t bytes = SendIoctl(handle, kListActiveFilters, &offset, sizeof offset,
                                              reply.data(), reply.size());
        if (bytes == 0) {
            return paths;
        }
        if (bytes % 2 != 0) {
            VYR_THROW("Invalid filter driver response: response size is not a multiple of " +
                      std::to_string(2));
        }
        std::u16string page(bytes / 2, u'\0');
        std::memcpy(page.data(), reply.data(), bytes);
        std::size_t start = 0;
        while (start < page.size()) {
            std::size_t end = page.find(u'\0', start);
            // The last path of a page may lack its null and then runs to the page's end. Paths are
            // not joined across pages, so each page has to hold whole ones.
            if (end == std::u16string::npos) {
                end = page.size();
            }
            // Two nulls in a row give an empty path, which UserModePath refuses.
            paths.push_back(UserModePath(page.substr(start, end - start)));
            start = end + 1;
        }
        offset += bytes;
    }
}

fa::FilterVersion IoctlGetVersion(platform::DeviceHandle& handle) {
    std::uint8_t reply[sizeof(fa::FilterVersion)] = {};
    const std::uint64_t bytes = SendIoctl(handle, kGetVersion, nullptr, 0, reply, sizeof reply);
    fa::FilterVersion version{};
    // The length check is left to CheckVersionResponse, which gets the byte count; version is
    // returned only on Success.
    const fa::FilterMessageStatus status = fa::CheckVersionResponse(reply, bytes, &version);
    if (status != fa::FilterMessageStatus::Success) {
        ThrowInvalidResponse(status, "IoctlVyrGetVersionResponse");
    }
    return version;
}

}  // namespace vyr::win_guest
