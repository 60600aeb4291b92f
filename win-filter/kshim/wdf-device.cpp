/*
 * Implements framework devices, queues, requests, file objects and I/O targets over the kernel
 * shim's device objects and packets. A WDFDEVICE_INIT gathers the configuration, and
 * WdfDeviceCreate turns it into a device whose packets enter at FrameworkDispatch. From there a
 * packet goes to the driver's preprocess callback or to Process, which handles file packets, wraps
 * reads, writes and control codes in requests for the default queue, or passes packets down a
 * filter's stack. A request ends when it is completed or released to a target. Interface paths and
 * shutdown devices are kept in lists shared by the devices, each under its own lock.
 */
#include "win-filter/kshim/wdf-device.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "win-filter/kshim/bugcheck.h"
#include "win-filter/kshim/machine.h"
#include "win-filter/kshim/thread.h"

// Collects settings before the device exists. The allocators value-initialise it, so an unset flag
// is false and an unset callback is null, which later code tests for. WdfDeviceCreate copies the
// whole structure into the device's record, and from then on the configuration is read from that
// copy.
struct WDFDEVICE_INIT {
    enum class Kind { Fdo, Pdo, Control } kind;
    DRIVER_OBJECT* driver_object;
    DEVICE_OBJECT* lower;  // Fdo: the stack to attach to
    WDFDEVICE parent;      // Pdo
    bool filter;
    ULONG device_type;
    ULONG characteristics;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    bool has_request_attributes;
    WDF_OBJECT_ATTRIBUTES request_attributes;
    EVT_WDFDEVICE_WDM_IRP_PREPROCESS* preprocess;
    UCHAR preprocess_major;
    bool has_file_config;
    WDF_FILEOBJECT_CONFIG file_config;
    WDF_OBJECT_ATTRIBUTES file_attributes;
    WDF_DEVICE_IO_TYPE io_type;
    std::u16string name;
    std::u16string sddl;
    std::u16string device_id;
    std::u16string instance_id;
    std::u16string description;
    std::u16string location;
    std::u16string container_id;
    GUID raw_class;
    bool raw;
    bool forward_to_parent;
    EVT_WDF_DEVICE_SHUTDOWN_NOTIFICATION* shutdown;
};

namespace {

// A null string or a null buffer gives an empty text, so optional names can be passed straight
// through. Length is in bytes, hence the division.
std::u16string Text(const UNICODE_STRING* name) {
    if (name == nullptr || name->Buffer == nullptr) {
        return {};
    }
    return std::u16string(name->Buffer, name->Length / sizeof(WCHAR));
}

// Borrows the storage of text, which must stay alive and unchanged while the result is in use. The
// terminating zero is not counted in MaximumLength.
UNICODE_STRING Counted(const std::u16string& text) {
    return UNICODE_STRING{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                          static_cast<USHORT>(text.size() * sizeof(WCHAR)), const_cast<WCHAR*>(text.data())};
}

struct Interface {
    GUID interface_class;
    std::u16string path;  // "\??\VYR#<instance>#{class}"
};

// Holds strings, vectors and a mutex, so WdfDeviceCreate constructs it in the framework object's
// memory and TeardownDevice destroys it by hand. attached_to and default_queue stay null for a
// device that has no stack below it or no default queue.
struct DeviceRecord {
    WDFDEVICE_INIT init;  // the configuration the device was created with
    DEVICE_OBJECT* device_object;
    DEVICE_OBJECT* attached_to;  // the device below a filter
    WDFIOTARGET default_target;
    WDFQUEUE default_queue;
    std::mutex child_lock;
    std::vector<WDFDEVICE> children;  // referenced
    std::vector<Interface> interfaces;
    std::vector<std::u16string> links;
};

struct QueueRecord {
    WDF_IO_QUEUE_CONFIG config;
    WDFDEVICE device;
};

// Ties a framework request to the packet it stands for. CreateRequest sets only irp and device;
// the other fields are counted on to start at zero, and a null completion has a meaning of its own
// in CompleteSentRequest. The fields are plain values, so no teardown is needed.
struct RequestRecord {
    IRP* irp;
    WDFDEVICE device;
    WDFIOTARGET target;
    NTSTATUS status;
    uintptr_t information;
    EVT_WDF_REQUEST_COMPLETION_ROUTINE* completion;
    WDFCONTEXT completion_context;
};

struct TargetRecord {
    DEVICE_OBJECT* device;  // null: every request fails
    FILE_OBJECT* file;      // a remote target's open file (referenced), else null
    bool owns_device;       // a reference was taken on device
};

struct FileRecord {
    WDFDEVICE device;
    FILE_OBJECT* file;
};

std::mutex control_lock;
std::vector<WDFDEVICE> shutdown_devices;  // control devices asking for the shutdown notification
// Guards interface_paths, which is searched by path and by class without knowing the device.
// TeardownDevice removes a device's entries, so the handles in the list need no references.
std::mutex interface_lock;
struct InterfacePath {
    std::u16string key;  // upper-cased, without its "\??\" prefix
    std::u16string path;
    WDFDEVICE device;
    GUID interface_class;
};
std::vector<InterfacePath> interface_paths;  // in registration order
ULONG next_pdo_number = 0;

DeviceRecord* Device(WDFDEVICE device) {
    return static_cast<DeviceRecord*>(kshim::WdfRecord(device, kshim::WdfKind::Device));
}
QueueRecord* Queue(WDFQUEUE queue) {
    return static_cast<QueueRecord*>(kshim::WdfRecord(queue, kshim::WdfKind::Queue));
}
RequestRecord* Request(WDFREQUEST request) {
    return static_cast<RequestRecord*>(kshim::WdfRecord(request, kshim::WdfKind::Request));
}
TargetRecord* Target(WDFIOTARGET target) {
    return static_cast<TargetRecord*>(kshim::WdfRecord(target, kshim::WdfKind::IoTarget));
}
FileRecord* File(WDFFILEOBJECT file) {
    return static_cast<FileRecord*>(kshim::WdfRecord(file, kshim::WdfKind::FileObject));
}

// Works on its own copy and maps unit by unit, so the length stays the same and positions in the
// text remain valid.
std::u16string Upper(std::u16string text) {
    for (auto& c : text) {
        c = RtlUpcaseUnicodeChar(c);
    }
    return text;
}

// Gives back what WdfIoTargetOpen took. That call leaves owns_device false, so for an opened
// target only the file reference is dropped, and a device's default target has nothing to drop.
void TeardownTarget(WDFOBJECT object) {
    TargetRecord* record = Target(static_cast<WDFIOTARGET>(object));
    if (record->file != nullptr) {
        ObDereferenceObject(record->file);
    }
    if (record->owns_device && record->device != nullptr) {
        ObDereferenceObject(record->device);
    }
    record->~TargetRecord();
}

// Runs when the framework object goes, including on WdfDeviceCreate's failure paths, so it has to
// cope with a record that is only partly filled. The device is first taken out of the lists
// through which others could find it, then its links and device object go, and the record that
// holds their names is destroyed last. The locks are taken one after another, never nested.
void TeardownDevice(WDFOBJECT object) {
    auto device = static_cast<WDFDEVICE>(object);
    DeviceRecord* record = Device(device);
    if (record->init.kind == WDFDEVICE_INIT::Kind::Pdo && record->init.parent != nullptr) {
        // The parent outlives its children (each child holds a reference on it until freed).
        DeviceRecord* parent = Device(record->init.parent);
        // This is the lock that child iteration holds, and it is not recursive. A thread that has
        // locked the list must therefore not delete a child until it has unlocked it.
        std::lock_guard lock(parent->child_lock);
        std::erase(parent->children, device);
    }
    {
        std::lock_guard lock(interface_lock);
        std::erase_if(interface_paths,
                      [device](const auto& entry) { return entry.device == device; });
    }
    {
        std::lock_guard lock(control_lock);
        std::erase(shutdown_devices, device);
    }
    for (const auto& link : record->links) {
        UNICODE_STRING name = Counted(link);
        IoDeleteSymbolicLink(&name);
    }
    for (const auto& entry : record->interfaces) {
        UNICODE_STRING name = Counted(entry.path);
        IoDeleteSymbolicLink(&name);
    }
    if (record->device_object != nullptr) {
        // Cleared before the device object is deleted: FrameworkDispatch takes a null extension to
        // mean the framework device is gone and completes the packet with STATUS_DELETE_PENDING.
        record->device_object->DeviceExtension = nullptr;
        IoDeleteDevice(record->device_object);
    }
    // The memory belongs to the framework object, so only the destructor is run here.
    record->~DeviceRecord();
}

// Sends a packet down a filter's stack unchanged.
void PassDown(DeviceRecord* record, IRP* irp) { IoCallDriver(record->attached_to, irp); }

// The result has to be in the packet before IoCompleteRequest. After that call the packet may
// belong to its originator again, so callers must not touch it.
void CompleteIrp(IRP* irp, NTSTATUS status, uintptr_t information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Wraps a packet in a new request without changing the packet. On failure the packet is still the
// caller's to complete.
NTSTATUS CreateRequest(WDFDEVICE device, IRP* irp, WDFREQUEST* request) {
    DeviceRecord* record = Device(device);
    WDF_OBJECT_ATTRIBUTES attributes;
    if (record->init.has_request_attributes) {
        attributes = record->init.request_attributes;
        // A parent named in the driver's attributes is ignored; requests are deleted by the code
        // that completes, releases or declines them.
        attributes.ParentObject = nullptr;
    } else {
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    }
    WDFOBJECT object = nullptr;
    NTSTATUS status = kshim::CreateWdfObject(kshim::WdfKind::Request, sizeof(RequestRecord), &attributes,
                                             nullptr, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RequestRecord* request_record = Request(static_cast<WDFREQUEST>(object));
    request_record->irp = irp;
    request_record->device = device;
    *request = static_cast<WDFREQUEST>(object);
    return STATUS_SUCCESS;
}

// Null both for a packet without a file object and for a file whose create has not made a
// framework object, so callers must check.
WDFFILEOBJECT FrameworkFile(const IRP* irp) {
    return irp->FileObject != nullptr ? static_cast<WDFFILEOBJECT>(irp->FileObject->FrameworkFile) : nullptr;
}

void DeleteFrameworkFile(FILE_OBJECT* file) {
    if (file != nullptr && file->FrameworkFile != nullptr) {
        WDFOBJECT framework_file = file->FrameworkFile;
        // Cleared before the deletion, so code run by the deletion cannot reach the dying object
        // through the file, and a second call does nothing.
        file->FrameworkFile = nullptr;
        WdfObjectDelete(framework_file);
    }
}

// Presents a request to a queue's handler for its type; false when the queue has none.
bool Present(WDFQUEUE queue, WDFREQUEST request) {
    // The packet's major function picks the handler. A false result means that no handler was
    // called and that the request is still the caller's; other major functions always end that
    // way.
    QueueRecord* record = Queue(queue);
    IRP* irp = Request(request)->irp;
    switch (irp->MajorFunction) {
        case IRP_MJ_READ:
            if (record->config.EvtIoRead == nullptr) {
                return false;
            }
            // The handler may complete the request before it returns, so neither request nor irp
            // may be used after this call. The same holds for the other two handlers, and true
            // tells the caller that the request has been handed over.
            record->config.EvtIoRead(queue, request, irp->Length);
            return true;
        case IRP_MJ_WRITE:
            if (record->config.EvtIoWrite == nullptr) {
                return false;
            }
            record->config.EvtIoWrite(queue, request, irp->Length);
            return true;
        case IRP_MJ_DEVICE_CONTROL:
            if (record->config.EvtIoDeviceControl == nullptr) {
                return false;
            }
            // The output length comes before the input length in this callback.
            record->config.EvtIoDeviceControl(queue, request, irp->OutputLength, irp->InputLength,
                                              irp->IoControlCode);
            return true;
        default:
            return false;
    }
}

// Gives an open file its framework object at create and takes it away at close. Cleanup leaves the
// object in place, because the close packet still needs it.
void HandleFileRequest(WDFDEVICE device, DeviceRecord* record, IRP* irp) {
    FILE_OBJECT* file = irp->FileObject;
    const WDF_FILEOBJECT_CONFIG* config = record->init.has_file_config ? &record->init.file_config : nullptr;
    switch (irp->MajorFunction) {
        case IRP_MJ_CREATE: {
            if (file == nullptr) {
                CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
                return;
            }
            WDF_OBJECT_ATTRIBUTES attributes = record->init.file_attributes;
            // The device is the parent whatever the driver's attributes say, so a framework file
            // object cannot outlast its device.
            attributes.ParentObject = device;
            WDFOBJECT object = nullptr;
            NTSTATUS status = kshim::CreateWdfObject(kshim::WdfKind::FileObject, sizeof(FileRecord), &attributes,
                                                     nullptr, &object);
            if (!NT_SUCCESS(status)) {
                CompleteIrp(irp, status, 0);
                return;
            }
            File(static_cast<WDFFILEOBJECT>(object))->device = device;
            File(static_cast<WDFFILEOBJECT>(object))->file = file;
            // Linked before the driver's callback runs, so WdfRequestGetFileObject already works
            // inside it.
            file->FrameworkFile = object;
            if (config == nullptr || config->EvtDeviceFileCreate == nullptr) {
                // With no create callback there is nobody to refuse the open, so it succeeds
                // without a request being made.
                CompleteIrp(irp, STATUS_SUCCESS, 0);
                return;
            }
            WDFREQUEST request = nullptr;
            status = CreateRequest(device, irp, &request);
            if (!NT_SUCCESS(status)) {
                // Undoes the link before the create fails, since a refused create is not followed
                // by a close that would delete the object.
                DeleteFrameworkFile(file);
                CompleteIrp(irp, status, 0);
                return;
            }
            // From here the driver must complete the request, now or later. If it completes it
            // with an error, WdfRequestCompleteWithInformation deletes the framework file object.
            config->EvtDeviceFileCreate(device, request, static_cast<WDFFILEOBJECT>(object));
            return;
        }
        case IRP_MJ_CLEANUP:
            if (config != nullptr && config->EvtFileCleanup != nullptr && FrameworkFile(irp) != nullptr) {
                config->EvtFileCleanup(FrameworkFile(irp));
            }
            CompleteIrp(irp, STATUS_SUCCESS, 0);
            return;
        case IRP_MJ_CLOSE:
            if (config != nullptr && config->EvtFileClose != nullptr && FrameworkFile(irp) != nullptr) {
                // Called before the deletion below, so the driver can still use the object and its
                // context.
                config->EvtFileClose(FrameworkFile(irp));
            }
            DeleteFrameworkFile(file);
            CompleteIrp(irp, STATUS_SUCCESS, 0);
            return;
        default:
            CompleteIrp(irp, STATUS_SUCCESS, 0);
            return;
    }
}

// The framework's own handling of a packet that reached one of its devices.
void Process(WDFDEVICE device, IRP* irp) {
    DeviceRecord* record = Device(device);
    const bool filter = record->init.filter;
    switch (irp->MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLEANUP:
        case IRP_MJ_CLOSE:
            if (filter) {
                PassDown(record, irp);
            } else {
                HandleFileRequest(device, record, irp);
            }
            return;
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
        case IRP_MJ_DEVICE_CONTROL: {
            if (irp->MajorFunction == IRP_MJ_WRITE && !filter) {
                CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
                return;
            }
            WDFREQUEST request = nullptr;
            // The request is made before it is known whether a handler exists, since Present needs
            // one to offer.
            const NTSTATUS status = CreateRequest(device, irp, &request);
            if (!NT_SUCCESS(status)) {
                CompleteIrp(irp, status, 0);
                return;
            }
            // True ends this routine's part: the handler has the request and may already have
            // completed it.
            if (record->default_queue != nullptr && Present(record->default_queue, request)) {
                return;
            }
            // Deletes only the wrapper. The packet is untouched and can still be passed down or
            // refused below.
            WdfObjectDelete(request);
            if (filter) {
                PassDown(record, irp);
            } else {
                CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
            }
            return;
        }
        // Other packets are invisible to the driver unless it preprocesses them: a filter forwards
        // them, and another device reports success with no data.
        default:
            if (filter) {
                PassDown(record, irp);
            } else {
                CompleteIrp(irp, STATUS_SUCCESS, 0);
            }
            return;
    }
}

void FrameworkDispatch(DEVICE_OBJECT* device_object, IRP* irp) {
    auto device = static_cast<WDFDEVICE>(device_object->DeviceExtension);
    if (device == nullptr) {
        CompleteIrp(irp, STATUS_DELETE_PENDING, 0);
        return;
    }
    DeviceRecord* record = Device(device);
    // The callback receives the bare packet and becomes responsible for it. To give it back it
    // calls WdfDeviceWdmDispatchPreprocessedIrp, which enters Process directly and so does not
    // come round to this test again.
    if (record->init.preprocess != nullptr && record->init.preprocess_major == irp->MajorFunction) {
        record->init.preprocess(device, irp);
        return;
    }
    Process(device, irp);
}

// Runs when the lower driver completes a packet that WdfRequestSend sent with this routine
// attached; context is the request.
NTSTATUS CompleteSentRequest(DEVICE_OBJECT* /*device*/, IRP* irp, void* context) {
    auto request = static_cast<WDFREQUEST>(context);
    RequestRecord* record = Request(request);
    // Copied into the record so that WdfRequestGetStatus shows the lower driver's status and a
    // later WdfRequestComplete reports its byte count.
    record->status = irp->IoStatus.Status;
    record->information = irp->IoStatus.Information;
    if (record->completion == nullptr) {
        // Nobody asked to see the result: the request completes as the lower driver completed it.
        WdfObjectDelete(request);
        // Lets completion of the packet go on towards its originator; only the request wrapper has
        // been removed.
        return STATUS_SUCCESS;
    }
    // Lives on this stack frame, so the driver's routine must copy whatever it wants to keep.
    WDF_REQUEST_COMPLETION_PARAMS params{sizeof(WDF_REQUEST_COMPLETION_PARAMS),
                                         static_cast<WDF_REQUEST_TYPE>(irp->MajorFunction), irp->IoStatus};
    record->completion(request, record->target, &params, record->completion_context);
    // Stops completion here, because the driver's routine now decides when the request is
    // completed, and WdfRequestComplete will then complete the packet again. The routine may have
    // done so already, which is why nothing is read from the record or the packet after the call.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a packet of its own and waits for it, so no framework request is involved. An unopened
// target and a failed allocation are reported before anything is sent.
NTSTATUS SendSynchronously(WDFIOTARGET target, UCHAR major, ULONG code, WDF_MEMORY_DESCRIPTOR* input,
                           WDF_MEMORY_DESCRIPTOR* output, int64_t* offset, uintptr_t* information) {
    // The call blocks until the packet is done, which is allowed only at PASSIVE_LEVEL.
    KSHIM_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    TargetRecord* record = Target(target);
    if (record->device == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    IRP* irp = IoAllocateIrp();
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->MajorFunction = major;
    // Null for a device's default target; for an opened target it is the file the target holds.
    irp->FileObject = record->file;
    irp->IoControlCode = code;
    if (major == IRP_MJ_DEVICE_CONTROL) {
        if (input != nullptr) {
            irp->InputBuffer = input->Buffer;
            irp->InputLength = input->Length;
        }
        if (output != nullptr) {
            irp->OutputBuffer = output->Buffer;
            irp->OutputLength = output->Length;
        }
    } else {
        // A read fills output and a write takes input. That descriptor must not be null here,
        // while a control code may leave out either one.
        WDF_MEMORY_DESCRIPTOR* data = major == IRP_MJ_READ ? output : input;
        irp->Buffer = data->Buffer;
        irp->Length = data->Length;
        // A null offset means the start of the device.
        irp->ByteOffset = offset != nullptr ? *offset : 0;
    }
    const NTSTATUS status = kshim::SendAndWait(record->device, irp);
    // Read from the packet before it is freed below, and reported for a failed request too.
    if (information != nullptr) {
        *information = irp->IoStatus.Information;
    }
    IoFreeIrp(irp);
    return status;
}

// Shared by the default target of a new device and by WdfIoTargetCreate. A null device to send to
// is allowed: requests sent to such a target are refused.
NTSTATUS CreateTarget(WDFDEVICE device, WDF_OBJECT_ATTRIBUTES* attributes, DEVICE_OBJECT* to, WDFIOTARGET* target) {
    WDF_OBJECT_ATTRIBUTES own;
    if (attributes != nullptr) {
        own = *attributes;
    } else {
        WDF_OBJECT_ATTRIBUTES_INIT(&own);
    }
    if (own.ParentObject == nullptr) {
        // Without a parent chosen by the driver, the target goes away with its device.
        own.ParentObject = device;
    }
    WDFOBJECT object = nullptr;
    NTSTATUS status = kshim::CreateWdfObject(kshim::WdfKind::IoTarget, sizeof(TargetRecord), &own, TeardownTarget,
                                             &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* record = new (Target(static_cast<WDFIOTARGET>(object))) TargetRecord{};
    // No reference is taken on the device, so owns_device stays false and TeardownTarget leaves
    // the device alone.
    record->device = to;
    *target = static_cast<WDFIOTARGET>(object);
    return STATUS_SUCCESS;
}

std::u16string GuidText(const GUID& guid) {
    // The text is 32 digits, 4 hyphens and 2 braces, 38 characters, and needs one more for the
    // zero.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

}  // namespace

void WdfFdoInitSetFilter(WDFDEVICE_INIT* init) { init->filter = true; }
void WdfDeviceInitSetDeviceType(WDFDEVICE_INIT* init, ULONG type) { init->device_type = type; }
void WdfDeviceInitSetPnpPowerEventCallbacks(WDFDEVICE_INIT* init, WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
    init->pnp = *callbacks;
}
void WdfDeviceInitSetRequestAttributes(WDFDEVICE_INIT* init, WDF_OBJECT_ATTRIBUTES* attributes) {
    init->has_request_attributes = true;
    init->request_attributes = *attributes;
}
NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(WDFDEVICE_INIT* init,
                                                     EVT_WDFDEVICE_WDM_IRP_PREPROCESS* callback,
                                                     UCHAR major_function, const UCHAR* /*minor_functions*/,
                                                     ULONG /*minor_count*/) {
    if (callback == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // There is a single slot, so a second call replaces both the callback and the major function
    // it applies to.
    init->preprocess = callback;
    init->preprocess_major = major_function;
    return STATUS_SUCCESS;
}
void WdfDeviceInitSetFileObjectConfig(WDFDEVICE_INIT* init, WDF_FILEOBJECT_CONFIG* config,
                                      WDF_OBJECT_ATTRIBUTES* attributes) {
    init->has_file_config = true;
    init->file_config = *config;
    if (attributes != nullptr) {
        init->file_attributes = *attributes;
    } else {
        WDF_OBJECT_ATTRIBUTES_INIT(&init->file_attributes);
    }
}
void WdfDeviceInitSetIoType(WDFDEVICE_INIT* init, WDF_DEVICE_IO_TYPE type) { init->io_type = type; }
void WdfDeviceInitSetExclusive(WDFDEVICE_INIT* /*init*/, BOOLEAN /*exclusive*/) {}
NTSTATUS WdfDeviceInitAssignName(WDFDEVICE_INIT* init, const UNICODE_STRING* name) {
    init->name = Text(name);
    return STATUS_SUCCESS;
}
NTSTATUS WdfDeviceInitAssignSDDLString(WDFDEVICE_INIT* init, const UNICODE_STRING* sddl) {
    init->sddl = Text(sddl);
    return STATUS_SUCCESS;
}
void WdfDeviceInitSetCharacteristics(WDFDEVICE_INIT* init, ULONG characteristics, BOOLEAN or_in) {
    // With 0x1 already set, passing 0x100 gives 0x101 when or_in is true and 0x100 when it is not.
    init->characteristics = or_in ? (init->characteristics | characteristics) : characteristics;
}
// For a structure that was never handed to WdfDeviceCreate. That call nulls the caller's pointer,
// and deleting nullptr afterwards does nothing.
void WdfDeviceInitFree(WDFDEVICE_INIT* init) { delete init; }

WDFDEVICE_INIT* WdfPdoInitAllocate(WDFDEVICE parent) {
    auto* init = new (std::nothrow) WDFDEVICE_INIT{};
    if (init == nullptr) {
        return nullptr;
    }
    init->kind = WDFDEVICE_INIT::Kind::Pdo;
    init->parent = parent;
    // A child is created by the driver that created its parent, so the driver object comes from
    // the parent's stored configuration.
    init->driver_object = Device(parent)->init.driver_object;
    init->device_type = FILE_DEVICE_UNKNOWN;
    return init;
}
NTSTATUS WdfPdoInitAssignRawDevice(WDFDEVICE_INIT* init, const GUID* device_class) {
    init->raw = true;
    init->raw_class = *device_class;
    return STATUS_SUCCESS;
}
NTSTATUS WdfPdoInitAssignDeviceID(WDFDEVICE_INIT* init, const UNICODE_STRING* id) {
    init->device_id = Text(id);
    return STATUS_SUCCESS;
}
NTSTATUS WdfPdoInitAssignInstanceID(WDFDEVICE_INIT* init, const UNICODE_STRING* id) {
    init->instance_id = Text(id);
    return STATUS_SUCCESS;
}
NTSTATUS WdfPdoInitAddDeviceText(WDFDEVICE_INIT* init, const UNICODE_STRING* description,
                                 const UNICODE_STRING* location, ULONG /*locale*/) {
    init->description = Text(description);
    init->location = Text(location);
    return STATUS_SUCCESS;
}
void WdfPdoInitSetDefaultLocale(WDFDEVICE_INIT* /*init*/, ULONG /*locale*/) {}
NTSTATUS WdfPdoInitAssignContainerID(WDFDEVICE_INIT* init, const UNICODE_STRING* id) {
    init->container_id = Text(id);
    return STATUS_SUCCESS;
}
void WdfPdoInitAllowForwardingRequestToParent(WDFDEVICE_INIT* init) { init->forward_to_parent = true; }

WDFDEVICE_INIT* WdfControlDeviceInitAllocate(WDFDRIVER driver, const UNICODE_STRING* sddl) {
    auto* init = new (std::nothrow) WDFDEVICE_INIT{};
    if (init == nullptr) {
        return nullptr;
    }
    init->kind = WDFDEVICE_INIT::Kind::Control;
    init->driver_object = WdfDriverWdmGetDriverObject(driver);
    init->device_type = FILE_DEVICE_UNKNOWN;
    init->sddl = Text(sddl);
    return init;
}
void WdfControlDeviceInitSetShutdownNotification(WDFDEVICE_INIT* init,
                                                 EVT_WDF_DEVICE_SHUTDOWN_NOTIFICATION* notification,
                                                 UCHAR /*flags*/) {
    init->shutdown = notification;
}
void WdfControlFinishInitializing(WDFDEVICE device) {
    // Ends the initialising state, which WdfDeviceCreate leaves set for control devices and clears
    // itself for the other kinds.
    Device(device)->device_object->Flags &= ~DO_DEVICE_INITIALIZING;
}

// Builds the device in steps: framework object, record, device object, attachment to the stack,
// default target. Once the record exists, a failure is undone by deleting the framework object,
// whose teardown releases whatever had been made so far.
NTSTATUS WdfDeviceCreate(WDFDEVICE_INIT** init_slot, WDF_OBJECT_ATTRIBUTES* attributes, WDFDEVICE* created) {
    // The structure is taken over at once and the caller's pointer is nulled on failure as well,
    // so the caller cannot free or use it a second time.
    WDFDEVICE_INIT* init = *init_slot;
    *init_slot = nullptr;
    if (init == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The plug-and-play manager owns the record of a device it asked for; the driver owns the others.
    const bool driver_owned = init->kind != WDFDEVICE_INIT::Kind::Fdo;
    WDF_OBJECT_ATTRIBUTES own;
    if (attributes != nullptr) {
        own = *attributes;
    } else {
        WDF_OBJECT_ATTRIBUTES_INIT(&own);
    }
    // A raw child belongs to its parent: deleting the parent deletes it first.
    if (init->kind == WDFDEVICE_INIT::Kind::Pdo) {
        own.ParentObject = init->parent;
    }
    WDFOBJECT object = nullptr;
    NTSTATUS status =
        kshim::CreateWdfObject(kshim::WdfKind::Device, sizeof(DeviceRecord), &own, TeardownDevice, &object);
    if (!NT_SUCCESS(status)) {
        if (driver_owned) {
            delete init;
        }
        return status;
    }
    auto device = static_cast<WDFDEVICE>(object);
    // Constructed before any step that can fail from here on, because TeardownDevice reads and
    // destroys the record.
    auto* record = new (Device(device)) DeviceRecord{};
    record->init = *init;
    if (driver_owned) {
        // Below this point init may be dangling; only record->init may be used.
        delete init;
    }

    std::u16string name = record->init.name;
    // An unnamed child gets a numbered name, for instance \Device\0000000A for the tenth, which
    // gives symbolic links and interfaces a name to point at. Other unnamed devices are created
    // without a name.
    if (name.empty() && record->init.kind == WDFDEVICE_INIT::Kind::Pdo) {
        char text[32];
        std::snprintf(text, sizeof(text), "\\Device\\%08X", ++next_pdo_number);
        name.assign(text, text + std::strlen(text));
    }
    UNICODE_STRING counted = Counted(name);
    status = IoCreateDevice(record->init.driver_object, 0, name.empty() ? nullptr : &counted,
                            record->init.device_type, record->init.characteristics, FALSE, &record->device_object);
    if (!NT_SUCCESS(status)) {
        // Makes certain that the teardown started by the next line does not try to delete a device
        // object.
        record->device_object = nullptr;
        WdfObjectDelete(device);
        return status;
    }
    // Set together with the extension before the device joins a stack, since packets may arrive as
    // soon as it is attached.
    record->device_object->Dispatch = FrameworkDispatch;
    record->device_object->DeviceExtension = device;
    if (record->init.io_type == WdfDeviceIoDirect) {
        record->device_object->Flags |= DO_DIRECT_IO;
    } else if (record->init.io_type == WdfDeviceIoBuffered) {
        record->device_object->Flags |= DO_BUFFERED_IO;
    }
    // Stays null for a child or control device, whose default target then refuses what is sent to
    // it.
    DEVICE_OBJECT* below = nullptr;
    if (record->init.kind == WDFDEVICE_INIT::Kind::Fdo) {
        below = IoAttachDeviceToDeviceStack(record->device_object, record->init.lower);
        record->attached_to = below;
        // A filter takes on the transfer type of the device below it.
        record->device_object->Flags |= below->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO);
        // A control device is left initialising on purpose until the driver calls
        // WdfControlFinishInitializing.
        record->device_object->Flags &= ~DO_DEVICE_INITIALIZING;
    } else if (record->init.kind == WDFDEVICE_INIT::Kind::Pdo) {
        record->device_object->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    status = CreateTarget(device, nullptr, below, &record->default_target);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(device);
        return status;
    }
    // Registered only after the other steps have succeeded. The list holds no reference; teardown
    // removes the entry.
    if (record->init.shutdown != nullptr) {
        std::lock_guard lock(control_lock);
        shutdown_devices.push_back(device);
    }
    *created = device;
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, const UNICODE_STRING* link) {
    DeviceRecord* record = Device(device);
    NTSTATUS status = IoCreateSymbolicLink(link, &record->device_object->Name);
    if (NT_SUCCESS(status)) {
        // Remembered only on success, so teardown deletes just the links this device made.
        record->links.push_back(Text(link));
    }
    return status;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interface_class,
                                        const UNICODE_STRING* /*reference*/) {
    DeviceRecord* record = Device(device);
    const std::u16string path = u"\\??\\VYR#" + record->init.instance_id + u"#" + GuidText(*interface_class);
    UNICODE_STRING link = Counted(path);
    NTSTATUS status = IoCreateSymbolicLink(&link, &record->device_object->Name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Recorded twice: here for the device's own lookups and for removing the link at teardown, and
    // below in the shared list for lookups by path or class.
    record->interfaces.push_back(Interface{*interface_class, path});
    std::lock_guard lock(interface_lock);
    interface_paths.push_back(InterfacePath{Upper(path.substr(4)), path, device, *interface_class});
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceRetrieveDeviceInterfaceString(WDFDEVICE device, const GUID* interface_class,
                                                const UNICODE_STRING* /*reference*/, WDFSTRING string) {
    for (const auto& entry : Device(device)->interfaces) {
        if (entry.interface_class == *interface_class) {
            // With several interfaces of one class, the one registered first is returned.
            return kshim::AssignWdfString(string, entry.path.data(), entry.path.size());
        }
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

void WdfDeviceSetPnpCapabilities(WDFDEVICE /*device*/, const WDF_DEVICE_PNP_CAPABILITIES* /*caps*/) {}
void WdfDeviceSetDeviceState(WDFDEVICE /*device*/, const WDF_DEVICE_STATE* /*state*/) {}

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device) { return Device(device)->default_target; }
DEVICE_OBJECT* WdfDeviceWdmGetDeviceObject(WDFDEVICE device) { return Device(device)->device_object; }
DEVICE_OBJECT* WdfDeviceWdmGetPhysicalDevice(WDFDEVICE device) {
    DEVICE_OBJECT* base = IoGetDeviceAttachmentBaseRef(Device(device)->device_object);
    ObDereferenceObject(base);  // the stack keeps it alive while the device exists
    return base;
}
DEVICE_OBJECT* WdfDeviceWdmGetAttachedDevice(WDFDEVICE device) { return Device(device)->attached_to; }
WDFDRIVER WdfDeviceGetDriver(WDFDEVICE /*device*/) { return WdfGetDriver(); }

NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE device, IRP* irp) {
    Process(device, irp);
    // The packet may already be completed and gone, so its real status cannot be read here; the
    // result reaches the originator through the packet.
    return STATUS_PENDING;
}

WDFDEVICE WdfWdmDeviceGetWdfDeviceHandle(DEVICE_OBJECT* device) {
    // The dispatch routine marks a device object as one of the framework's. The extension of
    // another driver's object would be something else, so it is not read.
    return device != nullptr && device->Dispatch == FrameworkDispatch ? static_cast<WDFDEVICE>(device->DeviceExtension)
                                                                      : nullptr;
}

NTSTATUS WdfFdoAddStaticChild(WDFDEVICE parent, WDFDEVICE child) {
    DeviceRecord* record = Device(parent);
    std::lock_guard lock(record->child_lock);
    record->children.push_back(child);
    return STATUS_SUCCESS;
}

// Leaves the mutex held on return, so the same thread must call the unlock routine. Until then it
// must not add a child or ask for StaticChildCount, as both take this lock.
void WdfFdoLockStaticChildListForIteration(WDFDEVICE parent) { Device(parent)->child_lock.lock(); }

// Takes no lock itself and is meant to be called between the lock and unlock routines. Passing
// nullptr starts at the front.
WDFDEVICE WdfFdoRetrieveNextStaticChild(WDFDEVICE parent, WDFDEVICE previous, ULONG flags) {
    // Every static child is present from creation until its parent goes.
    if ((flags & (WdfRetrievePresentChildren | WdfRetrievePendingChildren)) == 0) {
        return nullptr;
    }
    const auto& children = Device(parent)->children;
    if (previous == nullptr) {
        return children.empty() ? nullptr : children.front();
    }
    // Finds previous again on each step. In a list A, B, C, passing B gives C, while passing C or
    // a handle not in the list ends the iteration.
    for (size_t i = 0; i + 1 < children.size(); ++i) {
        if (children[i] == previous) {
            return children[i + 1];
        }
    }
    return nullptr;
}

void WdfFdoUnlockStaticChildListFromIteration(WDFDEVICE parent) { Device(parent)->child_lock.unlock(); }

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, WDF_IO_QUEUE_CONFIG* config, WDF_OBJECT_ATTRIBUTES* attributes,
                          WDFQUEUE* queue) {
    DeviceRecord* record = Device(device);
    // Process offers packets to one default queue, so a second is refused before anything is
    // created.
    if (config->DefaultQueue && record->default_queue != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    WDF_OBJECT_ATTRIBUTES own;
    if (attributes != nullptr) {
        own = *attributes;
    } else {
        WDF_OBJECT_ATTRIBUTES_INIT(&own);
    }
    // Overrides any parent the driver named: a queue belongs to its device.
    own.ParentObject = device;
    WDFOBJECT object = nullptr;
    NTSTATUS status = kshim::CreateWdfObject(kshim::WdfKind::Queue, sizeof(QueueRecord), &own, nullptr, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    QueueRecord* queue_record = Queue(static_cast<WDFQUEUE>(object));
    // Copied, so the caller's configuration may be a local variable.
    queue_record->config = *config;
    queue_record->device = device;
    if (config->DefaultQueue) {
        // Published after the queue's record is filled in, because from now on Process presents
        // packets to it.
        record->default_queue = static_cast<WDFQUEUE>(object);
    }
    if (queue != nullptr) {
        *queue = static_cast<WDFQUEUE>(object);
    }
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) { return Queue(queue)->device; }

// Fills the groups for create, read, write and control codes whatever the packet is; the caller
// reads the one that fits Type.
void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* parameters) {
    const IRP* irp = Request(request)->irp;
    WDF_REQUEST_PARAMETERS_INIT(parameters);
    parameters->Type = static_cast<WDF_REQUEST_TYPE>(irp->MajorFunction);
    parameters->Parameters.Create.DesiredAccess = irp->DesiredAccess;
    parameters->Parameters.Create.ShareAccess = irp->ShareAccess;
    parameters->Parameters.Read.Length = irp->Length;
    parameters->Parameters.Read.DeviceOffset = irp->ByteOffset;
    parameters->Parameters.Write = parameters->Parameters.Read;
    parameters->Parameters.DeviceIoControl.OutputBufferLength = irp->OutputLength;
    parameters->Parameters.DeviceIoControl.InputBufferLength = irp->InputLength;
    parameters->Parameters.DeviceIoControl.IoControlCode = irp->IoControlCode;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimum, void** buffer, size_t* length) {
    IRP* irp = Request(request)->irp;
    void* data = nullptr;
    size_t size = 0;
    // Only writes and control codes carry input, and each keeps it in a different field of the
    // packet.
    if (irp->MajorFunction == IRP_MJ_WRITE) {
        data = irp->Buffer;
        size = irp->Length;
    } else if (irp->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        data = const_cast<void*>(irp->InputBuffer);
        size = irp->InputLength;
    } else {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // An empty buffer is refused even when minimum is 0, so a caller that succeeds has at least
    // one byte. On failure buffer and length are not written.
    if (size == 0 || data == nullptr || size < minimum) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = data;
    if (length != nullptr) {
        *length = size;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimum, void** buffer, size_t* length) {
    IRP* irp = Request(request)->irp;
    void* data = nullptr;
    size_t size = 0;
    // The counterpart for data going back to the originator: reads and control codes only, with
    // the same rule for empty buffers.
    if (irp->MajorFunction == IRP_MJ_READ) {
        data = irp->Buffer;
        size = irp->Length;
    } else if (irp->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        data = irp->OutputBuffer;
        size = irp->OutputLength;
    } else {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (size == 0 || data == nullptr || size < minimum) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = data;
    if (length != nullptr) {
        *length = size;
    }
    return STATUS_SUCCESS;
}

void WdfRequestSetInformation(WDFREQUEST request, uintptr_t information) {
    // Kept in the record until WdfRequestComplete uses it; completing with an explicit count
    // ignores it.
    Request(request)->information = information;
}

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
    WdfRequestCompleteWithInformation(request, status, Request(request)->information);
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, uintptr_t information) {
    RequestRecord* record = Request(request);
    // Fetched first, because the record is gone once the request has been deleted below.
    IRP* irp = record->irp;
    if (irp->MajorFunction == IRP_MJ_CREATE && !NT_SUCCESS(status)) {
        // A refused create leaves no framework file object behind (and gets no cleanup or close).
        DeleteFrameworkFile(irp->FileObject);
    }
    // The wrapper goes before the packet is completed, so no request is left pointing at a packet
    // that its originator may already have freed.
    WdfObjectDelete(request);
    // A failed request reports no bytes, whatever count the driver passed.
    CompleteIrp(irp, status, NT_SUCCESS(status) ? information : 0);
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST request) { return Request(request)->status; }

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request) { return FrameworkFile(Request(request)->irp); }
IRP* WdfRequestWdmGetIrp(WDFREQUEST request) { return Request(request)->irp; }
HANDLE WdfRequestGetRequestorThread(WDFREQUEST request) { return Request(request)->irp->Thread; }
ULONG WdfRequestGetRequestorProcessId(WDFREQUEST request) {
    return static_cast<ULONG>(reinterpret_cast<uintptr_t>(Request(request)->irp->Process));
}

void WdfRequestFormatRequestUsingCurrentType(WDFREQUEST /*request*/) {}

void WdfRequestSetCompletionRoutine(WDFREQUEST request, EVT_WDF_REQUEST_COMPLETION_ROUTINE* routine,
                                   WDFCONTEXT context) {
    RequestRecord* record = Request(request);
    // Must be set before the request is sent. A null routine means the lower driver's result goes
    // straight on to the originator.
    record->completion = routine;
    record->completion_context = context;
}

// Returns FALSE only when the target has no device. The request then still belongs to the caller,
// who must complete it, and WdfRequestGetStatus tells why.
BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET target, WDF_REQUEST_SEND_OPTIONS* options) {
    RequestRecord* record = Request(request);
    TargetRecord* target_record = Target(target);
    if (target_record->device == nullptr) {
        record->status = STATUS_INVALID_DEVICE_STATE;
        return FALSE;
    }
    IRP* irp = record->irp;
    if (options != nullptr && (options->Flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) != 0) {
        // The framework lets go of the request: the lower driver completes the packet to its originator.
        WdfObjectDelete(request);
        IoCallDriver(target_record->device, irp);
        return TRUE;
    }
    // Kept because the driver's completion routine is given the target as an argument.
    record->target = target;
    record->status = STATUS_SUCCESS;
    // Attached before the packet is sent, as the lower driver may complete it inside IoCallDriver.
    // After that call the request may no longer exist, so the return value is a constant.
    IoSetCompletionRoutine(irp, CompleteSentRequest, request);
    IoCallDriver(target_record->device, irp);
    return TRUE;
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE queue) {
    // Nothing is stored: the other queue's handler runs inside this call. On
    // STATUS_INVALID_DEVICE_REQUEST no handler was called and the caller keeps the request.
    return Present(queue, request) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
}

FILE_OBJECT* WdfFileObjectWdmGetFileObject(WDFFILEOBJECT file) { return File(file)->file; }
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT file) { return File(file)->device; }

NTSTATUS WdfIoTargetCreate(WDFDEVICE device, WDF_OBJECT_ATTRIBUTES* attributes, WDFIOTARGET* target) {
    // The target starts without a device and refuses requests until WdfIoTargetOpen gives it one.
    return CreateTarget(device, attributes, nullptr, target);
}

NTSTATUS WdfIoTargetOpen(WDFIOTARGET target, WDF_IO_TARGET_OPEN_PARAMS* params) {
    TargetRecord* record = Target(target);
    // Covers both a target that is already open and a default target over a lower device. Opening
    // again would overwrite a file reference the target still holds.
    if (record->device != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    FILE_OBJECT* file = nullptr;
    DEVICE_OBJECT* device = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(params->TargetDeviceName, params->DesiredAccess, &file, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The file reference passes to the target here and is dropped by TeardownTarget.
    record->file = file;
    record->device = device;
    return STATUS_SUCCESS;
}

DEVICE_OBJECT* WdfIoTargetWdmGetTargetDeviceObject(WDFIOTARGET target) { return Target(target)->device; }

NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET target, WDFREQUEST /*request*/, ULONG code,
                                           WDF_MEMORY_DESCRIPTOR* input, WDF_MEMORY_DESCRIPTOR* output,
                                           WDF_REQUEST_SEND_OPTIONS* /*options*/, uintptr_t* bytes_returned) {
    return SendSynchronously(target, IRP_MJ_DEVICE_CONTROL, code, input, output, nullptr, bytes_returned);
}

NTSTATUS WdfIoTargetSendReadSynchronously(WDFIOTARGET target, WDFREQUEST /*request*/,
                                          WDF_MEMORY_DESCRIPTOR* output, int64_t* device_offset,
                                          WDF_REQUEST_SEND_OPTIONS* /*options*/, uintptr_t* bytes_read) {
    return SendSynchronously(target, IRP_MJ_READ, 0, nullptr, output, device_offset, bytes_read);
}

NTSTATUS WdfIoTargetSendWriteSynchronously(WDFIOTARGET target, WDFREQUEST /*request*/,
                                           WDF_MEMORY_DESCRIPTOR* input, int64_t* device_offset,
                                           WDF_REQUEST_SEND_OPTIONS* /*options*/, uintptr_t* bytes_written) {
    return SendSynchronously(target, IRP_MJ_WRITE, 0, input, nullptr, device_offset, bytes_written);
}

namespace kshim {

// Starts the configuration of a device that is to be attached on top of lower. WdfDeviceCreate
// copies this structure but does not delete it, so the caller of this routine frees it.
WDFDEVICE_INIT* AllocateFdoInit(DRIVER_OBJECT* driver, DEVICE_OBJECT* lower) {
    auto* init = new (std::nothrow) WDFDEVICE_INIT{};
    if (init == nullptr) {
        return nullptr;
    }
    init->kind = WDFDEVICE_INIT::Kind::Fdo;
    init->driver_object = driver;
    init->lower = lower;
    init->device_type = FILE_DEVICE_UNKNOWN;
    return init;
}

// A callback the driver did not set counts as success, here and in the power, query and
// self-managed I/O routines below, so a driver supplies only those it needs. A callback's own
// status is returned unchanged.
NTSTATUS DeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
    auto* callback = Device(device)->init.pnp.EvtDeviceD0Entry;
    return callback != nullptr ? callback(device, previous) : STATUS_SUCCESS;
}
NTSTATUS DeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
    auto* callback = Device(device)->init.pnp.EvtDeviceD0Exit;
    return callback != nullptr ? callback(device, target) : STATUS_SUCCESS;
}
NTSTATUS DeviceSelfManagedIoInit(WDFDEVICE device) {
    auto* callback = Device(device)->init.pnp.EvtDeviceSelfManagedIoInit;
    return callback != nullptr ? callback(device) : STATUS_SUCCESS;
}
NTSTATUS DeviceSelfManagedIoSuspend(WDFDEVICE device) {
    auto* callback = Device(device)->init.pnp.EvtDeviceSelfManagedIoSuspend;
    return callback != nullptr ? callback(device) : STATUS_SUCCESS;
}
void DeviceSelfManagedIoCleanup(WDFDEVICE device) {
    auto* callback = Device(device)->init.pnp.EvtDeviceSelfManagedIoCleanup;
    if (callback != nullptr) {
        callback(device);
    }
}
NTSTATUS DeviceQueryRemove(WDFDEVICE device) {
    auto* callback = Device(device)->init.pnp.EvtDeviceQueryRemove;
    return callback != nullptr ? callback(device) : STATUS_SUCCESS;
}
NTSTATUS DeviceQueryStop(WDFDEVICE device) {
    auto* callback = Device(device)->init.pnp.EvtDeviceQueryStop;
    return callback != nullptr ? callback(device) : STATUS_SUCCESS;
}

void NotifyControlDevicesOfShutdown() {
    std::vector<WDFDEVICE> devices;
    {
        std::lock_guard lock(control_lock);
        // The callbacks run on a copy, outside the lock, because one of them may delete its device
        // and the teardown takes control_lock. The references taken here keep every copied device
        // valid until its turn is over.
        devices = shutdown_devices;
        for (WDFDEVICE device : devices) {
            WdfObjectReference(device);
        }
    }
    for (WDFDEVICE device : devices) {
        // Not null for any device in the list, since WdfDeviceCreate adds only those with a
        // callback.
        Device(device)->init.shutdown(device);
        WdfObjectDereference(device);
    }
}

ULONG StaticChildCount(WDFDEVICE parent) {
    DeviceRecord* record = Device(parent);
    std::lock_guard lock(record->child_lock);
    return static_cast<ULONG>(record->children.size());
}

// Accepts a path in any case, with one of three prefixes or with none, and returns the device
// without adding a reference.
WDFDEVICE FindDeviceByInterfacePath(const UNICODE_STRING* path) {
    std::u16string key = Upper(Text(path));
    for (const char16_t* prefix : {u"\\??\\", u"\\\\?\\", u"\\\\.\\"}) {
        const std::u16string text(prefix);
        // The prefixes contain no letters, so upper-casing the key first does no harm. A key
        // shorter than the prefix simply compares unequal.
        if (key.compare(0, text.size(), text) == 0) {
            key = key.substr(text.size());
            // One prefix at most is removed: \\?\vyr#7#{...} becomes VYR#7#{...}, the form the
            // keys are stored in.
            break;
        }
    }
    std::lock_guard lock(interface_lock);
    for (const auto& entry : interface_paths) {
        if (entry.key == key) {
            return entry.device;
        }
    }
    return nullptr;
}

std::vector<std::u16string> ListDeviceInterfaces(const GUID& interface_class) {
    std::vector<std::u16string> paths;
    std::lock_guard lock(interface_lock);
    for (const auto& entry : interface_paths) {
        if (entry.interface_class == interface_class) {
            paths.push_back(u"\\\\?\\" + entry.path.substr(4));
        }
    }
    return paths;
}

}  // namespace kshim
