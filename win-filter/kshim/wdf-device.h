#pragma once
// Framework devices, queues, requests, I/O targets and file objects over the I/O manager (io.h).
//
// A framework device wraps one device object. Requests that reach it become framework requests and go to its
// default queue, by type: read, write and device control to the queue's handlers. A filter device passes down
// the types its queue has no handler for, and every create, cleanup and close it gets; another device answers
// them itself (STATUS_INVALID_DEVICE_REQUEST for a type without a handler; create, cleanup and close through
// its file-object callbacks, or success without them).
//
// A request is completed exactly once, by WdfRequestComplete*: that completes the packet to its originator.
// A request sent to a target (WdfRequestSend) comes back through its completion routine when one was set
// (at DISPATCH_LEVEL), which then completes it; without one (send-and-forget) the lower driver's completion
// goes straight to the originator.
//
// Queues dispatch in parallel with no limit: the handler runs on the thread that sent the packet. The stop
// and resume handlers are registered and never called (this system does not idle or rebalance devices).
// Thread-safe.
#include "win-filter/kshim/io.h"
#include "win-filter/kshim/wdf-driver.h"
#include "win-filter/kshim/wdf-string.h"

struct WDFDEVICE__;
using WDFDEVICE = WDFDEVICE__*;
struct WDFQUEUE__;
using WDFQUEUE = WDFQUEUE__*;
struct WDFREQUEST__;
using WDFREQUEST = WDFREQUEST__*;
struct WDFIOTARGET__;
using WDFIOTARGET = WDFIOTARGET__*;
struct WDFFILEOBJECT__;
using WDFFILEOBJECT = WDFFILEOBJECT__*;
using WDFCONTEXT = void*;

struct WDFDEVICE_INIT;

enum WDF_TRI_STATE : ULONG { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };

// Power states a device leaves or enters.
enum WDF_POWER_DEVICE_STATE : ULONG {
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0 = 1,
    WdfPowerDeviceD1 = 2,
    WdfPowerDeviceD2 = 3,
    WdfPowerDeviceD3 = 4,
    WdfPowerDeviceD3Final = 5,
    WdfPowerDevicePrepareForHibernation = 6,
};

using EVT_WDF_DEVICE_D0_ENTRY = NTSTATUS(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous_state);
using EVT_WDF_DEVICE_D0_EXIT = NTSTATUS(WDFDEVICE device, WDF_POWER_DEVICE_STATE target_state);
using EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT = NTSTATUS(WDFDEVICE device);
using EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND = NTSTATUS(WDFDEVICE device);
using EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP = void(WDFDEVICE device);
using EVT_WDF_DEVICE_QUERY_REMOVE = NTSTATUS(WDFDEVICE device);
using EVT_WDF_DEVICE_QUERY_STOP = NTSTATUS(WDFDEVICE device);

struct WDF_PNPPOWER_EVENT_CALLBACKS {
    ULONG Size;
    EVT_WDF_DEVICE_D0_ENTRY* EvtDeviceD0Entry;
    EVT_WDF_DEVICE_D0_EXIT* EvtDeviceD0Exit;
    EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT* EvtDeviceSelfManagedIoInit;
    EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND* EvtDeviceSelfManagedIoSuspend;
    EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP* EvtDeviceSelfManagedIoCleanup;
    EVT_WDF_DEVICE_QUERY_REMOVE* EvtDeviceQueryRemove;
    EVT_WDF_DEVICE_QUERY_STOP* EvtDeviceQueryStop;
};

inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
    *callbacks = WDF_PNPPOWER_EVENT_CALLBACKS{};
    callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

// A WDM packet handed to the driver before the framework sees it; the callback passes it on with
// WdfDeviceWdmDispatchPreprocessedIrp.
using EVT_WDFDEVICE_WDM_IRP_PREPROCESS = NTSTATUS(WDFDEVICE device, IRP* irp);

// File objects of a device.
using EVT_WDF_DEVICE_FILE_CREATE = void(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file);
using EVT_WDF_FILE_CLEANUP = void(WDFFILEOBJECT file);
using EVT_WDF_FILE_CLOSE = void(WDFFILEOBJECT file);

enum WDF_FILEOBJECT_CLASS : ULONG {
    WdfFileObjectWdfCannotUseFsContexts = 2,
    WdfFileObjectWdfCanUseFsContext = 3,
};

struct WDF_FILEOBJECT_CONFIG {
    ULONG Size;
    EVT_WDF_DEVICE_FILE_CREATE* EvtDeviceFileCreate;
    EVT_WDF_FILE_CLOSE* EvtFileClose;
    EVT_WDF_FILE_CLEANUP* EvtFileCleanup;
    WDF_TRI_STATE AutoForwardCleanupClose;
    WDF_FILEOBJECT_CLASS FileObjectClass;
};

inline void WDF_FILEOBJECT_CONFIG_INIT(WDF_FILEOBJECT_CONFIG* config, EVT_WDF_DEVICE_FILE_CREATE* create,
                                       EVT_WDF_FILE_CLOSE* close, EVT_WDF_FILE_CLEANUP* cleanup) {
    *config = WDF_FILEOBJECT_CONFIG{};
    config->Size = sizeof(WDF_FILEOBJECT_CONFIG);
    config->EvtDeviceFileCreate = create;
    config->EvtFileClose = close;
    config->EvtFileCleanup = cleanup;
    config->AutoForwardCleanupClose = WdfUseDefault;
    config->FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
}

enum WDF_DEVICE_IO_TYPE : ULONG { WdfDeviceIoNeither = 1, WdfDeviceIoBuffered = 2, WdfDeviceIoDirect = 3 };

// Device initialisation records. The host's plug-and-play manager makes one for every new volume stack and
// hands it to the driver's device-add callback; the driver makes its own for raw children and control
// devices. WdfDeviceCreate consumes the driver's own records (also on failure, *init is then null; an unused
// one is freed with WdfDeviceInitFree); the record of a new stack stays the plug-and-play manager's, which
// frees it after the device-add callback.
void WdfFdoInitSetFilter(WDFDEVICE_INIT* init);
void WdfDeviceInitSetDeviceType(WDFDEVICE_INIT* init, ULONG type);
void WdfDeviceInitSetPnpPowerEventCallbacks(WDFDEVICE_INIT* init, WDF_PNPPOWER_EVENT_CALLBACKS* callbacks);
// Every request of the device carries a context of these attributes' type.
void WdfDeviceInitSetRequestAttributes(WDFDEVICE_INIT* init, WDF_OBJECT_ATTRIBUTES* attributes);
NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(WDFDEVICE_INIT* init,
                                                     EVT_WDFDEVICE_WDM_IRP_PREPROCESS* callback,
                                                     UCHAR major_function, const UCHAR* minor_functions,
                                                     ULONG minor_count);
void WdfDeviceInitSetFileObjectConfig(WDFDEVICE_INIT* init, WDF_FILEOBJECT_CONFIG* config,
                                      WDF_OBJECT_ATTRIBUTES* attributes);
void WdfDeviceInitSetIoType(WDFDEVICE_INIT* init, WDF_DEVICE_IO_TYPE type);
void WdfDeviceInitSetExclusive(WDFDEVICE_INIT* init, BOOLEAN exclusive);
NTSTATUS WdfDeviceInitAssignName(WDFDEVICE_INIT* init, const UNICODE_STRING* name);
NTSTATUS WdfDeviceInitAssignSDDLString(WDFDEVICE_INIT* init, const UNICODE_STRING* sddl);
void WdfDeviceInitSetCharacteristics(WDFDEVICE_INIT* init, ULONG characteristics, BOOLEAN or_in);
void WdfDeviceInitFree(WDFDEVICE_INIT* init);

// Raw children (physical device objects the parent enumerates itself).
WDFDEVICE_INIT* WdfPdoInitAllocate(WDFDEVICE parent);
NTSTATUS WdfPdoInitAssignRawDevice(WDFDEVICE_INIT* init, const GUID* device_class);
NTSTATUS WdfPdoInitAssignDeviceID(WDFDEVICE_INIT* init, const UNICODE_STRING* id);
NTSTATUS WdfPdoInitAssignInstanceID(WDFDEVICE_INIT* init, const UNICODE_STRING* id);
NTSTATUS WdfPdoInitAddDeviceText(WDFDEVICE_INIT* init, const UNICODE_STRING* description,
                                 const UNICODE_STRING* location, ULONG locale);
void WdfPdoInitSetDefaultLocale(WDFDEVICE_INIT* init, ULONG locale);
NTSTATUS WdfPdoInitAssignContainerID(WDFDEVICE_INIT* init, const UNICODE_STRING* id);
void WdfPdoInitAllowForwardingRequestToParent(WDFDEVICE_INIT* init);

// Control devices (not plug-and-play).
using EVT_WDF_DEVICE_SHUTDOWN_NOTIFICATION = void(WDFDEVICE device);
constexpr UCHAR WdfDeviceShutdown = 1;
constexpr UCHAR WdfDeviceLastChanceShutdown = 2;
WDFDEVICE_INIT* WdfControlDeviceInitAllocate(WDFDRIVER driver, const UNICODE_STRING* sddl);
void WdfControlDeviceInitSetShutdownNotification(WDFDEVICE_INIT* init,
                                                 EVT_WDF_DEVICE_SHUTDOWN_NOTIFICATION* notification,
                                                 UCHAR flags);
void WdfControlFinishInitializing(WDFDEVICE device);

NTSTATUS WdfDeviceCreate(WDFDEVICE_INIT** init, WDF_OBJECT_ATTRIBUTES* attributes, WDFDEVICE* device);

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, const UNICODE_STRING* link);
// Device interfaces: the interface path of the device is
// "\??\VYR#<instance id>#{class}" ("\\?\..." as user mode writes it); enabled at once.
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interface_class,
                                        const UNICODE_STRING* reference);
NTSTATUS WdfDeviceRetrieveDeviceInterfaceString(WDFDEVICE device, const GUID* interface_class,
                                                const UNICODE_STRING* reference, WDFSTRING string);

struct WDF_DEVICE_PNP_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE LockSupported, EjectSupported, Removable, DockDevice, UniqueID, SilentInstall,
        SurpriseRemovalOK, HardwareDisabled, NoDisplayInUI;
    ULONG Address;
    ULONG UINumber;
};
inline void WDF_DEVICE_PNP_CAPABILITIES_INIT(WDF_DEVICE_PNP_CAPABILITIES* caps) {
    *caps = WDF_DEVICE_PNP_CAPABILITIES{};
    caps->Size = sizeof(WDF_DEVICE_PNP_CAPABILITIES);
    caps->LockSupported = caps->EjectSupported = caps->Removable = caps->DockDevice = caps->UniqueID =
        caps->SilentInstall = caps->SurpriseRemovalOK = caps->HardwareDisabled = caps->NoDisplayInUI =
            WdfUseDefault;
    caps->Address = caps->UINumber = static_cast<ULONG>(-1);
}
void WdfDeviceSetPnpCapabilities(WDFDEVICE device, const WDF_DEVICE_PNP_CAPABILITIES* caps);

struct WDF_DEVICE_STATE {
    ULONG Size;
    WDF_TRI_STATE Disabled, DontDisplayInUI, Failed, NotDisableable, Removed, ResourcesChanged;
};
inline void WDF_DEVICE_STATE_INIT(WDF_DEVICE_STATE* state) {
    *state = WDF_DEVICE_STATE{};
    state->Size = sizeof(WDF_DEVICE_STATE);
    state->Disabled = state->DontDisplayInUI = state->Failed = state->NotDisableable = state->Removed =
        state->ResourcesChanged = WdfUseDefault;
}
void WdfDeviceSetDeviceState(WDFDEVICE device, const WDF_DEVICE_STATE* state);

// The device below a filter (its default target); for other devices a target that fails every request.
WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device);
DEVICE_OBJECT* WdfDeviceWdmGetDeviceObject(WDFDEVICE device);
// The physical device object at the bottom of the device's stack.
DEVICE_OBJECT* WdfDeviceWdmGetPhysicalDevice(WDFDEVICE device);
DEVICE_OBJECT* WdfDeviceWdmGetAttachedDevice(WDFDEVICE device);
WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device);
// Sends a preprocessed packet on: down the stack for a filter, else to the framework's own dispatch.
NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE device, IRP* irp);
// The framework device of a device object, or nullptr.
WDFDEVICE WdfWdmDeviceGetWdfDeviceHandle(DEVICE_OBJECT* device);

// Static children of a device: raw devices it enumerates (each holds a reference on its parent).
NTSTATUS WdfFdoAddStaticChild(WDFDEVICE parent, WDFDEVICE child);
void WdfFdoLockStaticChildListForIteration(WDFDEVICE parent);
// The child after previous (the first for nullptr) whose state matches flags, or nullptr.
constexpr ULONG WdfRetrievePresentChildren = 0x1;
constexpr ULONG WdfRetrieveMissingChildren = 0x2;
constexpr ULONG WdfRetrievePendingChildren = 0x4;
WDFDEVICE WdfFdoRetrieveNextStaticChild(WDFDEVICE parent, WDFDEVICE previous, ULONG flags);
void WdfFdoUnlockStaticChildListFromIteration(WDFDEVICE parent);

// Queues.
enum WDF_IO_QUEUE_DISPATCH_TYPE : ULONG { WdfIoQueueDispatchSequential = 1, WdfIoQueueDispatchParallel = 2 };
using EVT_WDF_IO_QUEUE_IO_READ = void(WDFQUEUE queue, WDFREQUEST request, size_t length);
using EVT_WDF_IO_QUEUE_IO_WRITE = void(WDFQUEUE queue, WDFREQUEST request, size_t length);
using EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void(WDFQUEUE queue, WDFREQUEST request, size_t output_length,
                                                size_t input_length, ULONG io_control_code);
using EVT_WDF_IO_QUEUE_IO_STOP = void(WDFQUEUE queue, WDFREQUEST request, ULONG action_flags);
using EVT_WDF_IO_QUEUE_IO_RESUME = void(WDFQUEUE queue, WDFREQUEST request);

struct WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged;
    BOOLEAN DefaultQueue;
    EVT_WDF_IO_QUEUE_IO_READ* EvtIoRead;
    EVT_WDF_IO_QUEUE_IO_WRITE* EvtIoWrite;
    EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* EvtIoDeviceControl;
    EVT_WDF_IO_QUEUE_IO_STOP* EvtIoStop;
    EVT_WDF_IO_QUEUE_IO_RESUME* EvtIoResume;
    ULONG NumberOfPresentedRequests;  // 0 or -1: no limit
};
inline void WDF_IO_QUEUE_CONFIG_INIT(WDF_IO_QUEUE_CONFIG* config, WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
    *config = WDF_IO_QUEUE_CONFIG{};
    config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
    config->DispatchType = dispatch;
    config->PowerManaged = WdfUseDefault;
    config->NumberOfPresentedRequests = static_cast<ULONG>(-1);
}
inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(WDF_IO_QUEUE_CONFIG* config,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
    WDF_IO_QUEUE_CONFIG_INIT(config, dispatch);
    config->DefaultQueue = TRUE;
}
// A device has at most one default queue (STATUS_INVALID_DEVICE_STATE for a second).
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, WDF_IO_QUEUE_CONFIG* config, WDF_OBJECT_ATTRIBUTES* attributes,
                          WDFQUEUE* queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);

// Requests.
enum WDF_REQUEST_TYPE : ULONG {
    WdfRequestTypeCreate = 0x0,
    WdfRequestTypeClose = 0x2,
    WdfRequestTypeRead = 0x3,
    WdfRequestTypeWrite = 0x4,
    WdfRequestTypeDeviceControl = 0xE,
    WdfRequestTypeCleanup = 0x12,
};

struct WDF_REQUEST_PARAMETERS {
    ULONG Size;
    UCHAR MinorFunction;
    WDF_REQUEST_TYPE Type;
    struct {
        struct {
            ACCESS_MASK DesiredAccess;
            USHORT ShareAccess;
        } Create;
        struct {
            size_t Length;
            ULONG Key;
            int64_t DeviceOffset;
        } Read, Write;
        struct {
            size_t OutputBufferLength;
            size_t InputBufferLength;
            ULONG IoControlCode;
        } DeviceIoControl;
    } Parameters;
};
inline void WDF_REQUEST_PARAMETERS_INIT(WDF_REQUEST_PARAMETERS* parameters) {
    *parameters = WDF_REQUEST_PARAMETERS{};
    parameters->Size = sizeof(WDF_REQUEST_PARAMETERS);
}
void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* parameters);

// Buffers of a request: for a write the data, for a control request its input (RetrieveInputBuffer) and its
// output capacity (RetrieveOutputBuffer), for a read the space to fill. STATUS_BUFFER_TOO_SMALL when the
// buffer is shorter than minimum (length is left unchanged then).
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimum, void** buffer, size_t* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimum, void** buffer, size_t* length);

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, uintptr_t information);
void WdfRequestSetInformation(WDFREQUEST request, uintptr_t information);
// The status the request was last completed or sent with.
NTSTATUS WdfRequestGetStatus(WDFREQUEST request);

// The file object the request came through (nullptr for a request without one).
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request);
IRP* WdfRequestWdmGetIrp(WDFREQUEST request);
// The thread that sent the request.
HANDLE WdfRequestGetRequestorThread(WDFREQUEST request);
ULONG WdfRequestGetRequestorProcessId(WDFREQUEST request);

// Sending a request on.
struct WDF_REQUEST_COMPLETION_PARAMS {
    ULONG Size;
    WDF_REQUEST_TYPE Type;
    IO_STATUS_BLOCK IoStatus;
};
using EVT_WDF_REQUEST_COMPLETION_ROUTINE = void(WDFREQUEST request, WDFIOTARGET target,
                                                WDF_REQUEST_COMPLETION_PARAMS* params, WDFCONTEXT context);
void WdfRequestFormatRequestUsingCurrentType(WDFREQUEST request);
void WdfRequestSetCompletionRoutine(WDFREQUEST request, EVT_WDF_REQUEST_COMPLETION_ROUTINE* routine,
                                   WDFCONTEXT context);

constexpr ULONG WDF_REQUEST_SEND_OPTION_TIMEOUT = 0x1;
constexpr ULONG WDF_REQUEST_SEND_OPTION_SYNCHRONOUS = 0x2;
constexpr ULONG WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE = 0x4;
constexpr ULONG WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET = 0x8;
struct WDF_REQUEST_SEND_OPTIONS {
    ULONG Size;
    ULONG Flags;
    int64_t Timeout;
};
inline void WDF_REQUEST_SEND_OPTIONS_INIT(WDF_REQUEST_SEND_OPTIONS* options, ULONG flags) {
    *options = WDF_REQUEST_SEND_OPTIONS{};
    options->Size = sizeof(WDF_REQUEST_SEND_OPTIONS);
    options->Flags = flags;
}
// Sends the request to the target; FALSE when it could not be sent (WdfRequestGetStatus tells why; the
// request is still the caller's to complete).
BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET target, WDF_REQUEST_SEND_OPTIONS* options);
// Presents the request to another queue of the same device (or of its parent, for a raw child allowed to).
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE queue);

// File objects.
FILE_OBJECT* WdfFileObjectWdmGetFileObject(WDFFILEOBJECT file);
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT file);

// I/O targets: the default target of a device, or a remote target opened by name.
NTSTATUS WdfIoTargetCreate(WDFDEVICE device, WDF_OBJECT_ATTRIBUTES* attributes, WDFIOTARGET* target);
struct WDF_IO_TARGET_OPEN_PARAMS {
    ULONG Size;
    const UNICODE_STRING* TargetDeviceName;
    ACCESS_MASK DesiredAccess;
    ULONG ShareAccess;
    ULONG CreateOptions;
};
inline void WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(WDF_IO_TARGET_OPEN_PARAMS* params,
                                                       const UNICODE_STRING* name, ACCESS_MASK access) {
    *params = WDF_IO_TARGET_OPEN_PARAMS{};
    params->Size = sizeof(WDF_IO_TARGET_OPEN_PARAMS);
    params->TargetDeviceName = name;
    params->DesiredAccess = access;
}
NTSTATUS WdfIoTargetOpen(WDFIOTARGET target, WDF_IO_TARGET_OPEN_PARAMS* params);
DEVICE_OBJECT* WdfIoTargetWdmGetTargetDeviceObject(WDFIOTARGET target);

struct WDF_MEMORY_DESCRIPTOR {
    void* Buffer;
    ULONG Length;
};
inline void WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(WDF_MEMORY_DESCRIPTOR* descriptor, void* buffer, ULONG length) {
    descriptor->Buffer = buffer;
    descriptor->Length = length;
}
// Synchronous requests to a target (PASSIVE_LEVEL). request must be null (the framework makes its own).
NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET target, WDFREQUEST request, ULONG code,
                                           WDF_MEMORY_DESCRIPTOR* input, WDF_MEMORY_DESCRIPTOR* output,
                                           WDF_REQUEST_SEND_OPTIONS* options, uintptr_t* bytes_returned);
NTSTATUS WdfIoTargetSendReadSynchronously(WDFIOTARGET target, WDFREQUEST request,
                                          WDF_MEMORY_DESCRIPTOR* output, int64_t* device_offset,
                                          WDF_REQUEST_SEND_OPTIONS* options, uintptr_t* bytes_read);
NTSTATUS WdfIoTargetSendWriteSynchronously(WDFIOTARGET target, WDFREQUEST request,
                                           WDF_MEMORY_DESCRIPTOR* input, int64_t* device_offset,
                                           WDF_REQUEST_SEND_OPTIONS* options, uintptr_t* bytes_written);

namespace kshim {

// Makes the initialisation record of a new device on top of a stack whose top is `lower` (the host's
// plug-and-play manager, before calling the device-add callback). nullptr when memory is short.
WDFDEVICE_INIT* AllocateFdoInit(DRIVER_OBJECT* driver, DEVICE_OBJECT* lower);

// Plug-and-play and power events of a device (the host's plug-and-play manager). Each returns the callback's
// status, or success when the driver registered none.
NTSTATUS DeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous);
NTSTATUS DeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target);
NTSTATUS DeviceSelfManagedIoInit(WDFDEVICE device);
NTSTATUS DeviceSelfManagedIoSuspend(WDFDEVICE device);
void DeviceSelfManagedIoCleanup(WDFDEVICE device);
NTSTATUS DeviceQueryRemove(WDFDEVICE device);
NTSTATUS DeviceQueryStop(WDFDEVICE device);
// Runs the shutdown notification of every control device that asked for it.
void NotifyControlDevicesOfShutdown();
// The raw children of a device.
ULONG StaticChildCount(WDFDEVICE parent);
// The control devices that exist (for the host's device name space).
WDFDEVICE FindDeviceByInterfacePath(const UNICODE_STRING* path);

}  // namespace kshim
