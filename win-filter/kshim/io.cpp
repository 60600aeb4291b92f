/*
 * Models the device side of the I/O manager: named device objects, symbolic links, device stacks
 * and request packets. An open resolves a name to a device, takes the top of its stack and sends a
 * create packet there; later controls, cleanup and close go to that same device. Packets travel
 * down through IoCallDriver and come back through IoCompleteRequest, which runs completion
 * routines last in, first out; SendAndWait turns that into a blocking call. io_lock covers the
 * name maps and stack links, and is released before a packet is sent to a driver. References keep
 * a device's memory alive after its name is gone.
 */
#include "win-filter/kshim/io.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "win-filter/kshim/bugcheck.h"
#include "win-filter/kshim/pool.h"
#include "win-filter/kshim/spin-lock.h"
#include "win-filter/kshim/thread.h"

namespace {

constexpr ULONG kIrpTag = 0x20707249;  // "Irp "

// Guards the name space and every stack's links.
std::recursive_mutex io_lock;
// The pointers stay valid because IoDeleteDevice removes the entry before it drops its reference.
std::map<std::u16string, DEVICE_OBJECT*> devices;   // upper-cased name -> device (no reference)
// Targets are stored unresolved, so a link may be created before its device and follows whatever
// holds the target name at lookup time.
std::map<std::u16string, std::u16string> links;     // upper-cased link -> target as given
// Counts a device from successful creation until its memory is released, so a deleted device that
// an open file still references is included.
std::atomic<int64_t> live_devices{0};
KSPIN_LOCK vpb_lock = 0;

// A null name or buffer reads as the empty string, which IoCreateDevice treats as unnamed. Length
// is in bytes, so 20 bytes give 10 characters.
std::u16string Text(const UNICODE_STRING* name) {
    if (name == nullptr || name->Buffer == nullptr) {
        return {};
    }
    return std::u16string(name->Buffer, name->Length / sizeof(WCHAR));
}

bool StartsWithNoCase(const std::u16string& text, const std::u16string& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (RtlUpcaseUnicodeChar(text[i]) != RtlUpcaseUnicodeChar(prefix[i])) {
            return false;
        }
    }
    return true;
}

// The key of a name: upper case, one spelling of the global directory, no trailing backslash.
std::u16string Key(std::u16string name) {
    for (const char16_t* alias : {u"\\DosDevices\\", u"\\??\\", u"\\GLOBAL??\\"}) {
        const std::u16string prefix(alias);
        if (StartsWithNoCase(name, prefix)) {
            name = u"\\GLOBAL??\\" + name.substr(prefix.size());
            break;
        }
    }
    // The size test keeps the root name "\" from becoming empty.
    while (name.size() > 1 && name.back() == u'\\') {
        name.pop_back();
    }
    for (auto& c : name) {
        c = RtlUpcaseUnicodeChar(c);
    }
    return name;
}

// Finds the device a name leads to, matching the whole key at each step rather than a leading part
// of it. The caller holds io_lock, and must take a reference before releasing it if the device is
// to be used afterwards.
DEVICE_OBJECT* Resolve(const std::u16string& name) {
    std::u16string key = Key(name);
    // Bounds the walk so that links forming a cycle end in nullptr. Sixteen lookups allow a chain
    // of at most 15 links before the device.
    for (int hops = 0; hops < 16; ++hops) {
        if (auto device = devices.find(key); device != devices.end()) {
            return device->second;
        }
        auto link = links.find(key);
        if (link == links.end()) {
            return nullptr;
        }
        key = Key(link->second);
    }
    return nullptr;
}

// Runs when the last reference goes. The extension is not freed here because IoDeleteDevice has
// already done so.
void DeleteDeviceObject(kshim::ObjectHeader* object) {
    auto* device = reinterpret_cast<DEVICE_OBJECT*>(object);
    delete[] device->Name.Buffer;
    ::operator delete(device);
    --live_devices;
}

DEVICE_OBJECT* Top(DEVICE_OBJECT* device) {
    while (device->AttachedDevice != nullptr) {
        device = device->AttachedDevice;
    }
    return device;
}

// Stops completion processing at this point, so the packet still belongs to the waiter, which
// reads its status and frees it. Once the event is set the waiter may do that at once, so the
// packet must not be touched after it.
NTSTATUS SignalOnCompletion(DEVICE_OBJECT* /*device*/, IRP* /*irp*/, void* context) {
    KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a create, cleanup or close packet for a file object and waits for it.
NTSTATUS SendFilePacket(FILE_OBJECT* file, UCHAR major) {
    IRP* irp = IoAllocateIrp();
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->MajorFunction = major;
    irp->FileObject = file;
    // IoAllocateIrp stamped the current process, but the last reference may be dropped from
    // another one; drivers must see the process that opened the file.
    irp->Process = file->Process;
    irp->DesiredAccess = file->DesiredAccess;
    irp->ShareAccess = file->ShareAccess;
    const NTSTATUS status = kshim::SendAndWait(file->DeviceObject, irp);
    IoFreeIrp(irp);
    return status;
}

void DeleteDeviceFile(kshim::ObjectHeader* object) {
    auto* file = reinterpret_cast<FILE_OBJECT*>(object);
    // The last reference is gone: the handle's cleanup and then its close, as the owner's process.
    SendFilePacket(file, IRP_MJ_CLEANUP);
    // Both results are ignored, since the file object goes away whatever the driver answers.
    SendFilePacket(file, IRP_MJ_CLOSE);
    // Drops the stack-top reference taken at open. It has to outlast both packets, which are sent
    // to that device.
    ObDereferenceObject(file->DeviceObject);
    delete file;
}

// Generic rights stand for these specific rights of a file object; a driver only ever sees the latter.
ACCESS_MASK MapGenericFileRights(ACCESS_MASK access) {
    constexpr ACCESS_MASK kGenericExecute = 0x20000000;
    constexpr ACCESS_MASK kFileGenericRead = 0x00120089;
    constexpr ACCESS_MASK kFileGenericWrite = 0x00120116;
    constexpr ACCESS_MASK kFileGenericExecute = 0x001200A0;
    constexpr ACCESS_MASK kFileAllAccess = 0x001F01FF;
    // The generic bits are stripped and their specific rights merged in; other bits pass through.
    // Read and write together give 0x00120089 | 0x00120116 = 0x0012019F.
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | kGenericExecute | GENERIC_ALL);
    mapped |= (access & GENERIC_READ) != 0 ? kFileGenericRead : 0;
    mapped |= (access & GENERIC_WRITE) != 0 ? kFileGenericWrite : 0;
    mapped |= (access & kGenericExecute) != 0 ? kFileGenericExecute : 0;
    mapped |= (access & GENERIC_ALL) != 0 ? kFileAllAccess : 0;
    return mapped;
}

NTSTATUS OpenFileOnDevice(const UNICODE_STRING* name, ACCESS_MASK requested, USHORT share, FILE_OBJECT** opened,
                          DEVICE_OBJECT** top) {
    const ACCESS_MASK access = MapGenericFileRights(requested);
    DEVICE_OBJECT* device = kshim::ReferenceDeviceByName(name);
    if (device == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The file is bound to whatever is on top of the stack now. A device attached later does not
    // see this file's packets.
    DEVICE_OBJECT* upper = IoGetAttachedDeviceReference(device);
    ObDereferenceObject(device);
    auto* file = new (std::nothrow) FILE_OBJECT{};
    if (file == nullptr) {
        ObDereferenceObject(upper);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    kshim::InitializeObject(&file->Object, kshim::kFileObject, DeleteDeviceFile);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    file->DeviceObject = upper;
    file->Process = PsGetCurrentProcessId();
    file->DesiredAccess = access;
    file->ShareAccess = share;
    const NTSTATUS status = SendFilePacket(file, IRP_MJ_CREATE);
    if (!NT_SUCCESS(status)) {
        // A refused create never gets a cleanup or close.
        ObDereferenceObject(upper);
        // Freed directly rather than dereferenced, because DeleteDeviceFile would send those two
        // packets and drop the device reference a second time.
        delete file;
        return status;
    }
    *opened = file;
    *top = upper;
    // The stack-top reference now belongs to the file object, so the device returned in top
    // carries none of its own and is good while the file is held.
    return STATUS_SUCCESS;
}

}  // namespace

IRP* IoAllocateIrp() {
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IRP), kIrpTag);
    if (memory == nullptr) {
        return nullptr;
    }
    // Zeroing also sets CompletionCount to 0, which IoSetCompletionRoutine relies on for its first
    // slot.
    std::memset(memory, 0, sizeof(IRP));
    auto* irp = static_cast<IRP*>(memory);
    irp->Thread = PsGetCurrentThreadId();
    irp->Process = PsGetCurrentProcessId();
    return irp;
}

void IoFreeIrp(IRP* irp) { ExFreePoolWithTag(irp, kIrpTag); }

// Pushes a routine onto the packet's own stack, which holds at most kIrpMaxCompletions. The device
// is left null for the next IoCallDriver to fill in.
void IoSetCompletionRoutine(IRP* irp, IO_COMPLETION_ROUTINE* routine, void* context) {
    KSHIM_ASSERT(irp->CompletionCount < kIrpMaxCompletions);
    irp->Completions[irp->CompletionCount++] = IRP::Completion{routine, context, nullptr};
}

// Hands the packet to a device. The packet may already be completed and freed when this returns,
// so the caller learns the outcome from a completion routine, not from the packet.
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
    // Ties the newest routine to the device this call targets. A routine that already has its
    // device keeps it when the packet is passed further down.
    if (irp->CompletionCount > 0 && irp->Completions[irp->CompletionCount - 1].Device == nullptr) {
        irp->Completions[irp->CompletionCount - 1].Device = device;
    }
    if (device == nullptr || device->Dispatch == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        // Completing the packet here lets a waiter in SendAndWait wake up even though no driver
        // ran.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    device->Dispatch(device, irp);
    // Returned even if the dispatch routine completed the packet at once; reading the real status
    // from it here could touch freed memory.
    return STATUS_PENDING;
}

void IoCompleteRequest(IRP* irp, KPRIORITY /*increment*/) {
    KIRQL old;
    // Completion routines run at DISPATCH_LEVEL whatever level the driver completed at, so they
    // must not block.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    while (irp->CompletionCount > 0) {
        // Copied and popped before the call, because the routine may give the packet to a thread
        // that frees it.
        const IRP::Completion completion = irp->Completions[--irp->CompletionCount];
        if (completion.Routine(completion.Device, irp, completion.Context) == STATUS_MORE_PROCESSING_REQUIRED) {
            // The packet now belongs to the routine's side and is not read again here. Routines
            // left on its stack run if the packet is completed a second time.
            break;
        }
    }
    KeLowerIrql(old);
}

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extension_size, const UNICODE_STRING* name, ULONG type,
                        ULONG /*characteristics*/, BOOLEAN /*exclusive*/, DEVICE_OBJECT** created) {
    auto* device = static_cast<DEVICE_OBJECT*>(::operator new(sizeof(DEVICE_OBJECT), std::nothrow));
    if (device == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *device = DEVICE_OBJECT{};
    kshim::InitializeObject(&device->Object, kshim::kDeviceObject, DeleteDeviceObject);
    device->DeviceType = type;
    device->DriverObject = driver;
    device->Flags = DO_DEVICE_INITIALIZING;
    if (extension_size != 0) {
        device->DeviceExtension = ExAllocatePoolWithTag(NonPagedPoolNx, extension_size, kIrpTag);
        if (device->DeviceExtension == nullptr) {
            ::operator delete(device);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(device->DeviceExtension, 0, extension_size);
    }
    const std::u16string text = Text(name);
    if (!text.empty()) {
        std::lock_guard lock(io_lock);
        // Resolve finds a device or a link that reaches one; the second test catches a link whose
        // target does not exist. The lock is held until the name is inserted, so two creators
        // cannot both take it.
        if (Resolve(text) != nullptr || links.count(Key(text)) != 0) {
            if (device->DeviceExtension != nullptr) {
                ExFreePoolWithTag(device->DeviceExtension, kIrpTag);
            }
            ::operator delete(device);
            return STATUS_OBJECT_NAME_COLLISION;
        }
        auto* buffer = new (std::nothrow) WCHAR[text.size() + 1];
        if (buffer == nullptr) {
            ::operator delete(device);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
        buffer[text.size()] = 0;
        // Length leaves out the terminator and MaximumLength includes it: 10 characters give 20
        // and 22.
        device->Name = UNICODE_STRING{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                                      static_cast<USHORT>((text.size() + 1) * sizeof(WCHAR)), buffer};
        devices[Key(text)] = device;
    }
    // Counted once nothing can fail any more. The failure paths above free the memory directly,
    // without DeleteDeviceObject and its decrement.
    ++live_devices;
    *created = device;
    return STATUS_SUCCESS;
}

// Takes the device out of the name space and its stack, frees its extension and drops a reference.
// Open files may keep the object's memory alive longer, but DeviceExtension is null from then on.
void IoDeleteDevice(DEVICE_OBJECT* device) {
    {
        std::lock_guard lock(io_lock);
        if (device->Name.Length != 0) {
            auto entry = devices.find(Key(Text(&device->Name)));
            // Erases the entry when it is this device's own, so a different device under the same
            // key is left alone.
            if (entry != devices.end() && entry->second == device) {
                devices.erase(entry);
            }
        }
        // Joins the neighbours: with A below B below C, deleting B leaves C attached directly to
        // A.
        if (device->AttachedTo != nullptr) {
            device->AttachedTo->AttachedDevice = device->AttachedDevice;
        }
        if (device->AttachedDevice != nullptr) {
            device->AttachedDevice->AttachedTo = device->AttachedTo;
        }
        device->AttachedTo = nullptr;
        device->AttachedDevice = nullptr;
    }
    if (device->DeviceExtension != nullptr) {
        ExFreePoolWithTag(device->DeviceExtension, kIrpTag);
        device->DeviceExtension = nullptr;
    }
    ObDereferenceObject(device);
}

// Puts source above the current top, even when target already has devices over it. The returned
// device is the one directly below source, where it forwards packets, and comes without a
// reference.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
    std::lock_guard lock(io_lock);
    DEVICE_OBJECT* top = Top(target);
    top->AttachedDevice = source;
    source->AttachedTo = top;
    return top;
}

// Takes the lower device, as returned by the attach call, and cuts the link just above it. Devices
// higher up stay attached to the one that was removed.
void IoDetachDevice(DEVICE_OBJECT* lower) {
    std::lock_guard lock(io_lock);
    DEVICE_OBJECT* upper = lower->AttachedDevice;
    if (upper != nullptr) {
        upper->AttachedTo = nullptr;
        lower->AttachedDevice = nullptr;
    }
}

DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* device) {
    std::lock_guard lock(io_lock);
    DEVICE_OBJECT* top = Top(device);
    // Referenced under the lock, so the device cannot be unlinked and released between finding it
    // and holding it.
    ObReferenceObject(top);
    return top;
}

DEVICE_OBJECT* IoGetDeviceAttachmentBaseRef(DEVICE_OBJECT* device) {
    std::lock_guard lock(io_lock);
    while (device->AttachedTo != nullptr) {
        device = device->AttachedTo;
    }
    ObReferenceObject(device);
    return device;
}

NTSTATUS IoCreateSymbolicLink(const UNICODE_STRING* link, const UNICODE_STRING* target) {
    std::lock_guard lock(io_lock);
    const std::u16string key = Key(Text(link));
    // Checking both maps here, as IoCreateDevice does, keeps a key from being a link and a device
    // at once.
    if (links.count(key) != 0 || devices.count(key) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    links[key] = Text(target);
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(const UNICODE_STRING* link) {
    std::lock_guard lock(io_lock);
    // Looks in the link map alone, so a device's own name gives STATUS_OBJECT_NAME_NOT_FOUND.
    return links.erase(Key(Text(link))) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoGetDeviceObjectPointer(const UNICODE_STRING* name, ACCESS_MASK access, FILE_OBJECT** file,
                                  DEVICE_OBJECT** device) {
    return OpenFileOnDevice(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, file, device);
}

DEVICE_OBJECT* IoGetRelatedDeviceObject(FILE_OBJECT* file) { return file->DeviceObject; }

NTSTATUS ZwDeviceIoControlFile(HANDLE handle, HANDLE /*event*/, void* /*apc_routine*/, void* /*apc_context*/,
                               IO_STATUS_BLOCK* io_status, ULONG code, const void* input, ULONG input_length,
                               void* output, ULONG output_length) {
    auto* file = reinterpret_cast<FILE_OBJECT*>(kshim::ReferenceHandle(handle, kshim::kFileObject));
    if (file == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Other file objects share the same object type, so the handle's type check is not enough to
    // show that a device stands behind it.
    if (!kshim::IsDeviceFile(file)) {
        ObDereferenceObject(file);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    IRP* irp = IoAllocateIrp();
    if (irp == nullptr) {
        ObDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    irp->FileObject = file;
    irp->IoControlCode = code;
    // The driver works on the caller's buffers directly; they stay valid because this call waits
    // for completion.
    irp->InputBuffer = input;
    irp->InputLength = input_length;
    irp->OutputBuffer = output;
    irp->OutputLength = output_length;
    const NTSTATUS status = kshim::SendAndWait(file->DeviceObject, irp);
    // Filled in once a packet has been sent; the earlier error returns leave it untouched.
    if (io_status != nullptr) {
        *io_status = irp->IoStatus;
    }
    IoFreeIrp(irp);
    ObDereferenceObject(file);
    return status;
}

NTSTATUS ObQueryNameString(void* object, OBJECT_NAME_INFORMATION* information, ULONG length,
                           ULONG* returned_length) {
    auto* header = static_cast<kshim::ObjectHeader*>(object);
    if (header->Dispatcher.Type != kshim::kDeviceObject) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto* device = static_cast<DEVICE_OBJECT*>(object);
    // The text follows the structure in the same buffer, with room for a terminator: a 20-byte
    // name needs the structure plus 22 bytes. The size is reported before the length check, so a
    // caller can ask with a short buffer first.
    const ULONG needed = sizeof(OBJECT_NAME_INFORMATION) + device->Name.Length + sizeof(WCHAR);
    if (returned_length != nullptr) {
        *returned_length = needed;
    }
    if (length < needed) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    auto* text = reinterpret_cast<WCHAR*>(information + 1);
    // An unnamed device has no buffer to copy from and succeeds with an empty, terminated name.
    if (device->Name.Length != 0) {
        std::memcpy(text, device->Name.Buffer, device->Name.Length);
    }
    text[device->Name.Length / sizeof(WCHAR)] = 0;
    information->Name = UNICODE_STRING{device->Name.Length,
                                       static_cast<USHORT>(device->Name.Length + sizeof(WCHAR)), text};
    return STATUS_SUCCESS;
}

void IoAcquireVpbSpinLock(KIRQL* irql) { KeAcquireSpinLock(&vpb_lock, irql); }
void IoReleaseVpbSpinLock(KIRQL irql) { KeReleaseSpinLock(&vpb_lock, irql); }

namespace kshim {

bool IsDeviceName(const UNICODE_STRING* name) {
    std::lock_guard lock(io_lock);
    return Resolve(Text(name)) != nullptr;
}

DEVICE_OBJECT* ReferenceDeviceByName(const UNICODE_STRING* name) {
    std::lock_guard lock(io_lock);
    DEVICE_OBJECT* device = Resolve(Text(name));
    if (device != nullptr) {
        ObReferenceObject(device);
    }
    return device;
}

NTSTATUS OpenDeviceFile(const UNICODE_STRING* name, ACCESS_MASK access, USHORT share, HANDLE* handle) {
    FILE_OBJECT* file = nullptr;
    DEVICE_OBJECT* top = nullptr;
    NTSTATUS status = OpenFileOnDevice(name, access, share, &file, &top);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    HANDLE inserted = InsertHandle(&file->Object);
    if (inserted == nullptr) {
        // The driver accepted the create, so the file is dropped through its delete routine, which
        // sends the matching cleanup and close.
        ObDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *handle = inserted;
    return STATUS_SUCCESS;
}

NTSTATUS OpenDeviceFileObject(const UNICODE_STRING* name, ACCESS_MASK access, USHORT share, FILE_OBJECT** file) {
    DEVICE_OBJECT* top = nullptr;
    return OpenFileOnDevice(name, access, share, file, &top);
}

NTSTATUS SendAndWait(DEVICE_OBJECT* device, IRP* irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Pushed last by the sender, so it runs after the routines that lower drivers add, and the
    // waiter wakes when theirs are done. Routines set before this call are not reached, since this
    // one stops the processing.
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done);
    IoCallDriver(device, irp);
    // The event lives on this stack frame, so the wait has no timeout and cannot be left early.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// OpenFileOnDevice installs this delete routine, so its address serves as the mark of a device
// file.
bool IsDeviceFile(const FILE_OBJECT* file) { return file->Object.Delete == DeleteDeviceFile; }

int64_t LiveDeviceObjects() { return live_devices.load(); }

}  // namespace kshim
