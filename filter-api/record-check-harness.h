#pragma once
// Drives every record check with one arbitrary input and verifies what an accepted record promises:
// every element the check vouched for lies inside the buffer. Shared by the fuzz target and by the
// regression test that replays its corpus. The first byte chooses the check, the next eight (when
// present) give the count a reply check expects; the rest is the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "filter-api/packet.h"
#include "filter-api/records.h"

namespace vyr::filter_api {

// Returns false when a check accepted a record whose elements do not fit in it.
inline bool ExerciseRecordChecks(const uint8_t* input, size_t size) {
    if (size == 0) {
        return true;
    }
    const uint8_t selector = input[0];
    uint64_t expected = 0;
    size_t skip = 1;
    if (size >= 9) {
        std::memcpy(&expected, input + 1, 8);
        skip = 9;
    }
    // An exactly sized heap copy, so that an over-read is caught by the address sanitizer.
    std::vector<uint8_t> record(input + skip, input + size);
    const uint8_t* p = record.empty() ? nullptr : record.data();
    const size_t n = record.size();
    uint64_t sink = 0;
    switch (selector % 10) {
        case 0: {
            uint64_t count = 0;
            if (CheckItemIdList(p, n, &count) == FilterMessageStatus::Success) {
                if (n < 8 || (n - 8) / 8 < count) {
                    return false;
                }
                for (uint64_t i = 0; i < count; ++i) {
                    sink += ItemIdAt(p, i);
                }
            }
            break;
        }
        case 1: {
            IoctlVyrBeginSyncRegionsHeader h{};
            if (CheckRegionList(p, n, &h) == FilterMessageStatus::Success) {
                if (n < 16 || (n - 16) / 16 < h.count) {
                    return false;
                }
                for (uint64_t i = 0; i < h.count; ++i) {
                    sink += RegionAt(p, i).size;
                }
            }
            break;
        }
        case 2: {
            IoctlVyrActivateRequest r{};
            if (CheckActivateRequest(p, n, &r) == FilterMessageStatus::Success) {
                if (n < 32 || (n - 32) / 16 < r.optionCount) {
                    return false;
                }
                for (uint64_t i = 0; i < r.optionCount; ++i) {
                    sink += ActivateOptionName(p, i);
                }
            }
            break;
        }
        case 3: {
            uint64_t count = 0;
            if (CheckMetricsResponse(p, n, expected, &count) == FilterMessageStatus::Success) {
                if (count > kMetricCount || n < MetricsReplySize(count)) {
                    return false;
                }
                for (uint64_t i = 0; i < count; ++i) {
                    sink += MetricAt(p, i).value;
                }
            }
            break;
        }
        case 4: {
            uint64_t count = 0;
            if (CheckDirtyRegionsResponse(p, n, 0, expected, &count) ==
                FilterMessageStatus::Success) {
                if (count > kMaxListEntries || n < DirtyRegionsReplySize(count)) {
                    return false;
                }
                for (uint64_t i = 0; i < count; ++i) {
                    sink += DirtyRegionAt(p, i).size;
                }
            }
            break;
        }
        case 5: {
            IoctlVyrBeginSyncRegionsHeader h{};
            if (CheckBeginSyncRegionsResponse(p, n, expected, &h) == FilterMessageStatus::Success) {
                if (h.count > kMaxListEntries || n < BeginSyncRegionsReplySize(h.count)) {
                    return false;
                }
                for (uint64_t i = 0; i < h.count; ++i) {
                    sink += SyncItemAt(p, i).itemId;
                }
            }
            break;
        }
        case 6: {
            // The requested ids are the answered ones, so every well-formed answer is accepted.
            const uint64_t want = CapListCount(expected);
            const uint64_t available = n >= 8 ? (n - 8) / 8 : 0;
            std::vector<uint64_t> ids(want < available ? want : available);
            for (uint64_t i = 0; i < ids.size(); ++i) {
                ids[i] = ItemIdAt(p, i);
            }
            uint64_t count = 0;
            if (want <= ids.size() &&
                CheckItemIdListResponse(p, n, ids.data(), expected, &count) ==
                    FilterMessageStatus::Success) {
                if (n < ItemIdListReplySize(count)) {
                    return false;
                }
            }
            break;
        }
        case 7: {
            IoctlVyrConnectResponse r{};
            if (CheckConnectResponse(p, n, expected, &r) == FilterMessageStatus::Success) {
                if (r.mappingSize != RingMappingSize(r.capacity) || r.capacity != expected) {
                    return false;
                }
            }
            IoctlVyrGetStatusResponse s{};
            CheckStatusResponse(p, n, &s);
            FilterVersion v{};
            CheckVersionResponse(p, n, &v);
            break;
        }
        default: {
            PacketView view{};
            if (CheckPacket(p, n, &view) == FilterMessageStatus::Success) {
                if (view.size > n || view.size < sizeof(FilterMessageHeader)) {
                    return false;
                }
                if (view.type == PacketType::Transaction &&
                    (view.body + view.bodySize != p + view.size)) {
                    return false;
                }
                for (uint64_t i = 0; i < view.bodySize; ++i) {
                    sink += view.body[i];
                }
            }
            break;
        }
    }
    // Keep the reads alive.
    volatile uint64_t keep = sink;
    (void)keep;
    return true;
}

}  // namespace vyr::filter_api
