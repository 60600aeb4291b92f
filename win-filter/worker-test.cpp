/*
 * Runs Worker with real threads and checks which tasks ran, which were released and what was
 * logged. Tasks from NewTask carry a Payload, through which RunTask and ReleaseTask append the
 * task's id to the shared Journal. A negative id holds the worker thread at the gate, so a test
 * can queue, time out or stop while a task is known to be running. Two tests drive timeouts with a
 * manual clock instead of real time. Checks that need the thread to be finished come after
 * Worker::Release.
 */
#include "win-filter/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "win-filter/kshim/object.h"
#include "win-filter/kshim/pool.h"
#include "win-filter/log-capture.h"

namespace {

// What a test task records; shared by all tasks of a test.
struct Journal {
    // Guards ran and released, which are touched by the worker thread and by the threads that
    // queue tasks.
    std::mutex lock;
    std::vector<int> ran;
    std::vector<int> released;
    KEVENT gate;     // tasks that block wait on it
    KEVENT started;  // set by a blocking task when it starts
};

struct Payload {
    Journal* journal;
    int id;  // negative ids block on the gate
};

void RunTask(void* payload) {
    auto* p = static_cast<Payload*>(payload);
    if (p->id < 0) {
        // Signalled before the wait, so a test that sees started knows that the worker thread is
        // inside this task. The id enters ran only once the gate has opened.
        KeSetEvent(&p->journal->started, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&p->journal->gate, Executive, KernelMode, FALSE, nullptr);
    }
    // Taken after the wait; a blocked task holding it would hang a test that calls Ran() or
    // Released().
    std::lock_guard lock(p->journal->lock);
    p->journal->ran.push_back(p->id);
}

// Also called for tasks that were cancelled, dropped or refused and so never ran.
void ReleaseTask(void* payload) {
    auto* p = static_cast<Payload*>(payload);
    std::lock_guard lock(p->journal->lock);
    p->journal->released.push_back(p->id);
}

void ThrowingTask(void*) { throw 42; }

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Notification events stay signalled once set: an open gate lets every later blocking task
        // through, and a start that comes before the test waits for it is not lost.
        KeInitializeEvent(&journal_.gate, NotificationEvent, FALSE);
        KeInitializeEvent(&journal_.started, NotificationEvent, FALSE);
        // Taken before the worker is created, so that TearDown also notices anything the worker
        // itself leaves behind.
        baseline_blocks_ = kshim::PoolOutstandingBlocks();
        baseline_handles_ = kshim::OpenHandleCount();
        ASSERT_EQ(Worker::Create(&worker_, 0x1234), STATUS_SUCCESS);
    }

    void TearDown() override {
        // Opened first, so that a test that ended early with a blocked task does not hang in
        // Release. Several tests have released the worker already, so Release has to accept the
        // same slot twice.
        KeSetEvent(&journal_.gate, IO_NO_INCREMENT, FALSE);
        Worker::Release(&worker_);
        // The clock setting outlives the test, so real time is restored for the next one.
        kshim::UseManualWaitClock(false);
        EXPECT_EQ(kshim::PoolOutstandingBlocks(), baseline_blocks_);
        EXPECT_EQ(kshim::OpenHandleCount(), baseline_handles_);
    }

    // The tests hand the task straight to Queue or QueueBlocking and never release it themselves,
    // even when it is refused.
    WorkerTask* NewTask(const char* name, int id, WorkerRoutine* run = RunTask) {
        Payload payload{&journal_, id};
        WorkerTask* task = nullptr;
        // The payload is a local that ends with this call, though the task may run much later; the
        // tests rely on Create keeping its own copy of these bytes.
        EXPECT_EQ(WorkerTask::Create(&task, name, run, ReleaseTask, &payload, sizeof payload), STATUS_SUCCESS);
        return task;
    }

    // Queues a task that blocks the worker until the gate opens, and waits until it runs.
    void BlockWorker() {
        Worker::Queue(worker_, NewTask("blocker", -1));
        KeWaitForSingleObject(&journal_.started, Executive, KernelMode, FALSE, nullptr);
    }

    std::vector<int> Ran() {
        std::lock_guard lock(journal_.lock);
        return journal_.ran;
    }
    std::vector<int> Released() {
        std::lock_guard lock(journal_.lock);
        return journal_.released;
    }

    LogCapture log_;  // first: outlives the worker thread
    Journal journal_;
    Worker* worker_ = nullptr;
    int64_t baseline_blocks_ = 0;
    size_t baseline_handles_ = 0;
};

TEST_F(WorkerTest, RunsQueuedTasksInOrderAndReleasesEachOnce) {
    // Holding the thread lets tasks 1 to 4 pile up in the queue, so the order they run in is the
    // queue's.
    BlockWorker();
    for (int id = 1; id <= 4; ++id) {
        Worker::Queue(worker_, NewTask("ordered", id));
    }
    KeSetEvent(&journal_.gate, IO_NO_INCREMENT, FALSE);
    // Returns once task 5 has run, so ran is complete here even though the worker has not been
    // released yet.
    Worker::QueueBlocking(worker_, NewTask("last", 5), 60'000'000);
    EXPECT_EQ(Ran(), (std::vector<int>{-1, 1, 2, 3, 4, 5}));
    // The thread may drop its reference on the last task after the caller has returned.
    Worker::Release(&worker_);
    EXPECT_EQ(Released(), (std::vector<int>{-1, 1, 2, 3, 4, 5}));
    EXPECT_EQ(log_.Count("[00001234] [Worker] Started worker thread"), 1u);
    EXPECT_EQ(log_.Count("[00001234] [Worker] Finished task 'ordered'."), 4u);
    EXPECT_EQ(log_.Count("[00001234] [Worker] Queueing blocking task 'last', timeout: 60000000 us..."), 1u);
}

TEST_F(WorkerTest, BlockingTaskThatTimesOutBehindAnotherIsCancelledAndNeverRuns) {
    kshim::UseManualWaitClock(true);
    BlockWorker();
    std::thread caller([&] { Worker::QueueBlocking(worker_, NewTask("late", 7), 1000); });
    // The caller must already be in its timed wait, or the clock would move before the timeout
    // starts to count. The blocker waits without a timeout, so the one waiter is the caller.
    kshim::WaitForTimedWaiters(1);
    // The timeout is in microseconds and the clock in 100 ns units: 1000 us is 10,000 units, just
    // enough to expire it.
    kshim::AdvanceWaitClock(1000 * 10);
    caller.join();

    EXPECT_EQ(log_.Count("[00001234] [Worker] Waiting for task 'late' timed out; cancelling..."), 1u);
    EXPECT_EQ(log_.Count("[00001234] [Worker] Cancelled task 'late'"), 1u);
    // Only the cancelled task is released at this point; the blocker is still at the gate.
    EXPECT_EQ(Released(), (std::vector<int>{7}));
    KeSetEvent(&journal_.gate, IO_NO_INCREMENT, FALSE);
    Worker::Release(&worker_);
    EXPECT_EQ(Ran(), (std::vector<int>{-1}));
    EXPECT_EQ(Released(), (std::vector<int>{7, -1}));
}

TEST_F(WorkerTest, BlockingTaskThatTimesOutWhileRunningFinishesNormally) {
    kshim::UseManualWaitClock(true);
    std::thread caller([&] { Worker::QueueBlocking(worker_, NewTask("slow", -2), 1000); });
    // The task must be running before time moves on, otherwise it would be cancelled from the
    // queue as in the test before.
    KeWaitForSingleObject(&journal_.started, Executive, KernelMode, FALSE, nullptr);
    kshim::WaitForTimedWaiters(1);
    kshim::AdvanceWaitClock(1000 * 10);
    caller.join();

    EXPECT_EQ(log_.Count("[00001234] [Worker] Failed to cancel task 'slow'; it was running"), 1u);
    EXPECT_EQ(log_.Count("Cancelled task"), 0u);
    EXPECT_TRUE(Released().empty());  // the thread still holds it
    KeSetEvent(&journal_.gate, IO_NO_INCREMENT, FALSE);
    Worker::Release(&worker_);
    EXPECT_EQ(Ran(), (std::vector<int>{-2}));
    EXPECT_EQ(Released(), (std::vector<int>{-2}));
}

TEST_F(WorkerTest, StopDropsQueuedTasksUnrunAndRefusesNewOnes) {
    BlockWorker();
    Worker::Queue(worker_, NewTask("first", 1));
    Worker::Queue(worker_, NewTask("second", 2));
    Worker::Queue(worker_, NewTask("third", 3));
    // The stop comes while the blocker runs, so tasks 1 to 3 are still queued and are dropped by
    // the thread, while 4 and 5 are turned away on arrival. The two cases log different lines.
    Worker::RequestStop(worker_);
    Worker::Queue(worker_, NewTask("refused", 4));
    Worker::QueueBlocking(worker_, NewTask("refused-blocking", 5), 1000);
    KeSetEvent(&journal_.gate, IO_NO_INCREMENT, FALSE);
    Worker::Release(&worker_);

    EXPECT_EQ(Ran(), (std::vector<int>{-1}));
    auto released = Released();
    // Sorted because this test checks that each task is released exactly once, not in which order.
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<int>{-1, 1, 2, 3, 4, 5}));
    for (const char* name : {"first", "second", "third"}) {
        std::string line = "[00001234] [Worker] The thread is stopping, dropping task '" + std::string(name) + "' ...";
        EXPECT_EQ(log_.Count(line), 1u) << name;
    }
    for (const char* name : {"refused", "refused-blocking"}) {
        std::string line = "[00001234] [Worker] The thread is stopping, dropping task '" + std::string(name) +
                           "' immediately...";
        EXPECT_EQ(log_.Count(line), 1u) << name;
    }
    EXPECT_EQ(log_.Count("[00001234] [Worker] Exiting worker thread"), 1u);
    EXPECT_EQ(log_.Count("[00001234] [Worker] Stopped thread."), 1u);
}

TEST_F(WorkerTest, BlockingCallerReturnsWhenTheThreadEndsFirst) {
    BlockWorker();
    // The timeout is an hour, so the caller can only come back this soon because the thread has
    // ended.
    std::thread caller([&] { Worker::QueueBlocking(worker_, NewTask("orphan", 8), 3'600'000'000ull); });
    // Without this the stop could come first, and the task would be refused instead of left
    // waiting.
    kshim::WaitForTimedWaiters(1);
    Worker::RequestStop(worker_);
    KeSetEvent(&journal_.gate, IO_NO_INCREMENT, FALSE);
    caller.join();

    EXPECT_EQ(log_.Count("[00001234] [Worker] Failed to wait for task 'orphan', the thread has terminated."), 1u);
    EXPECT_EQ(Ran(), (std::vector<int>{-1}));
    EXPECT_EQ(Released(), (std::vector<int>{-1, 8}));
}

TEST_F(WorkerTest, ExceptionInATaskIsLoggedAndTheNextTaskRuns) {
    Worker::Queue(worker_, NewTask("throws", 1, ThrowingTask));
    Worker::QueueBlocking(worker_, NewTask("after", 2), 60'000'000);
    EXPECT_EQ(log_.Count("[00001234] [Worker] Uncaught exception running task 'throws': 0xe06d7363"), 1u);
    // ThrowingTask records nothing, so id 1 is missing here, yet its payload is still released
    // below.
    EXPECT_EQ(Ran(), (std::vector<int>{2}));
    Worker::Release(&worker_);
    EXPECT_EQ(Released(), (std::vector<int>{1, 2}));
}

void RecordWorkerThread(void* payload) {
    // The payload is itself a pointer to the test's pair, hence the double indirection. The result
    // is 1 on the worker's own thread and 2 on another; 0 means the task never ran.
    auto* p = static_cast<std::pair<Worker*, std::atomic<int>*>*>(*static_cast<void**>(payload));
    p->second->store(Worker::IsWorkerThread(p->first) ? 1 : 2);
}

TEST_F(WorkerTest, RecognisesItsOwnThread) {
    std::atomic<int> seen{0};
    std::pair<Worker*, std::atomic<int>*> probe{worker_, &seen};
    void* pointer = &probe;
    WorkerTask* task = nullptr;
    ASSERT_EQ(WorkerTask::Create(&task, "probe", RecordWorkerThread, nullptr, &pointer, sizeof pointer),
              STATUS_SUCCESS);
    // The blocking call keeps probe and seen, both locals of this test, alive while the task uses
    // them.
    Worker::QueueBlocking(worker_, task, 60'000'000);
    EXPECT_EQ(seen.load(), 1);
    EXPECT_FALSE(Worker::IsWorkerThread(worker_));
}

// Every allocation of worker creation, failed in turn, fails creation cleanly: the status is reported, the
// slot keeps what it held, and nothing stays allocated or open.
TEST(WorkerCreateTest, EachAllocationFailureLeavesNothingBehind) {
    LogCapture log;
    int64_t blocks = kshim::PoolOutstandingBlocks();
    size_t handles = kshim::OpenHandleCount();
    // A first, undisturbed creation counts the allocations, so the loop below covers each of them
    // even when their number changes.
    uint64_t before = kshim::PoolAllocationCount();
    Worker* probe = nullptr;
    ASSERT_EQ(Worker::Create(&probe, 1), STATUS_SUCCESS);
    uint64_t allocations = kshim::PoolAllocationCount() - before;
    Worker::Release(&probe);
    ASSERT_GE(allocations, 3u);  // state, thread object, handle

    for (uint64_t k = 1; k <= allocations; ++k) {
        Worker* slot = nullptr;
        // Makes the k-th allocation from here fail; 0 switches the failure off again before the
        // checks.
        kshim::PoolFailAllocation(k);
        EXPECT_EQ(Worker::Create(&slot, 0xabc), STATUS_INSUFFICIENT_RESOURCES) << "allocation " << k;
        kshim::PoolFailAllocation(0);
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks) << "allocation " << k;
        EXPECT_EQ(kshim::OpenHandleCount(), handles) << "allocation " << k;
    }
    // One line per failed creation. The text stops before the source line number, which may differ
    // with the step that failed.
    EXPECT_EQ(log.Count("[00000abc] [Worker] Failed to create worker thread: 0xc000009a (:"), allocations);
}

}  // namespace
