#pragma once
// Whether an optional synchronisation stage runs, and how far it got. `limit` is the volume's
// capacity in bytes; `current` is the highest item offset the stage has examined. A stage runs only
// while current < limit; all ones switches it off. Shared by the volume replicator, its connector
// and every synchroniser of the volume; `current` only grows while a stage runs.
//
// The digest switch also remembers the digest requests that are still unanswered, per block
// offset, across every synchroniser and every reset of `current`: the target answers the requests
// for one block in the order they were made, so an answer that arrives while an older request for
// the same block is unanswered belongs to that older request, whatever fetcher is waiting now.
// Answers never outlive the target session the request was made in: the counts belong to the
// session that followed `endedSessions` ends and are forgotten when a later one is named.
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>

namespace vyr::guest {

struct SyncStageSwitch {
    static constexpr std::uint64_t kOff = std::numeric_limits<std::uint64_t>::max();

    SyncStageSwitch(std::uint64_t limitBytes, std::uint64_t currentOffset) noexcept
        : limit(limitBytes), current(currentOffset) {}

    bool IsOn() const noexcept { return current.load(std::memory_order_acquire) < limit; }
    std::uint64_t Current() const noexcept { return current.load(std::memory_order_acquire); }
    // Raises `current` to `offset` unless it is already higher.
    void Raise(std::uint64_t offset) noexcept {
        std::uint64_t seen = current.load(std::memory_order_relaxed);
        while (seen < offset &&
               !current.compare_exchange_weak(seen, offset, std::memory_order_acq_rel)) {
        }
    }
    void SwitchOff() noexcept { current.store(kOff, std::memory_order_release); }

    // Records one more request for the block at `offset`, made after `endedSessions` target
    // sessions had ended; returns how many older ones of the same session are still unanswered
    // (their answers come first and are not this request's).
    std::uint64_t NoteAsked(std::uint64_t offset, std::uint64_t endedSessions = 0) {
        std::lock_guard lock(mAskedMutex);
        AdoptSession(endedSessions);
        return mAsked[offset]++;
    }
    // The newest request for `offset` was never sent: no answer comes for it.
    void NoteDropped(std::uint64_t offset) {
        std::lock_guard lock(mAskedMutex);
        auto at = mAsked.find(offset);
        if (at != mAsked.end() && --at->second == 0) {
            mAsked.erase(at);
        }
    }
    // `endedSessions` target sessions have ended: requests counted in an earlier session are
    // answered no more.
    void ForgetAsked(std::uint64_t endedSessions) {
        std::lock_guard lock(mAskedMutex);
        AdoptSession(endedSessions);
    }
    // Records the answer to the oldest unanswered request for `offset`; false when none was
    // made, so the answer is nobody's.
    bool NoteAnswered(std::uint64_t offset) {
        std::lock_guard lock(mAskedMutex);
        auto at = mAsked.find(offset);
        if (at == mAsked.end()) {
            return false;
        }
        if (--at->second == 0) {
            mAsked.erase(at);
        }
        return true;
    }
    // Unanswered requests for `offset`, for tests.
    std::uint64_t Unanswered(std::uint64_t offset) {
        std::lock_guard lock(mAskedMutex);
        auto at = mAsked.find(offset);
        return at == mAsked.end() ? 0 : at->second;
    }

    const std::uint64_t limit;
    std::atomic<std::uint64_t> current;

private:
    void AdoptSession(std::uint64_t endedSessions) {
        if (endedSessions != mAskedSession) {
            mAsked.clear();
            mAskedSession = endedSessions;
        }
    }

    std::mutex mAskedMutex;
    std::map<std::uint64_t, std::uint64_t> mAsked;  // guarded by mAskedMutex, as is mAskedSession
    std::uint64_t mAskedSession = 0;
};

}  // namespace vyr::guest
