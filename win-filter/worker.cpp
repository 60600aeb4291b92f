/*
 * Runs queued tasks in order on a dedicated system thread and manages both from creation to
 * teardown. Queue and QueueBlocking hand a task to Append, which links it under the spin lock;
 * WorkerLoop unlinks it under the same lock, then runs and dereferences it with the lock released.
 * The lock makes the stop flag and the queue change as one, so nothing can be queued once a stop
 * has been seen. Create must succeed before any queueing, and the state may be freed only after
 * the thread has ended, which is why Stop waits on the thread object.
 */
#include "win-filter/worker.h"

#include <cstring>

#include "win-filter/driver-memory.h"
#include "win-filter/kshim/interlocked.h"
#include "win-filter/kshim/wdf-driver.h"
#include "win-filter/logging.h"

namespace {

// The code reported for a C++ exception that escapes a task routine.
constexpr unsigned kCxxExceptionCode = 0xE06D7363;

// Windows thread ids are multiples of four, so this matches no real thread and a comparison made
// before Create stores the real id comes out false.
const HANDLE kNoThreadId = reinterpret_cast<HANDLE>(~uintptr_t{0});

// Takes the head of the queue (the queue's reference moves to the caller) and marks it unqueued.
WorkerTask* TakeHead(WorkerState* state) {
    if (IsListEmpty(&state->queue)) {
        return nullptr;
    }
    LIST_ENTRY* entry = RemoveHeadList(&state->queue);
    // RemoveHeadList leaves the entry's own pointers as they were. Without this reset,
    // QueueBlocking would take a running task for a queued one and unlink it a second time.
    InitializeListHead(entry);
    return CONTAINING_RECORD(entry, WorkerTask, link);
}

void RunTask(WorkerState* state, WorkerTask* task) {
    logPrintExA(kLogNone, kLogDetl, "[%08llx] [Worker] Starting task '%s'...", state->log_id, task->name);
    // An exception must not leave the thread routine, so it ends here and the loop goes on to the
    // next task.
    try {
        task->run(task->payload);
        KeSetEvent(&task->done, IO_NO_INCREMENT, FALSE);
        logPrintExA(kLogNone, kLogDetl, "[%08llx] [Worker] Finished task '%s'.", state->log_id, task->name);
    } catch (...) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Worker] Uncaught exception running task '%s': 0x%x",
                    state->log_id, task->name, kCxxExceptionCode);
    }
}

void DropTask(WorkerState* state, WorkerTask* task) {
    // Read before the call because Dereference may free the task, and the handler must not touch
    // it afterwards.
    const char* name = task->name;
    try {
        WorkerTask::Dereference(task);
    } catch (...) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Worker] Uncaught exception dropping task '%s': 0x%x",
                    state->log_id, name, kCxxExceptionCode);
    }
}

void WorkerLoop(void* context) {
    auto* state = static_cast<WorkerState*>(context);
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Worker] Started worker thread", state->log_id);
    bool stopping = false;
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&state->lock, &irql);
        // The flag and the head are read under one lock hold. Append refuses tasks once the flag
        // is set, so stopping together with an empty queue means no task can follow and the thread
        // may exit.
        if (state->stopping != 0) {
            stopping = true;
        }
        WorkerTask* task = TakeHead(state);
        KeReleaseSpinLock(&state->lock, irql);

        if (task == nullptr) {
            if (stopping) {
                logPrintExA(kLogNone, kLogInfo, "[%08llx] [Worker] Exiting worker thread", state->log_id);
                return;
            }
            while (KeWaitForSingleObject(&state->wake, Executive, KernelMode, FALSE, nullptr) !=
                   STATUS_SUCCESS) {
            }
            // Clearing comes before the next look at the queue. A task added just before the clear
            // is found by that look, and one added after it sets the event again; clearing after
            // the look could lose a wake-up.
            KeClearEvent(&state->wake);
            continue;
        }
        if (!stopping) {
            RunTask(state, task);
        } else {
            logPrintExA(kLogNone, kLogInfo, "[%08llx] [Worker] The thread is stopping, dropping task '%s' ...",
                        state->log_id, task->name);
        }
        // Gives up the reference taken over from the queue, whether the task ran or not. A
        // blocking caller's own reference keeps the task and its event alive beyond this.
        DropTask(state, task);
    }
}

// Appends under the lock; returns false when the worker is stopping (nothing queued).
bool Append(WorkerState* state, WorkerTask* task, bool take_reference, bool* was_empty) {
    KIRQL irql;
    KeAcquireSpinLock(&state->lock, &irql);
    bool queued = state->stopping == 0;
    if (queued) {
        // The extra reference is taken before the lock is released, since the thread could
        // otherwise finish and free the task before the caller waits on it. A refused task keeps
        // its count unchanged, leaving the caller one reference to drop.
        if (take_reference) {
            WorkerTask::Reference(task);
        }
        *was_empty = IsListEmpty(&state->queue);
        InsertTailList(&state->queue, &task->link);
    }
    KeReleaseSpinLock(&state->lock, irql);
    return queued;
}

}  // namespace

NTSTATUS WorkerTask::Create(WorkerTask** task, const char* name, WorkerRoutine* run, WorkerRoutine* release,
                            const void* payload, size_t payload_size) {
    // RunTask calls run without a null check, so it is required here. A payload of 16 bytes is
    // accepted and one of 17 refused; on failure *task is left untouched.
    if (payload_size > kPayloadSize || run == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* created = static_cast<WorkerTask*>(DriverAllocate(sizeof(WorkerTask)));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->references = 1;
    InitializeListHead(&created->link);
    KeInitializeEvent(&created->done, NotificationEvent, FALSE);
    created->run = run;
    created->release = release;
    // Only the pointer is kept, so the text must outlive the task.
    created->name = name;
    // Bytes beyond a short payload read as zero: with 8 bytes given, bytes 8 to 15 are zero. The
    // payload pointer may be null when the size is 0.
    std::memset(created->payload, 0, kPayloadSize);
    if (payload_size != 0) {
        std::memcpy(created->payload, payload, payload_size);
    }
    *task = created;
    return STATUS_SUCCESS;
}

void WorkerTask::Reference(WorkerTask* task) { InterlockedIncrement(&task->references); }

void WorkerTask::Dereference(WorkerTask* task) {
    if (InterlockedDecrement(&task->references) != 0) {
        return;
    }
    if (task->release != nullptr) {
        task->release(task->payload);
    }
    KeSetEvent(&task->done, IO_NO_INCREMENT, FALSE);
    DriverFree(task);
}

NTSTATUS Worker::Create(Worker** slot, uint64_t log_id) {
    // These are declared up front because C++ forbids a goto that jumps forward past an
    // initialised variable in the same scope; the inner block below keeps its own locals out of
    // the way of the jumps to failed.
    NTSTATUS status = STATUS_SUCCESS;
    int line = 0;
    HANDLE thread_handle = nullptr;
    PKTHREAD thread = nullptr;
    Worker* worker = nullptr;

    auto* state = static_cast<WorkerState*>(DriverAllocate(sizeof(WorkerState)));
    if (state == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        line = __LINE__;
        goto failed;
    }
    // Every field must be ready before the thread is created, as WorkerLoop may start reading them
    // at once.
    state->log_id = log_id;
    state->thread_id = kNoThreadId;
    KeInitializeEvent(&state->wake, NotificationEvent, FALSE);
    KeInitializeSpinLock(&state->lock);
    InitializeListHead(&state->queue);
    state->stopping = 0;

    {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        // Passing the driver object makes the system hold a reference on it until the thread ends,
        // so the driver cannot be unloaded under running code.
        WDFDRIVER driver = WdfGetDriver();
        status = IoCreateSystemThread(driver == nullptr ? nullptr : WdfDriverWdmGetDriverObject(driver),
                                      &thread_handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                      WorkerLoop, state);
    }
    if (!NT_SUCCESS(status)) {
        line = __LINE__;
        DriverFree(state);
        goto failed;
    }
    status = ObReferenceObjectByHandle(thread_handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       reinterpret_cast<void**>(&thread), nullptr);
    if (!NT_SUCCESS(status)) {
        line = __LINE__;
        // The thread sees the stopping flag and ends. Without its object nobody can wait for that, so the
        // state it still reads is left allocated rather than freed under it.
        Stop(state, nullptr);
        goto failed;
    }
    // The release store pairs with the acquire load in IsWorkerThread; the thread may already be
    // running by now.
    __atomic_store_n(&state->thread_id, PsGetThreadId(thread), __ATOMIC_RELEASE);

    worker = static_cast<Worker*>(DriverAllocate(sizeof(Worker)));
    if (worker == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        line = __LINE__;
        // The order matters: the thread must have ended before its state is freed, and Stop needs
        // the object reference for its wait.
        Stop(state, thread);
        ObDereferenceObject(thread);
        DriverFree(state);
        goto failed;
    }
    worker->log_id = log_id;
    worker->state = state;
    worker->thread = thread;
    // The old worker goes only after the new one is complete, so a failed Create leaves the slot
    // as it was. The slot must hold null or a valid worker on entry, and this call blocks until
    // the old thread ends.
    Release(slot);
    *slot = worker;
    ZwClose(thread_handle);
    return STATUS_SUCCESS;

failed:
    if (thread_handle != nullptr) {
        ZwClose(thread_handle);
    }
    logPrintExA(kLogNone, kLogErr, "[%08llx] [Worker] Failed to create worker thread: 0x%x (:%d)", log_id,
                status, line);
    return status;
}

void Worker::RequestStop(Worker* worker) {
    if (worker == nullptr || worker->state == nullptr) {
        return;
    }
    WorkerState* state = worker->state;
    KIRQL irql;
    KeAcquireSpinLock(&state->lock, &irql);
    bool was_stopping = state->stopping != 0;
    state->stopping = 1;
    KeReleaseSpinLock(&state->lock, irql);
    // The flag is never cleared, so the first request's wake-up is enough for later ones.
    if (!was_stopping) {
        KeSetEvent(&state->wake, IO_NO_INCREMENT, FALSE);
    }
}

void Worker::Stop(WorkerState* state, PKTHREAD thread) {
    KIRQL irql;
    // The flag goes up before the event is set. In the opposite order the thread could wake, clear
    // the event, find no stop request and sleep for good.
    KeAcquireSpinLock(&state->lock, &irql);
    state->stopping = 1;
    KeReleaseSpinLock(&state->lock, irql);
    KeSetEvent(&state->wake, IO_NO_INCREMENT, FALSE);
    if (thread == nullptr) {
        return;
    }
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Worker] Stopping thread...", state->log_id);
    // This has no time-out, so a task must not destroy or release the worker it runs on: the
    // thread would wait for its own end.
    NTSTATUS status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    if (status != STATUS_SUCCESS) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Worker] Failed to stop thread: 0x%x (:%d)", state->log_id,
                    status, __LINE__);
        return;
    }
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Worker] Stopped thread.", state->log_id);
}

void Worker::Destroy(Worker* worker) {
    if (worker->state != nullptr && worker->thread != nullptr) {
        Stop(worker->state, worker->thread);
    }
    if (worker->thread != nullptr) {
        ObDereferenceObject(worker->thread);
        worker->thread = nullptr;
    }
    if (worker->state != nullptr) {
        DriverFree(worker->state);
        // With the pointers cleared, a second Destroy does nothing, and RequestStop and
        // IsWorkerThread return early. Queue and QueueBlocking make no such check and must not be
        // called any more.
        worker->state = nullptr;
    }
}

void Worker::Release(Worker** slot) {
    if (*slot == nullptr) {
        return;
    }
    Destroy(*slot);
    DriverFree(*slot);
    *slot = nullptr;
}

void Worker::Queue(Worker* worker, WorkerTask* task) {
    logPrintExA(kLogNone, kLogDetl, "[%08llx] [Worker] Queueing task '%s'...", worker->log_id, task->name);
    bool was_empty = false;
    if (!Append(worker->state, task, false, &was_empty)) {
        logPrintExA(kLogNone, kLogInfo,
                    "[%08llx] [Worker] The thread is stopping, dropping task '%s' immediately...",
                    worker->log_id, task->name);
        // If this was the last reference, the release routine runs here on the queueing thread, at
        // its IRQL, and not on the worker's.
        WorkerTask::Dereference(task);
        return;
    }
    // The task may already be freed here, so only the worker is touched. A non-empty queue needs
    // no wake-up because the loop waits only after finding it empty.
    if (was_empty) {
        KeSetEvent(&worker->state->wake, IO_NO_INCREMENT, FALSE);
    }
}

void Worker::QueueBlocking(Worker* worker, WorkerTask* task, uint64_t timeout_us) {
    WorkerState* state = worker->state;
    logPrintExA(kLogNone, kLogDetl, "[%08llx] [Worker] Queueing blocking task '%s', timeout: %llu us...",
                worker->log_id, task->name, static_cast<unsigned long long>(timeout_us));
    bool was_empty = false;
    if (!Append(state, task, true, &was_empty)) {
        logPrintExA(kLogNone, kLogInfo,
                    "[%08llx] [Worker] The thread is stopping, dropping task '%s' immediately...",
                    worker->log_id, task->name);
        WorkerTask::Dereference(task);
        return;
    }
    if (was_empty) {
        KeSetEvent(&state->wake, IO_NO_INCREMENT, FALSE);
    }

    // Relative time-outs are negative counts of 100 ns; a time-out too long to express waits as long as can.
    LARGE_INTEGER timeout;
    // For example, 1,000 us becomes -10,000, which is 1 ms. A zero time-out gives 0, so the wait
    // only polls and a task not yet taken is cancelled at once.
    timeout.QuadPart = timeout_us > static_cast<uint64_t>(INT64_MAX / 10)
                           ? INT64_MIN + 1
                           : -static_cast<int64_t>(timeout_us * 10);
    // The thread object ends the wait for a task dropped unrun, because its done event stays unset
    // while this caller holds a reference. The event comes first so that a finished task wins when
    // both are signalled.
    void* objects[2] = {&task->done, worker->thread};
    NTSTATUS status =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
    bool cancel = false;
    if (status == STATUS_WAIT_0) {
        // Run, or dropped by the stopping thread.
    } else if (status == STATUS_WAIT_1) {
        // Nothing needs cancelling: the loop returns only once the queue is empty, so the task is
        // no longer linked.
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Worker] Failed to wait for task '%s', the thread has terminated.",
                    worker->log_id, task->name);
    } else if (status == STATUS_TIMEOUT) {
        logPrintExA(kLogNone, kLogInfo, "[%08llx] [Worker] Waiting for task '%s' timed out; cancelling...",
                    worker->log_id, task->name);
        cancel = true;
    } else {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Worker] Failed to wait for task '%s', error: 0x%x; cancelling...",
                    worker->log_id, task->name, status);
        cancel = true;
    }

    if (cancel) {
        KIRQL irql;
        // The lock settles the race with TakeHead, so either this caller or the thread unlinks the
        // task and drops the queue's reference, not both.
        KeAcquireSpinLock(&state->lock, &irql);
        bool still_queued = task->link.Flink != &task->link;
        if (still_queued) {
            RemoveEntryList(&task->link);
            InitializeListHead(&task->link);
        }
        KeReleaseSpinLock(&state->lock, irql);
        if (still_queued) {
            logPrintExA(kLogNone, kLogInfo, "[%08llx] [Worker] Cancelled task '%s'", worker->log_id, task->name);
            WorkerTask::Dereference(task);  // the queue's reference
        } else {
            // The thread still holds its reference and the task may run on after this function
            // returns, so a payload must not point into the caller's stack frame.
            logPrintExA(kLogNone, kLogInfo, "[%08llx] [Worker] Failed to cancel task '%s'; it was running",
                        worker->log_id, task->name);
        }
    }
    WorkerTask::Dereference(task);  // the caller's
}

void Worker::LogEnqueueFailure(Worker* worker, const char* task_name, NTSTATUS status) {
    logPrintExA(kLogNone, kLogErr, "[%08llx] [Worker] Failed to enqueue task '%s': 0x%x", worker->log_id,
                task_name, status);
}

bool Worker::IsWorkerThread(const Worker* worker) {
    return worker != nullptr && worker->state != nullptr &&
           __atomic_load_n(&worker->state->thread_id, __ATOMIC_ACQUIRE) == PsGetCurrentThreadId();
}
