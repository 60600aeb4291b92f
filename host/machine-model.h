#pragma once
// The machine the filter host plays: disks (image files or block devices with their partition
// tables), the volumes on them, the store volume and the operating-system record. Read from a JSON
// description; every field is checked, and a description that names a missing partition,
// overlapping volumes or duplicate identities is refused as a whole.
//
// Description format (keys lower camel case; unknown keys are refused):
//   {
//     "operatingSystem": {"majorVersion": 10, "minorVersion": 0, "buildNumber": 20348,
//                         "servicePackMajor": 0, "servicePackMinor": 0, "productType": 3,
//                         "productInfo": 8, "installationType": "Server"},
//     "disks": [{"number": 0, "path": "disk0.img"}],
//     "volumes": [{"guid": "{...}", "deviceNumber": 1, "disk": 0, "partition": 1,
//                  "label": "Data", "fileSystem": "NTFS", "mountPoints": ["D:\\"],
//                  "boot": false, "system": false}],
//     "storeVolume": "{...}"
//   }
// A relative disk path is taken from the description's directory. "partition" numbers follow the
// partition table (MBR slots 1-4, logical partitions from 5; GPT entry index + 1); 0 or absent
// means the whole disk.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/disk-file.h"
#include "host/guid.h"
#include "host/partition-table.h"

namespace vyr::host {

struct OperatingSystemRecord {
    uint32_t majorVersion = 10;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 20348;
    uint32_t servicePackMajor = 0;
    uint32_t servicePackMinor = 0;
    uint32_t productType = 3;  // 1 workstation, 2 domain controller, 3 server
    // The product type GetProductInfo gives (8 datacenter server, 48 professional, 406 Azure Stack
    // HCI
    // ...); 0 takes 48 for a workstation and 8 otherwise.
    uint32_t productInfo = 0;
    // "Client", "Server", "Server Core" ...; empty takes "Client" for a workstation and "Server"
    // otherwise.
    std::string installationType;
};

struct DiskModel {
    uint32_t number = 0;  // \\.\PhysicalDriveN
    std::string path;     // as resolved
    // The device's friendly name as the device installer shows it; empty: the disk has none.
    std::string friendlyName;
    std::shared_ptr<DiskFile> file;
    PartitionTable table;
};

struct VolumeModel {
    Guid guid;
    uint32_t deviceNumber = 0;  // \Device\HarddiskVolumeN
    std::string label;
    std::string fileSystem;
    std::vector<std::string> mountPoints;
    bool boot = false;
    bool system = false;
    uint32_t diskNumber = 0;
    uint32_t partitionNumber = 0;  // 0: the whole disk
    uint64_t offset = 0;           // byte extent on the disk
    uint64_t length = 0;
    // The mount manager's unique id: "DMIO:ID:" and the partition GUID on GPT, the disk signature
    // and the partition's byte offset (little-endian) on MBR, "DMIO:ID:" and the volume GUID on a
    // whole disk.
    std::vector<uint8_t> uniqueId;
    std::shared_ptr<DiskFile> disk;

    std::string DeviceName() const;  // "\Device\HarddiskVolumeN"
    std::string VolumeName() const;  // "\??\Volume{GUID}"
};

struct Machine {
    OperatingSystemRecord operatingSystem;
    std::vector<DiskModel> disks;
    std::vector<VolumeModel> volumes;
    std::optional<Guid> storeVolume;

    const VolumeModel* FindVolume(const Guid& guid) const;
    const VolumeModel* FindVolumeByDeviceNumber(uint32_t number) const;
    const DiskModel* FindDisk(uint32_t number) const;
};

// Whether `a` and `b` name one file (the same device and inode), however they are spelled. False
// when either cannot be looked up.
bool SameFile(const std::string& a, const std::string& b);

// Parses and checks `text`, opens the disks (relative paths from `baseDirectory`) and reads their
// partition tables. Throws std::runtime_error with what was wrong and where.
Machine ParseMachine(const std::string& text, const std::string& baseDirectory);

// Reads the description file at `path`.
Machine LoadMachine(const std::string& path);

// The description of `machine` in the format above (disk paths as resolved).
std::string DescribeMachine(const Machine& machine);

}  // namespace vyr::host
