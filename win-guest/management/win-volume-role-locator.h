#pragma once
// Which special role a volume plays for starting Windows (the EFI or active system partition, the
// volume that holds Windows, the recovery and the Microsoft reserved partitions), found from the
// disks of one guest information collection and their partition tables.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/flag-set.h"
#include "common/guid.h"
#include "common/windows/storage/win-volume.h"
#include "contracts/guest-info.h"

namespace vyr::win_guest {

enum class WinVolumeRole : std::uint32_t { Recovery = 1, System = 2, Boot = 4, Msr = 8 };
using WinVolumeRoles = FlagSet<WinVolumeRole>;

// The texts of the set roles in the order Recovery, System, Boot, Msr, joined by ", ".
std::string WinVolumeRolesText(WinVolumeRoles roles);

struct WinBootVolumeLocation {
    Guid identifier;
    std::uint32_t diskNumber = 0;
};

// The volume that holds Windows: its GUID and the disk of its first extent. Throws
// RuntimeException "Failed to retrieve boot volume location." around the cause.
WinBootVolumeLocation GetBootVolumeLocation();

class WinVolumeRoleLocator {
public:
    // Finds the boot volume and reads the system partition's device path (failures propagate);
    // logs both.
    explicit WinVolumeRoleLocator(std::span<const VyrGuestContracts::GuestDisk> disks);
    // The same with both given.
    WinVolumeRoleLocator(std::span<const VyrGuestContracts::GuestDisk> disks,
                         WinBootVolumeLocation boot, WinDosDevicePath systemPartition);

    const WinBootVolumeLocation& BootVolumeLocation() const { return mBoot; }

    // The roles one extent of the volume contributes. A missing disk or partition is logged and
    // gives none.
    WinVolumeRoles GetRolesByDisk(const WinVolume& volume, const WinVolumeExtent& extent) const;
    WinVolumeRoles GetRolesByDisk(std::u16string_view volumeName, const WinDosDevicePath& device,
                                  const WinVolumeExtent& extent) const;

private:
    struct Locations {
        WinBootVolumeLocation boot;
        WinDosDevicePath systemPartition;
    };
    // The boot volume first, then the system partition: a braced list is read in order.
    WinVolumeRoleLocator(std::span<const VyrGuestContracts::GuestDisk> disks, Locations locations);

    void LogLocations() const;

    std::map<std::uint32_t, VyrGuestContracts::GuestDisk> mDisks;
    WinBootVolumeLocation mBoot;
    WinDosDevicePath mSystemPartition;
};

}  // namespace vyr::win_guest
