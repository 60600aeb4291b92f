#pragma once
// The host's side of storage change events (platform/storage-events.h): every open handle of the
// events device is one subscription with its own bounded queue. Publish appends an event to every
// subscription that exists at that moment, so a subscriber sees exactly what happened after its open;
// a full queue drops its oldest event and counts it for the subscriber's next batch. A wait request
// blocks its connection's thread until events are queued, its time-out (at most
// kMaxStorageEventsWaitMs) passes or the publisher closes; closing the handle forgets the
// subscription with whatever it still held.
//
// Thread-safe: Publish, Subscribe, Close and the subscriptions' requests may come from any threads.
#include <cstddef>
#include <memory>

#include "platform/devio-server.h"
#include "platform/storage-events.h"

namespace vyr::host {

class StorageEventPublisher {
public:
    // Events a subscription holds before it starts dropping the oldest.
    static constexpr size_t kDefaultQueueLimit = 1024;

    explicit StorageEventPublisher(size_t queueLimit = kDefaultQueueLimit);
    // Closes. Subscriptions may outlive the publisher; they answer as after Close.
    ~StorageEventPublisher();
    StorageEventPublisher(const StorageEventPublisher&) = delete;
    StorageEventPublisher& operator=(const StorageEventPublisher&) = delete;

    // A new subscription: the device file of one open handle of the events device.
    std::unique_ptr<platform::IDeviceFile> Subscribe();

    // Queues the event for every current subscriber and wakes their waits. Gives false, publishing
    // nothing, for an event the format cannot carry (platform::IsValidStorageEvent) and after Close.
    bool Publish(const platform::StorageEvent& event);

    // Ends every wait under way; later waits still collect what is queued, and then answer
    // STATUS_DEVICE_NOT_CONNECTED at once. Idempotent.
    void Close();

    // Open subscriptions.
    size_t Subscribers() const;

private:
    struct Shared;
    class Subscription;
    std::shared_ptr<Shared> shared_;
};

}  // namespace vyr::host
