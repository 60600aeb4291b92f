#pragma once
// "\\.\VyrVolumeManager": the machine model's volumes as the volume-management calls of the agent
// and the tool see them (platform/volume-management.h). Every volume is a fixed drive.
#include <memory>

#include "host/machine-model.h"
#include "host/storage-devices.h"
#include "platform/devio-server.h"

namespace vyr::host {

// `machine` must outlive the file.
std::unique_ptr<platform::IDeviceFile> OpenVolumeManagerFile(
    const Machine& machine, const IMachineExtension* extension = nullptr);

// The model's system partition device ("\Device\HarddiskVolumeN" of the volume marked "system")
// and Windows directory ("<letter>:\Windows" on the volume marked "boot"); empty when there is no
// such volume (or the boot volume has no drive letter).
std::u16string SystemPartitionOf(const Machine& machine);
std::u16string SystemRootOf(const Machine& machine);

}  // namespace vyr::host
