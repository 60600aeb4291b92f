/*
 * Keeps the packed flags and the count of clear ones in step, so the aggregate can be compared
 * before and after each change without a walk.
 */
#include "guest/volume/volume-flag-set.h"

#include <algorithm>

namespace vyr::guest {

// Rounds up to whole words, in 64 bits so that adding 31 cannot wrap: 40 volumes give 71 / 32 = 2
// words.
VolumeFlagSet::VolumeFlagSet(Mode mode, std::uint32_t volumes)
    : mMode(mode), mVolumes(volumes), mClear(volumes), mFlags((std::uint64_t{volumes} + 31) / 32, 0) {
}

bool VolumeFlagSet::Set(std::uint32_t volume, bool value) noexcept {
    // An unchanged flag must stop here, or mClear would be counted twice for it. `volume` has to
    // be below Size(), as no index is checked.
    if (Get(volume) == value) {
        return false;
    }
    const bool before = Aggregate();
    const std::uint32_t bit = 1U << (volume % 32);
    if (value) {
        mFlags[volume / 32] |= bit;
        --mClear;
    } else {
        mFlags[volume / 32] &= ~bit;
        ++mClear;
    }
    return Aggregate() != before;
}

void VolumeFlagSet::ClearAll() noexcept {
    std::fill(mFlags.begin(), mFlags.end(), 0U);
    mClear = mVolumes;
}

}  // namespace vyr::guest
