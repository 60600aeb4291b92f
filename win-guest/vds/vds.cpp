/*
 * Takes one picture of the machine's volumes, grouped by disk, and answers later queries from it.
 * VdsService::Create lists the volumes and fills a VdsSnapshot; the service, provider, pack and
 * volume objects then share it as const, packs and volumes finding their part by index. Results
 * therefore stay usable after the service is gone, and changes to the disks show only after
 * another Create.
 */
#include "win-guest/vds/vds.h"

#include <map>

#include "common/exception.h"
#include "common/utf16.h"
#include "common/windows/storage/win-volume.h"
#include "common/windows/win-exception.h"
#include "platform/devio-server.h"
#include "platform/volume-management.h"

namespace vyr::win_guest {

struct VdsSnapshot {
    struct Volume {
        VdsVolumeProp prop;
        std::vector<std::u16string> guidPaths;
    };
    struct Pack {
        VdsPackProp prop;
        // Indices into VdsSnapshot::volumes; pointers could dangle as that vector grows in Create.
        std::vector<std::size_t> volumes;
    };
    std::vector<Volume> volumes;
    std::vector<Pack> packs;
};

namespace {

// A stable id for a pack of the snapshot: the disk number in a fixed frame.
Guid PackId(std::uint32_t disk) {
    // The low half of the disk number fills the zero bits of Data1 and the high half goes to
    // Data2, so different disks get different ids: disk 0x00010002 gives an id starting
    // 6B1E0002-0001.
    Guid id = Guid::Parse("6B1E0000-0000-4000-8000-000000000000");
    id.Data1 |= disk & 0xFFFF;
    id.Data2 = static_cast<std::uint16_t>(disk >> 16);
    return id;
}

}  // namespace

std::string VdsVolumeTypeToString(std::uint32_t type) {
    switch (type) {
        case 0:
            return "VDS_VT_UNKNOWN";
        case 10:
            return "VDS_VT_SIMPLE";
        case 11:
            return "VDS_VT_SPAN";
        case 12:
            return "VDS_VT_STRIPE";
        case 13:
            return "VDS_VT_MIRROR";
        case 14:
            return "VDS_VT_PARITY";
        default:
            return std::to_string(type);
    }
}

std::shared_ptr<VdsService> VdsService::Create() {
    try {
        std::vector<platform::VolumeEntry> entries;
        const platform::Win32Error error =
            platform::ListVolumes(platform::DefaultDeviceSocketPath(), entries);
        if (error != platform::ERROR_SUCCESS) {
            VYR_THROW_WIN32(error, "Failed to load VDS service.");
        }
        auto snapshot = std::make_shared<VdsSnapshot>();
        std::map<std::uint32_t, std::size_t> packOfDisk;
        for (const platform::VolumeEntry& entry : entries) {
            std::u16string name = entry.volumeName;
            // Windows takes a volume GUID path with a trailing backslash as the root directory and
            // without it as the volume itself, so it is dropped for WinVolume; guidPaths below
            // keeps the listed form.
            if (!name.empty() && name.back() == u'\\') {
                name.pop_back();
            }
            const WinVolume volume(name);
            const auto& extents = volume.GetExtents();
            if (extents.empty()) {
                continue;  // a volume on no disk belongs to no pack
            }
            VdsSnapshot::Volume v;
            v.prop.name = u"\\\\?\\GLOBALROOT" + entry.deviceName;
            // A volume without a GUID gets a default one, so ids are not guaranteed to be unique.
            v.prop.id = volume.GetGuid().value_or(Guid{});
            v.prop.type = kVdsVolumeTypeSimple;
            // Only disk numbers count: extents on disks 0 and 0 stay simple, on 0 and 1 they make
            // a span.
            for (const WinVolumeExtent& extent : extents) {
                if (extent.diskNumber != extents.front().diskNumber) {
                    v.prop.type = kVdsVolumeTypeSpan;
                }
            }
            v.guidPaths = {entry.volumeName};
            const std::uint32_t disk = extents.front().diskNumber;
            // emplace keeps an existing entry, so volumes on disks 0, 1, 0 go to packs 0, 1, 0. A
            // spanning volume is listed only under the disk of its first extent.
            auto [pack, added] = packOfDisk.emplace(disk, snapshot->packs.size());
            if (added) {
                VdsSnapshot::Pack p;
                p.prop.name = u"Disk " + ToUtf16(std::to_string(disk));
                p.prop.id = PackId(disk);
                snapshot->packs.push_back(std::move(p));
            }
            // The size is the index the volume is about to get, so this must come before the
            // push_back below.
            snapshot->packs[pack->second].volumes.push_back(snapshot->volumes.size());
            snapshot->volumes.push_back(std::move(v));
        }
        return std::shared_ptr<VdsService>(new VdsService(std::move(snapshot)));
    } catch (...) {
        // A failure on one volume ends up here too, so the caller gets the whole snapshot or an
        // exception, not a partial list.
        VYR_THROW_NESTED("Failed to initialize VDS service.");
    }
}

VdsService::VdsService(std::shared_ptr<const VdsSnapshot> snapshot)
    : mSnapshot(std::move(snapshot)) {
}

std::vector<VdsSoftwareProvider> VdsService::QuerySoftwareProviders() const {
    return {VdsSoftwareProvider(mSnapshot)};
}

VdsSoftwareProvider::VdsSoftwareProvider(std::shared_ptr<const VdsSnapshot> service)
    : mService(std::move(service)) {
}

std::vector<VdsPack> VdsSoftwareProvider::QueryPacks() const {
    std::vector<VdsPack> packs;
    for (std::size_t i = 0; i < mService->packs.size(); ++i) {
        packs.emplace_back(mService, i);
    }
    return packs;
}

// The index is not checked here or in the queries; it must be below packs.size(), as QueryPacks
// ensures.
VdsPack::VdsPack(std::shared_ptr<const VdsSnapshot> service, std::size_t pack)
    : mService(std::move(service)), mPack(pack) {
}

std::vector<VdsVolume> VdsPack::QueryVolumes() const {
    std::vector<VdsVolume> volumes;
    for (const std::size_t v : mService->packs[mPack].volumes) {
        volumes.emplace_back(mService, v);
    }
    return volumes;
}

VdsPackProp VdsPack::GetProps() const {
    return mService->packs[mPack].prop;
}

VdsVolume::VdsVolume(std::shared_ptr<const VdsSnapshot> service, std::size_t volume)
    : mService(std::move(service)), mVolume(volume) {
}

VdsVolumeProp VdsVolume::GetProps() const {
    return mService->volumes[mVolume].prop;
}

VdsVolumeMf3 VdsVolume::GetVolumeMf3() const {
    return VdsVolumeMf3(mService, mVolume);
}

VdsVolumeMf3::VdsVolumeMf3(std::shared_ptr<const VdsSnapshot> service, std::size_t volume)
    : mService(std::move(service)), mVolume(volume) {
}

std::vector<std::u16string> VdsVolumeMf3::QueryVolumeGuidPathnames() const {
    return mService->volumes[mVolume].guidPaths;
}

}  // namespace vyr::win_guest
