/*
 * Saves a volume's tracking state (dirty map, delivery maps, packet numbers) to a sidecar store
 * and takes it back only if it still fits the volume. The Queue methods wrap each operation in a
 * worker task that holds a reference on the filter context, and the task calls the plain method.
 * OpenStore obtains a control value, opens the store, loads the document and then prepares the
 * file, in that order. FlushSidecar goes the other way and serialises the maps under the tracker
 * lock. A failed load ends in GiveUp, which invalidates state still pending. The control value has
 * its own spin lock.
 */
#include "win-filter/persist/persistence.h"

#include <cstring>

#include "win-filter/device-config.h"
#include "win-filter/device/device-context.h"
#include "win-filter/device/filter-context.h"
#include "win-filter/device/volume-query.h"
#include "win-filter/driver-context.h"
#include "win-filter/driver-memory.h"
#include "win-filter/kshim/interlocked.h"
#include "win-filter/kshim/irql.h"
#include "win-filter/kshim/wdf-collection.h"
#include "win-filter/kshim/wdf-string.h"
#include "win-filter/logging.h"
#include "win-filter/persist/offline-change.h"
#include "win-filter/persist/persist-status.h"
#include "win-filter/persist/store-file.h"
#include "win-filter/registry-database.h"
#include "win-filter/worker.h"

namespace {

using ull = unsigned long long;
using vyr::win_filter::BlockBitmap;
using vyr::win_filter::ChangeTracker;
using vyr::win_filter::DeliveryTracker;
using vyr::win_filter::kDeliveryGenerations;

// Budget for attempts started from requests. TryInitOct spends it, and InitOct hands one back when
// the failure was not the volume's fault.
constexpr LONG64 kOctAttempts = 3;
// Tested together with the next flag: 0x42 makes TryInitOct skip a request, while 0x02 alone does
// not.
constexpr ULONG kIrpPagingIo = 0x2;
constexpr ULONG kIrpSynchronousPagingIo = 0x40;
// Covers both a store device that is gone or replaced and one that is merely not mounted, so
// writers see one status for either.
constexpr NTSTATUS kStatusVolumeDismounted = MakeNtStatus(0xC000026E);
// The ReFS v3 version trusted when the configuration names none.
constexpr uint8_t kRefsV3DefaultMajor = 3;
constexpr uint8_t kRefsV3DefaultMinor = 14;

// ---- The volume's offline-change control value, read through the volume's own lower target.

NTSTATUS OcReadVolume(void* caller, void* buffer, uint64_t offset, uint32_t length, uint32_t* bytes_read) {
    auto* context = static_cast<FilterContext*>(caller);
    return VolumeQuery::Read(context->ioTarget, offset, buffer, length, bytes_read);
}

// Has to draw on the allocator that DriverFree matches, because QueryControlValue and the holders
// of the value free it that way.
void* OcAllocate(void*, uint32_t size) { return DriverAllocate(size); }

void OcFree(void*, void* block) { DriverFree(block); }

// Cannot fail: a missing configuration or database, a failed lookup and a stored 0.0 all yield
// 3.14. A stored 3.0 is kept, since only a pair of zeros counts as unset.
NTSTATUS OcSupportedRefsV3Version(void* caller, uint8_t (&version)[2]) {
    auto* context = static_cast<FilterContext*>(caller);
    uint8_t major = 0;
    uint8_t minor = 0;
    RegistryDatabase* database = context->config != nullptr ? context->config->database : nullptr;
    if (database == nullptr || !NT_SUCCESS(RegistryDatabase::GetSupportedRefsV3Version(database, &major, &minor)) ||
        (major == 0 && minor == 0)) {
        // Both halves are replaced together, so a lookup that failed after filling one of them
        // cannot leave a mixed pair.
        major = kRefsV3DefaultMajor;
        minor = kRefsV3DefaultMinor;
    }
    version[0] = major;
    version[1] = minor;
    return STATUS_SUCCESS;
}

// Builds the volume's current control value into *value (pool; the caller owns it). Logs a failure.
NTSTATUS QueryControlValue(FilterContext* context, OcControlValue** value) {
    *value = nullptr;
    // One table serves every volume; what differs per volume reaches the callbacks through the
    // context pointer given at initialisation.
    static const OcCallbacks callbacks{OcReadVolume, OcAllocate, OcFree, OcSupportedRefsV3Version};
    OcOperationContext operation;
    const OcGeometry geometry{context->volumeSize, context->physicalSectorSize};
    // The step numbers in the failure line are fixed across versions: support reads them.
    constexpr int kStepInitialize = 72;
    constexpr int kStepQuery = 73;
    NTSTATUS status = ocInitializeOperationContext(&operation, &callbacks, geometry, context);
    int line = kStepInitialize;
    OcControlValue* built = nullptr;
    if (NT_SUCCESS(status)) {
        status = ocQueryDeviceFsControlValue(&operation, &built);
        line = kStepQuery;
    }
    if (!NT_SUCCESS(status)) {
        // Should a failed query leave a block behind, it is freed here. Callers therefore get
        // either a value they own or null, and have nothing to free on failure.
        if (built != nullptr) {
            DriverFree(built);
        }
        logPrintExA(kLogNone, kLogErr, "[%08llx] [OfflineChangeControlValue] Failed to query: 0x%x (:%d)",
                    static_cast<ull>(context->persistentId), status, line);
        return status;
    }
    *value = built;
    return STATUS_SUCCESS;
}

// ---- Store volume access for raw flushes.

// The store volume's filter device while it may still be written: the one the store was opened on, still
// holding the store role. Holders drop the reference with WdfObjectDereference.
NTSTATUS AcquireStoreDevice(Persistence* persistence, DeviceContext** device) {
    WDFDEVICE current = nullptr;
    NTSTATUS status = persistence->context->driverContext->FindPersistentStoreFilter(&current);
    if (!NT_SUCCESS(status)) {
        return kStatusVolumeDismounted;
    }
    // The store role can move to another device after the store was opened. Offsets worked out for
    // the first volume would then hit unrelated data, so the write is refused and the reference
    // from the lookup is dropped.
    if (current != persistence->storeDevice) {
        WdfObjectDereference(current);
        return kStatusVolumeDismounted;
    }
    *device = GetDeviceContext(current);
    return STATUS_SUCCESS;
}

// A locked or dismounted volume belongs to whoever locked it, or may have had its clusters reused by the file
// system since the cluster map was taken: raw writes are refused then.
NTSTATUS CheckStoreWritable(DeviceContext* device) {
    KIRQL irql;
    // Both flags are read in one hold of the lock so that they describe the same moment. The
    // answer may be out of date as soon as the lock is released.
    KeAcquireSpinLock(&device->mountLock, &irql);
    const bool mounted = device->mounted != 0;
    const bool locked = device->locked != 0;
    KeReleaseSpinLock(&device->mountLock, irql);
    // Tested before the mount state: a volume that is both locked and dismounted reports
    // STATUS_ACCESS_DENIED.
    if (locked) {
        return STATUS_ACCESS_DENIED;
    }
    return mounted ? STATUS_SUCCESS : kStatusVolumeDismounted;
}

// Lets the store ask whether a raw write would be accepted, without issuing one. The result is a
// snapshot and reserves nothing, which is why StoreWrite repeats the check.
NTSTATUS StoreCheckWritable(void* writer_context) {
    auto* persistence = static_cast<Persistence*>(writer_context);
    DeviceContext* device = nullptr;
    NTSTATUS status = AcquireStoreDevice(persistence, &device);
    if (NT_SUCCESS(status)) {
        status = CheckStoreWritable(device);
        WdfObjectDereference(device->device);
    }
    return status;
}

// Below the store volume's filter, so that the store's own clusters are not tracked as changes.
NTSTATUS StoreWrite(void* writer_context, uint64_t offset, const void* bytes, ULONG length, ULONG* written) {
    auto* persistence = static_cast<Persistence*>(writer_context);
    *written = 0;
    DeviceContext* device = nullptr;
    NTSTATUS status = AcquireStoreDevice(persistence, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Checked again next to the write: the volume may have been locked since the caller asked.
    status = CheckStoreWritable(device);
    if (NT_SUCCESS(status)) {
        status = VolumeQuery::Write(device->ioTarget, offset, bytes, length);
    }
    // Dropped only after the write, because the reference keeps the device and its ioTarget alive
    // until then.
    WdfObjectDereference(device->device);
    // The count is all or nothing: the full length on success, 0 on any failure.
    if (NT_SUCCESS(status)) {
        *written = length;
    }
    return status;
}

// ---- The held control value.

// Installs value (or nothing) as the held value; the one it replaces is freed outside the lock.
void SwapHeldValue(Persistence* persistence, OcControlValue* value) {
    KIRQL irql;
    KeAcquireSpinLock(&persistence->controlValueLock, &irql);
    OcControlValue* previous = persistence->heldControlValue;
    persistence->heldControlValue = value;
    KeReleaseSpinLock(&persistence->controlValueLock, irql);
    // No reader can still be using the old block: CopyHeldValue copies the contents under the lock
    // and never hands out the pointer.
    if (previous != nullptr) {
        DriverFree(previous);
    }
}

// Installs value unless one is held already; false when it was not installed (the caller still owns it).
bool InstallHeldValueIfNone(Persistence* persistence, OcControlValue* value) {
    KIRQL irql;
    KeAcquireSpinLock(&persistence->controlValueLock, &irql);
    // Test and store share one hold of the lock. Otherwise two callers could both see null, and
    // the second store would leak the first value.
    const bool install = persistence->heldControlValue == nullptr;
    if (install) {
        persistence->heldControlValue = value;
    }
    KeReleaseSpinLock(&persistence->controlValueLock, irql);
    return install;
}

// A copy of the held value; false when none is held.
bool CopyHeldValue(Persistence* persistence, OcControlValue* copy) {
    KIRQL irql;
    KeAcquireSpinLock(&persistence->controlValueLock, &irql);
    const OcControlValue* held = persistence->heldControlValue;
    if (held != nullptr) {
        *copy = *held;
    }
    KeReleaseSpinLock(&persistence->controlValueLock, irql);
    // Only the null test is valid here. With the lock released, another thread may already have
    // swapped out and freed the block, so held must not be dereferenced.
    return held != nullptr;
}

// Read from the configuration at each use. FlushSidecar stamps the document with it and Load
// rejects a document that carries a different one.
GUID CurrentSessionId(FilterContext* context) {
    return DeviceConfig::Get(context->config).session_id;
}

// ---- Tasks.

// A task's payload: the filter context it holds a reference on until the task has run or been dropped.
FilterContext* PayloadContext(void* payload) {
    FilterContext* context = nullptr;
    // The payload is the pointer's own bytes, since QueueTask passes the address and size of its
    // context variable. Copying them out assumes nothing about the payload's alignment.
    std::memcpy(&context, payload, sizeof context);
    return context;
}

// Balances the reference QueueTask took; the worker task gets this as its release routine.
void ReleaseTaskContext(void* payload) { PayloadContext(payload)->ref.Drop(); }

// These adapters fit the methods to the worker's routine signature. Status results are dropped, so
// whoever queued a task learns of a failure only from the log or from the state left behind.
void RunOpenStore(void* payload) { PayloadContext(payload)->persistence.OpenStore(); }
void RunCloseStore(void* payload) { PayloadContext(payload)->persistence.CloseStore(); }
void RunCloseStoreFile(void* payload) { PayloadContext(payload)->persistence.CloseStoreFile(); }
void RunDeleteStore(void* payload) { PayloadContext(payload)->persistence.DeleteStore(); }
void RunFlushStore(void* payload) { PayloadContext(payload)->persistence.FlushSidecar(); }
void RunInitOct(void* payload) { PayloadContext(payload)->persistence.InitOct(); }
void RunUpdateOct(void* payload) { PayloadContext(payload)->persistence.UpdateOct(); }

// The flush must come first: after CloseStore the store pointer is null and FlushSidecar would
// report success without writing. A failed flush does not stop the close.
void RunFlushAndCloseStore(void* payload) {
    Persistence& persistence = PayloadContext(payload)->persistence;
    persistence.FlushSidecar();
    persistence.CloseStore();
}

// Yes blocks the caller for the task, bounded by the configured operation timeout; No returns once
// the task is queued.
enum class Wait { No, Yes };

// Returns nothing, so a task that could not be queued is only logged. The context must be alive on
// entry; from there on the task's own reference keeps it so.
void QueueTask(FilterContext* context, Worker* worker, const char* name, WorkerRoutine* run, Wait wait) {
    if (worker == nullptr) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Worker] Failed to enqueue task '%s': 0x%x",
                    static_cast<ull>(context->deviceId), name, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    // A waiting task queued by the worker's own thread would wait for itself.
    if (wait == Wait::Yes && Worker::IsWorkerThread(worker)) {
        Worker::LogEnqueueFailure(worker, name, STATUS_POSSIBLE_DEADLOCK);
        return;
    }
    // Taken before the task exists, so that the payload never points at an unreferenced context.
    // If Create fails, the reference is dropped by hand below; otherwise ReleaseTaskContext drops
    // it.
    context->ref.Add();
    WorkerTask* task = nullptr;
    const NTSTATUS status = WorkerTask::Create(&task, name, run, ReleaseTaskContext, &context, sizeof context);
    if (!NT_SUCCESS(status)) {
        context->ref.Drop();
        Worker::LogEnqueueFailure(worker, name, status);
        return;
    }
    // Should the wait time out first, the task's reference still keeps the context alive for a
    // later run.
    if (wait == Wait::Yes) {
        Worker::QueueBlocking(worker, task, context->config->operation_timeout_us);
    } else {
        Worker::Queue(worker, task);
    }
}

// Store operations share the driver's one worker. The store and storeDevice fields have no lock of
// their own, so a new operation that changes them belongs on this worker too.
void QueueDriverTask(Persistence* persistence, const char* name, WorkerRoutine* run, Wait wait) {
    FilterContext* context = persistence->context;
    QueueTask(context, context->driverContext->worker, name, run, wait);
}

// Queues a task for every active filter, the store volume's own last.
void QueueForAllStores(DriverContext* driver, void (Persistence::*queue)()) {
    WDFCOLLECTION active = nullptr;
    if (!NT_SUCCESS(driver->GetActiveFilters(&active))) {
        return;
    }
    FilterContext* storeContext = nullptr;
    const ULONG count = WdfCollectionGetCount(active);
    for (ULONG i = 0; i < count; ++i) {
        auto device = static_cast<WDFDEVICE>(WdfCollectionGetItem(active, i));
        DeviceContext* deviceContext = GetDeviceContext(device);
        // An empty slot means the device has no filter context at the moment, and it is passed
        // over. A context that is returned carries a reference, released once its task has been
        // queued.
        FilterContext* context = deviceContext->filterSlot.Acquire();
        if (context == nullptr) {
            continue;
        }
        // The reference is kept past the loop and released after the deferred call. Only the first
        // holder of the role is deferred; a further one would be queued in its normal place.
        if (storeContext == nullptr && deviceContext->HoldsStoreRole()) {
            storeContext = context;
            continue;
        }
        (context->persistence.*queue)();
        RefSlot<FilterContext>::Release(context);
    }
    if (storeContext != nullptr) {
        (storeContext->persistence.*queue)();
        RefSlot<FilterContext>::Release(storeContext);
    }
    // The list is this function's to delete, and only after the loop has finished with the devices
    // in it.
    WdfObjectDelete(active);
}

// The string borrows the text array instead of copying it, so the array must live as long as the
// string is used.
void FormatSessionId(const GUID& id, WCHAR (&text)[VolumeConfig::kSessionIdChars + 1], UNICODE_STRING* string) {
    VolumeConfig::FormatSessionId(id, text);
    string->Buffer = text;
    // UNICODE_STRING lengths count bytes, not characters. Length leaves out the terminator, while
    // MaximumLength covers the whole array.
    string->Length = static_cast<USHORT>(VolumeConfig::kSessionIdChars * sizeof(WCHAR));
    string->MaximumLength = static_cast<USHORT>(sizeof text);
}

// Null marks a type other than read or write. TryInitOct relies on that before it picks a member
// of the request parameters.
const char* RequestSource(WDF_REQUEST_TYPE type) {
    switch (type) {
        case WdfRequestTypeRead:
            return "read";
        case WdfRequestTypeWrite:
            return "write";
        default:
            return nullptr;
    }
}

}  // namespace

// Must run before any other method, since it sets up the spin lock. Setting octPending to 1 keeps
// NeedsInitOct true until a query succeeds or GiveUp ends the matter.
void Persistence::Init(FilterContext* owner) {
    context = owner;
    octAttemptsLeft = kOctAttempts;
    octPending = 1;
    store = nullptr;
    storeDevice = nullptr;
    KeInitializeSpinLock(&controlValueLock);
    heldControlValue = nullptr;
}

// The store goes before the device reference because its writer callbacks lead back to this record
// and storeDevice. Clearing both fields keeps them from being released twice.
void Persistence::Destroy() {
    SwapHeldValue(this, nullptr);
    SidecarStore::Destroy(store);
    store = nullptr;
    if (storeDevice != nullptr) {
        WdfObjectDereference(storeDevice);
        storeDevice = nullptr;
    }
}

// Abandons the persisted state, but only while it is still pending. Once the state is settled the
// call changes nothing, so a late failure does not discard tracking data in use. It takes the
// tracker lock itself, which is why Load releases that lock before calling it.
void Persistence::GiveUp() {
    ChangeTracker* tracker = context->tracker;
    tracker->lock.Acquire();
    if (tracker->persistentStatePending != 0) {
        tracker->InvalidateState();
        // Maps a failed load had already replaced are reset too when the tracker does not reach them.
        if (tracker->delivery != context->delivery) {
            context->delivery->ResetAll();
        }
        // With no stored state left to compare against, a control value is no longer needed for
        // it, and NeedsInitOct turns false.
        InterlockedExchange(&octPending, 0);
    }
    tracker->lock.Release();
}

bool Persistence::NeedsInitOct() const {
    // Exchanging 0 for 0 never changes the flag; it serves as an atomic read. The cast is needed
    // because the interlocked call takes a non-const pointer.
    return InterlockedCompareExchange(const_cast<volatile LONG*>(&octPending), 0, 0) != 0;
}

// Uses the arrival of a read or write as the occasion to fetch the control value. It ends in a
// blocking wait for the device worker, and the checks before that sort out requests on which
// waiting is not possible.
void Persistence::TryInitOct(void* request) {
    auto wdfRequest = static_cast<WDFREQUEST>(request);
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(wdfRequest, &parameters);
    const char* source = RequestSource(parameters.Type);
    if (source == nullptr) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Persistence] Skipping OCT init from a request of unknown type %u",
                    static_cast<ull>(context->deviceId), static_cast<unsigned>(parameters.Type));
        return;
    }
    // The parameters are a union, so only the member that matches the request type may be read.
    const auto& io = parameters.Type == WdfRequestTypeRead ? parameters.Parameters.Read : parameters.Parameters.Write;
    const ull offset = static_cast<ull>(io.DeviceOffset);
    const ull length = static_cast<ull>(io.Length);
    const IRP* irp = WdfRequestWdmGetIrp(wdfRequest);
    const unsigned long flags = irp != nullptr ? irp->Flags : 0;
    const KIRQL irql = KeGetCurrentIrql();
    const ULONG synchronousPaging = kIrpPagingIo | kIrpSynchronousPagingIo;
    // Waiting for a worker requires PASSIVE_LEVEL, and blocking a synchronous paging request can
    // deadlock if the awaited work itself needs paging. These skips come before the decrement and
    // so cost no attempt.
    if (irql > PASSIVE_LEVEL || (flags & synchronousPaging) == synchronousPaging) {
        logPrintExA(kLogNone, kLogDetl,
                    "[%08llx] [Persistence] Skipping OCT init at IRQL=%u from %s, offset: 0x%llx, size: %llu, flags: "
                    "0x%lx",
                    static_cast<ull>(context->deviceId), static_cast<unsigned>(irql), source, offset, length, flags);
        return;
    }
    // The interlocked call returns the new count, so adding 1 gives the count before it. Starting
    // from 3, successive calls see 3, 2 and 1 and go ahead; the next sees 0 and gives up. Later
    // calls drive the counter negative, which still falls below 1.
    const LONG64 before = InterlockedDecrement64(&octAttemptsLeft) + 1;
    if (before < 1) {
        logPrintExA(kLogNone, kLogDetl,
                    "[%08llx] [Persistence] Skipping OCT init because the number of attempts is exhausted from %s, "
                    "offset: 0x%llx, size: %llu, flags: 0x%lx",
                    static_cast<ull>(context->deviceId), source, offset, length, flags);
        GiveUp();
        return;
    }
    logPrintExA(kLogNone, kLogDetl,
                "[%08llx] [Persistence] Attempting OCT init from %s, offset: 0x%llx, size: %llu, flags: 0x%lx",
                static_cast<ull>(context->deviceId), source, offset, length, flags);
    QueueInitOct();
}

void Persistence::QueueOpenStore() { QueueDriverTask(this, "open-store", RunOpenStore, Wait::Yes); }
// For callers that must not block. It can also be used on the driver worker's own thread, where
// the waiting form is refused with STATUS_POSSIBLE_DEADLOCK.
void Persistence::QueueOpenStoreNoWait() { QueueDriverTask(this, "open-store-nowait", RunOpenStore, Wait::No); }
void Persistence::QueueCloseStore() { QueueDriverTask(this, "close-store", RunCloseStore, Wait::Yes); }
void Persistence::QueueCloseStoreFile() { QueueDriverTask(this, "close-store-file", RunCloseStoreFile, Wait::Yes); }
void Persistence::QueueDeleteStore() { QueueDriverTask(this, "delete-store", RunDeleteStore, Wait::Yes); }
void Persistence::QueueFlushStore() { QueueDriverTask(this, "flush-store", RunFlushStore, Wait::Yes); }
void Persistence::QueueUpdateOct() { QueueDriverTask(this, "update-oct", RunUpdateOct, Wait::Yes); }

// One task instead of two, so that no other queued task can come between the flush and the close.
void Persistence::QueueFlushAndCloseStore() {
    QueueDriverTask(this, "flush-and-close-store", RunFlushAndCloseStore, Wait::Yes);
}

// Runs on the device's worker, unlike the store tasks. It can therefore overlap with the InitOct
// that OpenStore calls on the driver's worker; InstallHeldValueIfNone decides which value stays.
void Persistence::QueueInitOct() { QueueTask(context, context->DeviceWorker(), "init-oct", RunInitOct, Wait::Yes); }

// May be called repeatedly: a store whose file is open is left as it is, and one whose file was
// closed by CloseStoreFile is torn down and opened afresh.
void Persistence::OpenStore() {
    const ull id = context->deviceId;
    if (store != nullptr) {
        if (store->IsFileOpen()) {
            return;
        }
        SidecarStore::Destroy(store);
        store = nullptr;
        WdfObjectDereference(storeDevice);
        storeDevice = nullptr;
    }
    // Has to precede Load, which compares the held control value with the stored one. On failure
    // the stored state is given up, yet the store is still opened so that later flushes have a
    // target.
    if (!NT_SUCCESS(InitOct())) {
        GiveUp();
    }

    WDFDEVICE device = nullptr;
    NTSTATUS status = context->driverContext->FindPersistentStoreFilter(&device);
    int line = __LINE__;
    if (NT_SUCCESS(status)) {
        DeviceContext* storeContext = GetDeviceContext(device);
        KIRQL irql;
        KeAcquireSpinLock(&storeContext->mountLock, &irql);
        const bool mounted = storeContext->mounted != 0;
        KeReleaseSpinLock(&storeContext->mountLock, irql);
        // Not treated as a failure: the store stays null and GiveUp is not called on this path, so
        // a later OpenStore can try again.
        if (!mounted) {
            logPrintExA(kLogNone, kLogErr,
                        "[%08llx] [Persistence] Skipping sidecar store initialization for now; the persistent store "
                        "device is not yet ready",
                        id);
            WdfObjectDereference(device);
            return;
        }
        UNICODE_STRING volumeName{};
        WdfStringGetUnicodeString(storeContext->volumeName, &volumeName);
        // The writer's context is this record: it outlives the store and knows the store device.
        storeDevice = device;
        const StoreVolumeWriter writer{StoreWrite, StoreCheckWritable, this};
        status = SidecarStore::Open(&store, id, &volumeName, writer, context->persistentId,
                                    context->physicalSectorSize);
        line = __LINE__;
        if (!NT_SUCCESS(status)) {
            storeDevice = nullptr;
            WdfObjectDereference(device);
        }
    } else {
        // Whatever the lookup returned, the log below shows STATUS_NOT_FOUND.
        status = STATUS_NOT_FOUND;
    }
    if (NT_SUCCESS(status)) {
        // The result is ignored on purpose. Load gives up by itself when it fails, and the store
        // is needed for future flushes either way. It must run before Prepare, which wipes what it
        // reads.
        Load();
        // Whatever the load found, the document on disk is consumed now: the preparation zeroes it durably,
        // so that a crash before the next flush cannot bring it back.
        status = store->Prepare(kSidecarCapacity);
        line = __LINE__;
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Persistence] Failed to initialize sidecar store: 0x%x (:%d)", id,
                    status, line);
        // Matters most when the store was not found or not opened: Load never ran then, and the
        // state would otherwise stay pending.
        GiveUp();
    }
}

// Writes nothing, so changes since the last flush do not reach the disk unless FlushSidecar ran
// first. With no store it returns at once, which makes a second call do nothing.
void Persistence::CloseStore() {
    if (store == nullptr) {
        return;
    }
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Persistence] Closing store.", static_cast<ull>(context->deviceId));
    SidecarStore::Destroy(store);
    store = nullptr;
    WdfObjectDereference(storeDevice);
    storeDevice = nullptr;
}

// Gives up only the file handle. The store object and the device reference remain, so FlushSidecar
// still hands its document to the store, while DeleteStore no longer deletes and OpenStore
// rebuilds.
void Persistence::CloseStoreFile() {
    if (store == nullptr) {
        return;
    }
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Persistence] Closing store file handle.",
                static_cast<ull>(context->deviceId));
    store->CloseFile();
}

void Persistence::DeleteStore() {
    const ull id = context->deviceId;
    // Deletion needs the open file. If the handle was closed earlier, the file stays on disk and
    // only the store object is torn down.
    if (store != nullptr && store->IsFileOpen()) {
        logPrintExA(kLogNone, kLogInfo, "[%08llx] [Persistence] Deleting sidecar...", id);
        const NTSTATUS status = store->Delete();
        if (NT_SUCCESS(status)) {
            logPrintExA(kLogNone, kLogInfo, "[%08llx] [Persistence] Deleted sidecar...", id);
        } else {
            logPrintExA(kLogNone, kLogErr, "[%08llx] [Persistence] Failed to delete sidecar: 0x%x (:%d)", id, status,
                        __LINE__);
        }
    }
    CloseStore();
}

// Builds a complete document in memory and stores it in one final step. Having no store counts as
// success, since there is nothing to write to.
NTSTATUS Persistence::FlushSidecar() {
    if (store == nullptr) {
        return STATUS_SUCCESS;
    }
    const ull id = context->deviceId;
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Persistence] Flushing sidecar...", id);

    OcControlValue* current = nullptr;
    // Done before the tracker lock is taken, as it reads from the volume. A failure does not end
    // the flush: the value held from before is written instead, or none at all, and Load rejects a
    // document without one.
    NTSTATUS status = QueryControlValue(context, &current);
    if (NT_SUCCESS(status)) {
        SwapHeldValue(this, current);
    } else {
        logPrintExA(kLogNone, kLogInfo, "[%08llx] [Persistence] Failed to retrieve offline change control value: 0x%x",
                    id, status);
    }

    SidecarWriter writer;
    status = writer.Create(context->physicalSectorSize);
    int line = __LINE__;
    if (NT_SUCCESS(status)) {
        // Only serialising and copying under the tracker lock: the writer's buffer is already allocated.
        ChangeTracker* tracker = context->tracker;
        DeliveryTracker* delivery = context->delivery;
        tracker->lock.Acquire();
        BlockBitmap* dirty = tracker->dirtyMap;
        // Only a warning; the flush carries on and stores the map as it is.
        if (dirty->fixedBlockCount == 0) {
            logPrintExA(kLogNone, kLogWarn, "[%08llx] [Persistence] Dirty map is beeing flushed without capacity set",
                        id);
        }
        uint64_t length = 0;
        const uint8_t* bytes = dirty->Serialise(&length);
        status = writer.PutDirtyMap(bytes, length);
        line = __LINE__;
        // Walks the ring from the current map onwards. With four generations and currentMap at 2,
        // the order would be 2, 3, 0, 1. Each map is stored under its real index i, so Load can
        // read them from 0 upwards.
        for (uint64_t k = 0; k < kDeliveryGenerations && NT_SUCCESS(status); ++k) {
            const uint64_t i = (delivery->currentMap + k) % kDeliveryGenerations;
            bytes = delivery->maps[i]->Serialise(&length);
            status = writer.PutDeliveryMap(i, bytes, length);
            line = __LINE__;
            if (NT_SUCCESS(status)) {
                status = writer.PutDeliveryMapPacketNumber(i, delivery->highestPacketNumbers[i]);
                line = __LINE__;
            }
        }
        // The packet numbers are taken in the same hold of the lock as the maps; numbers read
        // later could describe packets the stored maps do not reflect.
        if (NT_SUCCESS(status)) {
            status = writer.PutLastConfirmedPacketNumber(delivery->lastConfirmedPacketNumber);
            line = __LINE__;
        }
        if (NT_SUCCESS(status)) {
            status = writer.PutLastPacketNumber(delivery->lastPacketNumber);
            line = __LINE__;
        }
        tracker->lock.Release();
    }
    OcControlValue held;
    // With no value held the entry is left out and the status stays a success.
    if (NT_SUCCESS(status) && CopyHeldValue(this, &held)) {
        status = writer.PutControlValue(reinterpret_cast<const uint8_t*>(&held), sizeof held);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        const GUID session = CurrentSessionId(context);
        uint8_t sessionBytes[kSessionIdSize];
        static_assert(sizeof session == kSessionIdSize);
        std::memcpy(sessionBytes, &session, sizeof sessionBytes);
        status = writer.PutSessionId(sessionBytes);
        line = __LINE__;
    }
    // This id, the session id and the volume size are what Load later compares to tell whether the
    // document belongs to this volume and session.
    if (NT_SUCCESS(status)) {
        status = writer.PutVolumeUniqueId(context->uniqueId->buffer.Data(), context->uniqueId->buffer.length);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = writer.PutVolumeSize(context->volumeSize);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        // Reached only if every part went in, so a failure further up never hands the store an
        // incomplete document.
        status = writer.Store(id, store);
        line = __LINE__;
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Persistence] Failed to flush sidecar: 0x%x (:%d)", id, status, line);
        return status;
    }
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Persistence] Flushed sidecar.", id);
    return STATUS_SUCCESS;
}

// Success means the volume's control value equals the stored one. STATUS_NOT_FOUND means one side
// is missing, STATUS_STATE_MISMATCH that they differ. Load rejects the document in both cases,
// because changes made while the driver was not watching cannot be ruled out.
NTSTATUS Persistence::CheckControlValue(const SidecarDocument& document) {
    const ull id = context->deviceId;
    OcControlValue held;
    if (!CopyHeldValue(this, &held)) {
        logPrintExA(kLogNone, kLogInfo, "[%08llx] [Persistence] No control value to check", id);
        return STATUS_NOT_FOUND;
    }
    const uint8_t* stored = nullptr;
    NTSTATUS status = document.GetControlValue(kControlValueSize, &stored);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogInfo,
                    "[%08llx] [Persistence] Unable to load offline changes control value from sidecar: 0x%x", id,
                    status);
        return STATUS_NOT_FOUND;
    }
    static_assert(sizeof held == kControlValueSize);
    // A comparison of raw bytes, so one differing byte anywhere is a mismatch. The assertion above
    // ties the structure's size to the number of bytes requested from the document.
    if (std::memcmp(&held, stored, sizeof held) == 0) {
        return STATUS_SUCCESS;
    }
    OcControlValue storedValue;
    // Copied into a real structure for the dump, since the stored bytes need not be aligned for
    // it.
    std::memcpy(&storedValue, stored, sizeof storedValue);
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Persistence] Offline changes control value mismatch", id);
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Persistence] Current control value:", id);
    OcDumpControlValue(context->persistentId, held);
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Persistence] Stored control value:", id);
    OcDumpControlValue(context->persistentId, storedValue);
    return STATUS_STATE_MISMATCH;
}

// Checks run from control value to session id, unique id and volume size, and the live maps are
// touched only after all four agree. Each step is skipped once status holds a failure, and line
// records where that happened.
NTSTATUS Persistence::Load() {
    const ull id = context->deviceId;
    ChangeTracker* tracker = context->tracker;
    // An early way out that avoids reading the document for nothing. The lock is not kept across
    // the file access, so the flag is tested again before the maps are changed.
    tracker->lock.Acquire();
    const bool pending = tracker->persistentStatePending != 0;
    tracker->lock.Release();
    if (!pending) {
        return STATUS_SUCCESS;
    }

    SidecarDocument document;
    NTSTATUS status = document.Load(context->deviceId, store);
    int line = __LINE__;
    if (NT_SUCCESS(status)) {
        status = CheckControlValue(document);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        uint8_t storedBytes[kSessionIdSize];
        status = document.GetSessionId(storedBytes);
        line = __LINE__;
        const GUID current = CurrentSessionId(context);
        if (NT_SUCCESS(status) && std::memcmp(&current, storedBytes, sizeof storedBytes) != 0) {
            GUID stored;
            std::memcpy(&stored, storedBytes, sizeof stored);
            WCHAR currentText[VolumeConfig::kSessionIdChars + 1];
            WCHAR storedText[VolumeConfig::kSessionIdChars + 1];
            UNICODE_STRING currentString;
            UNICODE_STRING storedString;
            FormatSessionId(current, currentText, &currentString);
            FormatSessionId(stored, storedText, &storedString);
            logPrintExA(kLogNone, kLogErr, "[%08llx] [Persistence] Session id mismatch; current id: %wZ, stored id: %wZ",
                        id, &currentString, &storedString);
            status = STATUS_STATE_MISMATCH;
        }
    }
    if (NT_SUCCESS(status)) {
        const OwnedBuffer& uniqueId = context->uniqueId->buffer;
        const uint8_t* stored = nullptr;
        // Asks for exactly the current id's length, so the comparison below stays within the
        // stored bytes.
        status = document.GetVolumeUniqueId(uniqueId.length, &stored);
        line = __LINE__;
        if (NT_SUCCESS(status) && std::memcmp(stored, uniqueId.Data(), uniqueId.length) != 0) {
            status = STATUS_STATE_MISMATCH;
        }
    }
    if (NT_SUCCESS(status)) {
        uint64_t size = 0;
        status = document.GetVolumeSize(&size);
        line = __LINE__;
        if (NT_SUCCESS(status) && size != context->volumeSize) {
            logPrintExA(kLogNone, kLogErr, "[%08llx] [Persistence] Volume size mismatch; current: %llu, stored: %llu",
                        id, static_cast<ull>(context->volumeSize), static_cast<ull>(size));
            status = STATUS_STATE_MISMATCH;
        }
    }
    if (NT_SUCCESS(status)) {
        // The next flush captures a fresh value.
        SwapHeldValue(this, nullptr);

        DeliveryTracker* delivery = context->delivery;
        tracker->lock.Acquire();
        BlockBitmap* dirty = tracker->dirtyMap;
        // The state may have been given up while the document was being read. Loading now would
        // bring back data already declared invalid. The GiveUp at the end then finds nothing
        // pending and changes nothing.
        if (tracker->persistentStatePending == 0) {
            status = STATUS_STATE_ALREADY_SETTLED;
            line = __LINE__;
        }
        if (NT_SUCCESS(status)) {
            // The length comes from the live map, so the stored map has to match its present
            // capacity.
            const uint64_t length = dirty->SerialisedSize();
            const uint8_t* bytes = nullptr;
            status = document.GetDirtyMap(length, &bytes);
            line = __LINE__;
            if (NT_SUCCESS(status)) {
                // Blocks dirtied since activation stay dirty: the stored map is merged, not loaded.
                const uint8_t before = tracker->TrafficClass();
                const bool merged = dirty->MergeSerialised(bytes, length);
                // Merging can add dirty blocks and so change the traffic class. The change is
                // counted here, once for the whole merge, by comparing the class before and after.
                if (tracker->TrafficClass() != before) {
                    ++tracker->trafficTransitions;
                }
                if (!merged) {
                    status = STATUS_INVALID_PARAMETER;
                    line = __LINE__;
                }
            }
        }
        // Unlike the dirty map, these are overwritten in place. A failure at a later index leaves
        // earlier maps already replaced, and GiveUp has to reset them.
        for (uint64_t i = 0; i < kDeliveryGenerations && NT_SUCCESS(status); ++i) {
            BlockBitmap* map = delivery->maps[i];
            const uint64_t length = map->SerialisedSize();
            const uint8_t* bytes = nullptr;
            status = document.GetDeliveryMap(i, length, &bytes);
            line = __LINE__;
            if (NT_SUCCESS(status) && !map->Deserialise(bytes, length)) {
                status = STATUS_INVALID_PARAMETER;
                line = __LINE__;
            }
            if (NT_SUCCESS(status)) {
                status = document.GetDeliveryMapPacketNumber(i, &delivery->highestPacketNumbers[i]);
                line = __LINE__;
            }
        }
        // Read into locals first, so that the tracker receives both numbers or neither.
        uint64_t lastConfirmed = 0;
        uint64_t last = 0;
        if (NT_SUCCESS(status)) {
            status = document.GetLastConfirmedPacketNumber(&lastConfirmed);
            line = __LINE__;
        }
        if (NT_SUCCESS(status)) {
            status = document.GetLastPacketNumber(&last);
            line = __LINE__;
        }
        if (NT_SUCCESS(status)) {
            delivery->lastConfirmedPacketNumber = lastConfirmed;
            delivery->lastPacketNumber = last;
            // Comes last, when every part has been taken over. GiveUp acts only while the state is
            // pending, so settling it sooner would keep a failed load from being reset.
            tracker->InvalidatePersistentState();
            logPrintExA(kLogNone, kLogInfo, "[%08llx] [Persistence] Loaded dirty blocks: %llu / %llu", id,
                        static_cast<ull>(dirty->setCount), static_cast<ull>(dirty->blockCount));
        }
        tracker->lock.Release();
        if (NT_SUCCESS(status)) {
            logPrintExA(kLogNone, kLogInfo,
                        "[%08llx] [Persistence] Last sent packet number: %llu, confirmed packet number: %llu", id,
                        static_cast<ull>(last), static_cast<ull>(lastConfirmed));
        }
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[%08llx] [Persistence] Failed to load tracking change data: 0x%x (:%d)", id,
                    status, line);
        GiveUp();
    }
    return status;
}

// Gets the first control value and does nothing once that is settled. Most failures leave
// octPending set, so a later request or OpenStore can try again.
NTSTATUS Persistence::InitOct() {
    if (!NeedsInitOct()) {
        return STATUS_SUCCESS;
    }
    OcControlValue* value = nullptr;
    const NTSTATUS status = QueryControlValue(context, &value);
    if (NT_SUCCESS(status)) {
        InterlockedExchange(&octPending, 0);
        // Another path may have installed a value in the meantime. That one stays, and the value
        // just built is freed because ownership was not taken.
        if (!InstallHeldValueIfNone(this, value)) {
            DriverFree(value);
        }
        return STATUS_SUCCESS;
    }
    int line = __LINE__;
    if (status == STATUS_NOT_IMPLEMENTED) {
        // Without a control value, offline changes could never be detected.
        GiveUp();
        line = __LINE__;
    } else if (status == STATUS_VERIFY_REQUIRED) {
        // Not the volume's fault: the attempt is given back.
        InterlockedIncrement64(&octAttemptsLeft);
        line = __LINE__;
    }
    logPrintExA(kLogNone, kLogInfo, "[%08llx] [Persistence] Failed to query offline change tracking value: 0x%x, (:%d)",
                static_cast<ull>(context->deviceId), status, line);
    return status;
}

// Drops the old value before querying, so a failed query leaves none held instead of an outdated
// one. FlushSidecar does the opposite and keeps the old value when its query fails.
NTSTATUS Persistence::UpdateOct() {
    SwapHeldValue(this, nullptr);
    OcControlValue* value = nullptr;
    const NTSTATUS status = QueryControlValue(context, &value);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogInfo,
                    "[%08llx] [Persistence] Couldn't query offline change tracking value: 0x%x, (:%d)",
                    static_cast<ull>(context->deviceId), status, __LINE__);
        return status;
    }
    SwapHeldValue(this, value);
    return STATUS_SUCCESS;
}

// Waits for each flush in turn, so the total time can reach the sum of the timeouts. It must not
// be called on the driver's worker, where every one of these tasks would be refused.
void FlushAllStores(DriverContext* driver) { QueueForAllStores(driver, &Persistence::QueueFlushStore); }

// Each volume is flushed and closed before the next one starts, and the volume that holds the
// store role takes its turn at the end.
void FlushAndCloseAllStores(DriverContext* driver) {
    QueueForAllStores(driver, &Persistence::QueueFlushAndCloseStore);
}
