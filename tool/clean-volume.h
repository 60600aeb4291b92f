#pragma once
// Marks every dirty block of a volume's filter clean without reading or sending data: pass after pass,
// the dirty regions found from a running start offset are cut into batches of at most 32 chunks of at
// most 1 MiB, registered as sync items and cleaned, until the filter reports no dirty bytes. The driver
// keeps tracking writes meanwhile, so a region written again is taken up by a later pass.
//
// The loop is bounded: it gives up when the dirty bytes have not reached a new low for
// kMaxPassesWithoutProgress passes in a row (a volume written faster than it is cleaned, or a filter
// that reports dirty bytes but no dirty region), or when it has run for longer than the time limit.
// What was cleaned before stays clean.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "filter-api/records.h"
#include "platform/devio-client.h"

namespace vyr::tool {

// The most regions one query returns and one registration takes, and the largest chunk.
inline constexpr std::size_t kCleanBatchChunks = 32;
inline constexpr std::uint64_t kCleanChunkBytes = 0x100000;
inline constexpr std::uint64_t kMaxPassesWithoutProgress = 1024;
inline constexpr std::chrono::seconds kMaxCleanTime{3600};

// What a cleaned volume means for its replica; the command says it before it starts.
inline constexpr const char* kCleanWarning =
    "Warning: marking every block of the volume clean without copying it; a replica of this volume is "
    "no longer known to be consistent with it and must be synchronised in full.";

// The requests of a volume's control device that cleaning makes.
class ICleanDevice {
public:
    virtual ~ICleanDevice() = default;
    virtual std::vector<filter_api::FilterMetricEntry> GetMetrics() = 0;
    // Up to 32 dirty regions from `start` on, written into `out`; returns their number.
    virtual std::uint64_t GetDirtyRegions(std::uint64_t start, std::span<filter_api::SyncRegion> out) = 0;
    // Registers the regions as sync items (no item data asked for); returns the items written.
    virtual std::uint64_t BeginSyncRegions(std::span<const filter_api::SyncRegion> regions,
                                           std::span<filter_api::SyncItem> items) = 0;
    virtual void CleanSyncRegions(std::span<std::uint64_t> ids) = 0;
};

struct CleanLimits {
    std::uint64_t maxPassesWithoutProgress = kMaxPassesWithoutProgress;
    std::chrono::steady_clock::duration maxTime = kMaxCleanTime;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Cuts the next batch from the front of `pending`: chunks of at most kCleanChunkBytes, at most
// kCleanBatchChunks of them. `startOffset` is raised to the furthest byte the cut reached.
std::vector<filter_api::SyncRegion> CutCleanBatch(std::deque<filter_api::SyncRegion>& pending,
                                                  std::uint64_t& startOffset);

// The loop. Failures: RuntimeException "Failed to get dirty block count" (no metric 1), "Failed to get
// total block count" (no metric 4 while bytes are dirty), "Cleaning gave up ..." at a limit, and the
// device's own errors.
void CleanVolume(ICleanDevice& device, const CleanLimits& limits = {});

// CleanVolume over a volume's control device opened for control.
void CleanVolumeViaControlDevice(platform::DeviceHandle& controlDevice);

}  // namespace vyr::tool
