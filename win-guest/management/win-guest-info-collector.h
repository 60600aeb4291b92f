#pragma once
// The collectors of the guest information report: operating system, network adapters, the Virtual
// Disk Service's volumes and the fixed volumes with their roles, and the print-out of each volume.
// Each asks the system afresh; any failure that the wrappers do not absorb ends the collection.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/windows/storage/win-volume.h"
#include "contracts/guest-info.h"
#include "contracts/replies.h"

namespace vyr::win_guest {

struct VdsVolumeInfo {
    std::string name;  // UTF-8
    std::uint32_t type = 0;
    bool offline = false;
    std::vector<std::u16string> guidPathNames;
};

// Ordered by the GUID's fields (Guid's own order).
using VdsVolumeMap = std::map<Guid, std::shared_ptr<const VdsVolumeInfo>>;

// "00:15:5d:0a:1b:2c".
std::string FormatMacAddress(const std::array<std::uint8_t, 6>& bytes);

VyrGuestContracts::GuestOsInfo CollectOsInfo();
// The memory in whole MiB (as bytes) and the number of logical processors.
VyrGuestContracts::GuestSystemInfo CollectSystemInfo();
std::vector<VyrGuestContracts::GuestNetworkAdapter> CollectNetworkAdapters();

// The walk over the VDS providers, packs (offline ones skipped) and volumes; each volume entered
// under every GUID its GUID path names give (the first entry of a GUID wins).
VdsVolumeMap EnumerateVdsVolumes();

// The non-shadow fixed volumes in enumeration order, with their roles found over `disks` and
// their VDS facts from `vds`.
std::vector<VyrGuestContracts::GuestVolume> EnumerateFixedVolumes(
    std::span<const VyrGuestContracts::GuestDisk> disks, const VdsVolumeMap& vds);

void LogGuestVolume(const WinVolume& volume, const VyrGuestContracts::GuestVolume& record);

// The whole report, in the collection's order, every record written through the calling thread's
// logger front end: operating system, processors and memory (whole MiB), adapters, disks sorted
// by number, VDS volumes, fixed volumes and the filter's state.
VyrGuestContracts::GetGuestInfoResponse CollectGuestInfo();

}  // namespace vyr::win_guest
