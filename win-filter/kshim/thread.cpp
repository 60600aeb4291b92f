#include "win-filter/kshim/thread.h"
#include "win-filter/kshim/process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "win-filter/kshim/bugcheck.h"
#include "win-filter/kshim/pool.h"

namespace {

constexpr ULONG kThreadTag = 0x64726854;  // "Thrd"

std::atomic<uintptr_t> next_thread_id{0x1000};
thread_local uintptr_t current_thread_id = 0;
thread_local KTHREAD* current_thread = nullptr;

HANDLE NewThreadId() { return reinterpret_cast<HANDLE>(next_thread_id.fetch_add(4)); }

// The system's id of this process, asked for once and again in a child after fork. Every request
// notes the current process, and asking the system each time would put a system call on the I/O
// path that the real kernel does not make.
std::atomic<uint64_t> own_process_id{0};

pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;

void ForgetOwnProcessId() { own_process_id.store(0, std::memory_order_relaxed); }

void RegisterForkHandler() { pthread_atfork(nullptr, nullptr, ForgetOwnProcessId); }

uint64_t OwnProcessId() {
    uint64_t id = own_process_id.load(std::memory_order_relaxed);
    if (id == 0) {
        // pthread_once rather than a guarded local static: a fork racing the first call must not leave
        // the child a guard that stays taken for ever.
        pthread_once(&fork_handler_once, RegisterForkHandler);
        id = static_cast<uint64_t>(getpid());
        own_process_id.store(id, std::memory_order_relaxed);
    }
    return id;
}

void DeleteThread(kshim::ObjectHeader* object) {
    auto* thread = reinterpret_cast<KTHREAD*>(object);
    thread->~KTHREAD();
    ExFreePoolWithTag(thread, kThreadTag);
}

// Runs when the thread's routine returns or the thread terminates itself.
void ThreadEnded(void* argument) {
    auto* thread = static_cast<KTHREAD*>(argument);
    current_thread = nullptr;
    // Drops the running thread's reference as it signals, so whoever the signal wakes holds the last one.
    if (kshim::SignalObjectAndDereference(&thread->Object.Dispatcher, &thread->Object.References)) {
        DeleteThread(&thread->Object);
    }
}

void* ThreadMain(void* argument) {
    auto* thread = static_cast<KTHREAD*>(argument);
    current_thread = thread;
    current_thread_id = reinterpret_cast<uintptr_t>(thread->Id);
    pthread_cleanup_push(ThreadEnded, thread);
    thread->Start(thread->Context);
    pthread_cleanup_pop(1);
    return nullptr;
}

}  // namespace

NTSTATUS PsCreateSystemThread(HANDLE* thread_handle, ACCESS_MASK /*access*/,
                              OBJECT_ATTRIBUTES* /*attributes*/, HANDLE process, void* client_id,
                              KSTART_ROUTINE* start, void* context) {
    if (process != nullptr || client_id != nullptr || start == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTHREAD), kThreadTag);
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* thread = new (memory) KTHREAD{};
    kshim::InitializeObject(&thread->Object, kshim::kThreadObject, DeleteThread);
    thread->Id = NewThreadId();
    thread->Start = start;
    thread->Context = context;
    thread->Priority = 8;
    HANDLE handle = kshim::InsertHandle(&thread->Object);  // takes over the creator's reference
    if (handle == nullptr) {
        DeleteThread(&thread->Object);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ObReferenceObject(thread);  // the running thread's
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t host_thread;
    int error = pthread_create(&host_thread, &attributes, ThreadMain, thread);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        ObDereferenceObject(thread);
        ZwClose(handle);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *thread_handle = handle;
    return STATUS_SUCCESS;
}

NTSTATUS IoCreateSystemThread(void* /*io_object*/, HANDLE* thread_handle, ACCESS_MASK access,
                              OBJECT_ATTRIBUTES* attributes, HANDLE process, void* client_id,
                              KSTART_ROUTINE* start, void* context) {
    return PsCreateSystemThread(thread_handle, access, attributes, process, client_id, start, context);
}

NTSTATUS PsTerminateSystemThread(NTSTATUS /*exit_status*/) {
    KSHIM_ASSERT(current_thread != nullptr);
    pthread_exit(nullptr);
}

HANDLE PsGetCurrentThreadId() {
    if (current_thread_id == 0) {
        current_thread_id = reinterpret_cast<uintptr_t>(NewThreadId());
    }
    return reinterpret_cast<HANDLE>(current_thread_id);
}

HANDLE PsGetThreadId(PETHREAD thread) { return thread->Id; }

HANDLE PsGetCurrentProcessId() {
    const uint64_t process = kshim::CurrentProcessId();
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(process != 0 ? process : OwnProcessId()));
}

PKTHREAD KeGetCurrentThread() { return current_thread; }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    return __atomic_exchange_n(&thread->Priority, priority, __ATOMIC_SEQ_CST);
}
