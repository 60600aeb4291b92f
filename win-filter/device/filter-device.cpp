/*
 * Puts a filter device on a disk volume, passes its requests down and hands writes to
 * WriteTransaction. Create wires up the callbacks, the queues and the control device. OnD0Entry
 * loads the volume's saved record and calls Activate if it is marked active; a final power-down
 * calls Deactivate. Activate publishes a FilterContext in the device's filter slot, where request
 * and power callbacks borrow it with Acquire and return it with Release; an empty slot means the
 * volume is not filtered. Activate and Deactivate both need the activation lock, and Deactivate
 * waits until the borrowers are done.
 */
#include "win-filter/device/filter-device.h"

#include <xxhash.h>

#include "filter-api/control-codes.h"
#include "win-filter/device/control-device.h"
#include "win-filter/device/filter-context.h"
#include "win-filter/device/volume-query.h"
#include "win-filter/device/write-transaction.h"
#include "win-filter/driver-context.h"
#include "win-filter/kshim/storage-ioctl.h"
#include "win-filter/kshim/system-time.h"
#include "win-filter/logging.h"
#include "win-filter/persist/persistence.h"

namespace {

// Numbers the raw control devices: the first filter device's gets 1; never reused while loaded.
volatile LONG instance_counter = 0;

// Volume requests are told apart by their function and access-free bits only.
constexpr ULONG kFunctionBits = 0x3FFC;
// The mask keeps bits 2 to 13, the function number, and drops the device type, access and method
// bits. IOCTL_VOLUME_ONLINE is 0x0056C008 and gives 0x0008; the same request with other access
// bits, 0x00564008, gives 0x0008 as well.
constexpr ULONG kVolumeOnlineFunction = IOCTL_VOLUME_ONLINE & kFunctionBits;
constexpr ULONG kVolumeOfflineFunction = IOCTL_VOLUME_OFFLINE & kFunctionBits;
constexpr ULONG kGetControlDeviceFunction = vyr::filter_api::IOCTL_VYR_GET_CONTROL_DEVICE & kFunctionBits;

DeviceContext* ContextOfQueue(WDFQUEUE queue) { return GetDeviceContext(WdfIoQueueGetDevice(queue)); }

// Gives the request away: after a successful send the framework reports no completion back, so the
// caller must not touch the request again.
void SendAndForget(WDFREQUEST request, WDFIOTARGET target) {
    WdfRequestFormatRequestUsingCurrentType(request);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    // A refused send leaves the request with this driver. It has to be completed here, with the
    // status the framework recorded, or its issuer would wait forever.
    if (!WdfRequestSend(request, target, &options)) {
        WdfRequestComplete(request, WdfRequestGetStatus(request));
    }
}

void ForwardRequest(WDFQUEUE queue, WDFREQUEST request) {
    SendAndForget(request, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(queue)));
}

// This callback and the next add no filter work; they exist because the framework wants a
// different signature for each request type.
void ForwardToTarget(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG) { ForwardRequest(queue, request); }
void ForwardReadToTarget(WDFQUEUE queue, WDFREQUEST request, size_t) { ForwardRequest(queue, request); }

void OnRead(WDFQUEUE queue, WDFREQUEST request, size_t) {
    DeviceContext* context = ContextOfQueue(queue);
    // On an inactive volume the slot is empty and the read goes straight down.
    if (FilterContext* filter = context->filterSlot.Acquire(); filter != nullptr) {
        if (filter->persistence.NeedsInitOct()) {
            // Has to happen before the forward below, because the request no longer belongs to
            // this driver once it is sent.
            filter->persistence.TryInitOct(request);
        }
        RefSlot<FilterContext>::Release(filter);
    }
    ForwardRequest(queue, request);
}

void OnStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags) {
    logPrintExA(kLogDev, kLogInfo, "=== Dispatching stop request: %x", actionFlags);
    ForwardRequest(queue, request);
}

void OnResume(WDFQUEUE queue, WDFREQUEST request) {
    logPrintExA(kLogDev, kLogInfo, "=== Dispatching resume request");
    ForwardRequest(queue, request);
}

// Answers IOCTL_VYR_GET_CONTROL_DEVICE with the control device's interface path (no terminating NUL).
void GetControlDevice(DeviceContext* context, WDFREQUEST request) {
    NTSTATUS status = STATUS_SUCCESS;
    // Follows the step last attempted. Later steps are skipped after a failure, so the log names
    // the place where the first one happened.
    int line = 0;
    WDFDEVICE child = nullptr;
    WDFSTRING path = nullptr;
    // The string and interface calls below are allowed at PASSIVE_LEVEL only, so a request at a
    // higher level is refused up front.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        status = STATUS_INVALID_LEVEL;
        line = __LINE__;
    } else {
        WdfFdoLockStaticChildListForIteration(context->device);
        // A null predecessor asks for the first child. Pending children are included, so a control
        // device that the system has not finished enumerating is found too.
        child = WdfFdoRetrieveNextStaticChild(context->device, nullptr,
                                              WdfRetrievePresentChildren | WdfRetrievePendingChildren);
        if (child != nullptr) {
            // Taken while the list is still locked; once it is unlocked, the child could go away
            // before its interface is read.
            WdfObjectReference(child);
        }
        WdfFdoUnlockStaticChildListFromIteration(context->device);
        if (child == nullptr) {
            status = STATUS_DEVICE_NOT_READY;
            line = __LINE__;
        }
    }
    if (NT_SUCCESS(status)) {
        status = WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &path);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        GUID interfaceClass;
        static_assert(sizeof(interfaceClass) == sizeof(vyr::filter_api::kControlDeviceInterface));
        // The API header has its own GUID type, so the bytes are copied over; the assertion above
        // makes sure that both types have the same size.
        memcpy(&interfaceClass, &vyr::filter_api::kControlDeviceInterface, sizeof(interfaceClass));
        status = WdfDeviceRetrieveDeviceInterfaceString(child, &interfaceClass, nullptr, path);
        line = __LINE__;
    }
    UNICODE_STRING text{};
    void* output = nullptr;
    if (NT_SUCCESS(status)) {
        WdfStringGetUnicodeString(path, &text);
        // Length counts bytes without the terminator, so a path of 50 characters asks for 100
        // bytes. A smaller output buffer fails here, before anything is copied.
        status = WdfRequestRetrieveOutputBuffer(request, text.Length, &output, nullptr);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        memcpy(output, text.Buffer, text.Length);
    }
    // The text points into this string object, so the copy above has to come first. The length
    // used at the end is a plain number and outlives the object.
    if (path != nullptr) {
        WdfObjectDelete(path);
    }
    if (child != nullptr) {
        WdfObjectDereference(child);
    }
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogDev, kLogErr, "[%08llx] [Cmd::GetControlDevice] Failed to process: 0x%x (:%d)",
                    context->deviceId, status, line);
        WdfRequestComplete(request, status);
        return;
    }
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, text.Length);
}

void OnDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG code) {
    DeviceContext* context = ContextOfQueue(queue);
    // Function numbers are unique only within one device type, so codes of another type are
    // forwarded without a look at their function.
    if (vyr::filter_api::ControlCodeDeviceType(code) == vyr::filter_api::kVolumeDeviceType) {
        switch (code & kFunctionBits) {
            case kVolumeOnlineFunction:
                logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] IOCTL_VOLUME_ONLINE", context->deviceId);
                break;
            case kVolumeOfflineFunction:
                logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] IOCTL_VOLUME_OFFLINE", context->deviceId);
                // Store work is left out above PASSIVE_LEVEL; the offline request itself is still
                // forwarded.
                if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
                    // The volume with the store role acts for the whole driver and goes through
                    // the driver context; another volume deals with its own persistence alone.
                    // Both happen before the request is forwarded, while the volume below has not
                    // yet seen it.
                    if (!context->HoldsStoreRole()) {
                        if (FilterContext* filter = context->filterSlot.Acquire(); filter != nullptr) {
                            filter->persistence.QueueUpdateOct();
                            RefSlot<FilterContext>::Release(filter);
                        }
                    } else {
                        FlushAndCloseAllStores(GetDriverContext(WdfDeviceGetDriver(context->device)));
                    }
                }
                break;
            case kGetControlDeviceFunction:
                logPrintExA(kLogDev, kLogDetl, "[%08llx] [FilterDevice] IOCTL_VYR_GET_CONTROL_DEVICE",
                            context->deviceId);
                GetControlDevice(context, request);
                // Returns instead of breaking out, because GetControlDevice has completed the
                // request on each of its paths and forwarding it would use it a second time.
                return;
            default:
                break;
        }
    }
    ForwardRequest(queue, request);
}

NTSTATUS OnShutdown(WDFDEVICE device, IRP* irp) {
    DeviceContext* context = GetDeviceContext(device);
    // The same split as for the offline request: the store volume flushes on behalf of the driver,
    // other volumes queue work for their own store.
    if (context->HoldsStoreRole()) {
        logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Processing SHUTDOWN event for the persistent store",
                    context->deviceId);
        FlushAllStores(GetDriverContext(WdfDeviceGetDriver(device)));
    } else {
        logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Processing SHUTDOWN event", context->deviceId);
        if (FilterContext* filter = context->filterSlot.Acquire(); filter != nullptr) {
            filter->persistence.QueueFlushAndCloseStore();
            RefSlot<FilterContext>::Release(filter);
        }
    }
    return WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
}

// Runs at first start and again after each sleep. The steps repeat without harm: a loaded record
// is not read again, and Activate does nothing when a filter is already published.
NTSTATUS OnD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    DeviceContext* context = GetDeviceContext(device);
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Entering D0 state", context->deviceId);
    LockHolder holder;
    NTSTATUS status = holder.Acquire(&context->activationLock);
    int line = __LINE__;
    // Zero means that no record has been loaded for this volume yet.
    if (NT_SUCCESS(status) && context->config->registry_volume_id == 0) {
        OwnedBuffer uniqueId;
        status = VolumeQuery::GetUniqueId(context->ioTarget, &uniqueId);
        line = __LINE__;
        if (NT_SUCCESS(status)) {
            DriverContext* driver = GetDriverContext(WdfDeviceGetDriver(device));
            SharedBuffer* storeId = driver->globalConfig.persistent_store_volume_id;
            // The role needs an exact match in length and bytes. With sixteen bytes of 2
            // configured, a volume whose id is sixteen bytes of 1 is passed over, and an empty
            // setting matches no volume.
            if (storeId != nullptr && storeId->buffer.length != 0 && !context->HoldsStoreRole() &&
                storeId->buffer.length == uniqueId.length &&
                memcmp(storeId->buffer.Data(), uniqueId.Data(), uniqueId.length) == 0) {
                logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Assuming persistent store role",
                            context->deviceId);
                // Exchanged atomically because request callbacks check the role without holding
                // the activation lock. It must be set before Activate below, which looks at the
                // role to decide whether to open the store now.
                InterlockedExchange(&context->persistentStoreRole, 1);
            }
            // A failed load leaves the default record; the next D0 entry tries again.
            DeviceConfig::Initialize(context->config, &holder, uniqueId.Data(), uniqueId.length);
        }
        uniqueId.Reset();
    }
    if (NT_SUCCESS(status) && DeviceConfig::Get(context->config).active != 0) {
        // Passes false for invalidate, since this resumes a saved activation.
        status = FilterDevice::Activate(context, &holder, false);
        line = __LINE__;
    }
    holder.Release();
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogDev, kLogErr, "[%08llx] [FilterDevice] Failed to enter D0 state: 0x%x (:%d), proceeding anyways",
                    context->deviceId, status, line);
    }
    // Success is returned even after an error, because a failed D0 entry would make the system
    // treat the whole volume as failed. An unfiltered volume is the milder outcome.
    return STATUS_SUCCESS;
}

// The store is flushed on each power-down, but the filter is taken apart only on the final one.
// Sleep to D3 ends at the early return and keeps the FilterContext, so waking up continues with
// the same one.
NTSTATUS OnD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
    DeviceContext* context = GetDeviceContext(device);
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Exiting D0 state", context->deviceId);
    if (FilterContext* filter = context->filterSlot.Acquire(); filter != nullptr) {
        filter->persistence.QueueFlushAndCloseStore();
        RefSlot<FilterContext>::Release(filter);
    }
    if (target != WdfPowerDeviceD3Final) {
        return STATUS_SUCCESS;
    }
    LockHolder holder;
    const NTSTATUS status = holder.Acquire(&context->activationLock);
    if (NT_SUCCESS(status)) {
        // Passes false for deleteStore, so the store stays for the volume's return.
        FilterDevice::Deactivate(context, &holder, false);
        holder.Release();
    } else {
        logPrintExA(kLogDev, kLogErr, "[%08llx] [FilterDevice] Failed to exit D0 state: 0x%x (:%d), proceeding anyways",
                    context->deviceId, STATUS_TIMEOUT, __LINE__);
    }
    return STATUS_SUCCESS;
}

NTSTATUS OnSelfManagedIoInit(WDFDEVICE device) {
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Initializing self-management IO",
                GetDeviceContext(device)->deviceId);
    return STATUS_SUCCESS;
}

NTSTATUS OnSelfManagedIoSuspend(WDFDEVICE device) {
    DeviceContext* context = GetDeviceContext(device);
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Suspending self-management IO", context->deviceId);
    // The framework suspends self-managed IO before it calls OnD0Exit, so one power-down can queue
    // this flush twice. The queued work has to stand being repeated.
    if (FilterContext* filter = context->filterSlot.Acquire(); filter != nullptr) {
        filter->persistence.QueueFlushAndCloseStore();
        RefSlot<FilterContext>::Release(filter);
    }
    return STATUS_SUCCESS;
}

void OnSelfManagedIoCleanup(WDFDEVICE device) {
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Cleaning up self-management IO",
                GetDeviceContext(device)->deviceId);
}

NTSTATUS OnQueryRemove(WDFDEVICE device) {
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Removal queried.", GetDeviceContext(device)->deviceId);
    return STATUS_SUCCESS;
}

NTSTATUS OnQueryStop(WDFDEVICE device) {
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Stop queried.", GetDeviceContext(device)->deviceId);
    return STATUS_SUCCESS;
}

void OnCleanup(WDFOBJECT object) {
    auto device = static_cast<WDFDEVICE>(object);
    DeviceContext* context = GetDeviceContext(device);
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Cleaning up...", context->deviceId);
    // After a final power-down the slot is normally empty already, and this step does nothing.
    if (FilterContext* filter = context->filterSlot.Acquire(); filter != nullptr) {
        filter->persistence.QueueCloseStore();
        RefSlot<FilterContext>::Release(filter);
    }
    // The device is taken off the driver's list during cleanup, so that later lookups no longer
    // find it. The check covers a cleanup that runs when there is no driver context.
    if (DriverContext* driver = TheDriverContext(); driver != nullptr) {
        driver->RemoveFilter(device);
    }
}

// The framework calls this after the last reference to the device is gone. Tearing the context
// down in OnCleanup would be too early, as others may still hold the device then.
void OnDestroy(WDFOBJECT object) {
    DeviceContext* context = GetDeviceContext(object);
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Destroying...", context->deviceId);
    context->Destroy();
}

NTSTATUS CreateQueues(WDFDEVICE device, WDFQUEUE* forwardQueue) {
    WDF_IO_QUEUE_CONFIG config;
    // Parallel dispatch means that the callbacks below can run at the same time on several
    // processors, so what they share needs its own locks or references.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoRead = OnRead;
    config.EvtIoWrite = OnFilterWrite;
    config.EvtIoDeviceControl = OnDeviceControl;
    config.EvtIoStop = OnStop;
    config.EvtIoResume = OnResume;
    NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogDev, kLogErr, "WdfIoQueueCreate failed 0x%x", status);
        return status;
    }
    // This second queue is not the default one, so it receives only requests that are explicitly
    // sent to it. Create hands it to the control device; reads arriving here go down without the
    // extra step in OnRead.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
    config.EvtIoRead = ForwardReadToTarget;
    config.EvtIoDeviceControl = ForwardToTarget;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, forwardQueue);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogDev, kLogErr, "WdfIoQueueCreate failed 0x%x", status);
    }
    return status;
}

// The device's log id: the low 32 bits of XXH3-64 over {the device handle, the precise system time}, so it
// differs for every device instance, also when the same volume comes back.
uint64_t MakeDeviceId(WDFDEVICE device) {
    uint8_t bytes[16];
    const uint64_t handle = reinterpret_cast<uintptr_t>(device);
    LARGE_INTEGER now;
    KeQuerySystemTimePrecise(&now);
    memcpy(bytes, &handle, 8);
    memcpy(bytes + 8, &now.QuadPart, 8);
    // A hash of 0x1122334455667788 becomes 0x55667788, which fits the eight hex digits of the
    // %08llx log prefix.
    return XXH3_64bits(bytes, sizeof(bytes)) & 0xFFFFFFFFull;
}

}  // namespace

// Kept outside the unnamed namespace so that other files can refer to it. The request is not
// forwarded here; WriteTransaction takes it over from this point.
void OnFilterWrite(WDFQUEUE queue, WDFREQUEST request, size_t) {
    WriteTransaction::Start(ContextOfQueue(queue), request);
}

namespace FilterDevice {

// Everything set on init has to come before WdfDeviceCreate, which consumes it. Later steps each
// run only if the previous one succeeded.
NTSTATUS Create(WDFDEVICE_INIT* init, WDFDEVICE* created) {
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Creating device...", 0ull);
    WdfFdoInitSetFilter(init);
    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_DISK);
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDeviceD0Entry = OnD0Entry;
    callbacks.EvtDeviceD0Exit = OnD0Exit;
    callbacks.EvtDeviceSelfManagedIoInit = OnSelfManagedIoInit;
    callbacks.EvtDeviceSelfManagedIoSuspend = OnSelfManagedIoSuspend;
    callbacks.EvtDeviceSelfManagedIoCleanup = OnSelfManagedIoCleanup;
    callbacks.EvtDeviceQueryRemove = OnQueryRemove;
    callbacks.EvtDeviceQueryStop = OnQueryStop;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    WDF_OBJECT_ATTRIBUTES requestAttributes;
    // Reserves room for a WriteContext in each request the framework makes for this device, so a
    // write needs no separate allocation for it.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, WriteContext);
    WdfDeviceInitSetRequestAttributes(init, &requestAttributes);

    int line = __LINE__;
    NTSTATUS status = WdfDeviceInitAssignWdmIrpPreprocessCallback(init, OnShutdown, IRP_MJ_SHUTDOWN, nullptr, 0);
    WDFDEVICE device = nullptr;
    if (NT_SUCCESS(status)) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceContext);
        attributes.EvtCleanupCallback = OnCleanup;
        attributes.EvtDestroyCallback = OnDestroy;
        status = WdfDeviceCreate(&init, &attributes, &device);
        line = __LINE__;
    }
    DeviceContext* context = nullptr;
    if (NT_SUCCESS(status)) {
        context = GetDeviceContext(device);
        // Comes directly after creation, because the cleanup and destroy callbacks read this
        // context, and they also run when one of the later steps fails.
        context->Construct(MakeDeviceId(device), device);
        status = context->Initialize();
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = CreateQueues(device, &context->forwardQueue);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        // Drawn only once the queues exist. If the control device then fails, its number is not
        // given back, so the next device gets a higher one and the numbering has a gap.
        const uint32_t index = static_cast<uint32_t>(InterlockedIncrement(&instance_counter));
        status = CreateControlDevice(device, context->forwardQueue, index);
        line = __LINE__;
    }
    // The context may still be null here, so the log shows 0 as the id. The output pointer is left
    // unwritten on failure, which leaves the caller just the status to go by.
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogDev, kLogErr, "[%08llx] [FilterDevice] Failed to create device: 0x%x (:%d)", 0ull, status,
                    line);
        return status;
    }
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Created device, device object: 0x%p", context->deviceId,
                device);
    *created = device;
    return STATUS_SUCCESS;
}

// The caller must hold the activation lock. The unnamed holder argument is not used; it makes each
// caller show a lock holder. A second call on an active volume returns success without any work.
NTSTATUS Activate(DeviceContext* context, const LockHolder* /*holder*/, bool invalidate) {
    if (context->filterSlot.IsOccupied()) {
        return STATUS_SUCCESS;
    }
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Activating...", context->deviceId);
    int line = __LINE__;
    uint8_t online = 1;
    NTSTATUS status = VolumeQuery::IsOnline(context->ioTarget, &online);
    bool broughtOnline = false;
    if (NT_SUCCESS(status) && online == 0) {
        logPrintExA(kLogDev, kLogInfo,
                    "[%08llx] [FilterDevice] Temporarily entering online state to complete initialization.",
                    context->deviceId);
        const NTSTATUS onlineStatus = VolumeQuery::SetOnline(context->ioTarget, true);
        // Not fatal: activation goes on, and the length query decides whether it can succeed. The
        // flag stays false, so the end of the function will not take offline a volume that it did
        // not bring online.
        if (!NT_SUCCESS(onlineStatus)) {
            logPrintExA(kLogDev, kLogWarn, "[%08llx] [FilterDevice] Failed to temporarily enter online state: 0x%x",
                        context->deviceId, onlineStatus);
        } else {
            broughtOnline = true;
        }
    }
    uint64_t length = 0;
    if (NT_SUCCESS(status)) {
        status = VolumeQuery::GetLength(context->ioTarget, &length);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        // The tracker belongs to the device and its lock guards state shared with other users, so
        // the size is changed under it.
        context->tracker->lock.Acquire();
        status = context->tracker->SetVolumeSize(length);
        context->tracker->lock.Release();
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = context->tracker->ChangeBlockSize(DeviceConfig::Get(context->config).block_shift);
        line = __LINE__;
    }
    FilterContext* filter = nullptr;
    if (NT_SUCCESS(status)) {
        // Gets the same length and block shift as the tracker above, so that the filter and the
        // tracker agree on the volume's geometry.
        status = FilterContext::Create(context->device, length, DeviceConfig::Get(context->config).block_shift,
                                       &filter);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = filter->AttachDeliveryTracker(invalidate);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        KIRQL irql;
        // A spin lock raises the IRQL, so it is held just long enough to copy the flag.
        KeAcquireSpinLock(&context->mountLock, &irql);
        const bool mounted = context->mounted != 0;
        KeReleaseSpinLock(&context->mountLock, irql);
        // Published last, after the delivery tracker is attached, so a callback that acquires the
        // filter never meets a half-built one.
        context->filterSlot.Publish(filter);
        // A reference for this function's own use of the filter until the Release below; the slot
        // keeps a separate one.
        filter->ref.Add();
        // A store volume that is not yet mounted opens its store when the mount arrives.
        if (mounted || !context->HoldsStoreRole()) {
            filter->persistence.QueueOpenStore();
        }
        logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Activated.", context->deviceId);
        RefSlot<FilterContext>::Release(filter);
    } else {
        if (filter != nullptr) {
            // This filter was never published, so nobody else can hold it and it can be destroyed
            // without waiting.
            filter->Destroy();
        }
        logPrintExA(kLogDev, kLogErr, "[%08llx] [FilterDevice] Failed to activate: 0x%x (:%d)", context->deviceId,
                    status, line);
    }
    // Reached after success and failure alike. If the volume cannot be taken offline again, that
    // is logged and the activation's own result is still returned.
    if (broughtOnline) {
        logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Exiting temporary online state.", context->deviceId);
        const NTSTATUS offlineStatus = VolumeQuery::SetOnline(context->ioTarget, false);
        if (!NT_SUCCESS(offlineStatus)) {
            logPrintExA(kLogDev, kLogErr, "[%08llx] [FilterDevice] Failed to restore device offline state: 0x%x!",
                        context->deviceId, offlineStatus);
        }
    }
    return status;
}

// Needs the activation lock, like Activate. The order is fixed: stop new users, cut the
// connection, wait for current users, reset the tracker, and free the filter last.
void Deactivate(DeviceContext* context, const LockHolder* /*holder*/, bool deleteStore) {
    if (deleteStore) {
        // Must come before the slot is emptied, since Acquire would find nothing afterwards.
        if (FilterContext* filter = context->filterSlot.Acquire(); filter != nullptr) {
            filter->persistence.QueueDeleteStore();
            RefSlot<FilterContext>::Release(filter);
        }
    }
    // From here on no callback can acquire the filter. A null result means the volume was not
    // active, so deactivating twice does no harm.
    FilterContext* filter = context->filterSlot.Take();
    if (filter == nullptr) {
        return;
    }
    // Gives up the reference that the slot held. Without this the wait below would never end.
    filter->ref.Drop();
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Deactivating...", context->deviceId);
    // No sender may keep working on the ring while the holders drain.
    filter->BreakConnection();
    // With two callbacks still holding the filter, this waits until both have released it. The
    // caller must therefore not hold a reference of its own, or it would wait for itself.
    filter->ref.WaitReleased();
    filter->Disconnect();
    // The tracker outlives the filter, so it is switched off and emptied by hand; otherwise the
    // next activation would start with leftovers of this one.
    context->tracker->lock.Acquire();
    context->tracker->Deactivate();
    context->tracker->Reset();
    context->tracker->lock.Release();
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Deactivated.", context->deviceId);
    filter->Destroy();
}

}  // namespace FilterDevice
