/*
 * Queries the system for each section of the guest report and copies the answers into contract
 * records, turning UTF-16 text into UTF-8 on the way. The fixed volumes depend on two earlier
 * steps: their roles are worked out over the disk records, and their VDS facts are looked up in a
 * map keyed by volume GUID. Log records are written during the walks, so their order follows the
 * order of the calls. This code keeps no state between calls.
 */
#include "win-guest/management/win-guest-info-collector.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/version.h"
#include "common/windows/storage/win-disk.h"
#include "common/windows/storage/win-partition-info.h"
#include "common/windows/win-network-info.h"
#include "common/windows/win-system-info.h"
#include "common/windows/win-version.h"
#include "win-guest/filter/filter-info.h"
#include "win-guest/management/win-physical-disks.h"
#include "win-guest/management/win-volume-role-locator.h"
#include "win-guest/vds/vds.h"

namespace vyr::win_guest {

namespace {

using namespace VyrGuestContracts;

// The value that the Windows GetDriveType call uses for DRIVE_FIXED.
constexpr std::uint32_t kDriveFixed = 3;

// Every key added here points to the same info object, so a volume with two GUID paths takes two
// entries but is stored once.
void AddVdsVolumeGuids(VdsVolumeMap& map, const std::shared_ptr<const VdsVolumeInfo>& info) {
    LoggerFrontendBase& log = GetLoggerFrontend();
    for (const std::u16string& path : info->guidPathNames) {
        std::u16string name = path;
        // The path may end in a backslash, which is cut so that the parser gets the bare volume
        // name. The emptiness test is needed because back() on an empty string is undefined. Only
        // the copy is cut; the log below shows the path as it was given.
        if (!name.empty() && name.back() == u'\\') {
            name.pop_back();
        }
        const auto guid = ParseVolumeGuid(name);
        if (!guid) {
            log.LogFormat(kLogInfo, "[WinVolume] Cannot parse GUID path '%1%' for VDS volume %2%",
                          path, info->name);
            // One unreadable path does not drop the volume, since its other paths are still tried.
            continue;
        }
        // On a taken key emplace changes nothing and returns the entry already there, which lets
        // the log name both: the newcomer first, the holder second. A volume that lists the same
        // GUID twice is logged as colliding with itself.
        const auto [it, added] = map.emplace(*guid, info);
        if (!added) {
            log.LogFormat(kLogInfo, "[WinVolume] VDS volume GUID %1% collision. %2% and %3%",
                          guid->ToString(), info->name, it->second->name);
        }
    }
}

}  // namespace

std::string FormatMacAddress(const std::array<std::uint8_t, 6>& bytes) {
    // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5]);
    return text;
}

GuestOsInfo CollectOsInfo() {
    GuestOsInfo info;
    info.type = GuestOsType::Windows;
    std::ostringstream version;
    // The 3 limits the text to three parts, as in 10.0.20348.
    Version({win_version::major_version(), win_version::minor_version(), win_version::build()})
        .Format(version, 3);
    info.version = version.str();
    return info;
}

GuestSystemInfo CollectSystemInfo() {
    GuestSystemInfo system;
    const long processors = ::sysconf(_SC_NPROCESSORS_CONF);
    // sysconf returns -1 on failure. Testing before the cast keeps that from becoming a huge
    // unsigned count, and the report then says 1.
    system.cpuCoresCount = processors > 0 ? static_cast<std::uint64_t>(processors) : 1;
    // Rounds down to a whole MiB by clearing the low 20 bits: 0x12345678 becomes 0x12300000. The
    // mask is built as 64-bit, because a 32-bit unsigned one would also clear everything from 4
    // GiB up.
    system.totalMemoryBytes = WinSystemInfo::GetTotalRam() & ~std::uint64_t{0xFFFFF};
    return system;
}

std::vector<GuestNetworkAdapter> CollectNetworkAdapters() {
    std::vector<GuestNetworkAdapter> records;
    for (const WinNetAdapterInfo& adapter : WinNetworkInfo::GetNetAdapters(
             {WinNetAdaptersExclude::Loopback, WinNetAdaptersExclude::Tunnel})) {
        GuestNetworkAdapter record;
        record.name = ToUtf8(adapter.adapterName);
        record.friendlyName = ToUtf8(adapter.description);
        record.macAddress = FormatMacAddress(adapter.macAddress);
        // Both families go into one list, IPv4 first, and the tag in each element is what tells
        // them apart.
        for (const WinNetIpv4Address& address : adapter.ipv4Addresses) {
            record.ipAddresses.push_back(
                {"ipv4", address.address.to_string(), address.prefixLength});
        }
        for (const WinNetIpv6Address& address : adapter.ipv6Addresses) {
            record.ipAddresses.push_back(
                {"ipv6", address.address.to_string(), address.prefixLength});
        }
        record.defaultGateway = ToUtf8(adapter.defaultGateway);
        record.dhcpEnabled = adapter.dhcpEnabled;
        for (const std::u16string& server : adapter.dnsServers) {
            record.dnsServers.push_back(ToUtf8(server));
        }
        for (const std::u16string& gateway : adapter.gateways) {
            record.gateways.push_back(ToUtf8(gateway));
        }
        records.push_back(std::move(record));
    }
    return records;
}

VdsVolumeMap EnumerateVdsVolumes() {
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.LogFormat(kLogInfo, "[WinVolume] Enumerating VDS volumes");
    VdsVolumeMap map;
    // Stays alive until the function returns, so it outlasts the providers, packs and volumes
    // taken from it. The map holds only strings and plain values and can be used after the service
    // is gone.
    const auto service = VdsService::Create();
    for (const VdsSoftwareProvider& provider : service->QuerySoftwareProviders()) {
        for (const VdsPack& pack : provider.QueryPacks()) {
            const VdsPackProp packProp = pack.GetProps();
            // Volumes of a skipped pack get no map entry from it. If such a volume still turns up
            // in EnumerateFixedVolumes, it takes the defaults used there for an unknown GUID.
            if (packProp.isOffline) {
                log.LogFormat(kLogInfo,
                              "[WinVolume] Skipping VDS pack '%1%' from volumes enumeration, pack "
                              "is offline",
                              packProp.name);
                continue;
            }
            for (const VdsVolume& volume : pack.QueryVolumes()) {
                const VdsVolumeMf3 mf3 = volume.GetVolumeMf3();
                const VdsVolumeProp prop = volume.GetProps();
                // Filled completely before AddVdsVolumeGuids takes it, because the map hands it
                // out as const from then on.
                auto info = std::make_shared<VdsVolumeInfo>();
                info->name = ToUtf8(prop.name);
                info->type = prop.type;
                info->offline = prop.isOffline;
                info->guidPathNames = mf3.QueryVolumeGuidPathnames();
                log.LogFormat(kLogInfo, "[WinVolume] Volume name: %1%, type: %2%, is %3%",
                              info->name, VdsVolumeTypeToString(info->type),
                              info->offline ? "offline" : "online");
                log.LogFormat(kLogInfo, "[WinVolume] %1%GUID path names:", Indent{1});
                for (const std::u16string& path : info->guidPathNames) {
                    log.LogFormat(kLogInfo, "[WinVolume] %1%> %2%", Indent{2}, path);
                }
                // A volume without GUID paths adds nothing to the map, but its log records above
                // remain.
                AddVdsVolumeGuids(map, info);
            }
        }
    }
    return map;
}

// Needs the volume besides its record, because the drive type and the DOS device path are not in
// the record and are asked for again here.
void LogGuestVolume(const WinVolume& volume, const GuestVolume& record) {
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.LogFormat(kLogInfo,
                  "[WinVolume] %1%, type: '%2%', label: '%3%', roles: '%4%', file system: '%5%', "
                  "DOS name: %6%",
                  record.name, WinDriveTypeToString(GetRootDriveType(volume.GetRootPath())),
                  record.label, WinVolumeRolesText(WinVolumeRoles::FromBits(record.roles)),
                  record.filesystemType, volume.GetDosDevicePath().Quoted());
    // The heading depends on the list, so a volume without mount points leaves no bare heading in
    // the log; the extents below follow the same rule.
    if (!record.mountPoints.empty()) {
        log.LogFormat(kLogInfo, "[WinVolume] %1%Mount points:", Indent{1});
        for (const std::string& point : record.mountPoints) {
            log.LogFormat(kLogInfo, "[WinVolume] %1%> %2%", Indent{2}, point);
        }
    }
    if (!record.extents.empty()) {
        log.LogFormat(kLogInfo, "[WinVolume] %1%Extents:", Indent{1});
        for (const GuestVolumeExtent& extent : record.extents) {
            log.LogFormat(kLogInfo, "[WinVolume] %1%> Disk %2%, offset: %3%, length: %4%",
                          Indent{2}, extent.diskNumber, extent.startingOffset, extent.extentLength);
        }
    }
}

std::vector<GuestVolume> EnumerateFixedVolumes(std::span<const GuestDisk> disks,
                                               const VdsVolumeMap& vds) {
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.LogFormat(kLogInfo, "[WinVolume] Enumerating non shadow fixed volumes");
    // Built once from the disk list and then asked for each volume, so the disks must be complete
    // before this function is called.
    const WinVolumeRoleLocator locator(disks);
    std::vector<GuestVolume> records;
    for (const auto& volume : WinVolume::EnumerateVolumes()) {
        const std::string name = ToUtf8(volume->GetName());
        const std::uint32_t driveType = GetRootDriveType(volume->GetRootPath());
        // The drive type is tested before the shadow state, so a volume that fails both tests is
        // logged as non-fixed.
        if (driveType != kDriveFixed) {
            log.LogFormat(kLogInfo,
                          "[WinVolume] Skipping volume '%1%' because it is non-fixed drive (%2%)",
                          name, WinDriveTypeToString(driveType));
            continue;
        }
        if (volume->IsShadow()) {
            log.LogFormat(kLogInfo,
                          "[WinVolume] Skipping volume '%1%' because this is shadow volume (%2%)",
                          name, WinDriveTypeToString(driveType));
            continue;
        }
        GuestVolume record;
        record.isClustered = volume->IsClustered();
        if (record.isClustered) {
            log.LogFormat(kLogInfo, "[WinVolume] Volume '%1%' is clustered volume (%2%)", name,
                          WinDriveTypeToString(GetRootDriveType(volume->GetRootPath())));
        }
        record.isCsv = volume->IsClusterSharedVolume();
        if (record.isCsv) {
            log.LogFormat(kLogInfo, "[WinVolume] Volume '%1%' is clustered shared volume (%2%)",
                          name, WinDriveTypeToString(GetRootDriveType(volume->GetRootPath())));
        }
        const auto& guid = volume->GetGuid();
        // A volume without a GUID is still reported; its id is then the last element of its DOS
        // device path.
        record.id = guid ? guid->ToString() : ToUtf8(volume->GetDosDevicePath().LastElement());
        record.name = name;
        record.label = ToUtf8(volume->GetLabel());
        record.filesystemType = WinFileSystemTypeName(volume->GetFileSystemType());
        record.capacity = volume->GetCapacity();
        WinVolumeRoles roles;
        // The boot role is matched by GUID alone, so the comparison comes after the test that
        // there is one.
        if (guid && *guid == locator.BootVolumeLocation().identifier) {
            roles.Set(WinVolumeRole::Boot);
        }
        for (const WinVolumeExtent& extent : volume->GetExtents()) {
            // Roles add up over the extents: a volume spread over two disks gets a role as soon as
            // one of its extents earns it.
            roles = roles | locator.GetRolesByDisk(*volume, extent);
            record.extents.push_back(
                {extent.diskNumber, extent.startingOffset, extent.extentLength});
        }
        record.roles = roles.GetBits();
        for (const std::u16string& point : volume->GetMountPoints()) {
            record.mountPoints.push_back(ToUtf8(point));
        }
        // end() stands both for a volume without a GUID and for a GUID the map does not know, so
        // the one test below covers both and an empty guid is never dereferenced.
        const auto known = guid ? vds.find(*guid) : vds.end();
        if (known != vds.end()) {
            record.vdsType = VdsVolumeTypeToString(known->second->type);
            record.vdsOfflineStatus = known->second->offline;
        } else {
            // A volume the VDS walk did not enter is reported as simple and not offline, so both
            // fields are filled either way.
            record.vdsType = VdsVolumeTypeToString(kVdsVolumeTypeSimple);
            record.vdsOfflineStatus = false;
        }
        // Has to come before the move, which may leave the strings and lists of the record empty.
        LogGuestVolume(*volume, record);
        records.push_back(std::move(record));
    }
    return records;
}

GetGuestInfoResponse CollectGuestInfo() {
    GetGuestInfoResponse response;
    response.osInfo = CollectOsInfo();
    response.systemInfo = CollectSystemInfo();
    response.networkAdapters = CollectNetworkAdapters();
    GuestStorageLayout storage;
    // Comes before the volumes, which get a view of this vector and not a copy; it must stay
    // unchanged until EnumerateFixedVolumes returns.
    storage.disks = EnumeratePhysicalDisks();
    {
        // The map is needed only for the volumes and is released at the end of this block, before
        // the filter is asked. The volume records keep copies of what they took from it.
        const VdsVolumeMap vds = EnumerateVdsVolumes();
        storage.volumes = EnumerateFixedVolumes(storage.disks, vds);
    }
    response.storageLayout = std::move(storage);
    response.filterInfo = CollectFilterInfo();
    return response;
}

}  // namespace vyr::win_guest
