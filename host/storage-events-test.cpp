/*
 * Checks StorageEventPublisher through the requests a client would send, not through its
 * internals. Removal builds events that can be told apart by number, Publish queues them, and Wait
 * sends a control request to a subscription's device file and decodes the batch that comes back.
 * Most checks use a time-out of 0, which collects what is queued without blocking; the threaded
 * ones use 5000 ms as an upper bound and pass whichever thread runs first.
 */
#include "host/storage-events.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/little-endian.h"

namespace vyr::host {
namespace {

using platform::StorageDeviceKind;
using platform::StorageEvent;
using platform::StorageEventBatch;
using platform::StorageEventType;

// The path encodes n: its last digit follows the volume prefix, and n / 10 characters 'x' pad it.
// The prefix has 18 UTF-16 units, so 1 gives 19 units, 12 gives "2x" and 20 units, 23 gives "3xx"
// and 21 units. Tests about capacity depend on these lengths.
StorageEvent Removal(int n) {
    return {StorageEventType::Remove, StorageDeviceKind::Volume, {},
            u"\\\\.\\HarddiskVolume" + std::u16string(1, static_cast<char16_t>(u'0' + n % 10)) +
                std::u16string(static_cast<size_t>(n / 10), u'x')};
}

struct WaitResult {
    platform::NtStatus status;
    uint64_t information = 0;
    StorageEventBatch batch;
};

// One wait request on a subscription's device file, its batch decoded.
WaitResult Wait(platform::IDeviceFile& file, uint32_t timeoutMs,
                uint32_t capacity = platform::kStorageEventsReplyCapacity) {
    uint8_t input[4];
    platform::StoreLe32(input, timeoutMs);
    const auto reply = file.Control(platform::kIoctlStorageEventsWait, input, capacity, {});
    WaitResult result{reply.status, reply.information, {}};
    std::string detail;
    // Refusals carry no data and leave the batch at its defaults. A time-out does carry data, an
    // encoded batch without events, so it is decoded too.
    if (!reply.data.empty()) {
        EXPECT_LE(reply.data.size(), capacity);
        EXPECT_TRUE(platform::DecodeStorageEventBatch(reply.data, result.batch, detail)) << detail;
    }
    return result;
}

TEST(StorageEventPublisher, ASubscriberSeesWhatHappensAfterItsOpenInOrder) {
    StorageEventPublisher publisher;
    // True means the event was valid and the publisher open, not that somebody received it.
    EXPECT_TRUE(publisher.Publish(Removal(1)));  // nobody listens yet
    auto first = publisher.Subscribe();
    EXPECT_TRUE(publisher.Publish(Removal(2)));
    auto second = publisher.Subscribe();
    EXPECT_TRUE(publisher.Publish(Removal(3)));

    // The first subscription opened after event 1 and the second after event 2, so they start at
    // events 2 and 3. Each has its own queue: emptying the first takes nothing from the second.
    auto a = Wait(*first, 0);
    EXPECT_EQ(a.status, platform::STATUS_SUCCESS);
    EXPECT_EQ(a.batch.events, (std::vector{Removal(2), Removal(3)}));
    EXPECT_EQ(a.batch.lost, 0u);
    EXPECT_EQ(Wait(*second, 0).batch.events, std::vector{Removal(3)});
    // Collected events are gone; an empty poll times out with an empty batch.
    const auto again = Wait(*first, 0);
    EXPECT_EQ(again.status, platform::STATUS_TIMEOUT);
    EXPECT_TRUE(again.batch.events.empty());
}

TEST(StorageEventPublisher, AFullQueueDropsTheOldestAndCountsThem) {
    // With a limit of 3, events 3 and 4 push out 0 and 1, which leaves 2, 3 and 4 queued and a
    // lost count of 2.
    StorageEventPublisher publisher(3);
    auto file = publisher.Subscribe();
    for (int i = 0; i < 5; ++i) {
        publisher.Publish(Removal(i));
    }
    const auto batch = Wait(*file, 0);
    EXPECT_EQ(batch.status, platform::STATUS_SUCCESS);
    EXPECT_EQ(batch.batch.events, (std::vector{Removal(2), Removal(3), Removal(4)}));
    EXPECT_EQ(batch.batch.lost, 2u);
    // The batch above reported the loss and reset the count, so the next one must start again from
    // 0.
    publisher.Publish(Removal(5));
    const auto next = Wait(*file, 0);
    EXPECT_EQ(next.batch.events, std::vector{Removal(5)});
    EXPECT_EQ(next.batch.lost, 0u);
}

TEST(StorageEventPublisher, ABatchHoldsTheWholeRecordsThatFit) {
    StorageEventPublisher publisher;
    auto file = publisher.Subscribe();
    // Records of 28 + 2 * 19, 28 + 2 * 20 and 28 + 2 * 21 bytes.
    for (int n : {1, 12, 23}) {
        publisher.Publish(Removal(n));
    }
    // The batch header takes 8 bytes, and the first two records 66 and 68, together 142. Adding 69
    // gives a capacity of 211, one byte short of the 212 that all three records need.
    const uint32_t firstTwo = 8 + 66 + 68;
    const auto partial = Wait(*file, 0, firstTwo + 69);
    EXPECT_EQ(partial.status, platform::STATUS_SUCCESS);
    EXPECT_EQ(partial.information, firstTwo);
    EXPECT_EQ(partial.batch.events, (std::vector{Removal(1), Removal(12)}));
    // The third does not fit alone: the answer names the size needed and keeps it queued.
    const auto tooSmall = Wait(*file, 0, 8 + 69);
    EXPECT_EQ(tooSmall.status, platform::STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.information, 8u + 70u);
    // With exactly 78 bytes the record fits, which also shows that the failed request above did
    // not remove it.
    EXPECT_EQ(Wait(*file, 0, 8 + 70).batch.events, std::vector{Removal(23)});
}

// Each case breaks one condition and leaves the others valid, so the status shows which check
// refused it. Capacity 7 is one byte less than the batch header.
TEST(StorageEventPublisher, MalformedRequestsAreRefused) {
    StorageEventPublisher publisher;
    auto file = publisher.Subscribe();
    // Queued before the bad requests so that a refusal which wrongly consumed it would show in the
    // last check.
    publisher.Publish(Removal(1));
    const uint8_t shortInput[3] = {};
    const uint8_t longInput[5] = {};
    const uint8_t input[4] = {};
    const struct {
        const char* name;
        uint32_t code;
        std::span<const uint8_t> input;
        uint32_t capacity;
        platform::NtStatus expected;
    } cases[] = {
        {"other code", platform::kIoctlStorageEventsWait + 4, input, 4096,
         platform::STATUS_INVALID_DEVICE_REQUEST},
        {"short input", platform::kIoctlStorageEventsWait, shortInput, 4096,
         platform::STATUS_INVALID_PARAMETER},
        {"long input", platform::kIoctlStorageEventsWait, longInput, 4096,
         platform::STATUS_INVALID_PARAMETER},
        {"no room for the header", platform::kIoctlStorageEventsWait, input, 7,
         platform::STATUS_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        const auto reply = file->Control(c.code, c.input, c.capacity, {});
        EXPECT_EQ(reply.status, c.expected) << c.name;
        EXPECT_TRUE(reply.data.empty()) << c.name;
    }
    EXPECT_EQ(file->Read(0, 512).status, platform::STATUS_INVALID_DEVICE_REQUEST);
    // Nothing was taken by the refused requests.
    EXPECT_EQ(Wait(*file, 0).batch.events, std::vector{Removal(1)});
}

TEST(StorageEventPublisher, InvalidEventsAreNotPublished) {
    StorageEventPublisher publisher;
    auto file = publisher.Subscribe();
    // A removal is valid without a GUID, as the other tests show; the same event turned into a
    // change is refused.
    StorageEvent noGuid = Removal(1);
    noGuid.type = StorageEventType::Change;
    EXPECT_FALSE(publisher.Publish(noGuid));
    EXPECT_FALSE(publisher.Publish({StorageEventType::Add, StorageDeviceKind::Disk, {}, u""}));
    // A time-out shows that neither refused event reached the queue, not just that Publish gave
    // false.
    EXPECT_EQ(Wait(*file, 0).status, platform::STATUS_TIMEOUT);
}

TEST(StorageEventPublisher, AWaitEndsWithAnEventFromAnotherThread) {
    StorageEventPublisher publisher;
    auto file = publisher.Subscribe();
    // The publication may come before or during the wait. Both orders must give the event: a
    // queued one satisfies the wait at once, a later one wakes it.
    auto waiter = std::async(std::launch::async, [&] { return Wait(*file, 5000); });
    publisher.Publish(Removal(7));
    const auto result = waiter.get();
    EXPECT_EQ(result.status, platform::STATUS_SUCCESS);
    EXPECT_EQ(result.batch.events, std::vector{Removal(7)});
}

TEST(StorageEventPublisher, CloseEndsWaitsAfterWhatWasQueued) {
    StorageEventPublisher publisher;
    auto idle = publisher.Subscribe();
    auto busy = publisher.Subscribe();
    publisher.Publish(Removal(1));
    // Empties the idle subscription, so that only Close can end its next wait. The busy one keeps
    // its event for the checks after Close.
    Wait(*idle, 0);
    auto waiter = std::async(std::launch::async, [&] { return Wait(*idle, 5000); });
    publisher.Close();
    EXPECT_EQ(waiter.get().status, platform::STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(publisher.Publish(Removal(2)));
    EXPECT_EQ(Wait(*busy, 0).batch.events, std::vector{Removal(1)});
    // The long time-out is not used up: once the queue is empty, a closed publisher answers at
    // once.
    EXPECT_EQ(Wait(*busy, 5000).status, platform::STATUS_DEVICE_NOT_CONNECTED);
}

TEST(StorageEventPublisher, AClosedHandleIsForgotten) {
    // Held by pointer so that the test can destroy the publisher while a subscription is still
    // open.
    auto publisher = std::make_unique<StorageEventPublisher>();
    auto first = publisher->Subscribe();
    auto second = publisher->Subscribe();
    EXPECT_EQ(publisher->Subscribers(), 2u);
    // Destroying the device file is what closing a handle amounts to here; it takes the
    // subscription off the publisher's list.
    first.reset();
    EXPECT_EQ(publisher->Subscribers(), 1u);
    EXPECT_TRUE(publisher->Publish(Removal(1)));
    // A subscription may outlive its publisher.
    publisher.reset();
    // The publisher's destructor closes it but leaves queued events in place, so the event comes
    // first and the disconnected status after it.
    EXPECT_EQ(Wait(*second, 0).batch.events, std::vector{Removal(1)});
    EXPECT_EQ(Wait(*second, 0).status, platform::STATUS_DEVICE_NOT_CONNECTED);
}

// Several publishers and a collecting subscriber: every event arrives once, each publisher's in its
// order. Run under ThreadSanitizer as well.
TEST(StorageEventPublisher, ConcurrentPublishersLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    // The limit equals the total of 800 events, so nothing may be dropped even if the subscriber
    // collects nothing until all threads have finished.
    StorageEventPublisher publisher(kThreads * kEach);
    auto file = publisher.Subscribe();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&publisher, t] {
            for (int i = 0; i < kEach; ++i) {
                // The path carries the thread as a letter and the event's position as a number of
                // dots: the first event of thread 2 is "C.", its second "C..".
                publisher.Publish({StorageEventType::Add, StorageDeviceKind::Disk, {},
                                   std::u16string(1, static_cast<char16_t>(u'A' + t)) +
                                       std::u16string(static_cast<size_t>(i + 1), u'.')});
            }
        });
    }
    // The dot count expected next from each thread; it starts at 1 because event i has i + 1 dots.
    std::vector<size_t> next(kThreads, 1);
    int received = 0;
    while (received < kThreads * kEach) {
        // The longest record takes 28 + 2 * 201 = 430 bytes, so 4096 has room for at least one,
        // while the whole run needs many batches.
        const auto result = Wait(*file, 5000, 4096);
        ASSERT_EQ(result.status, platform::STATUS_SUCCESS);
        EXPECT_EQ(result.batch.lost, 0u);
        for (const StorageEvent& event : result.batch.events) {
            // A letter below 'A' would turn into a huge unsigned value, so the one comparison
            // below catches both ends of the range.
            const auto t = static_cast<size_t>(event.path[0] - u'A');
            ASSERT_LT(t, next.size());
            // Only the order within one thread is checked; events of different threads may
            // interleave freely. A missing or repeated event breaks the count.
            EXPECT_EQ(event.path.size() - 1, next[t]++);
            ++received;
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // All 800 have been counted, so anything still queued would be a duplicate.
    EXPECT_EQ(Wait(*file, 0).status, platform::STATUS_TIMEOUT);
}

}  // namespace
}  // namespace vyr::host
