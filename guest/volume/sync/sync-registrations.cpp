#include "guest/volume/sync/sync-registrations.h"

#include <algorithm>
#include <exception>

#include "win-guest/filter/device-ioctl-ipc.h"

namespace vyr::guest {

namespace {

// The most ids one driver request takes.
constexpr std::size_t kIdsPerRequest = win_guest::kIoctlListLimit;

}  // namespace

VolumeSyncRegistrations::VolumeSyncRegistrations(std::shared_ptr<IVolumeSyncSource> source)
    : mSource(std::move(source)) {}

std::uint64_t VolumeSyncRegistrations::GetDirtyRegions(std::uint64_t startOffset,
                                                       std::span<filter_api::SyncRegion> out) {
    return mSource->GetDirtyRegions(startOffset, out);
}

std::uint64_t VolumeSyncRegistrations::BeginSyncRegions(
    std::uint64_t flags, std::span<const filter_api::SyncRegion> regions,
    std::span<filter_api::SyncItem> out) {
    const std::uint64_t written = mSource->BeginSyncRegions(flags, regions, out);
    const std::size_t granted = std::min<std::size_t>(written, out.size());
    std::lock_guard lock(mMutex);
    for (std::size_t i = 0; i < granted; ++i) {
        if (out[i].itemId != 0) {
            mHeld.insert(out[i].itemId);
        }
    }
    return written;
}

std::uint64_t VolumeSyncRegistrations::CleanSyncRegions(std::span<std::uint64_t> ids) {
    return mSource->CleanSyncRegions(ids);
}

std::uint64_t VolumeSyncRegistrations::DropSyncRegions(std::span<std::uint64_t> ids) {
    // The driver rewrites the ids with its answers: keep the asked ones.
    const std::vector<std::uint64_t> asked(ids.begin(), ids.end());
    const std::uint64_t answered = mSource->DropSyncRegions(ids);
    const std::size_t taken = std::min<std::size_t>(answered, asked.size());
    std::lock_guard lock(mMutex);
    for (std::size_t i = 0; i < taken; ++i) {
        mHeld.erase(asked[i]);
    }
    return answered;
}

std::uint64_t VolumeSyncRegistrations::SendSyncItemTags(std::span<std::uint64_t> ids) {
    return mSource->SendSyncItemTags(ids);
}

std::vector<std::uint64_t> VolumeSyncRegistrations::Held() const {
    std::lock_guard lock(mMutex);
    return {mHeld.begin(), mHeld.end()};
}

void VolumeSyncRegistrations::DropAll() {
    // A failed request keeps none of the others from going, and the ids of a request that failed
    // or that the driver answered only in part go again, as long as each round drops some.
    std::exception_ptr failure;
    std::vector<std::uint64_t> held = Held();
    while (!held.empty()) {
        bool dropped = false;
        for (std::size_t at = 0; at < held.size(); at += kIdsPerRequest) {
            std::vector<std::uint64_t> ids(
                held.begin() + static_cast<std::ptrdiff_t>(at),
                held.begin() + static_cast<std::ptrdiff_t>(std::min(held.size(), at + kIdsPerRequest)));
            try {
                dropped = DropSyncRegions(ids) != 0 || dropped;
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
        if (!dropped) {
            break;
        }
        held = Held();
    }
    if (failure && !held.empty()) {
        std::rethrow_exception(failure);
    }
}

}  // namespace vyr::guest
