/*
 * Simulates the part of Windows that surrounds a storage filter driver, so that the driver runs
 * inside an ordinary process. A volume becomes a list node holding its bottom device, and packets
 * built here go to the top attached device, sink through the filter and end in the volume's
 * handler. A second device plays the mount manager and answers name queries from the same list.
 * Raw back pointers in device extensions tie devices to that state, so devices have to go before
 * the memory they point at. The driver is loaded before volumes are added, and volumes are removed
 * before it is unloaded.
 */
#include "win-filter/kshim/machine.h"

#include <cstring>
#include <list>
#include <mutex>

#include "win-filter/kshim/pnp.h"
#include "win-filter/kshim/process.h"
#include "win-filter/kshim/storage-ioctl.h"
#include "win-filter/kshim/wdf-driver.h"
#include "win-filter/kshim/write-order.h"

namespace kshim {

namespace {


// Makes a view, not a copy: the string must outlive the result and stay unmodified. Lengths are in
// bytes without a terminator, so 6 characters give 12, and a 16-bit length limits the text to
// 32767 characters.
UNICODE_STRING Counted(const std::u16string& text) {
    return UNICODE_STRING{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                          static_cast<USHORT>(text.size() * sizeof(WCHAR)), const_cast<WCHAR*>(text.data())};
}

// The result is stored first because completion may wake the sender, which reads it and frees the
// packet. The packet must not be touched after this returns.
void Complete(IRP* irp, NTSTATUS status, uintptr_t information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Sends a packet the caller filled to the top of the stack a device belongs to, waits for it and frees it.
NTSTATUS SendDownStack(DEVICE_OBJECT* device, IRP* irp, uintptr_t* information) {
    // The reference keeps the top device alive until the packet has come back.
    DEVICE_OBJECT* top = IoGetAttachedDeviceReference(device);
    const NTSTATUS status = SendAndWait(top, irp);
    // Has to be read before the packet is freed below.
    if (information != nullptr) {
        *information = irp->IoStatus.Information;
    }
    ObDereferenceObject(top);
    IoFreeIrp(irp);
    return status;
}

// "\\.\X" and "\\?\X" as user mode writes them name "\??\X".
std::u16string KernelPath(const std::u16string& path) {
    if (path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'.' || path[2] == u'?') &&
        path[3] == u'\\') {
        return u"\\??\\" + path.substr(4);
    }
    return path;
}

}  // namespace

// One volume with everything its devices point into. The bottom device's extension and Vpb refer
// to this object, so it must keep its address until that device is deleted.
struct VolumeStack {
    VolumeSpec spec;
    DEVICE_OBJECT* pdo = nullptr;
    VPB vpb{};
    DRIVER_OBJECT fs_driver{};
    // Backs the characters of fs_driver.DriverName, which is just a view.
    std::u16string fs_name;
    DEVICE_OBJECT* fs_device = nullptr;
    // Stays null when the volume was added without a loaded driver, when device-add failed or when
    // the driver chose not to attach. The life-cycle methods then skip their filter steps.
    WDFDEVICE filter = nullptr;
    // The symbolic links that were really created, which are the ones RemoveVolume deletes.
    std::vector<std::u16string> links;
    WriteOrder writes;
};

// Pairs the file object with the process that opened it, so that later requests and the close run
// under the same process identity.
struct DeviceHandle {
    FILE_OBJECT* file;
    uint64_t process_id;
};

// The strings here back the counted strings in driver_object, so they must not change once the
// constructor has set them.
struct Machine::State {
    DRIVER_INITIALIZE* entry;
    std::u16string driver_name;
    std::u16string registry_path;
    std::u16string driver_object_name;
    DRIVER_OBJECT driver_object{};
    // Decides whether AddVolume builds a filter. Loading the driver later does not revisit volumes
    // that already exist.
    bool loaded = false;
    DEVICE_OBJECT* mount_manager = nullptr;
    // Guards the list while nodes are added, removed or searched. It is not recursive, so code
    // that runs under it must not call a method that takes it again.
    std::mutex lock;
    // A list, because its nodes never move: stack pointers given to callers and devices survive
    // the adding and removing of other volumes.
    std::list<VolumeStack> volumes;

    // The volume's own driver.
    static void VolumeDispatch(DEVICE_OBJECT* device, IRP* irp) {
        // Set by AddVolume and cleared by RemoveVolume, so no packet may still be on its way when
        // a volume is removed.
        auto* stack = static_cast<VolumeStack*>(device->DeviceExtension);
        IVolumeHandler* handler = stack->spec.handler.get();
        uintptr_t information = 0;
        NTSTATUS status = STATUS_SUCCESS;
        switch (irp->MajorFunction) {
            case IRP_MJ_READ:
                status = handler->Read(static_cast<uint64_t>(irp->ByteOffset), irp->Buffer, irp->Length, &information);
                break;
            case IRP_MJ_WRITE:
                status =
                    handler->Write(static_cast<uint64_t>(irp->ByteOffset), irp->Buffer, irp->Length, &information);
                break;
            case IRP_MJ_DEVICE_CONTROL:
                status = handler->Control(irp->IoControlCode, irp->InputBuffer, irp->InputLength, irp->OutputBuffer,
                                          irp->OutputLength, &information);
                break;
            // Other requests, such as the shutdown packet from Shutdown, succeed here with no data
            // and never reach the handler.
            default:
                break;
        }
        Complete(irp, status, information);
    }

    // The mount manager answers which names point at a volume of a unique id.
    static void MountManagerDispatch(DEVICE_OBJECT* device, IRP* irp) {
        auto* state = static_cast<State*>(device->DeviceExtension);
        if (irp->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
            Complete(irp, STATUS_SUCCESS, 0);
            return;
        }
        if (irp->IoControlCode != IOCTL_MOUNTMGR_QUERY_POINTS) {
            Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
            return;
        }
        uintptr_t information = 0;
        const NTSTATUS status = state->QueryPoints(irp, &information);
        Complete(irp, status, information);
    }

    // Finds the volume whose unique id the caller sent and writes its names as a mount point
    // table. Runs on the sender's thread and returns the status for the dispatch routine to
    // complete with.
    NTSTATUS QueryPoints(IRP* irp, uintptr_t* information) {
        const auto* input = static_cast<const uint8_t*>(irp->InputBuffer);
        // The fixed part of the input is one 24-byte mount point, with the unique id's offset at
        // byte 8 and its length at byte 12.
        if (irp->InputLength < 24) {
            return STATUS_INVALID_PARAMETER;
        }
        uint32_t id_offset = 0;
        uint16_t id_length = 0;
        std::memcpy(&id_offset, input + 8, 4);
        std::memcpy(&id_length, input + 12, 2);
        // The sum is taken in 64 bits: offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32
        // bits and pass. Refusing an empty id also lets an empty unique_id mean "not found" below.
        if (id_length == 0 || uint64_t{id_offset} + id_length > irp->InputLength) {
            return STATUS_INVALID_PARAMETER;
        }
        const std::vector<uint8_t> wanted(input + id_offset, input + id_offset + id_length);
        std::vector<std::u16string> names;
        std::vector<uint8_t> unique_id;
        {
            // Held while the handlers are asked, so a handler must not call back into anything
            // that takes this lock, such as FindVolume.
            std::lock_guard guard(lock);
            for (auto& stack : volumes) {
                std::vector<uint8_t> reply(4096);
                uintptr_t length = 0;
                if (!NT_SUCCESS(stack.spec.handler->Control(IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0, reply.data(),
                                                            static_cast<uint32_t>(reply.size()), &length)) ||
                    length < 2) {
                    continue;
                }
                uint16_t size = 0;
                std::memcpy(&size, reply.data(), 2);
                // The reply is a 16-bit size followed by the id, so a 16-byte id needs a length of
                // at least 18. A volume whose reply is cut short is passed over like one with
                // another id.
                if (size + 2u > length || std::vector<uint8_t>(reply.data() + 2, reply.data() + 2 + size) != wanted) {
                    continue;
                }
                unique_id = wanted;
                for (const auto& link : stack.spec.drive_links) {
                    names.push_back(link);
                }
                if (!stack.spec.guid_link.empty()) {
                    names.push_back(stack.spec.guid_link);
                }
                // The first volume with the id wins; names of a later duplicate are not added.
                break;
            }
        }
        // A matching volume without names still gets past this and yields a table with count 0 and
        // a total of 8 bytes.
        if (unique_id.empty()) {
            return STATUS_INVALID_PARAMETER;
        }
        // MOUNTMGR_MOUNT_POINTS: total size, count, then 24-byte points; names and ids behind them.
        size_t total = 8 + 24 * names.size();
        for (const auto& name : names) {
            total += name.size() * sizeof(WCHAR) + unique_id.size();
        }
        if (irp->OutputLength < 4) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        auto* output = static_cast<uint8_t*>(irp->OutputBuffer);
        const uint32_t total32 = static_cast<uint32_t>(total);
        // The total goes out before the size check, so a caller with a short buffer learns how
        // much to allocate for a second try.
        std::memcpy(output, &total32, 4);
        if (irp->OutputLength < total) {
            *information = 4;
            return STATUS_BUFFER_OVERFLOW;
        }
        const uint32_t count = static_cast<uint32_t>(names.size());
        std::memcpy(output + 4, &count, 4);
        // Offsets count from the start of the output. In the 60-byte example the name lands at 32
        // and its id at 44.
        size_t data = 8 + 24 * names.size();
        for (size_t i = 0; i < names.size(); ++i) {
            uint8_t* point = output + 8 + 24 * i;
            // Clears the padding and the device name fields, which are not filled in and so read
            // as absent.
            std::memset(point, 0, 24);
            const uint32_t link_offset = static_cast<uint32_t>(data);
            const uint16_t link_length = static_cast<uint16_t>(names[i].size() * sizeof(WCHAR));
            std::memcpy(output + data, names[i].data(), link_length);
            data += link_length;
            const uint32_t id_at = static_cast<uint32_t>(data);
            const uint16_t id_size = static_cast<uint16_t>(unique_id.size());
            std::memcpy(output + data, unique_id.data(), id_size);
            data += id_size;
            std::memcpy(point + 0, &link_offset, 4);
            std::memcpy(point + 4, &link_length, 2);
            std::memcpy(point + 8, &id_at, 4);
            std::memcpy(point + 12, &id_size, 2);
        }
        *information = total;
        return STATUS_SUCCESS;
    }
};

// The strings are stored in the state before they are counted, since the driver object keeps
// pointers to their characters. If the mount manager device cannot be created, construction still
// succeeds and the pointer stays null.
Machine::Machine(DRIVER_INITIALIZE* entry, std::u16string driver_name) : state_(std::make_unique<State>()) {
    state_->entry = entry;
    state_->driver_name = std::move(driver_name);
    state_->registry_path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + state_->driver_name;
    state_->driver_object_name = u"\\Driver\\" + state_->driver_name;
    state_->driver_object.RegistryPath = Counted(state_->registry_path);
    state_->driver_object.DriverName = Counted(state_->driver_object_name);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\MountPointManager");
    if (NT_SUCCESS(IoCreateDevice(nullptr, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &state_->mount_manager))) {
        state_->mount_manager->Dispatch = State::MountManagerDispatch;
        state_->mount_manager->DeviceExtension = state_.get();
    }
}

Machine::~Machine() {
    // Pointers are collected first because RemoveVolume erases nodes from the list, which would
    // break a loop running over it.
    std::vector<VolumeStack*> stacks;
    for (auto& stack : state_->volumes) {
        stacks.push_back(&stack);
    }
    for (VolumeStack* stack : stacks) {
        RemoveVolume(stack);
    }
    // Comes after the volumes, whose removal still calls into the driver's callbacks.
    if (state_->loaded) {
        UnloadDriver();
    }
    if (state_->mount_manager != nullptr) {
        state_->mount_manager->DeviceExtension = nullptr;
        IoDeleteDevice(state_->mount_manager);
    }
}

// The path string is a view of the stored registry path. After a failed entry point, volumes are
// still accepted but get no filter.
NTSTATUS Machine::LoadDriver() {
    UNICODE_STRING path = Counted(state_->registry_path);
    const NTSTATUS status = state_->entry(&state_->driver_object, &path);
    state_->loaded = NT_SUCCESS(status);
    return status;
}

void Machine::UnloadDriver() {
    WDFDRIVER driver = WdfGetDriver();
    if (driver != nullptr) {
        WdfObjectDelete(driver);
    }
    state_->loaded = false;
}

// On failure to create the volume device the node is dropped and *created is left alone. Any later
// failure leaves a usable stack behind, which the caller must still remove.
NTSTATUS Machine::AddVolume(const VolumeSpec& spec, VolumeStack** created) {
    VolumeStack* stack = nullptr;
    {
        std::lock_guard guard(state_->lock);
        stack = &state_->volumes.emplace_back();
    }
    stack->spec = spec;
    UNICODE_STRING name = Counted(stack->spec.device_name);
    NTSTATUS status = IoCreateDevice(nullptr, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &stack->pdo);
    if (!NT_SUCCESS(status)) {
        std::lock_guard guard(state_->lock);
        // Compares addresses, since two entries could hold equal contents.
        state_->volumes.remove_if([stack](const VolumeStack& entry) { return &entry == stack; });
        return status;
    }
    stack->pdo->Flags = DO_DIRECT_IO | (spec.system_partition ? DO_SYSTEM_BOOT_PARTITION : 0);
    stack->pdo->Dispatch = State::VolumeDispatch;
    stack->pdo->DeviceExtension = stack;
    stack->vpb.RealDevice = stack->pdo;
    stack->pdo->Vpb = &stack->vpb;
    std::vector<std::u16string> links = spec.drive_links;
    if (!spec.guid_link.empty()) {
        links.push_back(spec.guid_link);
    }
    for (const auto& link : links) {
        UNICODE_STRING text = Counted(link);
        // A link that cannot be made does not fail the volume. It is left out of the list, so
        // removal will not delete a name this volume did not create.
        if (NT_SUCCESS(IoCreateSymbolicLink(&text, &name))) {
            stack->links.push_back(link);
        }
    }
    *created = stack;
    // The caller already has its pointer here, so the error returns below still hand over the
    // stack. Without a driver the interface arrival is not reported either.
    if (!state_->loaded) {
        return STATUS_SUCCESS;
    }
    WDFDRIVER driver = WdfGetDriver();
    WDFDEVICE_INIT* init = AllocateFdoInit(&state_->driver_object, stack->pdo);
    if (init == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = DriverDeviceAddCallback(driver)(driver, init);
    WdfDeviceInitFree(init);
    // Looked up before the status is checked, because a failing device-add may already have
    // attached a device that needs deleting.
    WDFDEVICE filter = WdfWdmDeviceGetWdfDeviceHandle(stack->pdo->AttachedDevice);
    if (!NT_SUCCESS(status)) {
        // The framework deletes a device whose add failed.
        if (filter != nullptr) {
            WdfObjectDelete(filter);
        }
        return status;
    }
    stack->filter = filter;
    if (filter != nullptr) {
        // D3Final as the previous state marks a first start, unlike the D3 that PowerUp passes.
        // Self-managed I/O starts once the device is in D0.
        DeviceD0Entry(filter, WdfPowerDeviceD3Final);
        DeviceSelfManagedIoInit(filter);
    }
    // A volume without a mount manager name is announced by its device name; RemoveVolume makes
    // the same choice, so arrival and removal match.
    UNICODE_STRING link = Counted(spec.guid_link.empty() ? spec.device_name : spec.guid_link);
    ReportInterfaceChange(GUID_DEVICE_INTERFACE_ARRIVAL, GUID_DEVINTERFACE_VOLUME, &link);
    return STATUS_SUCCESS;
}

// Tears down in the reverse direction of AddVolume: the filter is told and stopped, then deleted,
// and the device beneath it goes last. The stack pointer is dead afterwards.
void Machine::RemoveVolume(VolumeStack* stack) {
    if (stack->filter != nullptr) {
        DeviceQueryRemove(stack->filter);
    }
    // Listeners hear of the removal while the filter is still running, so handles or I/O they give
    // up now still pass through a working stack.
    ReportTargetDeviceChange(stack->pdo, GUID_TARGET_DEVICE_QUERY_REMOVE);
    if (stack->filter != nullptr) {
        DeviceSelfManagedIoSuspend(stack->filter);
        DeviceD0Exit(stack->filter, WdfPowerDeviceD3Final);
        DeviceSelfManagedIoCleanup(stack->filter);
    }
    ReportTargetDeviceChange(stack->pdo, GUID_TARGET_DEVICE_REMOVE_COMPLETE);
    UNICODE_STRING link = Counted(stack->spec.guid_link.empty() ? stack->spec.device_name : stack->spec.guid_link);
    ReportInterfaceChange(GUID_DEVICE_INTERFACE_REMOVAL, GUID_DEVINTERFACE_VOLUME, &link);
    if (stack->filter != nullptr) {
        WdfObjectDelete(stack->filter);
        stack->filter = nullptr;
    }
    for (const auto& text : stack->links) {
        UNICODE_STRING name = Counted(text);
        IoDeleteSymbolicLink(&name);
    }
    SetMountedFileSystem(stack, u"");
    stack->pdo->DeviceExtension = nullptr;
    IoDeleteDevice(stack->pdo);
    // The node goes after its device, whose Vpb points into it. The lock is taken just here, so
    // the driver callbacks above run without it.
    std::lock_guard guard(state_->lock);
    state_->volumes.remove_if([stack](const VolumeStack& entry) { return &entry == stack; });
}

void Machine::Shutdown() {
    // The list is copied so that no packet is sent under the lock: a driver that queried the mount
    // manager during shutdown would otherwise block on it.
    std::vector<VolumeStack*> stacks;
    {
        std::lock_guard guard(state_->lock);
        for (auto& stack : state_->volumes) {
            stacks.push_back(&stack);
        }
    }
    NotifyControlDevicesOfShutdown();
    for (VolumeStack* stack : stacks) {
        IRP* irp = IoAllocateIrp();
        // This volume misses its shutdown packet but still takes part in the power-down below.
        if (irp == nullptr) {
            continue;
        }
        irp->MajorFunction = IRP_MJ_SHUTDOWN;
        SendDownStack(stack->pdo, irp, nullptr);
    }
    // A separate loop, so that no filter leaves D0 before the shutdown packets have been through
    // all the stacks.
    for (VolumeStack* stack : stacks) {
        if (stack->filter != nullptr) {
            DeviceD0Exit(stack->filter, WdfPowerDeviceD3Final);
        }
    }
}

void Machine::PowerDown(VolumeStack* stack, WDF_POWER_DEVICE_STATE target) {
    if (stack->filter != nullptr) {
        DeviceSelfManagedIoSuspend(stack->filter);
        DeviceD0Exit(stack->filter, target);
    }
}

// Reports D3 as the state being left, whatever target PowerDown was given.
void Machine::PowerUp(VolumeStack* stack) {
    if (stack->filter != nullptr) {
        DeviceD0Entry(stack->filter, WdfPowerDeviceD3);
    }
}

// Publishes a file system device through the volume's VPB. That device is not attached to the
// stack, so reads and writes do not pass through it. An empty name means unmounted, and so does a
// device that could not be created.
void Machine::SetMountedFileSystem(VolumeStack* stack, const std::u16string& driver_name) {
    DEVICE_OBJECT* previous = nullptr;
    DEVICE_OBJECT* next = nullptr;
    if (!driver_name.empty()) {
        stack->fs_name = driver_name;
        stack->fs_driver.DriverName = Counted(stack->fs_name);
        if (!NT_SUCCESS(IoCreateDevice(&stack->fs_driver, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &next))) {
            next = nullptr;
        }
    }
    KIRQL irql;
    // Creating and deleting devices stays outside the spin lock, which raises the IRQL. Just the
    // pointer is swapped under it, so a reader holding the lock sees the old device or the new
    // one.
    IoAcquireVpbSpinLock(&irql);
    previous = stack->vpb.DeviceObject;
    stack->vpb.DeviceObject = next;
    IoReleaseVpbSpinLock(irql);
    if (previous != nullptr) {
        IoDeleteDevice(previous);
    }
}

void Machine::ReportVolumeEvent(VolumeStack* stack, const GUID& event) { ReportTargetDeviceChange(stack->pdo, event); }

NTSTATUS Machine::Write(VolumeStack* stack, uint64_t offset, const void* data, uint32_t length, ULONG irp_flags) {
    IRP* irp = IoAllocateIrp();
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->MajorFunction = IRP_MJ_WRITE;
    irp->Flags = irp_flags;
    irp->ByteOffset = static_cast<int64_t>(offset);
    irp->Length = length;
    irp->Buffer = const_cast<void*>(data);
    // Waits here for overlapping writes and holds its range until the packet has completed and the
    // function returns. With bytes 0 to 4095 in flight, a write at 2048 waits and one at 4096 does
    // not.
    const WriteOrderScope order(stack->writes, offset, length);
    return SendDownStack(stack->pdo, irp, nullptr);
}

size_t Machine::WaitingWrites(VolumeStack* stack) { return stack->writes.Waiting(); }

// Takes no part in the write order, so a read that overlaps a write in flight may run beside it.
NTSTATUS Machine::Read(VolumeStack* stack, uint64_t offset, void* data, uint32_t length) {
    IRP* irp = IoAllocateIrp();
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->MajorFunction = IRP_MJ_READ;
    irp->ByteOffset = static_cast<int64_t>(offset);
    irp->Length = length;
    irp->Buffer = data;
    return SendDownStack(stack->pdo, irp, nullptr);
}

// When no packet can be allocated, *information is not written.
NTSTATUS Machine::VolumeControl(VolumeStack* stack, uint32_t code, const void* input, uint32_t input_length,
                                void* output, uint32_t output_length, uintptr_t* information) {
    IRP* irp = IoAllocateIrp();
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    irp->IoControlCode = code;
    irp->InputBuffer = input;
    irp->InputLength = input_length;
    irp->OutputBuffer = output;
    irp->OutputLength = output_length;
    return SendDownStack(stack->pdo, irp, information);
}

NTSTATUS Machine::Open(const std::u16string& path, ACCESS_MASK access, USHORT share, uint64_t process_id,
                       DeviceHandle** handle) {
    // Marks this thread as acting for the process while the driver handles the open.
    ProcessScope scope(process_id, {});
    const std::u16string kernel_path = KernelPath(path);
    // Points into kernel_path, which therefore has to be a named local that lives through the
    // open.
    UNICODE_STRING name = Counted(kernel_path);
    FILE_OBJECT* file = nullptr;
    const NTSTATUS status = OpenDeviceFileObject(&name, access, share, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *handle = new DeviceHandle{file, process_id};
    return STATUS_SUCCESS;
}

// Sends the request straight to the device the file object belongs to, not to the top of a volume
// stack. A failed allocation gives an empty reply.
ControlReply Machine::Control(DeviceHandle* handle, uint32_t code, const std::vector<uint8_t>& input,
                              uint32_t output_capacity, std::vector<int> descriptors) {
    ControlReply reply;
    // Must live until the reply descriptors are taken: a driver that maps pages for user mode
    // passes their descriptor to the process current on this thread.
    ProcessScope scope(handle->process_id, std::move(descriptors));
    IRP* irp = IoAllocateIrp();
    if (irp == nullptr) {
        reply.status = STATUS_INSUFFICIENT_RESOURCES;
        return reply;
    }
    reply.output.assign(output_capacity, 0);
    irp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    irp->RequestorMode = UserMode;
    irp->FileObject = handle->file;
    irp->IoControlCode = code;
    irp->InputBuffer = input.empty() ? nullptr : input.data();
    irp->InputLength = static_cast<ULONG>(input.size());
    irp->OutputBuffer = reply.output.empty() ? nullptr : reply.output.data();
    irp->OutputLength = output_capacity;
    reply.status = SendAndWait(handle->file->DeviceObject, irp);
    reply.information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    // Buffered transfer: the caller gets the bytes the driver reported, never more than it asked for.
    const bool has_data = NT_SUCCESS(reply.status) || reply.status == STATUS_BUFFER_OVERFLOW;
    // With a capacity of 64 and 100 bytes reported, 64 are kept while reply.information still says
    // 100. STATUS_BUFFER_OVERFLOW is a warning that NT_SUCCESS rejects, yet it carries partial
    // data, hence the separate test. Other failures return no bytes.
    reply.output.resize(has_data ? std::min<uintptr_t>(reply.information, output_capacity) : 0);
    reply.descriptors = scope.TakeReplyDescriptors();
    return reply;
}

ControlReply Machine::ReadDevice(DeviceHandle* handle, uint64_t offset, uint32_t length) {
    ControlReply reply;
    ProcessScope scope(handle->process_id, {});
    IRP* irp = IoAllocateIrp();
    if (irp == nullptr) {
        reply.status = STATUS_INSUFFICIENT_RESOURCES;
        return reply;
    }
    reply.output.assign(length, 0);
    irp->MajorFunction = IRP_MJ_READ;
    irp->RequestorMode = UserMode;
    irp->FileObject = handle->file;
    irp->ByteOffset = static_cast<int64_t>(offset);
    irp->Length = length;
    irp->Buffer = reply.output.data();
    reply.status = SendAndWait(handle->file->DeviceObject, irp);
    reply.information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    // Unlike Control, a buffer overflow status keeps no data here.
    reply.output.resize(NT_SUCCESS(reply.status) ? std::min<uintptr_t>(reply.information, length) : 0);
    return reply;
}

void Machine::Close(DeviceHandle* handle) {
    {
        // The reference is dropped inside the scope, so cleanup the driver runs as a result is
        // attributed to the process that owned the handle. The handle is freed and must not be
        // used again.
        ProcessScope scope(handle->process_id, {});
        ObDereferenceObject(handle->file);
    }
    delete handle;
}

DRIVER_OBJECT* Machine::DriverObject() { return &state_->driver_object; }

// Matches the device name exactly, including case. The pointer outlives the lock and stays good
// until RemoveVolume, so callers must not look up a volume while it is being removed.
VolumeStack* Machine::FindVolume(const std::u16string& device_name) {
    std::lock_guard guard(state_->lock);
    for (auto& stack : state_->volumes) {
        if (stack.spec.device_name == device_name) {
            return &stack;
        }
    }
    return nullptr;
}

WDFDEVICE Machine::FilterDevice(VolumeStack* stack) { return stack->filter; }

}  // namespace kshim
