/*
 * Sets up and takes down the memory a ring shares between driver and agent. Connect gathers the
 * pages, kernel view, user view and record in that order, and a failing step jumps to one exit
 * that undoes whatever is non-null. Disconnect, in the owner's process, breaks the ring under the
 * core's lock and then unmaps the user view. Destroy later gives back the rest and does not touch
 * the user view, so it cannot take the place of Disconnect.
 */
#include "win-filter/device/ipc-context.h"

#include <atomic>
#include <cstring>

#include "filter-api/ring-layout.h"
#include "win-filter/driver-memory.h"
#include "win-filter/kshim/object.h"
#include "win-filter/kshim/thread.h"
#include "win-filter/logging.h"

namespace {

using ull = unsigned long long;

// Both views: cached, normal priority, never executable.
constexpr ULONG kViewPriority = NormalPagePriority | MdlMappingNoExecute;

void SignalAgent(void* event) {
    KeSetEvent(static_cast<KEVENT*>(event), IO_NO_INCREMENT, FALSE);
}

// The first call gives back the pages but not the MDL that lists them, so the MDL has to outlive
// it and is freed second.
void FreePages(MDL* pages) {
    MmFreePagesFromMdl(pages);
    IoFreeMdl(pages);
}

}  // namespace

NTSTATUS Ipc::Connect(uint64_t deviceId, HANDLE requestingThread, void* event, uint64_t capacity,
                      IpcContext** ring, IpcConnectInfo* info) {
    *ring = nullptr;
    logPrintExA(kLogNone, kLogInfo,
                "[%08llx] [Ipc] Initializing context, buffer capacity: %llu, thread: %p",
                static_cast<ull>(deviceId), static_cast<ull>(capacity), requestingThread);
    // Declared ahead of the first goto, since C++ does not let a jump skip an initialisation. At
    // the failed label, null means not acquired.
    NTSTATUS status = STATUS_SUCCESS;
    int line = 0;
    MDL* pages = nullptr;
    void* kernelView = nullptr;
    void* userView = nullptr;
    IpcContext* context = nullptr;
    uint64_t size = 0;
    HANDLE owner = nullptr;

    if (!vyr::filter_api::IsValidRingCapacity(capacity)) {
        status = STATUS_INVALID_BUFFER_SIZE;
        // Logged with the status: four different steps fail with STATUS_INSUFFICIENT_RESOURCES,
        // and the line number tells them apart.
        line = __LINE__;
        goto failed;
    }
    size = vyr::filter_api::RingMappingSize(capacity);

    // No limit on physical addresses. Flags of 0 ask for zeroed pages, so the agent's view shows
    // no old kernel data.
    pages = MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS{0}, PHYSICAL_ADDRESS{-1}, PHYSICAL_ADDRESS{0},
                                    size, MmCached, 0);
    // The call may succeed with fewer pages than asked for. A short MDL counts as failure, because
    // the ring would run past the end of its views.
    if (pages == nullptr || MmGetMdlByteCount(pages) < size) {
        if (pages != nullptr) {
            FreePages(pages);
            pages = nullptr;
        }
        status = STATUS_INSUFFICIENT_RESOURCES;
        line = __LINE__;
        goto failed;
    }

    kernelView =
        MmMapLockedPagesSpecifyCache(pages, KernelMode, MmCached, nullptr, FALSE, kViewPriority);
    if (kernelView == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        line = __LINE__;
        goto failed;
    }

    // The user view is made for the process of the request this thread handles: another thread
    // would map the ring into the wrong process.
    if (PsGetCurrentThreadId() != requestingThread) {
        logPrintExA(kLogNone, kLogErr,
                    "[%08llx] [Ipc] Failed to accept connection: requesting thread %p mismatch "
                    "with accepting "
                    "thread %p",
                    static_cast<ull>(deviceId), requestingThread, PsGetCurrentThreadId());
        status = STATUS_ACCESS_DENIED;
        line = __LINE__;
        goto failed;
    }
    // Read on the checked thread, so it names the process that the user view goes into; Disconnect
    // compares against it.
    owner = PsGetCurrentProcessId();

    userView =
        MmMapLockedPagesSpecifyCache(pages, UserMode, MmCached, nullptr, FALSE, kViewPriority);
    if (userView == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        line = __LINE__;
        goto failed;
    }

    context = static_cast<IpcContext*>(DriverAllocate(sizeof(IpcContext)));
    if (context == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        line = __LINE__;
        goto failed;
    }
    // No constructor runs on this allocation, so zeroing gives the fields a known state before the
    // two Init calls.
    std::memset(static_cast<void*>(context), 0, sizeof(IpcContext));
    context->ref.Init();
    context->deviceId = deviceId;
    context->pages = pages;
    context->kernelView = kernelView;
    context->userView = userView;
    context->owner = owner;
    context->event = event;
    context->mappingSize = size;
    // Init zeroes the shared count before it marks the ring connected (both sequentially
    // consistent).
    status = context->ring.Init(deviceId, kernelView, size, capacity, SignalAgent, event);
    if (!NT_SUCCESS(status)) {
        // The failed label knows only the views and the pages, so the record is freed here. The
        // event is left alone: it is still the caller's.
        DriverFree(context);
        context = nullptr;
        line = __LINE__;
        goto failed;
    }

    info->userAddress = reinterpret_cast<uint64_t>(userView);
    info->headerOffset = vyr::filter_api::kRingHeaderOffset;
    info->dataOffset = vyr::filter_api::kRingDataOffset;
    info->capacity = capacity;
    info->mappingSize = size;
    *ring = context;
    return STATUS_SUCCESS;

failed:
    // Undone in reverse: unmapping needs the MDL, so both views go before the pages.
    if (userView != nullptr) {
        MmUnmapLockedPages(userView, pages);
    }
    if (kernelView != nullptr) {
        MmUnmapLockedPages(kernelView, pages);
    }
    if (pages != nullptr) {
        FreePages(pages);
    }
    logPrintExA(kLogNone, kLogErr, "[%08llx] [Ipc] Failed to initialize context: 0x%x (:%d)",
                static_cast<ull>(deviceId), static_cast<unsigned>(status), line);
    return status;
}

void Ipc::Disconnect(IpcContext* ring) {
    vyr::win_filter::IpcRing& core = ring->ring;
    core.lock.Acquire();
    if (ring->userView == nullptr) {
        core.lock.Release();
        return;
    }
    const HANDLE current = PsGetCurrentProcessId();
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Ipc] Disconnecting process %p",
                static_cast<ull>(ring->deviceId), current);
    if (current != ring->owner) {
        // Only the owner can unmap its view; the pages stay alive under it until that process lets
        // go.
        logPrintExA(kLogNone, kLogErr,
                    "[%08llx] [Ipc] Attempting to disconnect from process %p, but connection is "
                    "from process %p",
                    static_cast<ull>(ring->deviceId), current, ring->owner);
        core.lock.Release();
        return;
    }
    // Kept in a local because the field is cleared under the lock. A second call then finds null
    // and cannot unmap the same address again after the lock is released.
    void* view = ring->userView;
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Ipc] Unmapping pages at %p for process %p",
                static_cast<ull>(ring->deviceId), view, ring->owner);
    ring->userView = nullptr;
    ring->owner = nullptr;
    std::atomic_ref<uint8_t>(core.connected).store(0, std::memory_order_relaxed);
    // Overwrites the unread byte count, for example 32 after one marker, with the broken mark, so
    // the agent's reader reports Broken instead of further packets.
    std::atomic_ref<uint32_t>(*core.unreadCount)
        .exchange(vyr::filter_api::kRingBrokenCount, std::memory_order_seq_cst);
    core.lock.Release();
    MmUnmapLockedPages(view, ring->pages);
}

void Ipc::Destroy(IpcContext* ring) {
    if (ring == nullptr) {
        return;
    }
    ObDereferenceObject(ring->event);
    // Runs after the last sender: nothing writes through the kernel view any more. A user view the
    // owner still maps keeps the pages alive after they are released here.
    MmUnmapLockedPages(ring->kernelView, ring->pages);
    FreePages(ring->pages);
    DriverFree(ring);
}
