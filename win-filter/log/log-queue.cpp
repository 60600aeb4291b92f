// The message queue of the kernel log library: message records from a lookaside list, payloads from
// non-paged pool within the memory quota, the FIFO the writer drains, and the control messages.
#include <cstring>

#include "win-filter/kshim/interlocked.h"
#include "win-filter/kshim/irql.h"
#include "win-filter/kshim/system-time.h"
#include "win-filter/kshim/thread.h"
#include "win-filter/log/log-internal.h"

// Hands log lines and control requests from arbitrary threads to the single writer in order. A
// message goes from Allocate to Insert, is taken out by Remove and ends in Free. The spin lock
// guards the list and the Active and Held counts, which say how much the writer may process and
// how much waits for file output to resume; Ready signals the former. Outstanding and PayloadBytes
// are interlocked totals behind the quota check. Initialisation must precede all other calls, and
// Destroy must come after the last user.
void MessageQueue_Initialize(MessageQueue* queue) {
    InitializeListHead(&queue->Head);
    KeInitializeSpinLock(&queue->Lock);
    KeInitializeEvent(&queue->Ready, NotificationEvent, FALSE);
    queue->Active = 0;
    queue->Held = 0;
    queue->Outstanding = 0;
    queue->Dropped = 0;
    queue->PayloadBytes = 0;
    ExInitializeNPagedLookasideList(&queue->Records, nullptr, nullptr, 0, sizeof(LogMessage),
                                    KLL_TAG_MESSAGE, 0);
    queue->RecordsReady = true;
}

// Returns null when the quota or memory is exhausted; only quota refusals are counted in Dropped.
// The caller must either insert the message or free it.
LogMessage* MessageQueue_Allocate(MessageQueue* queue, ULONG payload_size, bool exempt) {
    const ULONG64 quota = logConfig_GetQuota();
    if (quota != LOG_QUOTA_UNLIMITED) {
        // Counts the records in use plus this one at a fixed charge each, then the new payload and
        // those already held. Adding 0 is an atomic read.
        const ULONG64 charge =
            static_cast<ULONG64>(InterlockedExchangeAdd64(&queue->Outstanding, 0) + 1) *
                KLL_MESSAGE_CHARGE +
            payload_size + static_cast<ULONG64>(InterlockedExchangeAdd64(&queue->PayloadBytes, 0));
        if (charge > quota && !exempt) {
            InterlockedIncrement64(&queue->Dropped);
            return nullptr;
        }
    }
    // Taking the count and zeroing it in one step lets a single caller report it, and stops the
    // nested logPrintExA, which comes back through this function, from reporting again.
    const LONG64 dropped = InterlockedExchange64(&queue->Dropped, 0);
    if (dropped != 0) {
        logPrintExA(LOG_COMPONENT_LIBRARY, kLogWarn | LOG_LEVEL_NO_QUOTA,
                    "%I64i %s not written to the log.\n", dropped,
                    dropped == 1 ? "message was" : "messages were");
    }
    auto* message = static_cast<LogMessage*>(ExAllocateFromNPagedLookasideList(&queue->Records));
    if (message == nullptr) {
        return nullptr;
    }
    // Lookaside records are reused with old contents, and MessageQueue_Free relies on a null
    // Payload to mean there is none.
    std::memset(message, 0, sizeof(*message));
    InterlockedIncrement64(&queue->Outstanding);
    if (payload_size > 0) {
        message->Payload = ExAllocatePoolWithTag(NonPagedPoolNx, payload_size, KLL_TAG_PAYLOAD);
        if (message->Payload == nullptr) {
            ExFreeToNPagedLookasideList(&queue->Records, message);
            InterlockedDecrement64(&queue->Outstanding);
            return nullptr;
        }
        message->Flags = KLL_MSG_PAYLOAD_NONPAGED;
        message->PayloadSize = payload_size;
        InterlockedExchangeAdd64(&queue->PayloadBytes, payload_size);
    }
    // Recorded here because the writer runs on its own thread and could not find out the caller's
    // values later.
    message->ProcessId = PsGetCurrentProcessId();
    message->ThreadId = PsGetCurrentThreadId();
    message->Irql = KeGetCurrentIrql();
    return message;
}

// The message must already be off the list. PayloadSize must still hold the allocated size, or the
// quota total drifts.
void MessageQueue_Free(MessageQueue* queue, LogMessage* message) {
    if (message->Payload != nullptr) {
        ExFreePoolWithTag(message->Payload, KLL_TAG_PAYLOAD);
        InterlockedExchangeAdd64(&queue->PayloadBytes, -static_cast<LONG64>(message->PayloadSize));
    }
    ExFreeToNPagedLookasideList(&queue->Records, message);
    InterlockedDecrement64(&queue->Outstanding);
}

void MessageQueue_Insert(MessageQueue* queue, LogMessage* message, bool file_message) {
    KIRQL old = 0;
    KeAcquireSpinLock(&queue->Lock, &old);
    InsertTailList(&queue->Head, &message->Link);
    // Read under the lock that Suspend and Resume hold while changing the active bit, so a line is
    // never counted on the wrong side. Control messages count as active even during a suspension.
    const ULONG control = logConfig_GetControl();
    if (file_message && (control & LOG_CONTROL_FILE) != 0 &&
        (control & LOG_CONTROL_FILE_ACTIVE) == 0) {
        ++queue->Held;
    } else if (++queue->Active == 1) {
        KeSetEvent(&queue->Ready, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&queue->Lock, old);
}

// Takes the oldest message without waiting, or returns null. It does not check for suspension,
// which is why Destroy can drain held lines too.
LogMessage* MessageQueue_Remove(MessageQueue* queue) {
    LogMessage* message = nullptr;
    KIRQL old = 0;
    KeAcquireSpinLock(&queue->Lock, &old);
    if (!IsListEmpty(&queue->Head)) {
        message = CONTAINING_RECORD(RemoveHeadList(&queue->Head), LogMessage, Link);
        if (queue->Active > 0) {
            --queue->Active;
        }
        // Ready stays set until the list is empty; the counts restart from zero with it.
        if (IsListEmpty(&queue->Head)) {
            KeClearEvent(&queue->Ready);
            queue->Active = 0;
            queue->Held = 0;
        }
    }
    KeReleaseSpinLock(&queue->Lock, old);
    return message;
}

NTSTATUS MessageQueue_Suspend(MessageQueue* queue) {
    if ((logConfig_GetControl() & LOG_CONTROL_FILE) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    KIRQL old = 0;
    KeAcquireSpinLock(&queue->Lock, &old);
    logConfig_ClearControlBits(LOG_CONTROL_FILE_ACTIVE);
    // With 3 active and 2 held, all 5 become held, and Ready is cleared although the list is not
    // empty. Resume moves them back.
    queue->Held += queue->Active;
    queue->Active = 0;
    KeClearEvent(&queue->Ready);
    KeReleaseSpinLock(&queue->Lock, old);
    return STATUS_SUCCESS;
}

NTSTATUS MessageQueue_Resume(MessageQueue* queue) {
    if ((logConfig_GetControl() & LOG_CONTROL_FILE) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    KIRQL old = 0;
    KeAcquireSpinLock(&queue->Lock, &old);
    logConfig_SetControlBits(LOG_CONTROL_FILE_ACTIVE);
    const ULONG64 held = queue->Held;
    queue->Active += held;
    queue->Held = 0;
    if (held != 0) {
        KeSetEvent(&queue->Ready, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&queue->Lock, old);
    return STATUS_SUCCESS;
}

// Every record must return to the lookaside list before that list is deleted. RecordsReady makes a
// second call do nothing.
void MessageQueue_Destroy(MessageQueue* queue) {
    if (!queue->RecordsReady) {
        return;
    }
    for (LogMessage* m = MessageQueue_Remove(queue); m != nullptr; m = MessageQueue_Remove(queue)) {
        MessageQueue_Free(queue, m);
    }
    ExDeleteNPagedLookasideList(&queue->Records);
    queue->RecordsReady = false;
}

NTSTATUS MessageQueue_Control(MessageQueue* queue, ULONG kind, UCHAR wait) {
    PKTHREAD thread = g_kll.Thread;
    if (thread == nullptr) {
        kllReportError("MessageQueue_Control", 1, STATUS_THREAD_IS_TERMINATING);
        return STATUS_THREAD_IS_TERMINATING;
    }
    // Exempt from the quota, so a full queue cannot block a flush or stop. Only a waited request
    // needs a payload, which carries the event and the result.
    LogMessage* message = MessageQueue_Allocate(queue, wait ? KLL_CONTROL_WAIT_SIZE : 0, true);
    if (message == nullptr) {
        kllReportError("MessageQueue_Control", 2, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    message->Time = static_cast<ULONG64>(now.QuadPart);
    message->Kind = kind;
    LogControlWait* control = nullptr;
    if (wait) {
        if (message->Payload == nullptr || message->PayloadSize < KLL_CONTROL_WAIT_SIZE) {
            MessageQueue_Free(queue, message);
            kllReportError("MessageQueue_Control", 3, STATUS_INTERNAL_ERROR);
            return STATUS_INTERNAL_ERROR;
        }
        control = static_cast<LogControlWait*>(message->Payload);
        KeInitializeEvent(&control->Done, NotificationEvent, FALSE);
        control->Status = STATUS_TIMEOUT;
        // Set before the insert, because the writer may handle the message immediately. Without
        // wait, the message must not be touched after the insert.
        __atomic_fetch_or(&message->Flags,
                          KLL_MSG_CONTROL_WAITED | KLL_MSG_WAITER_PRESENT | KLL_MSG_WRITER_BUSY,
                          __ATOMIC_SEQ_CST);
    }
    MessageQueue_Insert(queue, message, false);
    if (!wait) {
        return STATUS_SUCCESS;
    }
    // 60 s for close and stop, 180 s for the others.
    LARGE_INTEGER timeout;
    // Negative means relative, in units of 100 ns: 60 s becomes -600,000,000.
    timeout.QuadPart =
        -static_cast<int64_t>(kind == LogKindClose || kind == LogKindStop ? 60 : 180) * 10 * 1000 *
        1000;
    // Waiting on the stop event and the thread as well keeps the requester from sitting out the
    // timeout when the writer ends without answering.
    void* objects[3] = {&control->Done, &g_kll.StopEvent, thread};
    const NTSTATUS waited = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode,
                                                     FALSE, &timeout, nullptr);
    NTSTATUS status = STATUS_INTERNAL_ERROR;
    if (waited == STATUS_WAIT_0) {
        status = control->Status;
    } else if (waited == STATUS_WAIT_0 + 1 || waited == STATUS_WAIT_0 + 2) {
        status = STATUS_THREAD_IS_TERMINATING;
        kllReportError("MessageQueue_Control", 4, status);
    } else if (waited == STATUS_TIMEOUT) {
        status = STATUS_TIMEOUT;
        kllReportError("MessageQueue_Control", 5, status);
    } else {
        kllReportError("MessageQueue_Control", 6, status);
    }
    // Exactly one of the requester and the writer frees the message: whoever finishes last.
    const ULONG before =
        __atomic_fetch_and(&message->Flags, ~KLL_MSG_WAITER_PRESENT, __ATOMIC_SEQ_CST);
    // After a timeout the writer may still hold the message; its busy bit is then set and freeing
    // is left to it. Otherwise the requester is last and frees it here.
    if ((before & KLL_MSG_WRITER_BUSY) == 0) {
        MessageQueue_Free(queue, message);
    }
    return status;
}
