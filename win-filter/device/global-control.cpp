/*
 * Creates the driver-wide control device, answers its control requests and reacts to system
 * shutdown. Dispatch finds the driver context through the queue's device and hands the request to
 * one handler, which completes it on every path. Sync tags and shutdown reach the filters through
 * ForEachActiveFilter, which passes over failures; the list request walks its own snapshot because
 * it has to report them. Longer functions carry a status and the line that set it, so that later
 * steps are skipped after a failure and one log message names the place.
 */
#include "win-filter/device/global-control.h"

#include <cstring>

#include "filter-api/control-codes.h"
#include "filter-api/records.h"
#include "win-filter/device/active-filter-page.h"
#include "win-filter/device/device-context.h"
#include "win-filter/device/filter-context.h"
#include "win-filter/device/volume-query.h"
#include "win-filter/driver-context.h"
#include "win-filter/logging.h"
#include "win-filter/registry-database.h"

namespace fa = vyr::filter_api;

namespace {

unsigned long long U(uint64_t value) { return static_cast<unsigned long long>(value); }

// The pointer is stored in the device context before the queue is created, so it is set for any
// request that arrives here.
DriverContext* DriverOf(WDFQUEUE queue) {
    return GetGlobalControlDeviceContext(WdfIoQueueGetDevice(queue))->driverContext;
}

// RtlInitUnicodeString copies no characters: the result points into `text`, which must outlive it.
UNICODE_STRING Text(const char16_t* text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text);
    return string;
}

// Runs `step` on the filter context of every active filter device of a fresh snapshot; a failed snapshot or
// a filter that went inactive meanwhile is passed over.
template <typename Step>
void ForEachActiveFilter(DriverContext* driver, Step step) {
    WDFCOLLECTION snapshot = nullptr;
    if (!NT_SUCCESS(driver->GetActiveFilters(&snapshot))) {
        return;
    }
    const ULONG count = WdfCollectionGetCount(snapshot);
    for (ULONG i = 0; i < count; ++i) {
        auto* device = static_cast<WDFDEVICE>(WdfCollectionGetItem(snapshot, i));
        if (device == nullptr) {
            continue;
        }
        // Acquire yields null once the filter is gone. Otherwise it takes a reference that keeps
        // the context alive during the step, and the Release below must balance it, so a step must
        // not keep the bare pointer after it returns.
        FilterContext* context = GetDeviceContext(device)->filterSlot.Acquire();
        if (context != nullptr) {
            step(context);
            RefSlot<FilterContext>::Release(context);
        }
    }
    // The collection holds references on its devices, which keeps the handles valid in the loop,
    // so it is deleted only after the last one is used.
    WdfObjectDelete(snapshot);
}

// The framework calls this when deletion of the device begins, and the destroy callback once the
// last reference is gone; both only log.
void OnGlobalControlCleanup(WDFOBJECT device) {
    logPrintExA(kLogNone, kLogDetl, "[Driver] Global control device %p cleanup", device);
}

void OnGlobalControlDestroy(WDFOBJECT device) {
    logPrintExA(kLogNone, kLogDetl, "[Driver] Global control device %p destruction", device);
}

void GetVersion(DriverContext* driver, WDFREQUEST request) {
    void* output = nullptr;
    size_t length = 0;
    // The minimum length makes a shorter buffer fail here, so the copy below cannot overrun. A
    // longer one is accepted, but only the size of the version is reported as written.
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(fa::FilterVersion), &output, &length);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[GlobalCmd] Failed to get version 0x%x (:%d)", status, __LINE__);
        WdfRequestComplete(request, status);
        return;
    }
    std::memcpy(output, &driver->version, sizeof(fa::FilterVersion));
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(fa::FilterVersion));
}

// The name the list shows for one active filter: the mount manager's volume GUID link, or the volume device's
// object name when the mount manager has none. *owned is the string to delete afterwards, if any.
NTSTATUS VolumeListName(MountManagerConnection* mountManager, DeviceContext* device, UNICODE_STRING* name,
                        WDFSTRING* owned, int* line) {
    OwnedBuffer uniqueId;
    NTSTATUS status = VolumeQuery::GetUniqueId(device->ioTarget, &uniqueId);
    if (!NT_SUCCESS(status)) {
        *line = __LINE__;
        return status;
    }
    status = MountManager::QueryVolumeUniqueName(mountManager, uniqueId.Data(), uniqueId.length, owned);
    // The id is needed only for the query, so it is freed before the status is examined, whichever
    // way that went.
    uniqueId.Reset();
    if (NT_SUCCESS(status)) {
        // `name` now points into the string object behind *owned, so the caller must finish with
        // the name before deleting that object.
        WdfStringGetUnicodeString(*owned, name);
        return STATUS_SUCCESS;
    }
    // Only "not found" falls back to the device name. Any other failure is returned and ends the
    // whole listing, not just this entry.
    if (status != STATUS_NOT_FOUND) {
        *line = __LINE__;
        return status;
    }
    *owned = nullptr;
    WdfStringGetUnicodeString(device->volumeName, name);
    return STATUS_SUCCESS;
}

// The walk over a snapshot of the active filters, writing the reply's entries into `output`.
NTSTATUS WalkActiveFilters(WDFCOLLECTION snapshot, MountManagerConnection* mountManager, uint8_t* output,
                           ActiveFilterPage* page, int* line) {
    const ULONG count = WdfCollectionGetCount(snapshot);
    for (ULONG i = 0; i < count; ++i) {
        auto* device = static_cast<WDFDEVICE>(WdfCollectionGetItem(snapshot, i));
        if (device == nullptr) {
            *line = __LINE__;
            return STATUS_INTERNAL_ERROR;
        }
        UNICODE_STRING name{};
        WDFSTRING owned = nullptr;
        NTSTATUS status = VolumeListName(mountManager, GetDeviceContext(device), &name, &owned, line);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        logPrintExA(kLogNone, kLogDetl, "[GlobalCmd] List active filters: active filter %wZ", &name);
        ActiveFilterPage::Step step = ActiveFilterPage::Step::Skip;
        uint64_t position = 0;
        // Length counts bytes without a terminator, so a 98-byte name asks for 98 + 2 = 100. The
        // page decides whether the entry lies before the requested offset, goes into the buffer at
        // `position`, or no longer fits.
        status = page->Next(uint64_t{name.Length} + sizeof(WCHAR), &step, &position);
        if (NT_SUCCESS(status) && step == ActiveFilterPage::Step::Place) {
            std::memcpy(output + position, name.Buffer, name.Length);
            // A UNICODE_STRING need not be terminated, so the NUL is written explicitly and not
            // copied from the name.
            std::memset(output + position + name.Length, 0, sizeof(WCHAR));
        }
        // Deleted before the status check so that the error return below does not leak the string,
        // and after the copy because the name points into it.
        if (owned != nullptr) {
            WdfObjectDelete(owned);
        }
        if (!NT_SUCCESS(status)) {
            *line = __LINE__;
            return status;
        }
        // A full page is a success: the caller asks again from the offset it has reached. With
        // entries of 100 and 50 bytes and a 100-byte buffer, the walk stops at the second entry,
        // and a request from offset 100 returns it.
        if (step == ActiveFilterPage::Step::Full) {
            break;
        }
    }
    return STATUS_SUCCESS;
}

void ListActiveFilters(DriverContext* driver, WDFREQUEST request) {
    NTSTATUS status = STATUS_SUCCESS;
    int line = 0;
    void* output = nullptr;
    size_t outputLength = 0;
    void* input = nullptr;
    size_t inputLength = 0;
    WDFCOLLECTION snapshot = nullptr;
    MountManagerConnection mountManager{};
    bool mountManagerOpen = false;
    uint64_t filters = 0;
    ActiveFilterPage page(0, 0);

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        status = STATUS_INVALID_LEVEL;
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        // The minimum of 1 makes a request without an output buffer fail even when the list is
        // empty; outputLength receives the real size.
        status = WdfRequestRetrieveOutputBuffer(request, 1, &output, &outputLength);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = WdfRequestRetrieveInputBuffer(request, fa::kU64RequestSize, &input, &inputLength);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        // The offset is read before any entry is written. With a buffered control code, input and
        // output share one system buffer, so reading it later would pick up name bytes.
        page = ActiveFilterPage(fa::LoadU64(input), outputLength);
        logPrintExA(kLogNone, kLogDetl, "[GlobalCmd] List active filters: requested entries from %llu, buffer: %llu",
                    U(page.skipLeft), U(outputLength));
        status = driver->GetActiveFilters(&snapshot);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        filters = WdfCollectionGetCount(snapshot);
    }
    // With no active filters the mount manager is not contacted, so an empty list does not depend
    // on it.
    if (NT_SUCCESS(status) && filters != 0) {
        status = MountManager::Connect(0, &mountManager);
        line = __LINE__;
        mountManagerOpen = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status) && filters != 0) {
        status = WalkActiveFilters(snapshot, &mountManager, static_cast<uint8_t*>(output), &page, &line);
    }
    // From here on the cleanup runs on success and failure alike; the flag keeps a connection that
    // was never opened from being closed.
    if (mountManagerOpen) {
        MountManager::Close(&mountManager);
    }
    if (snapshot != nullptr) {
        WdfObjectDelete(snapshot);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[GlobalCmd] List active filters: failed: 0x%x (:%d)", status, line);
        // A walk that fails midway may already have copied entries, but no byte count is reported
        // for them.
        WdfRequestComplete(request, status);
        return;
    }
    if (filters != 0) {
        logPrintExA(kLogNone, kLogDetl,
                    "[GlobalCmd] List active filters: returning %llu from %llu active filters, buffer bytes: %llu",
                    U(page.entries), U(filters), U(page.written));
    }
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, page.written);
}

void SendSyncTag(DriverContext* driver, WDFREQUEST request) {
    uint64_t tag = 0;
    void* input = nullptr;
    size_t length = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, fa::kU64RequestSize, &input, &length);
    int line = __LINE__;
    if (NT_SUCCESS(status)) {
        tag = fa::LoadU64(input);
        // Zero is refused before the driver is marked busy, so this path has nothing to undo.
        if (tag == 0) {
            status = STATUS_INVALID_PARAMETER;
            line = __LINE__;
        }
    }
    if (NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogDetl, "[GlobalCmd] Sending sync tag, id: %llu", U(tag));
        // The queue dispatches in parallel, so two tag requests can overlap; this lets one through
        // at a time. Once it succeeds, control must reach EndSyncTag below, or later tags would be
        // refused.
        status = driver->TryBeginSyncTag();
        line = __LINE__;
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[GlobalCmd] Failed to send sync tag, id: %llu: 0x%x (:%d)", U(tag), status,
                    line);
        WdfRequestComplete(request, status);
        return;
    }

    // Every volume holds the tag as pending before it becomes current, so a write completing on any volume
    // after this point carries the tag ahead of itself; the second pass sends it where no write did.
    ForEachActiveFilter(driver, [tag](FilterContext* context) { context->PrepareSyncTag(tag); });
    driver->SetSyncTag(tag);
    ForEachActiveFilter(driver, [](FilterContext* context) { context->SendSyncTag(); });
    logPrintExA(kLogNone, kLogDetl, "[GlobalCmd] Sent sync tag, id: %llu", U(tag));
    // Ends before the request is completed, so a caller that sends its next tag right after this
    // reply does not find the driver still busy.
    driver->EndSyncTag();
    WdfRequestComplete(request, STATUS_SUCCESS);
}

}  // namespace

NTSTATUS Driver::CreateGlobalControlDevice(DriverContext* context, WDFDEVICE* device) {
    const UNICODE_STRING name = Text(fa::kGlobalControlDeviceName);
    const UNICODE_STRING link = Text(fa::kGlobalControlDeviceLink);
    const UNICODE_STRING sddl = Text(fa::kGlobalControlDeviceSddl);

    logPrintExA(kLogNone, kLogInfo, "[Driver] Initializing global control device at %wZ ...", &name);
    NTSTATUS status = STATUS_SUCCESS;
    int line = 0;
    WDFDEVICE created = nullptr;
    WDFDEVICE_INIT* init = WdfControlDeviceInitAllocate(context->GetDriver(), &sddl);
    if (init == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = WdfDeviceInitAssignName(init, &name);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        // WdfDeviceShutdown selects the notification sent before the file systems are shut down,
        // while the filters' store files can still be written.
        WdfControlDeviceInitSetShutdownNotification(init, Driver::OnShutdown, WdfDeviceShutdown);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, GlobalControlDeviceContext);
        attributes.EvtCleanupCallback = OnGlobalControlCleanup;
        attributes.EvtDestroyCallback = OnGlobalControlDestroy;
        status = WdfDeviceCreate(&init, &attributes, &created);  // consumes init, also on failure
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        // Must precede the queue, whose handlers read this pointer without a null check.
        GetGlobalControlDeviceContext(created)->driverContext = context;
        status = WdfDeviceCreateSymbolicLink(created, &link);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        WDF_IO_QUEUE_CONFIG queueConfig;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
        queueConfig.EvtIoDeviceControl = GlobalCmd::Dispatch;
        WDFQUEUE queue = nullptr;
        status = WdfIoQueueCreate(created, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &queue);
        line = __LINE__;
    }
    // A failed name assignment leaves `init` to free; a failed link or queue leaves `created` to
    // delete. If the allocation itself failed, both are null.
    if (!NT_SUCCESS(status)) {
        if (init != nullptr) {
            WdfDeviceInitFree(init);
        }
        if (created != nullptr) {
            WdfObjectDelete(created);
        }
        logPrintExA(kLogNone, kLogErr, "[Driver] Failed to initialize global control device: 0x%x (:%d)", status,
                    line);
        return status;
    }
    // The framework passes no requests to a control device until this call, so it comes last, when
    // context, link and queue are ready.
    WdfControlFinishInitializing(created);
    logPrintExA(kLogNone, kLogInfo, "[Driver] Initialized global control device %p.", created);
    *device = created;
    return STATUS_SUCCESS;
}

// Runs once for the driver, not per volume: the registry step comes first, then each filter still
// active is told to queue the closing of its store file.
void Driver::OnShutdown(WDFDEVICE device) {
    DriverContext* driver = GetGlobalControlDeviceContext(device)->driverContext;
    logPrintExA(kLogNone, kLogInfo, "[Driver] Processing SHUTDOWN event");
    RegistryDatabase::FixSupportedRefsV3Version(driver->GetRegistryDatabase());
    ForEachActiveFilter(driver, [](FilterContext* context) { context->persistence.QueueCloseStoreFile(); });
}

// The two length arguments are ignored because the handlers state their minimum sizes when they
// retrieve the buffers. An unknown code must be completed here too, or its caller would wait
// forever.
void GlobalCmd::Dispatch(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG code) {
    DriverContext* driver = DriverOf(queue);
    switch (code) {
        case fa::IOCTL_VYR_LIST_ACTIVE_FILTERS: ListActiveFilters(driver, request); return;
        case fa::IOCTL_VYR_SEND_SYNC_TAG: SendSyncTag(driver, request); return;
        case fa::IOCTL_VYR_GET_VERSION: GetVersion(driver, request); return;
        default:
            logPrintExA(kLogNone, kLogWarn, "[GlobalCmd] Unknown IOCTL: %lu", static_cast<unsigned long>(code));
            WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
            return;
    }
}
