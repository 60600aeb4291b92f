#pragma once
// One flag per volume of a disk and an aggregate over them that is tested in constant time: the
// set keeps the number of clear flags, so "every volume" and "some volume" need no walk.
#include <cstdint>
#include <vector>

namespace vyr::guest {

class VolumeFlagSet {
public:
    enum class Mode : std::uint32_t {
        All = 0,  // the aggregate holds when every flag is set
        Any = 1,  // the aggregate holds when at least one flag is set
    };

    // Every flag starts clear.
    VolumeFlagSet(Mode mode, std::uint32_t volumes);

    bool Get(std::uint32_t volume) const noexcept {
        return ((mFlags[volume / 32] >> (volume % 32)) & 1U) != 0;
    }
    // Stores the flag; returns whether the aggregate changed (false when the flag kept its value).
    bool Set(std::uint32_t volume, bool value) noexcept;
    void ClearAll() noexcept;

    bool Aggregate() const noexcept {
        return mMode == Mode::All ? mClear == 0 : mClear != mVolumes;
    }
    std::uint64_t SetCount() const noexcept { return mVolumes - mClear; }
    std::uint64_t ClearCount() const noexcept { return mClear; }
    std::uint32_t Size() const noexcept { return mVolumes; }

private:
    Mode mMode;
    std::uint32_t mVolumes;
    std::uint64_t mClear;
    std::vector<std::uint32_t> mFlags;
};

}  // namespace vyr::guest
