#pragma once
// The quota an item of synchronisation data holds while it travels toward the target: an owner (the
// disk's quota tracker) and the bytes to give back to it. The handle gives them back when it is
// destroyed or overwritten, unless it was detached first; so each byte returns exactly once,
// whichever way the data leaves the pipeline.
#include <cstdint>
#include <memory>
#include <utility>

#include "win-guest/filter/filter-local-message.h"

namespace vyr::guest {

class ReleaseHandle {
public:
    ReleaseHandle() noexcept = default;
    ReleaseHandle(std::shared_ptr<win_guest::IReservationOwner> owner, std::uint64_t amount) noexcept
        : mOwner(std::move(owner)), mAmount(mOwner ? amount : 0) {}
    ReleaseHandle(ReleaseHandle&& other) noexcept
        : mOwner(std::move(other.mOwner)), mAmount(std::exchange(other.mAmount, 0)) {}
    ReleaseHandle& operator=(ReleaseHandle&& other) noexcept {
        if (this != &other) {
            Release();
            mOwner = std::move(other.mOwner);
            mAmount = std::exchange(other.mAmount, 0);
        }
        return *this;
    }
    ReleaseHandle(const ReleaseHandle&) = delete;
    ReleaseHandle& operator=(const ReleaseHandle&) = delete;
    ~ReleaseHandle() { Release(); }

    // Moves the message's reservation into a handle; the message then gives nothing back itself.
    static ReleaseHandle TakeFrom(win_guest::FilterLocalMessage& message) noexcept {
        std::shared_ptr<win_guest::IReservationOwner> owner;
        const std::uint64_t amount = message.TakeReservation(owner);
        return ReleaseHandle(std::move(owner), amount);
    }

    std::uint64_t Amount() const noexcept { return mAmount; }
    bool Empty() const noexcept { return !mOwner; }

    // Lets go of the owner without telling it: the bytes stay in use there, and the caller answers
    // for returning them some other way. Returns the bytes.
    std::uint64_t Detach() noexcept {
        mOwner.reset();
        return std::exchange(mAmount, 0);
    }

    // Gives the bytes back now and empties the handle.
    void Release() noexcept {
        if (auto owner = std::move(mOwner)) {
            owner->Release(std::exchange(mAmount, 0));
        }
        mAmount = 0;
    }

private:
    std::shared_ptr<win_guest::IReservationOwner> mOwner;
    std::uint64_t mAmount = 0;
};

}  // namespace vyr::guest
