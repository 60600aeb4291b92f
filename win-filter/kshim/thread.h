#pragma once
// System threads. A thread object is a dispatcher object signalled when its thread has ended; it stays valid
// while a handle or a reference names it. Each system thread runs at PASSIVE_LEVEL on a host thread of its
// own. Threads of the host that did not come from here get a thread id on first use.
#include "win-filter/kshim/object.h"

using KSTART_ROUTINE = void(void* context);

struct KTHREAD {
    kshim::ObjectHeader Object;
    HANDLE Id;
    KSTART_ROUTINE* Start;
    void* Context;
    KPRIORITY Priority;
};
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;

// Starts a thread running start(context) and returns a handle to its object. The process and client id
// arguments must be null. STATUS_INSUFFICIENT_RESOURCES when the object cannot be allocated or the host
// thread cannot be started.
NTSTATUS PsCreateSystemThread(HANDLE* thread_handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                              HANDLE process, void* client_id, KSTART_ROUTINE* start, void* context);

// The same on behalf of a driver or device object (which the substitute does not need to keep).
NTSTATUS IoCreateSystemThread(void* io_object, HANDLE* thread_handle, ACCESS_MASK access,
                              OBJECT_ATTRIBUTES* attributes, HANDLE process, void* client_id,
                              KSTART_ROUTINE* start, void* context);

// Ends the calling system thread.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status);

HANDLE PsGetCurrentThreadId();
HANDLE PsGetThreadId(PETHREAD thread);
HANDLE PsGetCurrentProcessId();

// The calling system thread's object; nullptr on a host thread that is not a system thread.
PKTHREAD KeGetCurrentThread();

// Records a new priority; returns the old one (8 at creation). Scheduling is the host's.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
