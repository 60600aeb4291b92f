// The 64-message queue between a volume's traffic loop and its reader: the 65th message waits until
// a message is taken, messages leave in order, and a reader waiting on an empty queue ends when it
// is interrupted.
#include <gtest/gtest.h>

#include <vector>

#include "async/async-task.h"
#include "async/interrupt.h"
#include "async/test-executors.h"
#include "filter-api/packet.h"
#include "guest/volume/volume-replicator.h"
#include "win-guest/filter/heap-buffer-sources.h"

namespace vyr::guest {
namespace volume_message_queue_test {
namespace {

namespace fa = filter_api;

// Makes the smallest message that carries a number: a 32-byte buffer with just a header, so the
// tests can tell messages apart by PacketNumber.
FilterMessagePtr Marker(std::uint64_t number) {
    std::shared_ptr<IBuffer> buffer = win_guest::HeapBuffers()->Create(32);
    const fa::FilterMessageHeader header =
        fa::MakePacketHeader(fa::PacketType::TrafficMarker, 32, number, fa::TrafficClass::Clean);
    std::memcpy(buffer->Data(), &header, sizeof header);
    // The address is read before the buffer is moved into the message, since `buffer` is empty
    // afterwards.
    std::uint8_t* head = buffer->Data();
    return win_guest::FilterLocalMessage::Create(std::move(buffer), head, 32);
}

TEST(VolumeMessageQueueTest, TheSixtyFifthMessageWaitsUntilOneIsTaken) {
    // Tasks advance while RunAll runs, so after it returns the counts show exactly where each task
    // is waiting.
    auto executor = std::make_shared<::vyr::testing::ManualExecutor>();
    VolumeMessageQueue queue;
    int pushed = 0;
    LaunchDetached(MakeTaskContext(executor, "push"), [&]() -> AsyncTask<Unit> {
        for (std::uint64_t i = 1; i <= 65; ++i) {
            co_await queue.Push(Marker(i));
            // Counted after the wait, so a Push that is still held back does not show in the
            // number.
            ++pushed;
        }
    });
    executor->RunAll();
    // The 65th Push is waiting for room at this point.
    EXPECT_EQ(pushed, 64);

    std::vector<std::uint64_t> taken;
    LaunchDetached(MakeTaskContext(executor, "pop"), [&]() -> AsyncTask<Unit> {
        FilterMessagePtr message = co_await queue.Pop();
        taken.push_back(message->PacketNumber());
    });
    executor->RunAll();
    // The single Pop made room for the waiting message, so the queue is full again with numbers 2
    // to 65.
    EXPECT_EQ(pushed, 65);
    LaunchDetached(MakeTaskContext(executor, "pop-all"), [&]() -> AsyncTask<Unit> {
        // Exactly the 64 messages left; one more Pop would wait.
        for (int i = 0; i < 64; ++i) {
            FilterMessagePtr message = co_await queue.Pop();
            taken.push_back(message->PacketNumber());
        }
    });
    executor->RunAll();
    ASSERT_EQ(taken.size(), 65u);
    // Numbers start at 1 and indexes at 0. The held back message has to come last, not in the
    // place of the one taken.
    for (std::uint64_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i], i + 1);
    }

    // An empty queue: the reader waits, a push wakes it; an interruption ends a wait.
    bool gotOne = false;
    LaunchDetached(MakeTaskContext(executor, "wait"), [&]() -> AsyncTask<Unit> {
        FilterMessagePtr message = co_await queue.Pop();
        gotOne = message->PacketNumber() == 66;
    });
    executor->RunAll();
    // Still false because the reader is waiting in Pop, which the push below has to end.
    EXPECT_FALSE(gotOne);
    LaunchDetached(MakeTaskContext(executor, "push-one"),
                   [&]() -> AsyncTask<Unit> { co_await queue.Push(Marker(66)); });
    executor->RunAll();
    EXPECT_TRUE(gotOne);

    bool interrupted = false;
    AsyncContextPtr context = MakeTaskContext(executor, "interrupted");
    // The reference is taken before the context is moved into the launch, as `context` is empty
    // after that.
    InterruptionContextRef interruption = context->interruption;
    LaunchDetached(std::move(context), [&]() -> AsyncTask<Unit> {
        try {
            co_await queue.Pop();
        } catch (const Interrupt&) {
            interrupted = true;
        }
    });
    executor->RunAll();
    // Shows that the task really waits first, so the interruption below ends a wait and is not
    // found on entry.
    EXPECT_FALSE(interrupted);
    interruption->Interrupt();
    // The exception reaches the waiting task when the executor runs it again.
    executor->RunAll();
    EXPECT_TRUE(interrupted);
}

}  // namespace
}  // namespace volume_message_queue_test
}  // namespace vyr::guest
