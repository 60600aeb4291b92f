#pragma once
// The I/O manager: device objects, their names and stacks, request packets and their completion, file objects
// opened on devices, and the volume parameter block.
//
// A request packet (IRP) travels down a stack by IoCallDriver, which hands it to the device's dispatch routine.
// Whoever finishes it calls IoCompleteRequest, which runs the completion routines set on the way down, newest
// first; a routine that answers STATUS_MORE_PROCESSING_REQUIRED stops the walk and owns the packet again (it
// completes it later with another IoCompleteRequest). When no routine is left, the packet is done and its
// originator's routine (the oldest) has run. Completion routines run at DISPATCH_LEVEL.
//
// Names: devices are entered by their object names ("\Device\HarddiskVolume1"); symbolic links name devices or
// other links. "\??\", "\DosDevices\" and "\GLOBAL??\" (any case) are one directory. Thread-safe.
#include "win-filter/kshim/driver-object.h"
#include "win-filter/kshim/file.h"
#include "win-filter/kshim/irql.h"

// Device object flags.
constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_DIRECT_IO = 0x00000010;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
constexpr ULONG DO_SYSTEM_BOOT_PARTITION = 0x00000100;

// Device types.
constexpr ULONG FILE_DEVICE_DISK = 0x00000007;
constexpr ULONG FILE_DEVICE_UNKNOWN = 0x00000022;
constexpr ULONG FILE_DEVICE_MASS_STORAGE = 0x0000002D;

// Major functions.
constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;

constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = MakeNtStatus(0xC0000016);

struct IRP;
struct DEVICE_OBJECT;

// The volume parameter block: the file system mounted on a volume (DeviceObject, null when none). Read under
// the VPB spin lock.
struct VPB {
    DEVICE_OBJECT* DeviceObject;
    DEVICE_OBJECT* RealDevice;
};

// A driver's routine for every request sent to one of its devices. It must complete the packet (now or later).
using DRIVER_DISPATCH_ROUTINE = void(DEVICE_OBJECT* device, IRP* irp);

// A completion routine; STATUS_MORE_PROCESSING_REQUIRED keeps the packet, anything else lets it go up.
using IO_COMPLETION_ROUTINE = NTSTATUS(DEVICE_OBJECT* device, IRP* irp, void* context);

struct DEVICE_OBJECT {
    kshim::ObjectHeader Object;
    ULONG Flags;
    ULONG DeviceType;
    DRIVER_OBJECT* DriverObject;
    DEVICE_OBJECT* AttachedDevice;  // the next higher device of the stack, or null at the top
    DEVICE_OBJECT* AttachedTo;      // the next lower device, or null at the bottom
    VPB* Vpb;                       // volumes only
    UNICODE_STRING Name;            // the object name; empty for an unnamed device
    DRIVER_DISPATCH_ROUTINE* Dispatch;
    void* DeviceExtension;          // the creator's own record
};

// At most this many completion routines per packet (one per stack level and the originator's).
constexpr ULONG kIrpMaxCompletions = 8;

// A request packet. The fields of the major function in use are valid; buffers belong to the originator, which
// keeps them alive until its completion routine has run.
struct IRP {
    UCHAR MajorFunction;
    ULONG Flags;                    // the originator's request flags (logged, never interpreted)
    FILE_OBJECT* FileObject;        // the file object the request came through, or null
    HANDLE Thread;                  // the requesting thread
    HANDLE Process;                 // the requesting process
    KPROCESSOR_MODE RequestorMode;
    // IRP_MJ_READ, IRP_MJ_WRITE: Length bytes at ByteOffset, from or into Buffer.
    int64_t ByteOffset;
    ULONG Length;
    void* Buffer;
    // IRP_MJ_DEVICE_CONTROL (buffered): the input and the output capacity are separate buffers.
    ULONG IoControlCode;
    const void* InputBuffer;
    ULONG InputLength;
    void* OutputBuffer;
    ULONG OutputLength;
    // IRP_MJ_CREATE.
    ACCESS_MASK DesiredAccess;
    USHORT ShareAccess;
    IO_STATUS_BLOCK IoStatus;
    struct Completion {
        IO_COMPLETION_ROUTINE* Routine;
        void* Context;
        DEVICE_OBJECT* Device;
    } Completions[kIrpMaxCompletions];
    ULONG CompletionCount;
};

// A zeroed packet from the pool; nullptr when the pool is exhausted. Freed with IoFreeIrp.
IRP* IoAllocateIrp();
void IoFreeIrp(IRP* irp);

// Adds a completion routine to run when the packet completes (after those added later).
void IoSetCompletionRoutine(IRP* irp, IO_COMPLETION_ROUTINE* routine, void* context);

// Sends the packet to a device (its driver's dispatch routine). Returns STATUS_PENDING when the packet was not
// completed by the time the dispatch routine returned, else the packet's status.
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp);

// Completes the packet: runs its completion routines, newest first, at DISPATCH_LEVEL.
void IoCompleteRequest(IRP* irp, KPRIORITY increment);

// Devices. A named device is entered into the name space; the device holds one reference for its creator,
// dropped by IoDeleteDevice (which also removes the name and detaches it from its stack).
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extension_size, const UNICODE_STRING* name, ULONG type,
                        ULONG characteristics, BOOLEAN exclusive, DEVICE_OBJECT** device);
void IoDeleteDevice(DEVICE_OBJECT* device);

// Puts source on top of the stack that target belongs to; returns the device it is now attached to (with no
// reference), or nullptr when the stack's top is being deleted.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
void IoDetachDevice(DEVICE_OBJECT* lower);

// The top of the stack a device belongs to, and its bottom (the physical device object), each with a reference.
DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* device);
DEVICE_OBJECT* IoGetDeviceAttachmentBaseRef(DEVICE_OBJECT* device);

// Symbolic links in the name space.
NTSTATUS IoCreateSymbolicLink(const UNICODE_STRING* link, const UNICODE_STRING* target);
NTSTATUS IoDeleteSymbolicLink(const UNICODE_STRING* link);

// Opens a device by name (links followed): sends IRP_MJ_CREATE (generic rights mapped to a file's specific
// rights) to the top of its stack and returns the new file object (referenced) and that top device (not referenced; valid while the file object is).
// STATUS_OBJECT_NAME_NOT_FOUND for an unknown name, or the status the create was completed with.
NTSTATUS IoGetDeviceObjectPointer(const UNICODE_STRING* name, ACCESS_MASK access, FILE_OBJECT** file,
                                  DEVICE_OBJECT** device);

// The device a file object was opened on (the top of the stack at open time).
DEVICE_OBJECT* IoGetRelatedDeviceObject(FILE_OBJECT* file);

// Sends a buffered control request through a file handle opened on a device (ZwCreateFile on a device name)
// and waits for it. Requires PASSIVE_LEVEL.
NTSTATUS ZwDeviceIoControlFile(HANDLE file, HANDLE event, void* apc_routine, void* apc_context,
                               IO_STATUS_BLOCK* io_status, ULONG code, const void* input, ULONG input_length,
                               void* output, ULONG output_length);

// The name of an object: UNICODE_STRING Name followed by the text.
struct OBJECT_NAME_INFORMATION {
    UNICODE_STRING Name;
};

// Writes the object's name (devices only) into information; STATUS_INFO_LENGTH_MISMATCH with the needed size
// in returned_length when it does not fit.
NTSTATUS ObQueryNameString(void* object, OBJECT_NAME_INFORMATION* information, ULONG length,
                           ULONG* returned_length);

// The spin lock guarding every VPB's fields.
void IoAcquireVpbSpinLock(KIRQL* irql);
void IoReleaseVpbSpinLock(KIRQL irql);

namespace kshim {

// Opens a device by name for ZwCreateFile (names under "\Device\" and the "\??\" directory): a handle to a new
// file object on the top of the device's stack. STATUS_OBJECT_NAME_NOT_FOUND when the name is not a device.
NTSTATUS OpenDeviceFile(const UNICODE_STRING* name, ACCESS_MASK access, USHORT share, HANDLE* handle);

// The same as a referenced file object (closed by ObDereferenceObject), opened for the current process.
NTSTATUS OpenDeviceFileObject(const UNICODE_STRING* name, ACCESS_MASK access, USHORT share, FILE_OBJECT** file);

// Whether a name lies in the device name space (so that ZwCreateFile opens it as a device).
bool IsDeviceName(const UNICODE_STRING* name);

// The device a name resolves to (links followed), with a reference; nullptr when none.
DEVICE_OBJECT* ReferenceDeviceByName(const UNICODE_STRING* name);

// Sends a packet to a device and waits for it to complete (PASSIVE_LEVEL); returns its status.
NTSTATUS SendAndWait(DEVICE_OBJECT* device, IRP* irp);

// Sends IRP_MJ_CLEANUP and IRP_MJ_CLOSE for a file object opened on a device, on its last reference.
bool IsDeviceFile(const FILE_OBJECT* file);

// The number of device objects that exist (for tests that check nothing is left behind).
int64_t LiveDeviceObjects();

}  // namespace kshim
