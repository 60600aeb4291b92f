// The queue between the synchroniser's stages: how a push serves the consumers already waiting,
// the conditions of PopWhen, interruption of a wait, and hand-overs between many threads.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/async-mpsc-event.h"
#include "async/interrupt.h"
#include "async/task-group.h"
#include "async/time-slice.h"
#include "guest/volume/sync/sync-test-support.h"
#include "guest/volume/sync/volume-sync-item.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-thread-pool.h"

namespace vyr::guest {
namespace {

using sync_testing::MakeItem;
using sync_testing::StageHarness;

VolumeSyncItemBatch Items(std::initializer_list<std::uint64_t> ids) {
    VolumeSyncItemBatch batch;
    for (std::uint64_t id : ids) {
        batch.PushBack(MakeItem(id, id << 20, 1 << 20));
    }
    return batch;
}

std::vector<std::uint64_t> Ids(const VolumeSyncItemBatch& batch) {
    std::vector<std::uint64_t> ids;
    batch.ForEach([&](const VolumeSyncItem& item) { ids.push_back(item.id); });
    return ids;
}

// Consumers on one executor, producers on another: what a push wakes is visible in the
// consumers' executor before any of it runs.
class VolumeSyncQueueTest : public ::testing::Test {
protected:
    void Push(VolumeSyncItemBatch batch) {
        producer.Call([&]() -> AsyncTask<Unit> { co_await queue.Push(std::move(batch)); });
    }

    VolumeSyncQueue queue;
    StageHarness producer;
};

TEST_F(VolumeSyncQueueTest, OnePushWakesEveryWaitingConsumerItServesAtOnceInArrivalOrder) {
    constexpr int kConsumers = 4;
    auto consumers = std::make_shared<vyr::testing::ManualExecutor>();
    std::vector<std::uint64_t> got(kConsumers, 0);
    for (int i = 0; i < kConsumers; ++i) {
        LaunchDetached(MakeTaskContext(consumers, "consumer"), [&, i]() -> AsyncTask<Unit> {
            std::unique_ptr<VolumeSyncItem> item = co_await queue.PopOne();
            got[i] = item->id;
        });
        // Each one waits before the next starts: their arrival order is 0, 1, 2, 3.
        consumers->RunAll();
    }
    const std::size_t postsBefore = consumers->PostCount();

    // Three items for four consumers: the first three are served, and the one push has already
    // posted all three resumptions: none of them waits for another to run first.
    Push(Items({11, 12, 13}));
    EXPECT_EQ(consumers->PostCount() - postsBefore, 3U);
    EXPECT_EQ(consumers->RunAll(), 3);
    EXPECT_EQ(got, (std::vector<std::uint64_t>{11, 12, 13, 0}));

    Push(Items({14, 15}));
    EXPECT_EQ(consumers->RunAll(), 1);
    EXPECT_EQ(got[3], 14U);
    EXPECT_EQ(queue.CountBlocking(), 1U);
}

TEST_F(VolumeSyncQueueTest, AConsumerThatFindsItemsTakesThemWithoutWaiting) {
    Push(Items({1, 2, 3}));
    StageHarness consumer;
    std::unique_ptr<VolumeSyncItem> one;
    VolumeSyncItemBatch rest;
    int taken = 0;
    consumer.Call([&]() -> AsyncTask<Unit> {
        one = co_await queue.PopOne([&] { ++taken; });
        rest = co_await queue.Pop();
    });
    ASSERT_TRUE(one);
    EXPECT_EQ(one->id, 1U);
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(Ids(rest), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(queue.CountBlocking(), 0U);
}

TEST_F(VolumeSyncQueueTest, PopWhenWaitsUntilItsConditionHoldsAskedOnEveryPushAndWake) {
    std::atomic<std::uint64_t> away{0};
    std::vector<std::uint64_t> asked;
    StageHarness consumer;
    VolumeSyncItemBatch got;
    bool done = false;
    consumer.Start([&]() -> AsyncTask<Unit> {
        got = co_await queue.PopWhen([&](std::uint64_t queued) {
            asked.push_back(queued);
            return queued + away.load() >= 4;
        });
        done = true;
    });
    EXPECT_FALSE(done);
    const std::size_t postsBefore = consumer.executor->PostCount();

    Push(Items({1, 2}));
    // The condition fails: the consumer is not even woken to look.
    EXPECT_EQ(consumer.executor->PostCount(), postsBefore);
    Push(Items({3}));
    EXPECT_EQ(consumer.executor->PostCount(), postsBefore);
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{2, 3}));

    // The state the condition reads changes elsewhere; Wake makes it ask again.
    away = 1;
    producer.Call([&]() -> AsyncTask<Unit> { co_await queue.Wake(); });
    EXPECT_EQ(consumer.executor->PostCount(), postsBefore + 1);
    consumer.Run();
    EXPECT_TRUE(done);
    EXPECT_EQ(Ids(got), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(asked.back(), 3U);
}

TEST_F(VolumeSyncQueueTest, AWakeWithNothingQueuedWakesNobody) {
    StageHarness consumer;
    bool done = false;
    consumer.Start([&]() -> AsyncTask<Unit> {
        co_await queue.PopWhen([](std::uint64_t) { return true; });
        done = true;
    });
    const std::size_t postsBefore = consumer.executor->PostCount();
    producer.Call([&]() -> AsyncTask<Unit> { co_await queue.Wake(); });
    consumer.Run();
    EXPECT_EQ(consumer.executor->PostCount(), postsBefore);
    EXPECT_FALSE(done);
}

// An interrupted wait ends with Interrupt and takes nothing; the consumers behind it still get the
// items in order, and an item pushed with nobody waiting stays queued.
TEST_F(VolumeSyncQueueTest, AnInterruptedWaitTakesNothingAndLeavesItsPlaceToTheNext) {
    StageHarness first;
    StageHarness second;
    std::uint64_t secondGot = 0;
    first.Start([&]() -> AsyncTask<Unit> { co_await queue.PopOne(); });
    second.Start([&]() -> AsyncTask<Unit> { secondGot = (co_await queue.PopOne())->id; });

    first.Stop();
    EXPECT_TRUE(first.interrupted);
    EXPECT_FALSE(first.ended);

    Push(Items({7, 8}));
    second.Run();
    EXPECT_EQ(secondGot, 7U);
    EXPECT_EQ(queue.CountBlocking(), 1U);
}

TEST_F(VolumeSyncQueueTest, AWaitOnAnAlreadyInterruptedTaskEndsAtOnceWithoutQueueing) {
    StageHarness consumer;
    auto context = MakeTaskContext(consumer.executor, "interrupted");
    context->interruption->Interrupt();
    bool interrupted = false;
    LaunchDetached(std::move(context), [&]() -> AsyncTask<Unit> {
        try {
            co_await queue.Pop();
        } catch (const Interrupt&) {
            interrupted = true;
        }
    });
    consumer.Run();
    EXPECT_TRUE(interrupted);
    // Nobody is left waiting: the pushed item stays in the queue.
    Push(Items({5}));
    EXPECT_EQ(queue.CountBlocking(), 1U);
}

// A condition that throws belongs to the consumer that gave it: its own wait ends with the error,
// while the push goes through and serves the consumers before and after it.
TEST_F(VolumeSyncQueueTest, AConditionThatThrowsFailsOnlyItsOwnWait) {
    StageHarness first;
    StageHarness failing;
    StageHarness last;
    std::uint64_t firstGot = 0;
    std::uint64_t lastGot = 0;
    first.Start([&]() -> AsyncTask<Unit> { firstGot = (co_await queue.PopOne())->id; });
    failing.Start([&]() -> AsyncTask<Unit> {
        co_await queue.PopWhen(
            [](std::uint64_t) -> bool { throw std::runtime_error("condition failed"); });
    });
    last.Start([&]() -> AsyncTask<Unit> { lastGot = (co_await queue.PopOne())->id; });

    EXPECT_NO_THROW(Push(Items({1, 2, 3})));
    first.Run();
    failing.Run();
    last.Run();
    EXPECT_EQ(firstGot, 1U);
    EXPECT_EQ(lastGot, 2U);
    ASSERT_TRUE(failing.failure);
    EXPECT_THROW(std::rethrow_exception(failing.failure), std::runtime_error);
    // The failed wait took nothing.
    EXPECT_EQ(queue.CountBlocking(), 1U);
}

// The same for the callback of PopOne: the consumer fails and the item it would have taken stays
// queued, so no item is lost with the failed wait.
TEST_F(VolumeSyncQueueTest, ATakenCallbackThatThrowsFailsItsWaitAndLeavesTheItemQueued) {
    StageHarness failing;
    failing.Start([&]() -> AsyncTask<Unit> {
        co_await queue.PopOne([] { throw std::runtime_error("taken failed"); });
    });
    EXPECT_NO_THROW(Push(Items({4})));
    failing.Run();
    ASSERT_TRUE(failing.failure);
    EXPECT_THROW(std::rethrow_exception(failing.failure), std::runtime_error);
    EXPECT_EQ(queue.CountBlocking(), 1U);

    StageHarness next;
    std::uint64_t got = 0;
    next.Start([&]() -> AsyncTask<Unit> { got = (co_await queue.PopOne())->id; });
    EXPECT_EQ(got, 4U);
}

// A stage that pushes and then waits for its own input, both on one executor: the consumer its
// push served is handed over to the wait.
class VolumeSyncHandOverTest : public ::testing::Test {
protected:
    // A consumer task on the stages' executor, waiting for one item of `queue`.
    void StartConsumer(const char* name, std::uint64_t& got, std::string& ranAs) {
        LaunchDetached(MakeTaskContext(stages.executor, name), [&]() -> AsyncTask<Unit> {
            std::unique_ptr<VolumeSyncItem> item = co_await queue.PopOne();
            got = item->id;
            ranAs = std::string(AsyncContext::Current().name);
        });
        stages.Run();
    }
    // A consumer task on the stages' executor that notes in `order` when it got its item.
    void StartConsumer(std::vector<std::string>& order) {
        LaunchDetached(MakeTaskContext(stages.executor, "consumer"), [&]() -> AsyncTask<Unit> {
            co_await queue.PopOne();
            order.push_back("consumer");
        });
        stages.Run();
    }
    void PushInput(VolumeSyncItemBatch batch) {
        producer.Call([&]() -> AsyncTask<Unit> { co_await input.Push(std::move(batch)); });
    }

    VolumeSyncQueue queue;  // the next stage's input
    VolumeSyncQueue input;  // the pushing stage's own input
    StageHarness stages;
    StageHarness producer;
};

TEST_F(VolumeSyncHandOverTest, AWaitThatSuspendsRunsTheHandedOverConsumerWithoutWakingIt) {
    std::uint64_t got = 0;
    std::string ranAs;
    StartConsumer("consumer", got, ranAs);
    const std::size_t postsBefore = stages.executor->PostCount();
    std::uint64_t pusherGot = 0;
    bool handedOver = false;
    VolumeSyncItemBatch pushed = Items({3});
    LaunchDetached(MakeTaskContext(stages.executor, "pusher"), [&]() -> AsyncTask<Unit> {
        VolumeSyncQueue::HandOver next = co_await queue.PushHandingOver(std::move(pushed));
        handedOver = static_cast<bool>(next);
        pusherGot = (co_await input.PopOne({}, std::move(next)))->id;
    });
    stages.Run();
    EXPECT_TRUE(handedOver);
    // Only the pusher's own start was posted: the consumer ran without a resumption of its own,
    // with its own task's context current.
    EXPECT_EQ(stages.executor->PostCount(), postsBefore + 1);
    EXPECT_EQ(got, 3U);
    EXPECT_EQ(ranAs, "consumer");
    EXPECT_EQ(AsyncContext::TryCurrent(), nullptr);
    EXPECT_EQ(pusherGot, 0U);

    // The pusher still waits, as any consumer does.
    PushInput(Items({9}));
    stages.Run();
    EXPECT_EQ(pusherGot, 9U);
}

// Two stages that feed each other on one executor, each handing the other over to its own next
// wait: a long chain of hand-overs on one thread. Every so many of them go through the executor, so
// the thread's stack does not grow with the chain where the switch is not a tail call (the
// instrumented build overflowed it within a few thousand laps).
TEST_F(VolumeSyncHandOverTest, AChainOfHandOversIsBrokenThroughTheExecutorBeforeItGrowsTheStack) {
    constexpr int kLaps = 20000;
    int aLaps = 0;
    int bLaps = 0;
    LaunchDetached(MakeTaskContext(stages.executor, "b"), [&]() -> AsyncTask<Unit> {
        VolumeSyncQueue::HandOver next;
        for (; bLaps < kLaps; ++bLaps) {
            std::unique_ptr<VolumeSyncItem> item = co_await queue.PopOne({}, std::move(next));
            VolumeSyncItemBatch back;
            back.PushBack(std::move(item));
            next = co_await input.PushHandingOver(std::move(back));
        }
    });
    stages.Run();
    const std::size_t postsBefore = stages.executor->PostCount();
    LaunchDetached(MakeTaskContext(stages.executor, "a"), [&]() -> AsyncTask<Unit> {
        VolumeSyncItemBatch first = Items({1});
        for (; aLaps < kLaps; ++aLaps) {
            VolumeSyncQueue::HandOver next = co_await queue.PushHandingOver(std::move(first));
            std::unique_ptr<VolumeSyncItem> item = co_await input.PopOne({}, std::move(next));
            first.PushBack(std::move(item));
        }
    });
    stages.Run();
    EXPECT_EQ(aLaps, kLaps);
    EXPECT_EQ(bLaps, kLaps);
    // About one wake-up per kMaxHandOversInARow hops of the 2 * kLaps, besides a's start.
    const std::size_t posts = stages.executor->PostCount() - postsBefore;
    EXPECT_GE(posts, 2 * kLaps / VolumeSyncQueue::kMaxHandOversInARow);
    EXPECT_LE(posts, 2 * kLaps / VolumeSyncQueue::kMaxHandOversInARow + 4);
}

// A stage whose time slice has run out while it holds the consumer its push served gives its
// thread back; that consumer is woken first instead of waiting for the stage to be resumed.
TEST_F(VolumeSyncHandOverTest, AStageThatYieldsItsThreadWakesTheConsumerItHeldFirst) {
    std::vector<std::string> order;
    StartConsumer(order);
    bool held = false;
    VolumeSyncItemBatch pushed = Items({6});
    LaunchDetached(MakeTaskContext(stages.executor, "pusher"), [&]() -> AsyncTask<Unit> {
        VolumeSyncQueue::HandOver next = co_await queue.PushHandingOver(std::move(pushed));
        held = static_cast<bool>(next);
        AsyncContext::Current().timeMark = 1;  // its slice began long ago
        EXPECT_TRUE(TimeSliceSpent());
        co_await YieldTimeSliceHandingOn(next);
        order.push_back("pusher resumed");
        co_await input.Pop(std::move(next));
    });
    stages.Run();
    EXPECT_TRUE(held);
    EXPECT_EQ(order, (std::vector<std::string>{"consumer", "pusher resumed"}));
    PushInput(Items({7}));
    stages.Run();
}

// Within its slice a stage keeps the consumer it holds for its next wait.
TEST_F(VolumeSyncHandOverTest, AStageWithinItsTimeSliceKeepsTheConsumerItHolds) {
    std::vector<std::string> order;
    StartConsumer(order);
    bool stillHeld = false;
    VolumeSyncItemBatch pushed = Items({6});
    LaunchDetached(MakeTaskContext(stages.executor, "pusher"), [&]() -> AsyncTask<Unit> {
        VolumeSyncQueue::HandOver next = co_await queue.PushHandingOver(std::move(pushed));
        AsyncContext::Current().timeMark = 0;  // a new slice starts at the check
        co_await YieldTimeSliceHandingOn(next);
        stillHeld = static_cast<bool>(next);
        order.push_back("pusher went on");
        co_await input.Pop(std::move(next));
    });
    stages.Run();
    EXPECT_TRUE(stillHeld);
    EXPECT_EQ(order, (std::vector<std::string>{"pusher went on", "consumer"}));
    PushInput(Items({7}));
    stages.Run();
}

// Whatever keeps the pusher from suspending, the consumer it holds is woken through the executor
// and gets its item: a wait that finds its item at once, a hand-over dropped unused, and a wait
// ended by an interruption.
TEST_F(VolumeSyncHandOverTest, AHandOverThatIsNotRunIsWokenAndNeverLeftAsleep) {
    enum class Way { kWaitNeedsNoSuspension, kDropped, kWaitInterrupted };
    for (const Way way : {Way::kWaitNeedsNoSuspension, Way::kDropped, Way::kWaitInterrupted}) {
        SCOPED_TRACE(static_cast<int>(way));
        std::uint64_t got = 0;
        std::string ranAs;
        StartConsumer("consumer", got, ranAs);
        if (way == Way::kWaitNeedsNoSuspension) {
            PushInput(Items({5}));
        }
        AsyncContextPtr context = MakeTaskContext(stages.executor, "pusher");
        if (way == Way::kWaitInterrupted) {
            context->interruption->Interrupt();
        }
        bool held = false;
        bool pusherEnded = false;
        VolumeSyncItemBatch pushed = Items({4});
        LaunchDetached(std::move(context), [&]() -> AsyncTask<Unit> {
            VolumeSyncQueue::HandOver next = co_await queue.PushHandingOver(std::move(pushed));
            held = static_cast<bool>(next);
            if (way == Way::kDropped) {
                next = {};
            } else {
                try {
                    co_await input.Pop(std::move(next));
                } catch (const Interrupt&) {
                }
            }
            pusherEnded = true;
        });
        const std::size_t postsBefore = stages.executor->PostCount();
        stages.Run();
        EXPECT_TRUE(held);
        EXPECT_TRUE(pusherEnded);
        // The consumer's wake-up.
        EXPECT_EQ(stages.executor->PostCount(), postsBefore + 1);
        EXPECT_EQ(got, 4U);
        EXPECT_EQ(ranAs, "consumer");
        EXPECT_EQ(input.CountBlocking(), 0U);
    }
}

// Of the consumers one push serves, the others are woken at once; only the last one is handed
// over, and only when it runs on the pusher's executor.
TEST_F(VolumeSyncHandOverTest, OnlyTheLastConsumerServedOfThePushersExecutorIsHandedOver) {
    for (const bool lastElsewhere : {false, true}) {
        SCOPED_TRACE(lastElsewhere);
        StageHarness elsewhere;
        std::uint64_t got[3] = {};
        std::string ranAs[3];
        StartConsumer("first", got[0], ranAs[0]);
        StartConsumer("second", got[1], ranAs[1]);
        if (lastElsewhere) {
            LaunchDetached(MakeTaskContext(elsewhere.executor, "third"), [&]() -> AsyncTask<Unit> {
                got[2] = (co_await queue.PopOne())->id;
            });
            elsewhere.Run();
        }
        bool held = false;
        std::size_t postsAtPush = 0;
        VolumeSyncItemBatch pushed = lastElsewhere ? Items({1, 2, 3}) : Items({1, 2});
        LaunchDetached(MakeTaskContext(stages.executor, "pusher"), [&]() -> AsyncTask<Unit> {
            VolumeSyncQueue::HandOver next = co_await queue.PushHandingOver(std::move(pushed));
            held = static_cast<bool>(next);
            postsAtPush = stages.executor->PostCount();
            co_await input.Pop(std::move(next));
        });
        const std::size_t postsBefore = stages.executor->PostCount();
        stages.Run();
        EXPECT_EQ(held, !lastElsewhere);
        // The push itself woke the first consumer, and the second too when it was not handed over;
        // the wait that runs the hand-over wakes nobody.
        EXPECT_EQ(postsAtPush, postsBefore + (lastElsewhere ? 2 : 1));
        EXPECT_EQ(stages.executor->PostCount(), postsAtPush);
        EXPECT_EQ(got[0], 1U);
        EXPECT_EQ(got[1], 2U);
        EXPECT_EQ(ranAs[1], "second");
        if (lastElsewhere) {
            EXPECT_EQ(got[2], 0U);
            elsewhere.Run();
            EXPECT_EQ(got[2], 3U);
        }
        PushInput(Items({9}));
        stages.Run();
        EXPECT_EQ(input.CountBlocking(), 0U) << "the pusher did not wait for its input";
    }
}

// Stages in a ring on eight threads, each pushing with a hand-over and then waiting for its own
// input: every item makes every lap, none is lost or doubled, and each stage always runs with its
// own task's context current, however the hand-overs race the pushes of other threads. Fewer
// items than readers, so that most waits suspend and run what they were handed.
TEST(VolumeSyncQueueThreadsTest, ItemsGoingRoundStagesThatHandOverAreNeitherLostNorDoubled) {
    constexpr std::uint64_t kItems = 4;
    constexpr std::uint64_t kLaps = 2000;
    constexpr int kReaders = 8;
    auto service = std::make_shared<AsioService>();
    AsioThreadPool pool(service, 8);
    auto executor = std::make_shared<AsioServiceExecutor>(service);
    VolumeSyncQueue returned;
    VolumeSyncQueue toRead;
    VolumeSyncQueue toSend;
    std::atomic<std::uint64_t> wrongContext{0};
    std::mutex mutex;
    std::multiset<std::uint64_t> finished;
    AsyncMpscEvent allFinished;
    const auto check = [&](const char* name) {
        if (AsyncContext::Current().name != name) {
            ++wrongContext;
        }
    };
    RunTaskAndWait(MakeTaskContext(executor, "ring"), [&]() -> AsyncTask<Unit> {
        VolumeSyncItemBatch items;
        for (std::uint64_t id = 1; id <= kItems; ++id) {
            items.PushBack(MakeItem(id, 0, 1));
        }
        co_await returned.Push(std::move(items));
        TaskGroup stages;
        // Takes the whole pool in rounds, as the collector does.
        stages.Launch(
            [&]() -> AsyncTask<Unit> {
                VolumeSyncQueue::HandOver next;
                for (;;) {
                    VolumeSyncItemBatch batch = co_await returned.Pop(std::move(next));
                    check("collector");
                    next = co_await toRead.PushHandingOver(std::move(batch));
                }
            },
            "collector");
        for (int r = 0; r < kReaders; ++r) {
            stages.Launch(
                [&]() -> AsyncTask<Unit> {
                    VolumeSyncQueue::HandOver next;
                    for (;;) {
                        std::unique_ptr<VolumeSyncItem> item = co_await toRead.PopOne({}, std::move(next));
                        check("reader");
                        ++item->offset;  // one more lap
                        VolumeSyncItemBatch batch;
                        batch.PushBack(std::move(item));
                        next = co_await toSend.PushHandingOver(std::move(batch));
                    }
                },
                "reader");
        }
        stages.Launch(
            [&]() -> AsyncTask<Unit> {
                VolumeSyncQueue::HandOver next;
                for (;;) {
                    VolumeSyncItemBatch batch = co_await toSend.Pop(std::move(next));
                    check("sender");
                    VolumeSyncItemBatch back;
                    while (!batch.IsEmpty()) {
                        std::unique_ptr<VolumeSyncItem> item = batch.PopFront();
                        if (item->offset < kLaps) {
                            back.PushBack(std::move(item));
                            continue;
                        }
                        std::lock_guard lock(mutex);
                        finished.insert(item->id);
                        if (finished.size() == kItems) {
                            allFinished.Set();
                        }
                    }
                    next = co_await returned.PushHandingOver(std::move(back));
                }
            },
            "sender");
        co_await allFinished;
        stages.Interruption()->Interrupt();
        try {
            co_await stages.Wait();
        } catch (...) {
            if (!IsInterrupt(std::current_exception())) {
                throw;
            }
        }
    });
    executor.reset();
    pool.Stop();
    EXPECT_EQ(wrongContext.load(), 0U);
    ASSERT_EQ(finished.size(), kItems);
    for (std::uint64_t id = 1; id <= kItems; ++id) {
        EXPECT_EQ(finished.count(id), 1U) << id;
    }
}

// Items handed between threads: every item is taken exactly once, whatever the interleaving of
// pushes, waits and interruptions.
TEST(VolumeSyncQueueThreadsTest, EveryItemPushedFromManyThreadsIsTakenExactlyOnce) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 8;
    constexpr std::uint64_t kPerProducer = 5000;
    constexpr std::uint64_t kTotal = kProducers * kPerProducer;
    auto service = std::make_shared<AsioService>();
    AsioThreadPool pool(service, 8);
    auto executor = std::make_shared<AsioServiceExecutor>(service);
    VolumeSyncQueue queue;
    std::mutex mutex;
    std::multiset<std::uint64_t> seen;
    std::atomic<std::uint64_t> taken{0};
    AsyncMpscEvent allTaken;
    RunTaskAndWait(MakeTaskContext(executor, "queue-stress"), [&]() -> AsyncTask<Unit> {
        TaskGroup consumers;
        for (int c = 0; c < kConsumers; ++c) {
            consumers.Launch(
                [&, c]() -> AsyncTask<Unit> {
                    for (;;) {
                        VolumeSyncItemBatch batch;
                        if (c % 2 == 0) {
                            batch.PushBack(co_await queue.PopOne());
                        } else {
                            batch = co_await queue.Pop();
                        }
                        {
                            std::lock_guard lock(mutex);
                            batch.ForEach([&](const VolumeSyncItem& item) { seen.insert(item.id); });
                        }
                        if (taken.fetch_add(batch.Count()) + batch.Count() == kTotal) {
                            allTaken.Set();
                        }
                    }
                },
                "consumer");
        }
        {
            TaskGroup producers;
            for (int p = 0; p < kProducers; ++p) {
                producers.Launch(
                    [&, p]() -> AsyncTask<Unit> {
                        for (std::uint64_t i = 0; i < kPerProducer; ++i) {
                            co_await queue.PushOne(MakeItem(p * kPerProducer + i + 1, 0, 1));
                        }
                    },
                    "producer");
            }
            co_await producers.Wait();
        }
        co_await allTaken;
        consumers.Interruption()->Interrupt();
        try {
            co_await consumers.Wait();
        } catch (...) {
            if (!IsInterrupt(std::current_exception())) {
                throw;
            }
        }
    });
    executor.reset();
    pool.Stop();
    ASSERT_EQ(seen.size(), kTotal);
    EXPECT_EQ(*seen.begin(), 1U);
    EXPECT_EQ(*seen.rbegin(), kTotal);
    for (std::uint64_t id = 1; id <= kTotal; ++id) {
        ASSERT_EQ(seen.count(id), 1U) << id;
    }
    EXPECT_EQ(queue.CountBlocking(), 0U);
}

// A wait interrupted while a push serves it, on other threads: the item goes either to the
// consumer, which then returns it, or stays queued; it is never lost nor given twice.
TEST(VolumeSyncQueueThreadsTest, AnInterruptionRacingAPushNeitherLosesNorDuplicatesTheItem) {
    constexpr std::uint64_t kRounds = 2000;
    auto service = std::make_shared<AsioService>();
    AsioThreadPool pool(service, 4);
    auto executor = std::make_shared<AsioServiceExecutor>(service);
    VolumeSyncQueue queue;
    std::uint64_t got = 0;
    std::uint64_t interrupted = 0;
    for (std::uint64_t round = 1; round <= kRounds; ++round) {
        // Each task keeps its promise: the loop may go on while the task still returns from it.
        auto consumed = std::make_shared<std::promise<std::uint64_t>>();
        auto pushed = std::make_shared<std::promise<void>>();
        std::future<std::uint64_t> consumedFuture = consumed->get_future();
        std::future<void> pushedFuture = pushed->get_future();
        AsyncContextPtr context = MakeTaskContext(executor, "consumer");
        InterruptionContextRef interruption = context->interruption;
        LaunchDetached(std::move(context), [&queue, consumed]() -> AsyncTask<Unit> {
            std::uint64_t id = 0;
            try {
                id = (co_await queue.PopOne())->id;
            } catch (const Interrupt&) {
            }
            consumed->set_value(id);
        });
        LaunchDetached(MakeTaskContext(executor, "producer"),
                       [&queue, pushed, round]() -> AsyncTask<Unit> {
                           co_await queue.PushOne(MakeItem(round, 0, 1));
                           pushed->set_value();
                       });
        interruption->Interrupt();
        ASSERT_EQ(consumedFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        ASSERT_EQ(pushedFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const std::uint64_t id = consumedFuture.get();
        const std::uint64_t queued = queue.CountBlocking();
        if (id != 0) {
            ++got;
            ASSERT_EQ(id, round);
            ASSERT_EQ(queued, 0U) << round;
        } else {
            ++interrupted;
            ASSERT_EQ(queued, 1U) << round;
            VolumeSyncItemBatch left;
            RunTaskAndWait(MakeTaskContext(executor, "drain"),
                           [&]() -> AsyncTask<Unit> { left = co_await queue.TryPopAll(); });
            ASSERT_EQ(Ids(left), (std::vector<std::uint64_t>{round}));
        }
    }
    executor.reset();
    pool.Stop();
    EXPECT_EQ(got + interrupted, kRounds);
}

}  // namespace
}  // namespace vyr::guest
