/*
 * Clears a volume's dirty regions through a filter driver, pass by pass, until the driver reports
 * zero dirty bytes. Each pass reads the metrics, asks for regions from a moving start offset, cuts
 * them into bounded chunks, begins a sync on each batch and sends the resulting ids back for
 * cleaning. The offset is carried across passes and returns to 0 at the volume's end or after an
 * empty query, so blocks dirtied behind it can be found later. Two limits, on passes without
 * progress and on time, end a loop that does not finish by throwing.
 */
#include "tool/clean-volume.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "win-guest/filter/device-ioctl-ipc.h"

namespace vyr::tool {

namespace fa = filter_api;

namespace {

// The value of the last metric with `id`, if any.
std::optional<std::uint64_t> LastMetric(const std::vector<fa::FilterMetricEntry>& metrics, std::uint64_t id) {
    std::optional<std::uint64_t> value;
    for (const fa::FilterMetricEntry& metric : metrics) {
        if (metric.id == id) {
            value = metric.value;
        }
    }
    return value;
}

// Forwards the loop's requests to the open control device. It holds only a reference, so the
// handle must outlive it.
class ControlDeviceCalls final : public ICleanDevice {
public:
    explicit ControlDeviceCalls(platform::DeviceHandle& device) : mDevice(device) {}

    std::vector<fa::FilterMetricEntry> GetMetrics() override { return win_guest::IoctlGetMetrics(mDevice); }
    std::uint64_t GetDirtyRegions(std::uint64_t start, std::span<fa::SyncRegion> out) override {
        return win_guest::IoctlGetDirtyRegions(mDevice, start, out);
    }
    std::uint64_t BeginSyncRegions(std::span<const fa::SyncRegion> regions, std::span<fa::SyncItem> items) override {
        return win_guest::IoctlBeginSyncRegions(mDevice, 0, regions, items);
    }
    void CleanSyncRegions(std::span<std::uint64_t> ids) override {
        win_guest::DoItemIdsListIoctlInplace(mDevice, win_guest::kCleanSyncRegions, ids);
    }

private:
    platform::DeviceHandle& mDevice;
};

}  // namespace

// Takes chunks off the front of pending, shrinking the front region in place until it is used up.
// A region of 40 MiB gives 32 chunks of 1 MiB and stays queued with 8 MiB for the next call.
std::vector<fa::SyncRegion> CutCleanBatch(std::deque<fa::SyncRegion>& pending, std::uint64_t& startOffset) {
    std::vector<fa::SyncRegion> batch;
    while (batch.size() < kCleanBatchChunks && !pending.empty()) {
        fa::SyncRegion& front = pending.front();
        const fa::SyncRegion chunk{front.offset, std::min(front.size, kCleanChunkBytes)};
        batch.push_back(chunk);
        front.offset += chunk.size;
        front.size -= chunk.size;
        // Taking the maximum keeps the offset from moving back if regions come out of order.
        startOffset = std::max(startOffset, front.offset);
        if (front.size == 0) {
            pending.pop_front();
        }
    }
    return batch;
}

void CleanVolume(ICleanDevice& device, const CleanLimits& limits) {
    LoggerFrontendBase& log = GetLoggerFrontend();
    const auto started = limits.now();
    std::uint64_t startOffset = 0;
    // The smallest dirty count seen so far; progress means going below it, not just below the
    // previous reading.
    std::optional<std::uint64_t> lowest;
    std::uint64_t passes = 0;
    std::uint64_t passesWithoutProgress = 0;
    for (;;) {
        const std::vector<fa::FilterMetricEntry> metrics = device.GetMetrics();
        const std::optional<std::uint64_t> dirty = LastMetric(metrics, static_cast<std::uint64_t>(fa::FilterMetric::DirtyBytes));
        if (!dirty) {
            VYR_THROW("Failed to get dirty block count");
        }
        // Checked before the total and both limits, so a volume that is clean by now succeeds even
        // when the time is up.
        if (*dirty == 0) {
            log.LogFormat(kLogVerbose, "Cleaned.");
            return;
        }
        const std::optional<std::uint64_t> total = LastMetric(metrics, static_cast<std::uint64_t>(fa::FilterMetric::TotalBytes));
        if (!total) {
            VYR_THROW("Failed to get total block count");
        }
        // With readings of 100, 80, 90 and 85, the last two both count as no progress, since
        // neither is below 80.
        if (!lowest || *dirty < *lowest) {
            lowest = *dirty;
            passesWithoutProgress = 0;
        } else if (++passesWithoutProgress >= limits.maxPassesWithoutProgress) {
            VYR_THROW("Cleaning gave up after " + std::to_string(passes) + " passes: " + std::to_string(*dirty) +
                      " dirty bytes are left and none was cleaned for " + std::to_string(passesWithoutProgress) +
                      " passes");
        }
        // Looked at once per pass, before the region query, so a pass under way is not cut short
        // when it runs past the limit.
        if (limits.now() - started > limits.maxTime) {
            VYR_THROW("Cleaning gave up after " + std::to_string(passes) + " passes: " + std::to_string(*dirty) +
                      " dirty bytes are left at the time limit of " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.maxTime).count()) +
                      " s");
        }
        ++passes;
        log.LogFormat(kLogVerbose, "Cleaning, %1%/%2% dirty bytes left...", *dirty, *total);

        std::array<fa::SyncRegion, kCleanBatchChunks> found{};
        // The reported count is capped at the array's size because it is used to form the end
        // iterator below.
        const std::uint64_t count = std::min<std::uint64_t>(device.GetDirtyRegions(startOffset, found), found.size());
        std::deque<fa::SyncRegion> pending(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(count));
        do {
            const std::vector<fa::SyncRegion> batch = CutCleanBatch(pending, startOffset);
            if (batch.empty()) {
                // The batch is empty only when the query found nothing, as the loop repeats only
                // with regions pending. The dirty bytes left may lie before the offset, so the
                // next query starts at 0.
                startOffset = 0;
                break;
            }
            if (startOffset >= *total) {
                startOffset = 0;
            }
            std::array<fa::SyncItem, kCleanBatchChunks> items{};
            const std::uint64_t itemCount =
                std::min<std::uint64_t>(device.BeginSyncRegions(batch, items), items.size());
            std::vector<std::uint64_t> ids;
            for (std::uint64_t i = 0; i < itemCount; ++i) {
                // An item with id 0 is not sent for cleaning, so its region is left to a later
                // pass.
                if (items[i].itemId != 0) {
                    ids.push_back(items[i].itemId);
                }
            }
            device.CleanSyncRegions(ids);
        } while (!pending.empty());
    }
}

// Runs with the default limits; when the loop gives up, the exception reaches the caller.
void CleanVolumeViaControlDevice(platform::DeviceHandle& controlDevice) {
    ControlDeviceCalls calls(controlDevice);
    CleanVolume(calls);
}

}  // namespace vyr::tool
