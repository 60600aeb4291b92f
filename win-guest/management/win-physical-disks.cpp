/*
 * Walks the disk devices, opens each one and builds its report record from the descriptor, the
 * geometry and the drive layout. A record is logged as soon as it is filled, and the list is
 * sorted after the walk, so the log follows discovery order and the result follows the disk
 * number. Nothing is caught here: an exception from one disk ends the whole enumeration without a
 * list.
 */
#include "win-guest/management/win-physical-disks.h"

#include <algorithm>

#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/device-setup/win-setup-dev-enumerator.h"
#include "common/windows/storage/win-disk.h"
#include "common/windows/storage/win-partition-info.h"
#include "platform/device-setup.h"
#include "win-guest/management/win-guest-drive-layout.h"

namespace vyr::win_guest {

namespace {

Guid DiskInterfaceClass() {
    const platform::EventGuid& c = platform::kDiskInterfaceClass;
    // The last field is an array and cannot be set from the other array in the braces, so it
    // starts as zeros and is copied on the next line.
    Guid guid{c.data1, c.data2, c.data3, {}};
    std::copy(std::begin(c.data4), std::end(c.data4), guid.Data4.begin());
    return guid;
}

}  // namespace

std::vector<VyrGuestContracts::GuestDisk> EnumeratePhysicalDisks() {
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.LogFormat(kLogInfo, "[WinDisk] Enumerating installed physical disks");
    WinSetupDevEnumerator devices(WinDevInfoSet::Create(DiskInterfaceClass(), true));
    std::vector<VyrGuestContracts::GuestDisk> disks;
    // An empty result ends the walk. The enumerator keeps its place, so the friendly name asked
    // for further down belongs to the device found here and must be read before the next turn.
    while (const auto path = devices.FindNextDevice()) {
        const std::unique_ptr<WinDisk> disk = WinDisk::Open(*path);
        const std::uint32_t busType = disk->GetStorageDevDescriptor().busType;
        const WinDiskGeometry& geometry = disk->GetDiskDriveGeometry();
        VyrGuestContracts::GuestDisk record;
        record.diskNumber = disk->GetStorageDeviceNumber();
        record.capacity = disk->GetStorageDiskCapacity();
        record.isVirtualDisk = busType == kBusTypeVirtual || busType == kBusTypeFileBackedVirtual;
        // Needs both a medium that is not fixed and one of three buses. A USB disk that reports
        // fixed media is therefore not removable, yet still counts as external below.
        record.isRemovable =
            geometry.mediaType != kFixedMedia &&
            (busType == kBusTypeUsb || busType == kBusTypeSd || busType == kBusTypeMmc);
        record.logicalSectorSize = geometry.bytesPerSector;
        record.readOnlyState = static_cast<std::uint32_t>(disk->GetReadOnlyState());
        record.busType = StorageBusTypeName(busType);
        record.friendlyName = ToUtf8(devices.GetDeviceFriendlyNameOr(u""));
        record.devSetupInfo.devPath = ToUtf8(*path);
        record.devSetupInfo.isExternalDisk = busType == kBusTypeUsb || busType == kBusTypeIeee1394;
        record.driveLayout = GetGuestDriveLayout(*disk);

        log.LogFormat(kLogInfo,
                      "[WinDisk] Disk %1%, name: '%2%', capacity: %3% (%4%), bus type: %5%, "
                      "read-only state: '%6%'",
                      record.diskNumber, record.friendlyName, HumanSize{record.capacity, 2},
                      record.capacity, record.busType,
                      WinDiskReadOnlyStateToString(record.readOnlyState));
        log.LogFormat(kLogInfo, "[WinDisk] %1%Device: %2%, path: %3%", Indent{1},
                      record.devSetupInfo.isExternalDisk ? "external" : "embedded", *path);
        // The print-out reads the record, so it comes before the move into the list.
        LogDriveLayout(record.driveLayout);
        disks.push_back(std::move(record));
    }
    // Devices found as 1, 0 come back as 0, 1. The sort is stable, so disks with equal numbers
    // would keep their discovery order.
    std::stable_sort(disks.begin(), disks.end(),
                     [](const auto& a, const auto& b) { return a.diskNumber < b.diskNumber; });
    return disks;
}

}  // namespace vyr::win_guest
