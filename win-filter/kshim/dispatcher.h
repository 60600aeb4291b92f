#pragma once
// Dispatcher objects (events and threads) and the waits on them.
//
// A notification event stays signalled until cleared and releases every waiter; a synchronization event
// releases one waiter and clears itself as it does. A thread object is signalled when its thread ends.
// Time-outs are in units of 100 ns: negative values are relative to now, positive ones absolute system times
// (KeQuerySystemTime); a null time-out waits forever; a zero time-out only tests the objects. A blocking wait
// (any time-out but zero) at DISPATCH_LEVEL stops the system with an assertion.
// Thread-safe.
#include "win-filter/kshim/irql.h"

enum EVENT_TYPE : uint8_t { NotificationEvent = 0, SynchronizationEvent = 1 };
enum WAIT_TYPE : uint8_t { WaitAll = 0, WaitAny = 1 };
enum KWAIT_REASON : uint8_t { Executive = 0 };
using KPRIORITY = LONG;
constexpr KPRIORITY IO_NO_INCREMENT = 0;

// The start of every object that can be waited on.
struct DISPATCHER_HEADER {
    uint8_t Type;          // kshim::ObjectKind
    int32_t SignalState;   // guarded by the dispatcher's lock
    void* WaitList;        // the wait blocks of threads waiting on the object, guarded likewise
};

struct KEVENT {
    DISPATCHER_HEADER Header;
};

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN signalled);

// Signals the event; returns its previous state. The wait argument is accepted and ignored.
LONG KeSetEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(KEVENT* event);
LONG KeResetEvent(KEVENT* event);
LONG KeReadStateEvent(KEVENT* event);

// STATUS_SUCCESS when the object was signalled (and, for a synchronization event, taken), STATUS_TIMEOUT when
// the time-out passed first.
NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               const LARGE_INTEGER* timeout);

// WaitAny: STATUS_WAIT_0 + the index of the first signalled object; WaitAll: STATUS_WAIT_0 once every object
// is signalled at the same time. STATUS_TIMEOUT when the time-out passes first. At most 64 objects.
NTSTATUS KeWaitForMultipleObjects(ULONG count, void* objects[], WAIT_TYPE type, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, const LARGE_INTEGER* timeout,
                                  void* wait_blocks);

// Sleeps for the interval (same units and signs as a time-out); STATUS_SUCCESS.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, const LARGE_INTEGER* interval);

namespace kshim {

enum ObjectKind : uint8_t {
    kNotificationEventObject = 0,
    kSynchronizationEventObject = 1,
    kThreadObject = 6,
    kKeyObject = 100,
    kFileObject = 101,
    kSymbolicLinkObject = 102,
    kUserEventObject = 103,  // an event of another process (an eventfd); setting it writes 1 to the fd
    kDeviceObject = 104,
};

// The clock that time-outs are measured against. By default it is the host's monotonic clock. A test switches
// it to a manual clock that moves only when AdvanceWaitClock is called, so that a time-out can be made to pass
// without sleeping. Switch only while no thread waits.
void UseManualWaitClock(bool manual);
void AdvanceWaitClock(int64_t ticks_100ns);

// The number of threads blocked in a wait with a time-out; WaitForTimedWaiters blocks until at least count of
// them are (so that a test advances the manual clock only once its waiters have started waiting).
size_t TimedWaiters();
void WaitForTimedWaiters(size_t count);

// Marks an object signalled and wakes its waiters (used by the thread and file objects of the substitute).
void SignalObject(DISPATCHER_HEADER* header);

// The same, and drops one count of *references in the same step, so that a waiter woken by the signal sees
// the count already dropped. Returns true when the count reached zero (the caller then deletes the object).
bool SignalObjectAndDereference(DISPATCHER_HEADER* header, int64_t* references);

}  // namespace kshim
