#pragma once
// The queues between the tasks of a disk replicator: a FIFO with one consumer and any number of
// producers, each producer allowed a number of values queued at once (a full producer waits; the
// others go on). Values of all producers come out in the order they went in.
//
// A closed queue takes nothing: a push drops its value and answers false, and closing drops what
// was queued, so that no producer waits on a consumer that has gone.
#include <cstdint>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "async/async-condition-variable.h"
#include "async/async-mutex.h"
#include "async/async-task.h"
#include "async/unit.h"

namespace vyr::guest {

template <class T>
class ProducerQueue {
public:
    static constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

    explicit ProducerQueue(bool open = true) noexcept : mOpen(open) {}
    ProducerQueue(const ProducerQueue&) = delete;
    ProducerQueue& operator=(const ProducerQueue&) = delete;

    // A new producer allowed `limit` queued values. Only before the queue is used.
    std::uint64_t AddProducer(std::uint64_t limit) {
        mSlots.push_back({limit, 0});
        return mSlots.size() - 1;
    }

    // Appends `value` for `producer`, waiting while that producer has its limit queued.
    // Interruptible while it waits. False when the queue is closed (the value is dropped).
    AsyncTask<bool> Push(std::uint64_t producer, T value) {
        auto lock = co_await mMutex.Lock();
        Slot& slot = mSlots.at(producer);
        while (mOpen && slot.queued >= slot.limit) {
            co_await mRoom.Wait(lock);
        }
        if (!mOpen) {
            lock.Unlock();
            co_return false;
        }
        const bool wasEmpty = mItems.empty();
        mItems.emplace_back(producer, std::move(value));
        ++slot.queued;
        lock.Unlock();
        if (wasEmpty) {
            mNotEmpty.NotifyOne();
        }
        co_return true;
    }

    // The oldest value, waiting while there is none. Interruptible. One consumer at a time.
    AsyncTask<T> Pop() {
        auto lock = co_await mMutex.Lock();
        while (mItems.empty()) {
            co_await mNotEmpty.Wait(lock);
        }
        auto [producer, value] = std::move(mItems.front());
        mItems.pop_front();
        Slot& slot = mSlots[producer];
        const bool wasFull = slot.queued-- >= slot.limit;
        lock.Unlock();
        if (wasFull) {
            mRoom.Notify(kUnbounded);
        }
        co_return std::move(value);
    }

    AsyncTask<std::uint64_t> Size() {
        auto lock = co_await mMutex.Lock();
        co_return mItems.size();
    }

    // Takes every queued value out, in queue order; the caller decides what becomes of them (they
    // are destroyed outside the lock).
    AsyncTask<std::vector<T>> Clear() {
        std::deque<std::pair<std::uint64_t, T>> taken;
        {
            auto lock = co_await mMutex.Lock();
            taken.swap(mItems);
            for (Slot& slot : mSlots) {
                slot.queued = 0;
            }
        }
        mRoom.Notify(kUnbounded);
        std::vector<T> values;
        values.reserve(taken.size());
        for (auto& [producer, value] : taken) {
            values.push_back(std::move(value));
        }
        co_return values;
    }

    // Opens or closes the queue; closing also clears it and releases every waiting producer.
    AsyncTask<Unit> SetOpen(bool open) {
        {
            auto lock = co_await mMutex.Lock();
            mOpen = open;
        }
        if (!open) {
            co_await Clear();
        }
        co_return;
    }

private:
    struct Slot {
        std::uint64_t limit;
        std::uint64_t queued;
    };

    AsyncMutex mMutex;
    AsyncConditionVariable mNotEmpty;
    AsyncConditionVariable mRoom;
    std::deque<std::pair<std::uint64_t, T>> mItems;  // guarded by mMutex, as are the two below
    std::vector<Slot> mSlots;
    bool mOpen;
};

}  // namespace vyr::guest
