/*
 * Drives the event, the mutexes, the condition variable and the semaphore one step at a time on a
 * manual executor. Start only queues a coroutine; RunAll then runs the queued work until the tasks
 * are parked or done, and the test body acts in between: it sets an event, interrupts a task or
 * reads a counter. The coroutines append to a shared log, so the order of its entries shows who
 * was woken and when. Tests that need a held lock park its holder on a release event, and Set
 * followed by RunAll lets it go.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/async-condition-variable.h"
#include "async/async-mpsc-event.h"
#include "async/async-mutex.h"
#include "async/async-shared-mutex.h"
#include "async/test-executors.h"
#include "threading/test-wait.h"

namespace vyr {
namespace {

using testing::ManualExecutor;

// Gives the awaiting coroutine's own handle without suspending, so a test can drive an awaiter by hand.
template <class Promise>
struct OwnHandle {
    std::coroutine_handle<Promise> handle;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<Promise> h) noexcept {
        handle = h;
        // False resumes the coroutine at once, so await_resume gives the stored handle without a
        // trip through the executor.
        return false;
    }
    std::coroutine_handle<Promise> await_resume() const noexcept { return handle; }
};

class PrimitivesTest : public ::testing::Test {
protected:
    // Starts a task on the manual executor; it runs at the next RunAll.
    template <class F>
    InterruptionContextRef Start(std::string_view name, F body) {
        AsyncContextPtr context = MakeTaskContext(executor, name);
        // Copied before the context is moved into the launch; the caller can interrupt the task
        // through it later.
        InterruptionContextRef interruption = context->interruption;
        LaunchDetached(std::move(context), std::move(body));
        return interruption;
    }

    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::vector<std::string> log;
};

TEST_F(PrimitivesTest, EventKeepsOneSignalOnly) {
    AsyncMpscEvent event;
    event.Set();
    // A second Set before anyone waits adds nothing: the first wait takes the one signal, and the
    // second wait parks until the Set further down.
    event.Set();
    Start("waiter", [&]() -> AsyncTask<Unit> {
        co_await event;
        log.push_back("first wait");
        co_await event;
        log.push_back("second wait");
    });
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"first wait"}));
    event.Set();
    EXPECT_EQ(log.size(), 1u);  // woken through the executor, not inside Set
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"first wait", "second wait"}));
    EXPECT_FALSE(event.IsSet());
}

TEST_F(PrimitivesTest, EventSetBetweenReadyTestAndSuspendStep) {
    AsyncMpscEvent event;
    // Starts as true, so the check below passes only if await_suspend ran and returned false.
    bool suspended = true;
    Start("waiter", [&]() -> AsyncTask<Unit> {
        auto self = co_await OwnHandle<detail::AsyncTaskPromise<Unit>>{};
        AsyncMpscEvent::Awaiter awaiter(event);
        EXPECT_FALSE(awaiter.await_ready());
        event.Set();  // as if from another thread, right now
        // The signal arrived after await_ready had seen the event clear. await_suspend must notice
        // it, take it and return false; if it parked the coroutine instead, the wake-up would be
        // lost, as no later Set follows.
        suspended = awaiter.await_suspend(self);
        awaiter.await_resume();
        log.push_back("done");
    });
    executor->RunAll();
    EXPECT_FALSE(suspended);
    EXPECT_FALSE(event.IsSet());
    EXPECT_EQ(log, (std::vector<std::string>{"done"}));
}

TEST_F(PrimitivesTest, InterruptingAnEventWaitThrowsAndLeavesTheEventClear) {
    AsyncMpscEvent event;
    auto interruption = Start("waiter", [&]() -> AsyncTask<Unit> {
        try {
            co_await event;
            log.push_back("woken");
        } catch (const Interrupt&) {
            log.push_back("interrupted");
        }
    });
    executor->RunAll();
    interruption->Interrupt();
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"interrupted"}));
    EXPECT_FALSE(event.IsSet());
}

TEST_F(PrimitivesTest, MutexIsHandedOverInRequestOrder) {
    AsyncMutex mutex;
    // One entry per locker. Unlocking in a passes the mutex straight to b, and in b to c, so
    // TryLock fails twice; c has nobody behind it, so its TryLock succeeds.
    std::vector<bool> tryLockDuringHandOver;
    AsyncMpscEvent release;
    Start("holder", [&]() -> AsyncTask<Unit> {
        // Held until the coroutine body ends, which is after the log entry, so "holder" comes
        // before "a".
        auto lock = co_await mutex.Lock();
        co_await release;
        log.push_back("holder");
    });
    for (const char* name : {"a", "b", "c"}) {
        Start(name, [&, name]() -> AsyncTask<Unit> {
            auto lock = co_await mutex.Lock();
            log.push_back(name);
            lock.Unlock();
            // The next waiter owns the mutex now, although it has not run yet.
            tryLockDuringHandOver.push_back(mutex.TryLock());
        });
    }
    executor->RunAll();
    EXPECT_TRUE(log.empty());
    release.Set();
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"holder", "a", "b", "c"}));
    EXPECT_EQ(tryLockDuringHandOver, (std::vector<bool>{false, false, true}));
}

TEST_F(PrimitivesTest, ThreadsAndCoroutinesShareTheMutex) {
    AsyncMutex mutex;
    AsyncMpscEvent release;
    Start("holder", [&]() -> AsyncTask<Unit> {
        auto lock = co_await mutex.Lock();
        co_await release;
    });
    executor->RunAll();
    std::atomic<bool> threadOwned{false};
    std::thread blocked([&]() {
        auto lock = mutex.LockBlocking();
        threadOwned = true;
    });
    ASSERT_TRUE(testing::SpinUntil([&] { return mutex.IsLocked(); })) << "the mutex was never taken";
    EXPECT_FALSE(threadOwned.load());
    release.Set();
    executor->RunAll();
    // Joining must wait until RunAll has let the holder finish and free the mutex; joined earlier,
    // the thread would stay blocked in LockBlocking and the test would never get on.
    blocked.join();
    EXPECT_TRUE(threadOwned.load());
    EXPECT_FALSE(mutex.IsLocked());
}

TEST_F(PrimitivesTest, SharedMutexGrantsSharedWaitersTogetherUpToAnExclusiveOne) {
    AsyncSharedMutex mutex;
    AsyncMpscEvent release;
    std::vector<std::shared_ptr<AsyncMpscEvent>> done;
    Start("writer", [&]() -> AsyncTask<Unit> {
        auto hold = co_await mutex.Lock();
        co_await release;
    });
    // Queue order while the writer holds the mutex. Its release grants s1 and s2 together and
    // stops at x, so s3 stays behind x although it also asks for a shared hold.
    const std::vector<std::pair<std::string, bool>> waiters = {
        {"s1", false}, {"s2", false}, {"x", true}, {"s3", false}};
    for (const auto& [name, exclusive] : waiters) {
        auto finish = std::make_shared<AsyncMpscEvent>();
        done.push_back(finish);
        Start(name, [&, name = name, exclusive = exclusive, finish]() -> AsyncTask<Unit> {
            auto hold = co_await (exclusive ? mutex.Lock() : mutex.LockShared());
            log.push_back(name);
            co_await *finish;
        });
    }
    executor->RunAll();
    // HolderCount is -1 for an exclusive hold, the number of holders when shared, and 0 when free.
    EXPECT_EQ(mutex.HolderCount(), -1);
    release.Set();
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(mutex.HolderCount(), 2);

    // Held shared with an exclusive waiter queued: a new shared request is granted at once.
    EXPECT_TRUE(mutex.TryLockShared());
    // Returns the extra shared hold taken by the test body. Without this the count would go 3, 2,
    // 1 as s1 and s2 finish, and x would never get its turn.
    mutex.Unlock(false);

    done[0]->Set();
    done[1]->Set();
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"s1", "s2", "x"}));
    EXPECT_EQ(mutex.HolderCount(), -1);
    done[2]->Set();
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"s1", "s2", "x", "s3"}));
    done[3]->Set();
    executor->RunAll();
    EXPECT_EQ(mutex.HolderCount(), 0);
}

TEST_F(PrimitivesTest, InterruptedSharedMutexWaiterLeavesTheQueueHoldingNothing) {
    AsyncSharedMutex mutex;
    AsyncMpscEvent release;
    Start("writer", [&]() -> AsyncTask<Unit> {
        auto hold = co_await mutex.Lock();
        co_await release;
    });
    std::vector<InterruptionContextRef> interruptions;
    for (const char* name : {"first", "middle", "last"}) {
        interruptions.push_back(Start(name, [&, name]() -> AsyncTask<Unit> {
            try {
                auto hold = co_await mutex.Lock();
                log.push_back(name);
            } catch (const Interrupt&) {
                log.push_back(std::string(name) + " interrupted");
            }
        }));
    }
    executor->RunAll();
    // Takes the middle waiter out of the queue while the writer still holds the mutex. The count
    // must stay at -1, and the later release must reach first and then last, past the place of the
    // removed waiter.
    interruptions[1]->Interrupt();
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"middle interrupted"}));
    EXPECT_EQ(mutex.HolderCount(), -1);
    release.Set();
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"middle interrupted", "first", "last"}));
    EXPECT_EQ(mutex.HolderCount(), 0);
}

TEST_F(PrimitivesTest, NotifyWithFewerWaitersAdvancesTheEpoch) {
    AsyncMutex mutex;
    AsyncConditionVariable cv;
    bool flag = false;
    Start("queued", [&]() -> AsyncTask<Unit> {
        auto lock = co_await mutex.Lock();
        while (!flag) {
            co_await cv.Wait(lock);
        }
        log.push_back("queued woke");
    });
    executor->RunAll();
    Start("late", [&]() -> AsyncTask<Unit> {
        auto lock = co_await mutex.Lock();
        // About to wait: the epoch is noted, then a notification arrives before it queues itself.
        AsyncConditionVariable::WaitAwaiter wait = cv.Wait(lock);
        flag = true;
        // Two wake-ups are asked for while only the task "queued" is in the queue. It takes one;
        // the other moves the epoch by one, which tells the late wait that a notification came
        // after its epoch was noted.
        cv.Notify(2);
        log.push_back("notified");
        co_await wait;
        EXPECT_TRUE(lock.OwnsLock());
        log.push_back("late continued");
    });
    const std::uint64_t before = cv.Epoch();
    executor->RunAll();
    EXPECT_EQ(cv.Epoch(), before + 1);
    // The late waiter did not wait for another notification; it only re-acquired the mutex after the
    // waiter that was queued, which had been handed the mutex first.
    EXPECT_EQ(log, (std::vector<std::string>{"notified", "queued woke", "late continued"}));
    EXPECT_FALSE(mutex.IsLocked());
}

TEST_F(PrimitivesTest, NotifiedWaiterResumesOnlyOnceTheMutexIsFreeAndOwnsIt) {
    AsyncMutex mutex;
    AsyncConditionVariable cv;
    AsyncMpscEvent release;
    bool ready = false;
    Start("waiter", [&]() -> AsyncTask<Unit> {
        auto lock = co_await mutex.Lock();
        while (!ready) {
            co_await cv.Wait(lock);
        }
        log.push_back(lock.OwnsLock() && mutex.IsLocked() ? "woke owning" : "woke without mutex");
    });
    executor->RunAll();
    Start("notifier", [&]() -> AsyncTask<Unit> {
        auto lock = co_await mutex.Lock();
        ready = true;
        // The notification alone does not resume the waiter, because this task still holds the
        // mutex; so the log stays empty after the next RunAll, although ready is already true.
        cv.NotifyOne();
        co_await release;  // still holding the mutex
        log.push_back("notifier unlocks");
    });
    executor->RunAll();
    EXPECT_TRUE(log.empty());
    release.Set();
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"notifier unlocks", "woke owning"}));
    EXPECT_FALSE(mutex.IsLocked());
}

TEST_F(PrimitivesTest, InterruptedConditionWaitThrowsWithoutTheMutex) {
    AsyncMutex mutex;
    AsyncConditionVariable cv;
    auto interruption = Start("waiter", [&]() -> AsyncTask<Unit> {
        auto lock = co_await mutex.Lock();
        try {
            co_await cv.Wait(lock);
        } catch (const Interrupt&) {
            // The lock is not re-acquired for an interrupted wait, so a handler that touches
            // guarded data has to lock again first.
            log.push_back(lock.OwnsLock() ? "interrupted owning" : "interrupted");
        }
    });
    executor->RunAll();
    EXPECT_FALSE(mutex.IsLocked());
    interruption->Interrupt();
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"interrupted"}));
    EXPECT_FALSE(mutex.IsLocked());
}

TEST_F(PrimitivesTest, SemaphoreReleaseWakesUpToNWaiters) {
    AsyncMutex mutex;
    AsyncSemaphore semaphore;
    int tokens = 0;
    for (const char* name : {"a", "b", "c"}) {
        Start(name, [&, name]() -> AsyncTask<Unit> {
            auto lock = co_await mutex.Lock();
            while (tokens == 0) {
                co_await semaphore.Wait(lock);
            }
            --tokens;
            log.push_back(name);
        });
    }
    executor->RunAll();
    // Set without the mutex because all three tasks are parked and run only inside RunAll. It must
    // be in place before that, since a woken task tests tokens again: a takes 2 to 1, b takes 1 to
    // 0, and c stays parked.
    tokens = 2;
    semaphore.Release(2);
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(semaphore.Counter(), 1u);
    tokens = 1;
    semaphore.Release(1);
    executor->RunAll();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace vyr
