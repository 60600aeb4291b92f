// The writer thread of the kernel log library: the only consumer of the queue and the only thread
// that touches the log file.
#include "win-filter/kshim/debug-print.h"
#include "win-filter/kshim/driver-object.h"
#include "win-filter/kshim/format.h"
#include "win-filter/kshim/object.h"
#include "win-filter/kshim/system-routine.h"
#include "win-filter/log/log-internal.h"

namespace {

// Limit for one converted wide line: 16,383 bytes fit, while 16,384 or more is reported as an
// error and stays out of the file.
constexpr ULONG kConversionBufferSize = 16384;
// Negative times passed to the wait calls are relative, so -5 * kSecond is -50,000,000 units, five
// seconds from now.
constexpr int64_t kSecond = 10 * 1000 * 1000;  // 100 ns units

struct WriterState {
    char* Buffer;
    bool StopRequested;
};

// Waits, polling every 5 seconds, until the system reports its volume start-up applications
// complete. STATUS_SUCCESS to go on; STATUS_CANCELLED when the stop event ended the wait.
NTSTATUS WaitForVolumeStartupApplications() {
    using Complete = BOOLEAN (*)();
    // Looked up by name at run time so that the driver also loads on a kernel without this export;
    // there the wait is skipped with a warning.
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"FsRtlAreVolumeStartupApplicationsComplete");
    auto complete = reinterpret_cast<Complete>(MmGetSystemRoutineAddress(&name));
    if (complete == nullptr) {
        kllReportWarning("_TryWaitForFsRtlAreVolumeStartupApplicationsComplete", 1,
                         STATUS_NOT_IMPLEMENTED);
        return STATUS_SUCCESS;
    }
    while (!complete()) {
        LARGE_INTEGER timeout{-5 * kSecond};
        const NTSTATUS status =
            KeWaitForSingleObject(&g_kll.StopEvent, Executive, KernelMode, FALSE, &timeout);
        if (status == STATUS_SUCCESS) {
            return STATUS_CANCELLED;
        }
        if (status != STATUS_TIMEOUT) {
            kllReportError("_TryWaitForFsRtlAreVolumeStartupApplicationsComplete", 2, status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS WriteText(const char* text, ULONG length) {
    return LogFile_Write(g_kll.File, text, length);
}

// Takes one message, prints it if asked, acts on its Kind and releases it. Once removed, the
// message must reach the release at the end, so the switch cases leave with break and not with
// return.
NTSTATUS logThread_ProcessMessage(WriterState* state) {
    LogMessage* message = MessageQueue_Remove(&g_kll.Queue);
    if (message == nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG flags = message->Flags;
    bool done = false;
    // The payload goes in as an argument and not as the format, so a percent sign in a line prints
    // as it is.
    if ((flags & (KLL_MSG_PRINT_PENDING | KLL_MSG_PRINT_PENDING_DEBUGGER_ONLY)) != 0) {
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL,
                   message->Kind == LogKindWideText ? "%S" : "%s", message->Payload);
        done = (flags & KLL_MSG_PRINT_PENDING_DEBUGGER_ONLY) != 0;
    }
    // Lines are written only while file output is on (a file error switches it off).
    if ((message->Kind == LogKindText || message->Kind == LogKindWideText) &&
        (logConfig_GetControl() & LOG_CONTROL_FILE) == 0) {
        // Flush, Close and Stop are not dropped by this test, so an open file can still be closed
        // after output was switched off.
        done = true;
    }
    if (!done) {
        const ULONG control = logConfig_GetControl();
        // The file is opened on first use. Close and Stop are not in the list, as they would
        // create a file just to close it.
        if (g_kll.File == nullptr && (control & LOG_CONTROL_FILE_ACTIVE) != 0 &&
            (control & LOG_CONTROL_FILE) != 0 &&
            (message->Kind == LogKindText || message->Kind == LogKindWideText ||
             message->Kind == LogKindFlush)) {
            status = LogFile_Create(&g_kll.File);
            if (!NT_SUCCESS(status)) {
                // With the bit cleared, later lines end at the check above, so a failing create is
                // not repeated for each line.
                logConfig_ClearControlBits(LOG_CONTROL_FILE);
                kllReportWarning("logThread_ProcessMessage", 2, status);
            }
        }
        switch (message->Kind) {
            case LogKindFlush:
                status = LogFile_Flush(g_kll.File);
                if (!NT_SUCCESS(status)) {
                    kllReportWarning("logThread_ProcessMessage", 3, status);
                }
                break;
            case LogKindClose:
            case LogKindStop:
                if (g_kll.File != nullptr) {
                    LogFile_Close(g_kll.File);
                    g_kll.File = nullptr;
                }
                status = STATUS_SUCCESS;
                state->StopRequested = message->Kind == LogKindStop;
                break;
            case LogKindText:
                status = WriteText(static_cast<const char*>(message->Payload), message->TextLength);
                if (!NT_SUCCESS(status)) {
                    kllReportWarning("logThread_ProcessMessage", 9, status);
                }
                break;
            case LogKindWideText: {
                const int length = _snprintf(state->Buffer, kConversionBufferSize, "%S",
                                             static_cast<const WCHAR*>(message->Payload));
                if (length < 1 || static_cast<ULONG>(length) >= kConversionBufferSize) {
                    status = STATUS_INTERNAL_ERROR;
                    kllReportWarning("logThread_ProcessMessage", 5, status);
                    break;
                }
                status = WriteText(state->Buffer, static_cast<ULONG>(length));
                if (!NT_SUCCESS(status)) {
                    kllReportWarning("logThread_ProcessMessage", 6, status);
                }
                break;
            }
            default:
                status = STATUS_NOT_IMPLEMENTED;
                kllReportWarning("logThread_ProcessMessage", 16, status);
                break;
        }
    }
    if ((flags & KLL_MSG_CONTROL_WAITED) != 0) {
        auto* control = static_cast<LogControlWait*>(message->Payload);
        // Status has to be stored before Done is signalled, since the waiter can read it as soon
        // as it wakes.
        control->Status = status;
        KeSetEvent(&control->Done, IO_NO_INCREMENT, FALSE);
        // Nothing of the message may be touched after this: the waiter may free it at once.
        const ULONG before =
            __atomic_fetch_and(&message->Flags, ~KLL_MSG_WRITER_BUSY, __ATOMIC_SEQ_CST);
        // The flags read at the start may be stale by now. The atomic operation clears the busy
        // bit and returns the current ones: a waiter still present takes over the message,
        // otherwise it is freed here.
        if ((before & KLL_MSG_WAITER_PRESENT) == 0) {
            MessageQueue_Free(&g_kll.Queue, message);
        }
    } else {
        MessageQueue_Free(&g_kll.Queue, message);
    }
    return status;
}

// Body of the thread made by logThread_Start. It leaves after a Stop message, which has gone
// through the queue, or on the stop event, which abandons what is still queued.
void LogThread_Routine(void* /*context*/) {
    KeSetPriorityThread(KeGetCurrentThread(), 16);
    WriterState state{nullptr, false};
    state.Buffer = static_cast<char*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, kConversionBufferSize, KLL_TAG_FILE));
    if (state.Buffer == nullptr) {
        // StartedEvent is still clear, so logThread_Start sees the thread end first and reports a
        // failure.
        kllReportError("LogThread_Routine", 1, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // Signalled before the volume wait, which may outlast the 20 seconds logThread_Start allows.
    KeSetEvent(&g_kll.StartedEvent, IO_NO_INCREMENT, FALSE);
    // The event is read again because the first poll may succeed without a wait, which would miss
    // a stop already requested.
    if (!NT_SUCCESS(WaitForVolumeStartupApplications()) ||
        KeReadStateEvent(&g_kll.StopEvent) != 0) {
        ExFreePoolWithTag(state.Buffer, KLL_TAG_FILE);
        return;
    }
    while (!state.StopRequested) {
        // WaitAny reports the lowest satisfied index, so a stop wins over queued messages. One
        // message is removed per wake, so Ready has to stay satisfied while more are queued.
        void* objects[2] = {&g_kll.StopEvent, &g_kll.Queue.Ready};
        const NTSTATUS waited = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode,
                                                         FALSE, nullptr, nullptr);
        if (waited == STATUS_WAIT_0) {
            break;
        }
        if (waited != STATUS_WAIT_0 + 1) {
            kllReportWarning("LogThread_Routine", 3, waited);
            continue;
        }
        const NTSTATUS status = logThread_ProcessMessage(&state);
        if (!NT_SUCCESS(status)) {
            kllReportWarning("LogThread_Routine", 4, status);
        }
    }
    if (g_kll.File != nullptr) {
        LogFile_Close(g_kll.File);
        g_kll.File = nullptr;
    }
    ExFreePoolWithTag(state.Buffer, KLL_TAG_FILE);
}

}  // namespace

NTSTATUS logThread_Start() {
    // A signal left from an earlier run would report a start that has not happened or end the new
    // thread at once.
    KeClearEvent(&g_kll.StartedEvent);
    KeClearEvent(&g_kll.StopEvent);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           LogThread_Routine, nullptr);
    if (!NT_SUCCESS(status)) {
        kllReportError("logThread_Start", 1, status);
        return status;
    }
    void* thread = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       &thread, nullptr);
    if (!NT_SUCCESS(status)) {
        kllReportError("logThread_Start", 2, status);
        KeSetEvent(&g_kll.StopEvent, IO_NO_INCREMENT, FALSE);
        ZwClose(handle);
        return status;
    }
    LARGE_INTEGER timeout{-20 * kSecond};
    void* objects[2] = {&g_kll.StartedEvent, thread};
    const NTSTATUS waited = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode,
                                                     FALSE, &timeout, nullptr);
    ZwClose(handle);
    if (waited == STATUS_WAIT_0) {
        g_kll.Thread = static_cast<PKTHREAD>(thread);
        return STATUS_SUCCESS;
    }
    if (waited == STATUS_WAIT_0 + 1) {
        status = STATUS_THREAD_IS_TERMINATING;
        kllReportError("logThread_Start", 3, status);
    } else {
        KeSetEvent(&g_kll.StopEvent, IO_NO_INCREMENT, FALSE);
        status = waited == STATUS_TIMEOUT ? STATUS_TIMEOUT : waited;
        kllReportError("logThread_Start", 4, status);
        // No timeout here: the thread must be gone before its reference is dropped and the failure
        // is returned.
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    }
    ObDereferenceObject(thread);
    // STATUS_TIMEOUT passes NT_SUCCESS, so it is turned into a real failure code.
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
}

// Asks through the queue first and sets the stop event when that fails or the thread is still
// running after 20 seconds, then allows it 20 more.
NTSTATUS logThread_Stop() {
    PKTHREAD thread = g_kll.Thread;
    if (thread == nullptr) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(MessageQueue_Control(&g_kll.Queue, LogKindStop, 0))) {
        KeSetEvent(&g_kll.StopEvent, IO_NO_INCREMENT, FALSE);
        kllReportWarning("logThread_Stop", 1, STATUS_UNSUCCESSFUL);
    }
    LARGE_INTEGER timeout{-20 * kSecond};
    NTSTATUS status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_TIMEOUT) {
        KeSetEvent(&g_kll.StopEvent, IO_NO_INCREMENT, FALSE);
        status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout);
        if (status == STATUS_TIMEOUT) {
            // The thread and its reference stay in place for another attempt. NT_SUCCESS accepts
            // STATUS_TIMEOUT, so callers have to compare with it.
            return status;
        }
    }
    ObDereferenceObject(thread);
    g_kll.Thread = nullptr;
    return STATUS_SUCCESS;
}
