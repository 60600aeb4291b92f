/*
 * Checks the kernel substitute's events, timed waits, thread objects, process ids and locks. Waits
 * with a zero time-out serve as polls, so that signal states can be tested without blocking. The
 * timed wait test switches to a manual clock and moves it only once the other thread is queued,
 * instead of sleeping. The thread creation tests also compare the pool blocks before and after,
 * and one of them the open handles, to find leaks.
 */
#include "win-filter/kshim/dispatcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "win-filter/kshim/fast-mutex.h"
#include "win-filter/kshim/object.h"
#include "win-filter/kshim/pool.h"
#include "win-filter/kshim/process.h"
#include "win-filter/kshim/spin-lock.h"
#include "win-filter/kshim/thread.h"

namespace {

// Negative values are relative time-outs in units of 100 ns, so 1000 ticks mean 100 microseconds;
// 0 only polls.
LARGE_INTEGER Relative(int64_t ticks) { return LARGE_INTEGER{-ticks}; }

TEST(EventTest, NotificationStaysSetAndSynchronizationIsTakenByOneWait) {
    struct Case {
        EVENT_TYPE type;
        LONG state_after_wait;
        NTSTATUS second_wait;
    };
    for (const Case& c : {Case{NotificationEvent, 1, STATUS_SUCCESS}, Case{SynchronizationEvent, 0, STATUS_TIMEOUT}}) {
        KEVENT event;
        KeInitializeEvent(&event, c.type, FALSE);
        LARGE_INTEGER now = Relative(0);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &now), STATUS_TIMEOUT);
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
        // This wait takes the signal of a synchronization event, leaving state 0, so the next poll
        // times out. A notification event stays at 1 and satisfies that poll too.
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &now), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&event), c.state_after_wait);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &now), c.second_wait);
        KeClearEvent(&event);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
}

TEST(EventTest, WaitAnyReportsTheFirstSignalledAndWaitAllNeedsAll) {
    KEVENT events[3];
    for (auto& event : events) {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
    }
    void* objects[3] = {&events[0], &events[1], &events[2]};
    LARGE_INTEGER now = Relative(0);
    // Notification events are not used up by waits, so the signals add up through the test: first
    // only event 2, then 1 and 2, then all three.
    KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &now, nullptr),
              STATUS_WAIT_0 + 2);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &now, nullptr),
              STATUS_TIMEOUT);
    KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
    // With events 1 and 2 both set, the lowest index wins.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &now, nullptr),
              STATUS_WAIT_1);
    KeSetEvent(&events[0], IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &now, nullptr),
              STATUS_WAIT_0);
}

TEST(EventTest, ATimedWaitEndsWhenTheClockPassesItsTimeOut) {
    kshim::UseManualWaitClock(true);
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<NTSTATUS> first{STATUS_PENDING};
    std::thread waiter([&] {
        LARGE_INTEGER timeout = Relative(1000);
        first = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    // The waiter must be queued before the clock moves. Its deadline is then 0 + 1000, which the
    // advance reaches; had it started after the advance, the deadline would be 2000 and join would
    // hang.
    kshim::WaitForTimedWaiters(1);
    kshim::AdvanceWaitClock(1000);
    waiter.join();
    EXPECT_EQ(first.load(), STATUS_TIMEOUT);

    std::atomic<NTSTATUS> second{STATUS_PENDING};
    std::thread signalled([&] {
        LARGE_INTEGER timeout = Relative(1000);
        second = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    // The first waiter has left the timed list by now, so a count of 1 means the second thread.
    // The clock stands at 1000 and the deadline is 2000, so only the event can end this wait.
    kshim::WaitForTimedWaiters(1);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    signalled.join();
    EXPECT_EQ(second.load(), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    kshim::UseManualWaitClock(false);
}

TEST(IrqlDeathTest, BlockingWaitsAtDispatchLevelAssert) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    LARGE_INTEGER now = Relative(0);
    // Testing the state is allowed; blocking is not, even on a signalled event.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &now), STATUS_SUCCESS);
    // The level is checked before the signal state, so the wait dies although the event is set.
    EXPECT_DEATH(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr),
                 "Assertion 'KeGetCurrentIrql\\(\\) < DISPATCH_LEVEL' failed at .*dispatcher.cpp");
    LARGE_INTEGER timeout = Relative(10);
    EXPECT_DEATH(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), "STOP: 0xBEEEEEEE");
    KeReleaseSpinLock(&lock, irql);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Shared by a test and its thread. The id needs no atomic type: the thread writes it before it
// ends, and the test reads it only after waiting for that end.
struct ThreadRun {
    KEVENT go;
    std::atomic<bool> terminate_early{false};
    std::atomic<int> steps{0};
    HANDLE id = nullptr;
};

void ThreadBody(void* context) {
    auto* run = static_cast<ThreadRun*>(context);
    run->id = PsGetCurrentThreadId();
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KeWaitForSingleObject(&run->go, Executive, KernelMode, FALSE, nullptr);
    run->steps = 1;
    if (run->terminate_early) {
        // This call doesn't return, so steps stays at 1; a body that runs to its end gets to 2.
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
    run->steps = 2;
}

TEST(ThreadTest, ThreadObjectIsSignalledWhenTheThreadEnds) {
    int64_t blocks = kshim::PoolOutstandingBlocks();
    size_t handles = kshim::OpenHandleCount();
    for (bool terminate : {false, true}) {
        ThreadRun run;
        KeInitializeEvent(&run.go, NotificationEvent, FALSE);
        run.terminate_early = terminate;
        HANDLE handle = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadBody, &run),
                  STATUS_SUCCESS);
        void* thread = nullptr;
        // This reference keeps the thread object usable for the waits below after the handle is
        // closed.
        ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
                  STATUS_SUCCESS);
        void* file = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &file, nullptr),
                  STATUS_OBJECT_TYPE_MISMATCH);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
        LARGE_INTEGER now = Relative(0);
        // The thread is still held at go, so its object can't be signalled yet.
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &now), STATUS_TIMEOUT);
        KeSetEvent(&run.go, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(run.steps.load(), terminate ? 1 : 2);
        EXPECT_EQ(PsGetThreadId(static_cast<PETHREAD>(thread)), run.id);
        EXPECT_NE(run.id, PsGetCurrentThreadId());
        ObDereferenceObject(thread);
    }
    EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks);
    EXPECT_EQ(kshim::OpenHandleCount(), handles);
}

uint64_t CurrentProcess() { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(PsGetCurrentProcessId())); }

TEST(ThreadTest, TheCurrentProcessIsTheCallersOrElseThisProcessInAForkedChildToo) {
    EXPECT_EQ(CurrentProcess(), static_cast<uint64_t>(::getpid()));
    {
        kshim::ProcessScope scope(100, {});
        EXPECT_EQ(CurrentProcess(), 100u);
    }
    EXPECT_EQ(CurrentProcess(), static_cast<uint64_t>(::getpid()));
    // The parent has asked before; the child must still see its own id.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, without running the remaining tests or the exit handlers it
    // inherited from the parent.
    if (child == 0) {
        ::_exit(CurrentProcess() == static_cast<uint64_t>(::getpid()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the forked child saw its parent's id";
}

TEST(ThreadTest, CreationFailsCleanlyWhenThePoolIsExhausted) {
    int64_t blocks = kshim::PoolOutstandingBlocks();
    kshim::PoolFailAllocation(1);
    HANDLE handle = nullptr;
    // ThreadBody would dereference the null context, so the test also relies on no thread being
    // started.
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadBody, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks);
}

TEST(LockTest, SpinLocksAndFastMutexesExcludeEachOther) {
    KSPIN_LOCK spin;
    KeInitializeSpinLock(&spin);
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    int64_t spin_count = 0;
    int64_t mutex_count = 0;
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            KIRQL irql;
            KeAcquireSpinLock(&spin, &irql);
            spin_count = spin_count + 1;
            KeReleaseSpinLock(&spin, irql);
            ExAcquireFastMutex(&mutex);
            EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
            mutex_count = mutex_count + 1;
            ExReleaseFastMutex(&mutex);
        }
    };
    std::thread a(work);
    std::thread b(work);
    work();
    a.join();
    b.join();
    // Three threads, this one included, add 2000 each. The counters are plain integers, so a lock
    // that let two threads in at once could lose additions and leave less than 6000.
    EXPECT_EQ(spin_count, 6000);
    EXPECT_EQ(mutex_count, 6000);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
