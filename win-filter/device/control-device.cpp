/*
 * Creates the raw child device through which a volume's filter is controlled, and routes the
 * requests that reach it. Creation describes the child, creates it with the parent's transfer
 * type, gives it a parallel queue and an interface, and fills its context last. An open with write
 * access claims the volume, and cleanup of that file drops the ring before it gives the claim up.
 * The dispatcher checks this claim before it calls a handler, while reads and the volume's
 * identity queries go to the forward queue of the filter device.
 */
#include "win-filter/device/control-device.h"

#include "filter-api/control-codes.h"
#include "win-filter/device/commands.h"
#include "win-filter/device/filter-context.h"
#include "win-filter/kshim/storage-ioctl.h"
#include "win-filter/kshim/thread.h"
#include "win-filter/logging.h"

namespace fa = vyr::filter_api;

namespace {

// Setup class of the control devices: {94FFCB60-52F8-4EB3-915B-8FCD210A3463}.
constexpr GUID kControlDeviceClass = {0x94FFCB60, 0x52F8, 0x4EB3, {0x91, 0x5B, 0x8F, 0xCD, 0x21, 0x0A, 0x34, 0x63}};
// Copies field by field between the two GUID types. Being constexpr, it lets the interface GUID
// below come from the shared header as a compile-time constant.
constexpr GUID ToGuid(const fa::Guid& g) {
    return GUID{g.data1, g.data2, g.data3, {g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                                            g.data4[6], g.data4[7]}};
}
constexpr GUID kControlDeviceInterfaceGuid = ToGuid(fa::kControlDeviceInterface);

// Used both for the device text and as the default locale, so a query in another language falls
// back to the text that exists.
constexpr ULONG kEnglishLocale = 1033;

// Storage property query, mount-device unique id and mount-device device name: answered by the volume.

// "%04u" of a u32 and the description around it: at most "Vyr_Filter_" plus ten digits.
constexpr size_t kNameChars = 32;

// Widens the id to the type that %llx expects, whatever integer type the field has.
unsigned long long LogId(const DeviceContext* device) {
    return static_cast<unsigned long long>(device->deviceId);
}

// Goes from the control device through its context to the filter device, where the volume's state
// lives. The context must have been filled before this is called.
DeviceContext* FilterDeviceOf(WDFDEVICE controlDevice) {
    return GetDeviceContext(GetControlDeviceContext(controlDevice)->filterDevice);
}

// The two strings point into the arrays of the same object. A copy would still refer to the
// original's buffers, so the object is passed by reference and must outlive the use of its
// strings.
struct ControlDeviceNames {
    WCHAR instanceText[kNameChars];
    WCHAR descriptionText[kNameChars];
    UNICODE_STRING instance;
    UNICODE_STRING description;

    // Index 7 gives "0007" and "Vyr_Filter_0007". Four digits is a minimum width, not a limit: the
    // largest index, 4294967295, gives a description of 11 + 10 = 21 characters, which still fits
    // into 32.
    NTSTATUS Format(uint32_t index) {
        // UNICODE_STRING lengths are in bytes, so the capacity is sizeof the array, 64, and not
        // its 32 characters.
        instance = {0, sizeof instanceText, instanceText};
        description = {0, sizeof descriptionText, descriptionText};
        NTSTATUS status = RtlUnicodeStringPrintf(&instance, u"%04u", index);
        if (NT_SUCCESS(status)) {
            status = RtlUnicodeStringPrintf(&description, u"Vyr_Filter_%04u", index);
        }
        return status;
    }
};

// Identity, file-object callbacks and context of the raw child; consumes nothing.
NTSTATUS DescribeControlDevice(WDFDEVICE_INIT* init, const ControlDeviceNames& names) {
    // Grants full access to the local system account and the built-in administrators. The list is
    // protected from inheritance and names nobody else, so other callers cannot open the device.
    static const UNICODE_STRING kSddl = RTL_CONSTANT_STRING(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    static const UNICODE_STRING kDeviceId = RTL_CONSTANT_STRING(u"{712d5e29-7313-4762-bbcd-7ed5d102c117}\\VyrFilter");
    static const UNICODE_STRING kLocation = RTL_CONSTANT_STRING(u"Vyr Filter");

    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, Ipc::OnFileCreate, Ipc::OnFileClose, Ipc::OnFileCleanup);
    fileConfig.FileObjectClass = WdfFileObjectWdfCanUseFsContext;
    WdfDeviceInitSetFileObjectConfig(init, &fileConfig, WDF_NO_OBJECT_ATTRIBUTES);

    // From here each step runs only if the one before succeeded, and the first failure is
    // returned. The init structure stays with the caller, who must free it in that case.
    NTSTATUS status = WdfPdoInitAssignRawDevice(init, &kControlDeviceClass);
    if (NT_SUCCESS(status)) {
        status = WdfDeviceInitAssignSDDLString(init, &kSddl);
    }
    if (NT_SUCCESS(status)) {
        status = WdfPdoInitAssignDeviceID(init, &kDeviceId);
    }
    if (NT_SUCCESS(status)) {
        // The device id is the same for all control devices. The instance id made from the index
        // tells them apart, so two children must not share an index.
        status = WdfPdoInitAssignInstanceID(init, &names.instance);
    }
    if (NT_SUCCESS(status)) {
        status = WdfPdoInitAddDeviceText(init, &names.description, &kLocation, kEnglishLocale);
    }
    if (NT_SUCCESS(status)) {
        status = WdfPdoInitAssignContainerID(init, &names.description);
    }
    if (NT_SUCCESS(status)) {
        WdfPdoInitSetDefaultLocale(init, kEnglishLocale);
        WdfPdoInitAllowForwardingRequestToParent(init);
    }
    return status;
}

// Capabilities, state, queue, interface and the parent's static child list of the created device.
NTSTATUS FinishControlDevice(WDFDEVICE filterDevice, WDFDEVICE device, uint32_t index, int* line) {
    WDF_IO_QUEUE_CONFIG queueConfig;
    // The default queue receives the device's requests, and parallel dispatch lets several run at
    // once, so handlers must guard the state they share. No write callback is set; the framework
    // therefore fails writes to the control device by itself.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoRead = FilterDevice::OnControlDeviceRead;
    queueConfig.EvtIoDeviceControl = Cmd::Dispatch;
    WDFQUEUE queue = nullptr;
    NTSTATUS status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    if (!NT_SUCCESS(status)) {
        *line = __LINE__;
        return status;
    }

    WDF_DEVICE_PNP_CAPABILITIES caps;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
    // The child may vanish together with its volume: it is declared removable, and surprise
    // removal is allowed so that the user gets no warning. It is also kept out of the device
    // lists, here and in the device state below.
    caps.Removable = WdfTrue;
    caps.SurpriseRemovalOK = WdfTrue;
    caps.NoDisplayInUI = WdfTrue;
    caps.Address = index;
    caps.UINumber = index;
    WdfDeviceSetPnpCapabilities(device, &caps);

    WDF_DEVICE_STATE state;
    WDF_DEVICE_STATE_INIT(&state);
    state.DontDisplayInUI = WdfTrue;
    WdfDeviceSetDeviceState(device, &state);

    status = WdfDeviceCreateDeviceInterface(device, &kControlDeviceInterfaceGuid, nullptr);
    if (!NT_SUCCESS(status)) {
        *line = __LINE__;
        return status;
    }
    // Comes last, so that a device on the parent's child list already has its queue and interface.
    // If it fails, the device still exists and the caller deletes it.
    status = WdfFdoAddStaticChild(filterDevice, device);
    if (!NT_SUCCESS(status)) {
        *line = __LINE__;
    }
    return status;
}

// Sends a request of the control device down the volume's stack, unchanged and without a completion routine.
void ForwardToVolume(WDFQUEUE forwardQueue, WDFREQUEST request) {
    // On success the request belongs to the forward queue and must not be touched here again. On
    // failure nobody else will complete it, so it is completed with the status; either way it is
    // completed once.
    const NTSTATUS status = WdfRequestForwardToIoQueue(request, forwardQueue);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
    }
}

// Lists the filter codes that a file without control may send. A code added here becomes available
// to any open handle, so it must not change the volume's state.
bool IsReadOnlyRequest(ULONG code) { return code == fa::IOCTL_VYR_GET_METRICS || code == fa::IOCTL_VYR_GET_STATUS; }

}  // namespace

// Runs its steps in a chain and cleans up in one place. The variable line keeps the place of the
// latest step, so the single failure message can still name the one that failed.
NTSTATUS FilterDevice::CreateControlDevice(WDFDEVICE filterDevice, WDFQUEUE forwardQueue, uint32_t index) {
    DeviceContext* parent = GetDeviceContext(filterDevice);
    NTSTATUS status = STATUS_SUCCESS;
    int line = 0;
    WDFDEVICE device = nullptr;
    ControlDeviceNames names;

    WDFDEVICE_INIT* init = WdfPdoInitAllocate(filterDevice);
    if (init == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = names.Format(index);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = DescribeControlDevice(init, names);
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        const ULONG flags = WdfDeviceWdmGetDeviceObject(filterDevice)->Flags;
        logPrintExA(kLogDev, kLogInfo, "[%08llx] [FilterDevice] Parent device object flags: 0x%x",
                    LogId(parent), flags);
        // Reads are handed on to the volume with their buffers as they are, so the child must
        // describe buffers in the way its parent does. Direct transfer wins if both flags are set;
        // with neither flag no device is created.
        if ((flags & DO_DIRECT_IO) != 0) {
            WdfDeviceInitSetIoType(init, WdfDeviceIoDirect);
        } else if ((flags & DO_BUFFERED_IO) != 0) {
            WdfDeviceInitSetIoType(init, WdfDeviceIoBuffered);
        } else {
            status = kStatusTransferTypeUnsupported;
            line = __LINE__;
        }
    }
    if (NT_SUCCESS(status)) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, ControlDeviceContext);
        status = WdfDeviceCreate(&init, &attributes, &device);  // consumes init, also on failure
        line = __LINE__;
    }
    if (NT_SUCCESS(status)) {
        status = FinishControlDevice(filterDevice, device, index, &line);
    }
    if (!NT_SUCCESS(status)) {
        // At most one of the two is left to clean up. Before creation only init exists; after a
        // successful WdfDeviceCreate, which clears init, only the device does.
        if (init != nullptr) {
            WdfDeviceInitFree(init);
        }
        if (device != nullptr) {
            WdfObjectDelete(device);
        }
        logPrintExA(kLogDev, kLogErr,
                    "[%08llx] [FilterDevice] Failed to initialize control device: 0x%x (:%d)",
                    LogId(parent), status, line);
        return status;
    }

    // The read, control and file callbacks find the volume and its queue through these fields.
    // Both handles must stay valid for as long as the control device can receive requests.
    ControlDeviceContext* context = GetControlDeviceContext(device);
    context->filterDevice = filterDevice;
    context->forwardQueue = forwardQueue;
    context->index = index;
    return STATUS_SUCCESS;
}

// Lets the volume itself serve the read, at the caller's own offset. There is no check for the
// controlling file, so a handle opened for reading is enough. The request is logged before it is
// forwarded, since it may be complete as soon as it has been passed on.
void FilterDevice::OnControlDeviceRead(WDFQUEUE queue, WDFREQUEST request, size_t length) {
    ControlDeviceContext* control = GetControlDeviceContext(WdfIoQueueGetDevice(queue));
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(request, &parameters);
    const IRP* irp = WdfRequestWdmGetIrp(request);
    logPrintExA(kLogNone, kLogDetl,
                "[%08llx] [FilterDevice] Read request, offset: 0x%llx, size: %llu, flags: 0x%lx",
                LogId(GetDeviceContext(control->filterDevice)),
                static_cast<unsigned long long>(parameters.Parameters.Read.DeviceOffset),
                static_cast<unsigned long long>(length),
                static_cast<unsigned long>(irp == nullptr ? 0 : irp->Flags));
    ForwardToVolume(control->forwardQueue, request);
}

void Ipc::OnFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file) {
    DeviceContext* filter = FilterDeviceOf(device);
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(request, &parameters);
    const ACCESS_MASK access = parameters.Parameters.Create.DesiredAccess;
    const unsigned share = parameters.Parameters.Create.ShareAccess;

    // The access test comes first, so an open without FILE_WRITE_DATA never tries to claim the
    // volume and succeeds beside a controller. A refused claim fails the open itself, so that file
    // never reaches the dispatcher.
    if ((access & FILE_WRITE_DATA) != 0 && !filter->ClaimControllingFile(file)) {
        logPrintExA(kLogDev, kLogWarn,
                    "[%08llx] [Ipc] Blocked file object creation: %p for process %p, access: 0x%x, "
                    "share: 0x%x, "
                    "current control file: %p",
                    LogId(filter), file, PsGetCurrentProcessId(), access, share,
                    filter->GetControllingFile());
        WdfRequestComplete(request, STATUS_ACCESS_DENIED);
        return;
    }
    logPrintExA(kLogDev, kLogInfo,
                "[%08llx] [Ipc] Creating file object: %p for process %p, access: 0x%x, share: 0x%x",
                LogId(filter), file, PsGetCurrentProcessId(), access, share);
    WdfRequestComplete(request, STATUS_SUCCESS);
}

// The ring is torn down while the file object still controls the volume, and only then is the volume given
// up: a new controller can therefore never attach a ring that this cleanup would then take away.
void Ipc::OnFileCleanup(WDFFILEOBJECT file) {
    DeviceContext* filter = FilterDeviceOf(WdfFileObjectGetDevice(file));
    logPrintExA(kLogDev, kLogInfo, "[%08llx] [Ipc] Cleaning up file object: %p for process %p",
                LogId(filter), file, PsGetCurrentProcessId());
    // A closing reader must not take away the controller's ring, so files without control leave
    // here.
    if (!filter->IsControllingFile(file)) {
        return;
    }
    // There is no context while the filter is inactive, and then only the claim is given up.
    // Otherwise the reference keeps the context alive until Disconnect has returned, even if the
    // slot is emptied meanwhile.
    FilterContext* context = filter->filterSlot.Acquire();
    if (context != nullptr) {
        context->Disconnect();
        RefSlot<FilterContext>::Release(context);
    }
    filter->ReleaseControllingFile(file);
}

// Has nothing left to release: cleanup runs earlier, when the last handle is closed, and has
// already dropped the ring and the claim.
void Ipc::OnFileClose(WDFFILEOBJECT) {}

void Cmd::Dispatch(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
    ControlDeviceContext* control = GetControlDeviceContext(WdfIoQueueGetDevice(queue));
    DeviceContext* device = GetDeviceContext(control->filterDevice);
    WDFFILEOBJECT file = WdfRequestGetFileObject(request);

    // Applies to codes of the filter's device type alone. Codes of other types go on to the switch
    // from any handle, where they are either forwarded or refused as unknown. As the test precedes
    // the switch, a file without control gets STATUS_ACCESS_DENIED even for a filter code that
    // does not exist.
    if (fa::ControlCodeDeviceType(code) == fa::kFilterDeviceType && !IsReadOnlyRequest(code) &&
        !device->IsControllingFile(file)) {
        logPrintExA(kLogDev, kLogWarn,
                    "[%08llx] [Cmd] Denying IOCTL request %lu, file: %p; current control file: %p",
                    LogId(device), static_cast<unsigned long>(code), file,
                    device->GetControllingFile());
        WdfRequestComplete(request, STATUS_ACCESS_DENIED);
        return;
    }

    // Lives on this stack frame and is passed by reference, so a handler must not keep its address
    // after returning.
    const Cmd::Request r{device, request, outputLength, inputLength};
    switch (code) {
        case IOCTL_STORAGE_QUERY_PROPERTY:
        case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
        case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
            logPrintExA(
                kLogDev, kLogDetl, "[%08llx] [Cmd] Forwarding IOCTL request %lu to %p, file: %p",
                LogId(device), static_cast<unsigned long>(code), control->forwardQueue, file);
            ForwardToVolume(control->forwardQueue, request);
            return;
        // From here each handler completes the request itself. The immediate return matters,
        // because the request may no longer exist once the handler is done.
        case fa::IOCTL_VYR_CONNECT: Connect(r); return;
        case fa::IOCTL_START_SENDING: StartSending(r); return;
        case fa::IOCTL_VYR_END_INTERVAL: EndInterval(r); return;
        case fa::IOCTL_VYR_CONFIRM_DELIVERY: DeliveryConfirm(r); return;
        case fa::IOCTL_VYR_GET_METRICS: GetMetrics(r); return;
        case fa::IOCTL_VYR_GET_DIRTY_REGIONS: GetDirtyRegions(r); return;
        case fa::IOCTL_VYR_BEGIN_SYNC_REGIONS: BeginSyncRegions(r); return;
        case fa::IOCTL_VYR_CLEAN_SYNC_REGIONS: CleanSyncRegions(r); return;
        case fa::IOCTL_VYR_DROP_SYNC_REGIONS: DropSyncRegions(r); return;
        case fa::IOCTL_VYR_ACTIVATE: Activate(r); return;
        case fa::IOCTL_VYR_DEACTIVATE: Deactivate(r); return;
        case fa::IOCTL_VYR_GET_STATUS: GetStatus(r); return;
        case fa::IOCTL_VYR_SEND_SYNC_ITEM_TAGS: SendSyncItemTagsRequest(r); return;
        // Reached by an unassigned filter code from the controlling file, or by an unlisted code
        // of another device type from any file. It must complete the request, or the caller would
        // wait forever.
        default:
            logPrintExA(kLogDev, kLogWarn, "[%08llx] [Cmd] Unknown IOCTL: %lu", LogId(device),
                        static_cast<unsigned long>(code));
            WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
            return;
    }
}
