/*
 * Fans storage events out to one bounded queue per open handle. Publisher and subscriptions share
 * one state block, whose single mutex guards the closed flag, the subscription list and every
 * queue. Publish appends under that mutex and wakes all waiters; each wait then looks at its own
 * queue, takes the whole records that fit and encodes them. Because every subscription co-owns the
 * block, it can still drain its queue after the publisher is gone.
 */
#include "host/storage-events.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <mutex>

#include "platform/little-endian.h"

namespace vyr::host {

using platform::DeviceReply;
using platform::StorageEvent;

struct StorageEventPublisher::Shared {
    explicit Shared(size_t limit) : queueLimit(std::max<size_t>(limit, 1)) {}

    // At least 1, even when 0 is asked for: with a limit of 0, Queue would pop from an empty
    // deque.
    const size_t queueLimit;
    mutable std::mutex mutex;
    // Signalled when an event is queued and when the publisher closes.
    std::condition_variable changed;
    bool closed = false;
    // Not owned. A subscription enters itself when built and leaves when destroyed, both under the
    // mutex, so Publish never meets a dead pointer.
    std::list<Subscription*> subscriptions;
};

class StorageEventPublisher::Subscription final : public platform::IDeviceFile {
public:
    explicit Subscription(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
        std::lock_guard lock(shared_->mutex);
        // A list iterator stays valid while other entries come and go, so the destructor can erase
        // its own entry without a search.
        self_ = shared_->subscriptions.insert(shared_->subscriptions.end(), this);
    }
    ~Subscription() override {
        std::lock_guard lock(shared_->mutex);
        shared_->subscriptions.erase(self_);
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // REQUIRES: shared_->mutex held.
    void Queue(const StorageEvent& event) {
        if (queue_.size() >= shared_->queueLimit) {
            queue_.pop_front();
            // Stops at the maximum instead of wrapping to 0, which would read as nothing lost.
            if (lost_ != std::numeric_limits<uint32_t>::max()) {
                ++lost_;
            }
        }
        queue_.push_back(event);
    }

    DeviceReply Control(uint32_t code, std::span<const uint8_t> input, uint32_t capacity,
                        std::vector<platform::UniqueFd>) override {
        if (code != platform::kIoctlStorageEventsWait) {
            return {platform::STATUS_INVALID_DEVICE_REQUEST, 0, {}, {}};
        }
        if (input.size() != 4) {
            return {platform::STATUS_INVALID_PARAMETER, 0, {}, {}};
        }
        // Must come before the sizing loop, which subtracts the header size from the capacity in
        // unsigned arithmetic.
        if (capacity < platform::kStorageBatchHeaderBytes) {
            return {platform::STATUS_BUFFER_TOO_SMALL, platform::kStorageBatchHeaderBytes, {}, {}};
        }
        const uint32_t timeout =
            std::min(platform::LoadLe32(input.data()), platform::kMaxStorageEventsWaitMs);
        std::unique_lock lock(shared_->mutex);
        // The mutex is released while waiting, so publishers can go on. All subscriptions share
        // the condition variable, hence the test of this one's own queue; a time-out of 0 tests it
        // once. The result is not needed, as the state is examined again below.
        shared_->changed.wait_for(lock, std::chrono::milliseconds(timeout), [this] {
            return shared_->closed || !queue_.empty() || lost_ != 0;
        });
        // Queued events are checked before the closed flag, so what was queued before Close is
        // still delivered.
        if (queue_.empty() && lost_ == 0) {
            if (shared_->closed) {
                return {platform::STATUS_DEVICE_NOT_CONNECTED, 0, {}, {}};
            }
            auto empty = platform::EncodeStorageEventBatch({}, 0);
            return {platform::STATUS_TIMEOUT, empty.size(), std::move(empty), {}};
        }
        // Whole records only; what does not fit stays queued for the next request.
        size_t bytes = platform::kStorageBatchHeaderBytes;
        size_t count = 0;
        // Keeps bytes at or below capacity, so the subtraction cannot wrap. With capacity 211 and
        // records of 66, 68 and 70 bytes after an 8-byte header, it stops at 142, since 69 bytes
        // are left.
        while (count < queue_.size() &&
               platform::StorageEventBytes(queue_[count]) <= capacity - bytes) {
            bytes += platform::StorageEventBytes(queue_[count]);
            ++count;
        }
        // If events were lost, a batch with no records still goes out to report the count; only
        // the next request then learns that its buffer is too small.
        if (count == 0 && lost_ == 0) {
            return {platform::STATUS_BUFFER_TOO_SMALL, bytes + platform::StorageEventBytes(queue_[0]),
                    {}, {}};
        }
        const std::vector<StorageEvent> events(queue_.begin(), queue_.begin() + count);
        auto batch = platform::EncodeStorageEventBatch(events, lost_);
        // Removed only after encoding, so an exception while copying or encoding leaves the queue
        // and the lost count untouched.
        queue_.erase(queue_.begin(), queue_.begin() + count);
        lost_ = 0;
        return {platform::STATUS_SUCCESS, batch.size(), std::move(batch), {}};
    }

    DeviceReply Read(uint64_t, uint32_t) override {
        return {platform::STATUS_INVALID_DEVICE_REQUEST, 0, {}, {}};
    }

private:
    std::shared_ptr<Shared> shared_;
    std::list<Subscription*>::iterator self_;
    // Under shared_->mutex.
    std::deque<StorageEvent> queue_;
    uint32_t lost_ = 0;
};

StorageEventPublisher::StorageEventPublisher(size_t queueLimit)
    : shared_(std::make_shared<Shared>(queueLimit)) {}

StorageEventPublisher::~StorageEventPublisher() { Close(); }

std::unique_ptr<platform::IDeviceFile> StorageEventPublisher::Subscribe() {
    // Also works after Close: the new subscription has nothing queued and answers as disconnected.
    return std::make_unique<Subscription>(shared_);
}

bool StorageEventPublisher::Publish(const StorageEvent& event) {
    std::string detail;
    if (!platform::IsValidStorageEvent(event, detail)) {
        return false;
    }
    {
        // Held over the whole loop, so every subscription gets concurrent events in the same
        // order.
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) {
            return false;
        }
        for (Subscription* subscription : shared_->subscriptions) {
            subscription->Queue(event);
        }
    }
    // The queues changed under the mutex, so no waiter can miss this. All must wake, since one
    // event may serve many subscriptions.
    shared_->changed.notify_all();
    return true;
}

void StorageEventPublisher::Close() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
    }
    shared_->changed.notify_all();
}

size_t StorageEventPublisher::Subscribers() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->subscriptions.size();
}

}  // namespace vyr::host
