#pragma once
// For tests of the guest storage collectors: a machine of two image disks partitioned by sfdisk
// when the test starts, served by the filter host's storage devices on the device socket under a
// temporary VYR_ROOT.
//   disk 1 (listed first, no friendly name): GPT with an EFI system partition (1), a Microsoft
//     reserved partition (2, no volume) and a basic data partition (3, the Windows volume C:);
//   disk 0 ("Vyr Test Disk"): MBR with one active NTFS partition (1, D:).
// The registry holds what the filter host publishes: Windows Server 10.0.20348, the EFI volume
// (HarddiskVolume1) as system partition and C:\Windows as Windows directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "host/machine-model.h"
#include "host/storage-devices.h"
#include "host/volume-manager-file.h"
#include "platform/devio-server.h"
#include "platform/os-version-record.h"
#include "platform/temp-dir-test-util.h"
#include "platform/volume-management.h"

namespace vyr::win_guest::test {

inline constexpr const char* kEfiVolume = "{E0E0E0E0-0000-4000-8000-000000000001}";
inline constexpr const char* kWindowsVolume = "{E0E0E0E0-0000-4000-8000-000000000003}";
inline constexpr const char* kMbrVolume = "{D0D0D0D0-0000-4000-8000-000000000001}";

class TwoDiskMachine {
public:
    // Whether the machine could be made. False when sfdisk is missing (the test skips); any other
    // failure is also a failure of the test, so a broken machine never passes as a skipped test.
    bool Make() {
        if (std::system("command -v sfdisk >/dev/null 2>&1") != 0) {
            return false;
        }
        const std::string gpt = (mRoot.Path() / "gpt.img").string();
        const std::string mbr = (mRoot.Path() / "mbr.img").string();
        const std::string script =
            "truncate -s 64M " + gpt + " " + mbr +
            " && printf 'label: gpt\\nlabel-id: 6A6A6A6A-0000-4000-8000-00000000D15C\\n"
            "first-lba: 34\\n"
            "start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI system "
            "partition\"\\n"
            "start=4096, size=2048, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, name=\"Microsoft "
            "reserved "
            "partition\"\\n"
            "start=6144, size=65536, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Basic data "
            "partition\"\\n' "
            "| sfdisk -q " +
            gpt +
            " >/dev/null && printf 'label: dos\\nlabel-id: 0x5eed0001\\n2048,40960,7,*\\n' | "
            "sfdisk -q " +
            mbr + " >/dev/null";
        if (std::system(script.c_str()) != 0) {
            ADD_FAILURE() << "sfdisk could not partition the disks: " << script;
            return false;
        }
        const std::string description = std::string(R"({
            "disks": [{"number": 1, "path": "gpt.img"},
                      {"number": 0, "path": "mbr.img", "friendlyName": "Vyr Test Disk"}],
            "volumes": [
              {"guid": ")") + kEfiVolume +
                                        R"(", "deviceNumber": 1, "disk": 1, "partition": 1,
               "label": "", "fileSystem": "FAT32", "system": true},
              {"guid": ")" + kWindowsVolume +
                                        R"(", "deviceNumber": 3, "disk": 1, "partition": 3,
               "label": "Windows", "fileSystem": "NTFS", "mountPoints": ["C:\\"], "boot": true},
              {"guid": ")" + kMbrVolume +
                                        R"(", "deviceNumber": 4, "disk": 0, "partition": 1,
               "label": "Data", "fileSystem": "NTFS", "mountPoints": ["D:\\"]}]})";
        mMachine =
            std::make_unique<host::Machine>(host::ParseMachine(description, mRoot.Path().string()));
        mDevices = std::make_unique<host::StorageDevices>(*mMachine);
        platform::DeviceServer::Options options;
        options.log = [](platform::LogSeverity, std::string_view) {};
        mServer = std::make_unique<platform::DeviceServer>(std::move(options), *mDevices);
        if (mServer->Start() != platform::STATUS_SUCCESS) {
            ADD_FAILURE() << "the device server did not start";
            return false;
        }
        // What the filter host publishes when it starts: the Windows version, the system
        // partition and the Windows directory.
        platform::RegistryKey machine;
        platform::OsVersionRecord os;
        os.majorVersion = 10;
        os.minorVersion = 0;
        os.buildNumber = 20348;
        os.productType = platform::VER_NT_SERVER;
        os.productInfo = 8;
        os.installationType = u"Server";
        const bool published =
            platform::RegistryKey::OpenMachine(machine) == platform::STATUS_SUCCESS &&
            platform::PublishOsVersionRecord(machine, os) == platform::STATUS_SUCCESS &&
            platform::PublishSystemVolumes(machine, host::SystemPartitionOf(*mMachine),
                                           host::SystemRootOf(*mMachine)) ==
                platform::STATUS_SUCCESS;
        if (!published) {
            ADD_FAILURE() << "the registry facts of the machine could not be published";
        }
        return published;
    }

    const host::Machine& Machine() const { return *mMachine; }

private:
    platform::TempVyrRoot mRoot;
    std::unique_ptr<host::Machine> mMachine;
    std::unique_ptr<host::StorageDevices> mDevices;
    std::unique_ptr<platform::DeviceServer> mServer;
};

}  // namespace vyr::win_guest::test
