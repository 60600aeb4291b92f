#pragma once
// The machine around the driver: its plug-and-play and power manager, the volumes' own drivers and the opening
// of devices by other processes. Tests drive a whole driver through it in process; the filter host builds on
// it with its disks, its NBD front end and its device-I/O server.
//
// A volume stack is the volume's own device (the physical device object, answering reads, writes and the
// volume, disk and mount-device control requests through an IVolumeHandler) with the driver's filter device on
// top. Writes and reads go through the top of the stack, so the filter sees them as it would on Windows.
//
// Thread-safe: writes, reads and device requests may come from many threads at once; life-cycle calls
// (AddVolume, RemoveVolume, Shutdown, Unload) are made one at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "win-filter/kshim/io.h"
#include "win-filter/kshim/wdf-device.h"

namespace kshim {

// The user-mode paths ("\\?\VYR#...") of the present device interfaces of a class, in registration
// order (what the device installer lists).
std::vector<std::u16string> ListDeviceInterfaces(const GUID& interface_class);

using DRIVER_INITIALIZE = NTSTATUS(DRIVER_OBJECT* driver, UNICODE_STRING* registry_path);

// What the volume's own driver does with a request that reaches the bottom of the stack. Called at
// PASSIVE_LEVEL on the sender's thread; returns the status and sets *information (bytes transferred).
class IVolumeHandler {
public:
    virtual ~IVolumeHandler() = default;
    virtual NTSTATUS Read(uint64_t offset, void* buffer, uint32_t length, uintptr_t* information) = 0;
    virtual NTSTATUS Write(uint64_t offset, const void* buffer, uint32_t length, uintptr_t* information) = 0;
    virtual NTSTATUS Control(uint32_t code, const void* input, uint32_t input_length, void* output,
                             uint32_t output_length, uintptr_t* information) = 0;
};

struct VolumeSpec {
    std::u16string device_name;       // "\Device\HarddiskVolume1"
    std::u16string guid_link;         // "\??\Volume{...}" (mount manager's name), may be empty
    std::vector<std::u16string> drive_links;  // "\??\C:" ...
    bool system_partition = false;    // DO_SYSTEM_BOOT_PARTITION
    std::shared_ptr<IVolumeHandler> handler;
};

struct VolumeStack;

// A handle another process holds on a device: one file object.
struct DeviceHandle;

struct ControlReply {
    NTSTATUS status = STATUS_SUCCESS;
    uintptr_t information = 0;
    std::vector<uint8_t> output;
    std::vector<int> descriptors;  // owned by the caller
};

class Machine {
public:
    // driver_name is the service name ("KelvoVyrFilter"): the registry path handed to the entry point is
    // "\Registry\Machine\System\CurrentControlSet\Services\" + driver_name.
    Machine(DRIVER_INITIALIZE* entry, std::u16string driver_name);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Runs the driver's entry point. The mount manager device exists from construction on.
    NTSTATUS LoadDriver();
    // Deletes the framework driver (its cleanup is the unload). Volumes must be removed first.
    void UnloadDriver();

    // Builds a volume stack: the volume device, the driver's device-add, D0 entry, self-managed I/O init, and
    // the arrival of the volume's interface. *stack stays valid until RemoveVolume. A device-add failure
    // leaves the volume without a filter (writes then go straight to the volume) and is returned.
    NTSTATUS AddVolume(const VolumeSpec& spec, VolumeStack** stack);
    // Query remove, removal notifications, D0 exit to D3 final, self-managed I/O cleanup, device deletion.
    void RemoveVolume(VolumeStack* stack);
    // A system shutdown: IRP_MJ_SHUTDOWN down every stack, the control devices' shutdown notifications, then
    // D0 exit to D3 final of every filter device.
    void Shutdown();
    // A power transition of one volume (sleep and wake).
    void PowerDown(VolumeStack* stack, WDF_POWER_DEVICE_STATE target);
    void PowerUp(VolumeStack* stack);

    // The mounted file system of a volume: the name of its driver ("\FileSystem\Ntfs"), empty when none.
    void SetMountedFileSystem(VolumeStack* stack, const std::u16string& driver_name);
    // Reports a target-device event (GUID_IO_VOLUME_MOUNT ...) of the volume.
    void ReportVolumeEvent(VolumeStack* stack, const GUID& event);

    // I/O through the top of the stack, waiting for completion. Return the request's status. A write that
    // overlaps an earlier one still in flight waits until that one has completed (WriteOrder).
    NTSTATUS Write(VolumeStack* stack, uint64_t offset, const void* data, uint32_t length, ULONG irp_flags = 0);
    NTSTATUS Read(VolumeStack* stack, uint64_t offset, void* data, uint32_t length);
    NTSTATUS VolumeControl(VolumeStack* stack, uint32_t code, const void* input, uint32_t input_length,
                           void* output, uint32_t output_length, uintptr_t* information);

    // Devices opened by other processes. The path is as user mode writes it: "\\.\VyrFilterControl",
    // "\\?\..." (a device interface path), "\\.\HarddiskVolume1" or a device name. The open runs on the calling
    // thread on behalf of process_id.
    NTSTATUS Open(const std::u16string& path, ACCESS_MASK access, USHORT share, uint64_t process_id,
                  DeviceHandle** handle);
    ControlReply Control(DeviceHandle* handle, uint32_t code, const std::vector<uint8_t>& input,
                         uint32_t output_capacity, std::vector<int> descriptors = {});
    ControlReply ReadDevice(DeviceHandle* handle, uint64_t offset, uint32_t length);
    // Cleanup and close of the handle's file object, on behalf of its process.
    void Close(DeviceHandle* handle);

    DRIVER_OBJECT* DriverObject();
    VolumeStack* FindVolume(const std::u16string& device_name);
    // The writes of a stack waiting for an overlapping write in flight.
    size_t WaitingWrites(VolumeStack* stack);
    // The filter device of a stack (nullptr when the driver did not attach).
    WDFDEVICE FilterDevice(VolumeStack* stack);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kshim
