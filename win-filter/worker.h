#pragma once
// Worker threads: one system thread running named tasks from a first-in, first-out queue, one at a time.
//
// A task is reference-counted: the queue holds one reference while it is queued, the thread one while it
// handles it, and a blocking caller one while it waits. Whoever drops the last reference calls the task's
// release routine, sets its done event and frees it. A task's link points to itself whenever it is not queued,
// which is how a cancelling caller tells a queued task from one the thread has taken.
//
// After a stop request the thread drops every queued task unrun and ends; tasks queued later are dropped at
// once. Any thread may queue at or below DISPATCH_LEVEL; blocking queueing requires PASSIVE_LEVEL and must not
// come from the worker's own thread (it would wait for itself).
#include "win-filter/kshim/dispatcher.h"
#include "win-filter/kshim/list.h"
#include "win-filter/kshim/spin-lock.h"
#include "win-filter/kshim/thread.h"

using WorkerRoutine = void(void* payload);

struct WorkerTask {
    static constexpr size_t kPayloadSize = 16;

    volatile LONG references;
    LIST_ENTRY link;
    KEVENT done;  // notification: set after the task has run, and when the last reference is dropped
    WorkerRoutine* run;
    WorkerRoutine* release;  // may be null
    const char* name;        // a constant text, e.g. "open-store"
    alignas(8) uint8_t payload[kPayloadSize];

    // Allocates a task holding one reference (the caller's) and a copy of the payload (at most 16 bytes).
    // STATUS_INSUFFICIENT_RESOURCES when the pool is exhausted (release is not called then).
    static NTSTATUS Create(WorkerTask** task, const char* name, WorkerRoutine* run, WorkerRoutine* release,
                           const void* payload, size_t payload_size);

    static void Reference(WorkerTask* task);
    static void Dereference(WorkerTask* task);
};

struct WorkerState {
    uint64_t log_id;
    HANDLE thread_id;  // all ones until the thread exists
    KEVENT wake;       // notification: set by a queueing into an empty queue and by a stop request
    KSPIN_LOCK lock;   // guards queue and stopping
    LIST_ENTRY queue;
    uint8_t stopping;  // set once, never cleared
};

struct Worker {
    uint64_t log_id;
    WorkerState* state;
    PKTHREAD thread;  // a reference on the thread object; signalled when the thread has ended

    // Creates a worker and stores it into *slot, releasing what the slot held.
    static NTSTATUS Create(Worker** slot, uint64_t log_id);

    // Asks the thread to stop without waiting; it drops what is queued.
    static void RequestStop(Worker* worker);

    // Stops the thread, waits for it to end, and frees the state. The owner then frees the handle (Release).
    static void Destroy(Worker* worker);

    // Destroy, then free the handle and empty the slot (nothing for an empty slot).
    static void Release(Worker** slot);

    static void Stop(WorkerState* state, PKTHREAD thread);

    // Queues a task without waiting; the caller's reference moves into the queue (or is dropped here when the
    // worker is stopping).
    static void Queue(Worker* worker, WorkerTask* task);

    // Queues a task and waits until it has run, the thread has ended or the time-out (microseconds) has
    // passed; a task not yet started by then is cancelled. The caller's reference is dropped before return.
    static void QueueBlocking(Worker* worker, WorkerTask* task, uint64_t timeout_us);

    static void LogEnqueueFailure(Worker* worker, const char* task_name, NTSTATUS status);

    // Whether the caller runs on the worker's own thread.
    static bool IsWorkerThread(const Worker* worker);
};
