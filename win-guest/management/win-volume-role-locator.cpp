/*
 * Maps an extent of a volume to the role its partition plays in starting Windows. The constructors
 * settle the boot volume and the system partition's device path and index the given disks by
 * number; after that each query finds the disk, then the partition that encloses the extent, and
 * judges it by type on GPT or by the active flag on MBR. Queries change nothing in the locator.
 * Whatever cannot be matched gives an empty role set, not an exception, so only the lookup of the
 * locations can throw.
 */
#include "win-guest/management/win-volume-role-locator.h"

#include <variant>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"

namespace vyr::win_guest {

namespace {

using namespace VyrGuestContracts;

// Parsed on the first call and kept; the language makes the initialization of a local static
// happen once even when several threads arrive together. The two functions below work the same
// way.
const Guid& EfiSystemType() {
    static const Guid type = Guid::Parse("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    return type;
}
const Guid& RecoveryType() {
    static const Guid type = Guid::Parse("DE94BBA4-06D1-4D40-A16A-BFD50179D6AC");
    return type;
}
const Guid& ReservedType() {
    static const Guid type = Guid::Parse("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
    return type;
}

// Returns the first partition that encloses the whole extent, or null. The pointer leads into the
// given vector and is valid only as long as that is unchanged.
template <class Partition>
const Partition* FindContaining(const std::vector<Partition>& partitions,
                                const WinVolumeExtent& extent) {
    for (const Partition& p : partitions) {
        // Compares differences instead of end positions, so that offset plus length cannot
        // overflow; the first two tests keep both subtractions from going below zero. For a
        // partition at 1 MiB of 100 MiB and an extent at 90 MiB of 20 MiB, 89 <= 80 is false and
        // the extent is rejected.
        if (p.offset <= extent.startingOffset && extent.extentLength <= p.length &&
            extent.startingOffset - p.offset <= p.length - extent.extentLength) {
            return &p;
        }
    }
    return nullptr;
}

// Compares two device paths element by element.
bool SamePath(std::u16string_view a, std::u16string_view b) {
    // Takes the next element off the front of the path it is given, so each call moves a or b
    // forward. Leading, doubled and trailing backslashes vanish, and an empty result means the
    // path is used up. Letter case counts.
    auto next = [](std::u16string_view& rest) {
        while (!rest.empty() && rest.front() == u'\\') {
            rest.remove_prefix(1);
        }
        // Without a further backslash find gives npos, which the minimum turns into the rest of
        // the path.
        const std::size_t end = std::min(rest.find(u'\\'), rest.size());
        const std::u16string_view element = rest.substr(0, end);
        rest.remove_prefix(end);
        return element;
    };
    for (;;) {
        const std::u16string_view x = next(a);
        const std::u16string_view y = next(b);
        if (x != y) {
            return false;
        }
        // Both elements are equal here, so one empty element means both paths ended together. A
        // path that is only the beginning of the other fails the comparison above.
        if (x.empty()) {
            return true;
        }
    }
}

}  // namespace

std::string WinVolumeRolesText(WinVolumeRoles roles) {
    std::string text;
    // This array, not the bit values or the order in which roles were set, fixes the order of the
    // text.
    const std::pair<WinVolumeRole, const char*> names[] = {{WinVolumeRole::Recovery, "Recovery"},
                                                           {WinVolumeRole::System, "System"},
                                                           {WinVolumeRole::Boot, "Boot"},
                                                           {WinVolumeRole::Msr, "Msr"}};
    for (const auto& [role, name] : names) {
        if (roles.Has(role)) {
            text += text.empty() ? "" : ", ";
            text += name;
        }
    }
    return text;
}

// The two throws inside the try block are caught as well, so a caller sees the same outer message
// for each failure and finds the reason nested in it.
WinBootVolumeLocation GetBootVolumeLocation() {
    try {
        const auto volume = WinVolume::GetBootVolume();
        const auto& guid = volume->GetGuid();
        if (!guid) {
            VYR_THROW("Failed to retrieve ID for volume " + ToUtf8Lenient(volume->GetName()));
        }
        const auto& extents = volume->GetExtents();
        if (extents.empty()) {
            VYR_THROW("Failed to retrieve disk number for volume " +
                      ToUtf8Lenient(volume->GetName()) + ".");
        }
        // A volume spread over several disks is represented by the disk of its first extent alone.
        return {*guid, extents.front().diskNumber};
    } catch (...) {
        VYR_THROW_NESTED("Failed to retrieve boot volume location.");
    }
}

// Both lookups go through a Locations value because the order of plain constructor arguments is
// unspecified, while a braced list runs from left to right.
WinVolumeRoleLocator::WinVolumeRoleLocator(std::span<const GuestDisk> disks)
    : WinVolumeRoleLocator(
          disks, Locations{GetBootVolumeLocation(), WinVolume::GetSystemVolumeDosPath()}) {
}

WinVolumeRoleLocator::WinVolumeRoleLocator(std::span<const GuestDisk> disks, Locations locations)
    : WinVolumeRoleLocator(disks, locations.boot, std::move(locations.systemPartition)) {
}

// The other constructors end up here, so the locations are logged once per locator.
WinVolumeRoleLocator::WinVolumeRoleLocator(std::span<const GuestDisk> disks,
                                           WinBootVolumeLocation boot,
                                           WinDosDevicePath systemPartition)
    : mBoot(boot), mSystemPartition(std::move(systemPartition)) {
    for (const GuestDisk& disk : disks) {
        // The disks are copied, so the caller's span may go away afterwards. If a disk number
        // occurs twice, the later record wins.
        mDisks.insert_or_assign(disk.diskNumber, disk);
    }
    LogLocations();
}

void WinVolumeRoleLocator::LogLocations() const {
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.LogFormat(kLogInfo, "[WinVolume] Boot volume is '%1%', disk number: '%2%'",
                  mBoot.identifier.ToString(), mBoot.diskNumber);
    log.LogFormat(kLogInfo, "[WinVolume] System volume device: %1%", mSystemPartition.Path());
}

WinVolumeRoles WinVolumeRoleLocator::GetRolesByDisk(const WinVolume& volume,
                                                    const WinVolumeExtent& extent) const {
    return GetRolesByDisk(volume.GetName(), volume.GetDosDevicePath(), extent);
}

// Gives at most one role per call and never Boot: the volume that holds Windows is not marked
// here, and its disk number serves only to judge MBR partitions. The volume name is used only for
// logging.
WinVolumeRoles WinVolumeRoleLocator::GetRolesByDisk(std::u16string_view volumeName,
                                                    const WinDosDevicePath& device,
                                                    const WinVolumeExtent& extent) const {
    LoggerFrontendBase& log = GetLoggerFrontend();
    const auto found = mDisks.find(extent.diskNumber);
    if (found == mDisks.end()) {
        log.LogFormat(kLogInfo,
                      "[WinVolume] Cannot get matching disk for volume '%1%': disk number: '%2%', "
                      "extent: '%3%'",
                      volumeName, extent.diskNumber, extent.startingOffset);
        return {};
    }
    const GuestDriveLayout& layout = found->second.driveLayout;
    if (const auto* gpt = std::get_if<GuestGptDriveLayout>(&layout)) {
        const GuestGptPartition* partition = FindContaining(gpt->partitions, extent);
        if (partition == nullptr) {
            log.LogFormat(kLogInfo,
                          "[WinVolume] Cannot get matching GPT partition for volume '%1%': disk "
                          "number: '%2%', extent: '%3%'",
                          volumeName, extent.diskNumber, extent.startingOffset);
            return {};
        }
        // On GPT the partition type alone decides; neither the boot disk nor the device path is
        // consulted.
        if (partition->type == EfiSystemType()) {
            return WinVolumeRole::System;
        }
        if (partition->type == RecoveryType()) {
            return WinVolumeRole::Recovery;
        }
        if (partition->type == ReservedType()) {
            return WinVolumeRole::Msr;
        }
        return {};
    }
    if (const auto* mbr = std::get_if<GuestMbrDriveLayout>(&layout)) {
        const GuestMbrPartition* partition = FindContaining(mbr->partitions, extent);
        if (partition == nullptr) {
            log.LogFormat(kLogInfo,
                          "[WinVolume] Cannot get matching MBR partition for volume '%1%': disk "
                          "number: '%2%', extent: '%3%'",
                          volumeName, extent.diskNumber, extent.startingOffset);
            return {};
        }
        // An inactive partition is an ordinary data partition, so it gives no role and no log
        // line.
        if (!partition->bootable) {
            return {};
        }
        // An active partition counts on the disk that holds Windows, or on another disk if the
        // volume is the system partition itself. With Windows on disk 0, an active partition on
        // disk 1 is System only if the device paths match.
        if (extent.diskNumber == mBoot.diskNumber ||
            SamePath(mSystemPartition.Path(), device.Path())) {
            return WinVolumeRole::System;
        }
        // The disk number in this text is that of the boot volume, not of the extent.
        log.LogFormat(kLogInfo,
                      "[WinVolume] Volume '%1%' is an MBR boot volume, but it does not placed on "
                      "windows system disk: '%2%'. System volume device name: %3%. Volume device "
                      "name: %4%",
                      volumeName, mBoot.diskNumber, mSystemPartition.Path(), device.Path());
        return {};
    }
    // Any other layout, such as a RAW disk, has no partitions to judge and gives no role, without
    // a log line.
    return {};
}

}  // namespace vyr::win_guest
